#include "auth/wynHTTP_OAuth_Types.h"

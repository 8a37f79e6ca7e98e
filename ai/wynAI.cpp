// The published components add nothing to the classes they derive from; this unit only makes sure that
// its header stands on its own.
#include "ai/wynAI.h"

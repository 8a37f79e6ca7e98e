// The HTTP/2 link of the connection class chain: a server connection that recognized the HTTP/2 preface
// speaks HTTP/2 through this level. It holds nothing yet; every WebSocket connection derives from it.
#pragma once

#include "websocket/wynWebSocket_Classes.h"

namespace wyn {

class TwynWSConnection_Base_HTTP2 : public TwynWSConnection_Abstract {};

} // namespace wyn

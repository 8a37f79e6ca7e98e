// The server component: an inner HTTP server of the network pack accepts the TCP connections, and each
// accepted socket becomes a server-side WebSocket connection kept in the context's data slot. Around
// that: the option groups, activation off the caller's thread (Start, Stop, ReStart), the I/O model
// (thread per connection, the thread pool, or the completion-port engine), the TLS handler with its
// ALPN choice, the per-connection set-up, broadcasts and targeted writes, and named groups of
// connections.
//
// Ownership: a connection is shared (std::shared_ptr). The context holds it through a small owning
// holder (its data slot is a plain pointer); queued notifications, the cache, the channels and the
// groups hold references too, so a closed connection dies with the last of them.
//
// Threads: HandleConnect, HandleExecute and HandleDisconnect run on the connection's thread (or a pool
// or engine worker). Start, Stop and ReStart run on TServerThreads that the component tracks and joins
// before it goes. Broadcasts, pings and group broadcasts take a snapshot of their targets under the
// list's lock and hand each target's message to the send pump, which writes it outside every lock on a
// worker of its own: a peer that stops reading holds up no connect, disconnect, broadcast or other
// peer's delivery (Options.SendQueueSize bounds what waits for it).
#pragma once

// The parts, each beside the sources that define it; users include this header.
#include "server/wynWebSocket_Server_Component.h"
#include "server/wynWebSocket_Server_Connection.h"
#include "server/wynWebSocket_Server_Groups.h"
#include "server/wynWebSocket_Server_InnerServer.h"
#include "server/wynWebSocket_Server_Options.h"
#include "server/wynWebSocket_Server_Upkeep.h"

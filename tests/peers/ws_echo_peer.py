#!/usr/bin/python3
"""A WebSocket server on 127.0.0.1 for the transport interop tests, built on the websockets package.

Usage: ws_echo_peer.py [--deflate] [--server-nct] [--client-nct]

Prints "LISTENING <port>" once it listens on a port of its own choosing. On each connection every
message comes back as it arrived (text or binary); the texts below are commands instead:
  "fragments"  answers with the text "abc" sent in three fragments
  "close"      closes with 1000 "bye"
  "reset"      resets the TCP connection (SO_LINGER {1, 0}, then abort)
When a connection ends it prints "CLOSED <code>" with the close code it received.
--deflate offers permessage-deflate answers; --server-nct / --client-nct make the server ask for
server_no_context_takeover / client_no_context_takeover.
"""
import argparse
import asyncio
import socket
import struct
import sys

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory


def report(line):
    print(line, flush=True)


async def handler(ws, path=None):
    try:
        async for msg in ws:
            if msg == "fragments":
                await ws.send(iter(["a", "b", "c"]))
            elif msg == "close":
                await ws.close(1000, "bye")
            elif msg == "reset":
                sock = ws.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.transport.abort()
                return
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    report("CLOSED %s" % ws.close_code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--server-nct", action="store_true")
    parser.add_argument("--client-nct", action="store_true")
    args = parser.parse_args()
    extensions = []
    if args.deflate:
        extensions.append(ServerPerMessageDeflateFactory(server_no_context_takeover=args.server_nct,
                                                         client_no_context_takeover=args.client_nct))
    async with websockets.serve(handler, "127.0.0.1", 0, extensions=extensions, compression=None,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        report("LISTENING %d" % port)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

#!/usr/bin/python3
"""WebSocket servers for the client handshake tests, on 127.0.0.1 only.

Usage: ws_handshake_peer.py ws            a websockets server: sub-protocols "b" and "chat", permessage-deflate,
                                          echoes every message; prints "REQUEST <path>", "ORIGIN <v>" and
                                          "AUTHORIZATION <v>" for each upgrade request,
                                          and "SEGMENTS <a|b|...>", the path's segments decoded
       ws_handshake_peer.py raw HEXBYTES  answers each request head with exactly these bytes in one send
                                          (a 101 with a first frame behind it, a 302, ...), then waits

Prints "LISTENING <port>" once it listens on a port the system picked.
"""
import asyncio
import sys
import urllib.parse


def report(line):
    print(line, flush=True)


async def serve_ws():
    import websockets

    def process_request(path, headers):
        report("REQUEST " + path)
        report("SEGMENTS " + "|".join(urllib.parse.unquote(p) for p in path.split("?")[0].split("/")))
        report("ORIGIN " + headers.get("Origin", ""))
        for value in headers.get_all("Authorization"):
            report("AUTHORIZATION " + value)
        return None

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    server = await websockets.serve(echo, "127.0.0.1", 0, subprotocols=["b", "chat"],
                                    process_request=process_request)
    report("LISTENING %d" % server.sockets[0].getsockname()[1])
    await asyncio.Future()


async def serve_raw(answer):
    async def handle(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(answer)
        await writer.drain()
        await reader.read()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    report("LISTENING %d" % server.sockets[0].getsockname()[1])
    await asyncio.Future()


if __name__ == "__main__":
    if sys.argv[1] == "ws":
        asyncio.run(serve_ws())
    else:
        asyncio.run(serve_raw(bytes.fromhex(sys.argv[2])))

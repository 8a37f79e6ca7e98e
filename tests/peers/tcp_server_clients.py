#!/usr/bin/python3
"""Clients for the TCP server tests, on loopback only (127.0.0.1 or ::1), written with asyncio.

Usage: tcp_server_clients.py MODE --port P [--host 127.0.0.1|::1] [--clients N] [--rounds R] [--size S]
                             [--tls ROOT_CA_FILE]

With --tls every client speaks TLS (the server's certificate verified against ROOT_CA_FILE for the
name "localhost").

Modes (one line of result each, flushed):
  echo   N clients connect (at most 50 connects in flight); once all of them are connected each sends
         R messages of S random bytes and reads every byte back (the first round of all clients before
         any second one, so the server serves all N at once); then each closes.
         Prints "CONNECTED <n>" when all are connected, then "ECHO ok=<n> failed=<m>".
  hold   N clients connect and stay idle; prints "HELD <n>", then waits until the server closes
         them all and prints "RELEASED <n>".
  slow   one client sends "BIG\\n" and reads the answer slowly (64 KiB, then 2 ms of sleep) until the
         server closes; the answer must be S bytes of the pattern byte i = i % 251. Prints
         "SLOW bytes=<n> intact=<yes|no>".
  extra  one client sends "GET\\n" and S extra bytes at once, waits 200 ms, then reads until the server
         closes; prints "ANSWER <bytes> <first 16 bytes hex>" and "EOF" or "RESET".
"""
import argparse
import asyncio
import os
import resource
import ssl

TLS = None


def connect(host, port):
    if TLS is None:
        return asyncio.open_connection(host, port)
    return asyncio.open_connection(host, port, ssl=TLS, server_hostname="localhost")


async def open_limited(host, port, count, limit=50):
    sem = asyncio.Semaphore(limit)

    async def one():
        async with sem:
            return await connect(host, port)

    return await asyncio.gather(*[one() for _ in range(count)])


async def echo(args):
    conns = await open_limited(args.host, args.port, args.clients)
    print("CONNECTED %d" % len(conns), flush=True)

    async def exchange(reader, writer, rounds):
        for _ in range(rounds):
            data = os.urandom(args.size)
            writer.write(data)
            await writer.drain()
            got = await reader.readexactly(len(data))
            if got != data:
                return False
        return True

    async def run(reader, writer):
        ok = await exchange(reader, writer, args.rounds - 1)
        writer.close()
        await writer.wait_closed()
        return ok

    # The first round of every client before any goes on: the server then serves all at once.
    first = await asyncio.gather(*[exchange(r, w, 1) for r, w in conns], return_exceptions=True)
    results = await asyncio.gather(*[run(r, w) for r, w in conns], return_exceptions=True)
    ok = sum(1 for f, r in zip(first, results) if f is True and r is True)
    print("ECHO ok=%d failed=%d" % (ok, len(results) - ok), flush=True)


async def hold(args):
    conns = await open_limited(args.host, args.port, args.clients)
    print("HELD %d" % len(conns), flush=True)

    async def wait_end(reader, writer):
        try:
            await reader.read()
        except ConnectionResetError:
            pass
        writer.close()

    await asyncio.gather(*[wait_end(r, w) for r, w in conns])
    print("RELEASED %d" % len(conns), flush=True)


async def slow(args):
    reader, writer = await connect(args.host, args.port)
    writer.write(b"BIG\n")
    await writer.drain()
    got = bytearray()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            got.extend(data)
            await asyncio.sleep(0.002)
    except (ConnectionResetError, ssl.SSLError):
        pass
    expected = (bytes(range(251)) * (args.size // 251 + 1))[: args.size]
    print("SLOW bytes=%d intact=%s" % (len(got), "yes" if bytes(got) == expected else "no"), flush=True)
    writer.close()


async def extra(args):
    reader, writer = await connect(args.host, args.port)
    writer.write(b"GET\n" + b"x" * args.size)
    await writer.drain()
    await asyncio.sleep(0.2)
    got = bytearray()
    outcome = "EOF"
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            got.extend(data)
    except ConnectionResetError:
        outcome = "RESET"
    print("ANSWER %d %s" % (len(got), bytes(got[:16]).hex()), flush=True)
    print(outcome, flush=True)
    writer.close()


def main():
    # A thousand clients need more descriptors than the usual soft limit of 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["echo", "hold", "extra", "slow"])
    p.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--tls", metavar="ROOT_CA_FILE")
    args = p.parse_args()
    global TLS
    if args.tls:
        TLS = ssl.create_default_context(cafile=args.tls)
    asyncio.run({"echo": echo, "hold": hold, "extra": extra, "slow": slow}[args.mode](args))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A TCP peer for the socket stand-in and TCP client tests, on loopback only (127.0.0.1 or ::1).

Usage: tcp_peer.py MODE [--host 127.0.0.1|::1] [--port 0] [--data TEXT] [--count N]
                        [--delay SECONDS] [--backlog N]

Prints "LISTENING <port>" once it listens (port 0 picks a free one), then serves each connection on its
own thread and reports what it sees, one line each, flushed:
  "ACCEPT", "RECV <n>" per received chunk, "DATA <hex>" with everything received when the client
  goes, then "EOF" for a graceful close or "RESET" for a reset.

Modes:
  echo      sends back whatever arrives
  drip      sends --data one byte per send (TCP_NODELAY, --delay between bytes), then waits for the client
  close     reads --count bytes, sends --data, then closes gracefully
  reset     sends --data, reads --count bytes, then resets the connection (SO_LINGER {1, 0} and close)
  silent    sends --data, then reads until the client goes and never sends again
  chunks    sends --count chunks (chunk i is i % 251 + 1 bytes, all of the byte i % 256), closes its
            sending side, and waits for the client to go (the close stays graceful)
  observe   reads until the client goes, then reports "CONN <n> EOF" or "CONN <n> RESET", n counting
            the connections from 1
  noaccept  listens with --backlog and never accepts (connections pile up in the backlog)
  stall     accepts with a small receive buffer and never reads (a client's writes fill up and block)
"""
import argparse
import socket
import struct
import sys
import threading
import time

LOCK = threading.Lock()


def report(line):
    with LOCK:
        print(line, flush=True)


def recv_exact(conn, count, got):
    while len(got) < count:
        data = conn.recv(65536)
        if not data:
            return False
        report("RECV %d" % len(data))
        got.extend(data)
    return True


def drain(conn, got):
    """Reads until the client goes; reports how it went."""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                report("DATA " + bytes(got).hex())
                report("EOF")
                return
            report("RECV %d" % len(data))
            got.extend(data)
    except (ConnectionResetError, BrokenPipeError):
        report("DATA " + bytes(got).hex())
        report("RESET")


def serve(conn, args, number):
    got = bytearray()
    data = args.data.encode("latin-1").decode("unicode_escape").encode("latin-1")
    report("ACCEPT")
    try:
        if args.mode == "echo":
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    report("DATA " + bytes(got).hex())
                    report("EOF")
                    return
                report("RECV %d" % len(chunk))
                got.extend(chunk)
                conn.sendall(chunk)
        elif args.mode == "drip":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for b in data:
                conn.sendall(bytes([b]))
                time.sleep(args.delay)
            drain(conn, got)
        elif args.mode == "close":
            if recv_exact(conn, args.count, got):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            drain(conn, got)
        elif args.mode == "reset":
            conn.sendall(data)
            recv_exact(conn, args.count, got)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            report("RESET SENT")
            return
        elif args.mode == "silent":
            conn.sendall(data)
            drain(conn, got)
        elif args.mode == "chunks":
            for i in range(args.count):
                conn.sendall(bytes([i % 256]) * (i % 251 + 1))
            conn.shutdown(socket.SHUT_WR)
            drain(conn, got)
        elif args.mode == "stall":
            while True:
                time.sleep(3600)
        elif args.mode == "observe":
            outcome = "EOF"
            try:
                while conn.recv(65536):
                    pass
            except ConnectionResetError:
                outcome = "RESET"
            report("CONN %d %s" % (number, outcome))
    except (ConnectionResetError, BrokenPipeError):
        report("DATA " + bytes(got).hex())
        report("RESET")
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "drip", "close", "reset", "silent", "chunks", "observe",
                                         "noaccept", "stall"])
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--data", default="")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.002)
    parser.add_argument("--backlog", type=int, default=16)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.mode == "stall":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind((args.host, args.port))
    listener.listen(args.backlog)
    report("LISTENING %d" % listener.getsockname()[1])

    if args.mode == "noaccept":
        while True:
            time.sleep(3600)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, args, number), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

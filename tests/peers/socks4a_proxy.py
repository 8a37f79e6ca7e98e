#!/usr/bin/python3
"""A small SOCKS 4A proxy on 127.0.0.1 for the client tests.

Prints "LISTENING <port>" once it listens and, for each request, "REQUEST host=<name or ip> port=<n>
user=<userid>". It resolves the names itself (only 127.0.0.1 and localhost are reachable anyway),
answers 90 (granted) or 91 when the target refuses, and relays bytes both ways until either side closes.
"""

import socket
import sys
import threading


def read_until_nul(conn):
    out = b""
    while True:
        c = conn.recv(1)
        if not c:
            raise ConnectionError("closed")
        if c == b"\0":
            return out
        out += c
        if len(out) > 1024:
            raise ConnectionError("name too long")


def read_exactly(conn, n):
    out = b""
    while len(out) < n:
        piece = conn.recv(n - len(out))
        if not piece:
            raise ConnectionError("closed")
        out += piece
    return out


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn):
    try:
        head = read_exactly(conn, 8)
        if head[0] != 4 or head[1] != 1:
            conn.close()
            return
        port = int.from_bytes(head[2:4], "big")
        ip = socket.inet_ntoa(head[4:8])
        user = read_until_nul(conn).decode("latin-1")
        host = ip
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            host = read_until_nul(conn).decode("latin-1")
        print("REQUEST host=%s port=%d user=%s" % (host, port, user), flush=True)
        try:
            target = socket.create_connection(("127.0.0.1" if host == "localhost" else host, port), timeout=10)
            target.settimeout(None)
        except OSError:
            conn.sendall(b"\0\x5b" + b"\0" * 6)
            conn.close()
            return
        conn.sendall(b"\0\x5a" + head[2:4] + head[4:8])
        threading.Thread(target=relay, args=(target, conn), daemon=True).start()
        relay(conn, target)
    except (ConnectionError, OSError):
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Sends one kind of hostile HTTP request to 127.0.0.1:PORT and reports how the server ended it.

Prints "STATUS <code>" for the first status line that came back (or "NOSTATUS"), then "CLOSED" when the
server closed the connection within the time, or "OPEN" when it was still open."""
import socket
import sys
import time

port = int(sys.argv[1])
case = sys.argv[2]


def cases():
    if case == "long_line":
        return [b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"]
    if case == "many_headers":
        return [b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(5000)) + b"\r\n"]
    if case == "big_head":
        return [b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(60)) + b"\r\n"]
    if case == "dup_length":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\nabc"]
    if case == "both_lengths":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"3\r\nabc\r\n0\r\n\r\n"]
    if case == "chunk_overflow":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"10000000000000001\r\nabc"]
    if case == "huge_length":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999999\r\n\r\nabc"]
    if case == "short_body":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b", "shut"]
    if case == "drip":
        return ["drip", b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 10000]
    if case == "binary":
        return [bytes(range(256)) * 20]
    raise SystemExit("unknown case " + case)


s = socket.create_connection(("127.0.0.1", port), timeout=10)
drip = False
try:
    for part in cases():
        if part == "shut":
            s.shutdown(socket.SHUT_WR)
        elif part == "drip":
            drip = True
        elif drip:
            s.settimeout(0.02)
            for i in range(len(part)):
                s.sendall(part[i:i + 1])
                try:
                    if s.recv(1, socket.MSG_PEEK):
                        break
                except socket.timeout:
                    pass
            s.settimeout(10)
        else:
            s.sendall(part)
except (BrokenPipeError, ConnectionResetError, socket.timeout):
    pass

data = b""
closed = False
deadline = time.time() + 8
s.settimeout(0.5)
while time.time() < deadline:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        if data:
            break
        continue
    except ConnectionResetError:
        closed = True
        break
    if not chunk:
        closed = True
        break
    data += chunk
if not closed and data:
    # The answer came; the close should follow at once.
    s.settimeout(3)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
    except (socket.timeout, ConnectionResetError) as e:
        closed = isinstance(e, ConnectionResetError)
line = data.split(b"\r\n", 1)[0]
print("STATUS " + line.split(b" ")[1].decode() if line.startswith(b"HTTP/1.") else "NOSTATUS")
print("CLOSED" if closed else "OPEN")

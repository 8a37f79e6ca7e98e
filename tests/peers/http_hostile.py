#!/usr/bin/python3
"""Sends one kind of hostile HTTP request to 127.0.0.1:PORT and reports how the server ended it.

Prints "STATUS <code>" for the first status line that came back (or "NOSTATUS"), then "CLOSED" when the
server closed the connection within the time, or "OPEN" when it was still open, then "BODY <text>" for a
2xx answer, and for "flood_head" whether the whole head could be sent. "silent N" first opens N connections that never send (each connect waits its turn when the
server is out of descriptors), sends one GET, and then prints "SILENT <k> CLOSED": how many of the N the
server ended by itself."""
import socket
import sys
import time

port = int(sys.argv[1])
case = sys.argv[2]
DEADLINE = 20  # seconds any one wait may take: far above the time-outs the tests set


def get(path, extra=b""):
    return [b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"]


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
    # Time-outs: a head that stops half way, a connection that never sends, one kept alive and left idle,
    # a declared body that never comes.
    if case == "half_head":
        return [b"GET / HTTP/1.1\r\nHost: x\r\nX-Half: yes"]
    if case == "idle":
        return []
    if case == "idle_kept":
        return get(b"/kept")
    if case == "stalled_body":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n0123456789"]
    # A head far over the limit, sent in one go before reading: the refusal must still be read.
    if case == "flood_head":
        return [b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000)
                                                           for i in range(32000)) + b"\r\n"]
    # Hosts and targets.
    if case == "no_host":
        return [b"GET / HTTP/1.1\r\n\r\n"]
    if case == "no_host_10":
        return [b"GET /old HTTP/1.0\r\n\r\n"]
    if case == "two_hosts":
        return [b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"]
    if case == "bad_host":
        return [b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"]
    if case == "userinfo_target":
        return [b"GET http://user@x/ HTTP/1.1\r\nHost: x\r\n\r\n"]
    if case == "absolute_target":
        return [b"GET http://example.org:8080/a/../b HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n"]
    if case == "dots":
        return get(b"/a/./b/../c", b"Connection: close\r\n")
    if case == "climb":
        return get(b"/a/../../etc/passwd")
    if case == "climb_encoded":
        return get(b"/%2e%2e/etc/passwd")
    if case == "encoded_slash":
        return get(b"/a%2Fb")
    if case == "encoded_nul":
        return get(b"/a%00.txt")
    if case == "relative_target":
        return get(b"a/b")
    if case == "star_get":
        return get(b"*")
    if case == "star_options":
        return [b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"]
    if case == "chunk_blank":
        return [b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n"]
    if case == "continue_10":
        return [b"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"]
    raise SystemExit("unknown case " + case)


silent = []
if case.startswith("silent"):
    # The server under test may have lowered the limit it handed down: this side needs its own.
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for i in range(int(sys.argv[3])):
        silent.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
    case = "silent"
    parts = get(b"/after-silent", b"Connection: close\r\n")
else:
    parts = cases()

s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
drip = False
send_failed = False
try:
    for part in parts:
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
    send_failed = True

data = b""
closed = False
deadline = time.time() + DEADLINE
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
if line.startswith(b"HTTP/1.1 2") or line.startswith(b"HTTP/1.0 2"):
    print("BODY " + data.split(b"\r\n\r\n", 1)[1].decode(errors="replace"))
if case == "flood_head":
    # A client that stops at the first failed send never reads the answer.
    print("SEND FAILED" if send_failed else "SENT WHOLE")
if silent:
    ended = 0
    for c in silent:
        c.settimeout(DEADLINE)
        try:
            ended += c.recv(1) == b""
        except ConnectionResetError:
            ended += 1
        except socket.timeout:
            pass
    print("SILENT %d CLOSED" % ended)

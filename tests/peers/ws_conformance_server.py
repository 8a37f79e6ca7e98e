#!/usr/bin/python3
"""The testing server of the WebSocket conformance cases (ws_conformance_cases.py), for a client under
test; 127.0.0.1 only, plain sockets, so that it can send what a well-behaved server never would.

Usage: ws_conformance_server.py          serve; prints "LISTENING <port>" once it listens
       ws_conformance_server.py --list   prints the cases, one a line:
                                         CASE <name> <client options or -> <client exception or ->

The request path names the case: GET /<name>. The server answers the upgrade (with the case's
permessage-deflate answer when it has one, after checking that the client offered what it was set up
to), sends the case's frames and judges what the client does; then it prints one line:

  VERDICT <name> PASS
  VERDICT <name> FAIL <what the client did>
"""
import base64
import hashlib
import socket
import sys
import threading

import ws_conformance_cases as cases

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def report(line):
    print(line, flush=True)


def expected_offer(d):
    """The permessage-deflate parameters a client set up with d offers."""
    params = {"client_max_window_bits" + ("" if d.cmwb == 15 else "=%d" % d.cmwb)}
    if d.cnct:
        params.add("client_no_context_takeover")
    if d.smwb != 15:
        params.add("server_max_window_bits=%d" % d.smwb)
    if d.snct:
        params.add("server_no_context_takeover")
    return params


def offered(header):
    """The parameters of the first permessage-deflate element of a Sec-WebSocket-Extensions value."""
    for element in header.split(","):
        parts = [p.strip().replace(" ", "") for p in element.split(";")]
        if parts[0] == "permessage-deflate":
            return set(parts[1:])
    return None


def request_fault(request_line, headers):
    """What the client's upgrade request lacks (RFC 6455 4.1), or None."""
    method, _, version = (request_line.split(" ") + ["", "", ""])[:3]
    if method != "GET" or version != "HTTP/1.1":
        return "the request line %r" % request_line
    if headers.get("upgrade", "").lower() != "websocket":
        return "Upgrade %r" % headers.get("upgrade")
    if "upgrade" not in [t.strip().lower() for t in headers.get("connection", "").split(",")]:
        return "Connection %r" % headers.get("connection")
    if headers.get("sec-websocket-version") != "13":
        return "Sec-WebSocket-Version %r" % headers.get("sec-websocket-version")
    try:
        if len(base64.b64decode(headers.get("sec-websocket-key", ""), validate=True)) != 16:
            raise ValueError
    except ValueError:
        return "Sec-WebSocket-Key %r" % headers.get("sec-websocket-key")
    if "host" not in headers:
        return "no Host"
    return None


def serve(conn):
    name = "?"
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = bytearray()
        while b"\r\n\r\n" not in buffer:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buffer.extend(chunk)
        end = buffer.index(b"\r\n\r\n") + 4
        lines = bytes(buffer[:end]).decode("latin-1").split("\r\n")
        name = lines[0].split(" ")[1].lstrip("/")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                key, value = line.split(":", 1)
                headers[key.strip().lower()] = value.strip()
        case = cases.BY_NAME.get(name)
        fault = request_fault(lines[0], headers)
        if fault:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            report("VERDICT %s FAIL the upgrade request: %s" % (name, fault))
            return
        if case is None:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            report("VERDICT %s FAIL no such case" % name)
            return
        accept = base64.b64encode(hashlib.sha1(headers.get("sec-websocket-key", "").encode() + GUID).digest())
        answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        answer += b"Sec-WebSocket-Accept: " + accept + b"\r\n"
        agreed = None
        if case.deflate:
            got = offered(headers.get("sec-websocket-extensions", ""))
            want = expected_offer(case.deflate)
            if got != want:
                report("VERDICT %s FAIL offered %s, expected %s" % (name, sorted(got or []), sorted(want)))
                return
            params = "; ".join(["permessage-deflate"] + case.deflate.answer)
            answer += ("Sec-WebSocket-Extensions: " + params + "\r\n").encode()
            agreed = case.deflate.agreed()
        conn.sendall(answer + b"\r\n")
        why = cases.run(case, cases.Peer(conn, mask=False, agreed=agreed, buffered=bytes(buffer[end:])))
        report("VERDICT %s %s" % (name, "PASS" if why is None else "FAIL " + why))
    except Exception as e:  # a fault of the harness itself must still end the case with a verdict
        report("VERDICT %s FAIL harness: %r" % (name, e))
    finally:
        conn.close()


def main():
    if sys.argv[1:] == ["--list"]:
        for c in cases.CASES:
            report("CASE %s %s %s" % (c.name, c.options(), c.exception.get("client", "-")))
        return 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report("LISTENING %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

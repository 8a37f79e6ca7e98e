#!/usr/bin/python3
"""The testing client of the WebSocket conformance cases (ws_conformance_cases.py), for a server under
test that echoes every text and binary message; 127.0.0.1 (or ::1) only.

Usage: ws_conformance_client.py PORT [PATH] [CASE...]
       ws_conformance_client.py --list   prints the cases, one a line:
                                         CASE <name> <server options or -> <server exception or ->

Runs the named cases (all without names) one connection each against ws://127.0.0.1:PORT/PATH: sends
the upgrade request (offering permessage-deflate with the case's settings where it has them), checks
the 101 answer, takes the agreed compression from it, sends the case's frames masked and judges what
the server does. The upgrade cases (SERVER_CASES) send a request of their own instead and judge its
answer. One line a case:

  VERDICT <name> PASS
  VERDICT <name> FAIL <what the server did>
"""
import base64
import hashlib
import os
import socket
import sys

import ws_conformance_cases as cases

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def offer(d):
    params = ["permessage-deflate", "client_max_window_bits" + ("" if d.cmwb == 15 else "=%d" % d.cmwb)]
    if d.cnct:
        params.append("client_no_context_takeover")
    if d.smwb != 15:
        params.append("server_max_window_bits=%d" % d.smwb)
    if d.snct:
        params.append("server_no_context_takeover")
    return "; ".join(params)


def agreed_from(answer):
    """(server bits, client bits, server no context, client no context) of a permessage-deflate answer."""
    s, c, snct, cnct = 15, 15, False, False
    for p in [p.strip() for p in answer.split(";")][1:]:
        name, _, value = p.partition("=")
        value = value.strip('"')
        if name == "server_max_window_bits":
            s = int(value)
        elif name == "client_max_window_bits":
            c = int(value)
        elif name == "server_no_context_takeover":
            snct = True
        elif name == "client_no_context_takeover":
            cnct = True
    return s, c, snct, cnct


def read_head(sock, buffer):
    """Reads until the end of a head; False when TCP closes first."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        buffer += chunk
    return True


def run_upgrade_case(port, path, case):
    u = case.expect
    sock = socket.create_connection(("127.0.0.1", port), timeout=cases.WAIT_SECONDS)
    try:
        request = "GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" % (
            path, port)
        key = base64.b64encode(os.urandom(16)).decode() if u.key == "good" else u.key
        if key is not None:
            request += "Sec-WebSocket-Key: %s\r\n" % key
        if u.version is not None:
            request += "Sec-WebSocket-Version: %s\r\n" % u.version
        for line in u.extra:
            request += line + "\r\n"
        if u.pad:
            request += "X-Padding: " + "p" * u.pad
        else:
            request += "\r\n"
        try:
            sock.sendall(request.encode())
        except OSError:
            pass  # refused before the whole head went: the answer still tells
        buffer = bytearray()
        try:
            if not read_head(sock, buffer):
                return "closed TCP without an answer"
        except OSError as e:
            return "no answer (%s)" % e
        lines = bytes(buffer[:buffer.index(b"\r\n\r\n")]).decode("latin-1").split("\r\n")
        if lines[0].split(" ")[1:2] != [str(u.status)]:
            return "answered the upgrade with %r" % lines[0]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        for name, value in u.answer_headers.items():
            if headers.get(name) != value:
                return "answered with %s %r" % (name, headers.get(name))
        if u.status == 101:
            return None
        # A refusal ends the connection.
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        return None
    finally:
        sock.close()


def run_case(port, path, case):
    if isinstance(case.expect, cases.Upgrade):
        return run_upgrade_case(port, path, case)
    sock = socket.create_connection(("127.0.0.1", port), timeout=cases.WAIT_SECONDS)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16))
        request = ("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, port, key.decode()))
        if case.deflate:
            request += "Sec-WebSocket-Extensions: %s\r\n" % offer(case.deflate)
        sock.sendall((request + "\r\n").encode())
        buffer = bytearray()
        while b"\r\n\r\n" not in buffer:
            chunk = sock.recv(65536)
            if not chunk:
                return "closed TCP during the upgrade"
            buffer += chunk
        end = buffer.index(b"\r\n\r\n") + 4
        lines = bytes(buffer[:end]).decode("latin-1").split("\r\n")
        if lines[0].split(" ")[1:2] != ["101"]:
            return "answered the upgrade with %r" % lines[0]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        if headers.get("sec-websocket-accept") != accept:
            return "answered with Sec-WebSocket-Accept %r" % headers.get("sec-websocket-accept")
        agreed = None
        extensions = headers.get("sec-websocket-extensions", "")
        if extensions:
            if not case.deflate or not extensions.startswith("permessage-deflate"):
                return "answered with extensions %r" % extensions
            agreed = agreed_from(extensions)
        elif case.deflate:
            return "refused permessage-deflate"
        return cases.run(case, cases.Peer(sock, mask=True, agreed=agreed, buffered=bytes(buffer[end:])))
    finally:
        sock.close()


def main():
    if sys.argv[1:] == ["--list"]:
        for c in cases.CASES + cases.SERVER_CASES:
            print("CASE %s %s %s" % (c.name, c.options(), c.exception.get("server", "-")))
        return 0
    port = int(sys.argv[1])
    path = sys.argv[2] if len(sys.argv) > 2 else ""
    names = sys.argv[3:]
    for case in cases.CASES + cases.SERVER_CASES:
        if names and case.name not in names:
            continue
        try:
            why = run_case(port, path, case)
        except OSError as e:
            why = "the connection failed (%s)" % e
        print("VERDICT %s %s" % (case.name, "PASS" if why is None else "FAIL " + why), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

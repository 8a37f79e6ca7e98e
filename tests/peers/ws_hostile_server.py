#!/usr/bin/python3
"""A WebSocket server that answers as the test tells it, for the client's refusal cases; 127.0.0.1 only.

Usage: ws_hostile_server.py

Each connection's request path says what to do: /<tag>/<answer hex>/<frames hex>. The answer bytes are
sent for the upgrade request with every "{accept}" replaced by the accept value of the request's key,
and the frame bytes right behind them in the same send. Then what the client sends is read as frames
and reported, one line each, with the tag:

  REQUEST <tag> <Sec-WebSocket-Extensions of the request>
  FRAME <tag> <first byte hex> <unmasked payload hex>      every frame but a close
  CLOSE <tag> <code>                                       a close frame (code -1 without a payload)
  UNMASKED <tag>                                           a client frame without a mask
  EOF <tag>                                                the client closed TCP

With a tag beginning "pong", each ping of the client is answered by a pong that answers nothing
("other"), then the true pong, then the text "again".

Prints "LISTENING <port>" once it listens on a port the system picked.
"""
import base64
import hashlib
import socket
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def report(line):
    print(line, flush=True)


def read_exact(conn, n, buffer):
    while len(buffer) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        buffer.extend(chunk)
    out = bytes(buffer[:n])
    del buffer[:n]
    return out


def serve(conn):
    tag = "?"
    try:
        buffer = bytearray()
        while b"\r\n\r\n" not in buffer:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buffer.extend(chunk)
        end = buffer.index(b"\r\n\r\n") + 4
        head = bytes(buffer[:end]).decode("latin-1")
        del buffer[:end]
        lines = head.split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        parts = path.split("/")
        tag, answer, frames = parts[1], bytes.fromhex(parts[2]), bytes.fromhex(parts[3])
        report("REQUEST %s %s" % (tag, headers.get("sec-websocket-extensions", "")))
        key = headers.get("sec-websocket-key", "").encode("latin-1")
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(answer.replace(b"{accept}", accept) + frames)
        while True:
            first, second = read_exact(conn, 2, buffer)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(read_exact(conn, 2, buffer), "big")
            elif length == 127:
                length = int.from_bytes(read_exact(conn, 8, buffer), "big")
            key = read_exact(conn, 4, buffer) if second & 0x80 else b"\0\0\0\0"
            if not second & 0x80:
                report("UNMASKED " + tag)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(read_exact(conn, length, buffer)))
            if first & 0x0F == 0x8:
                report("CLOSE %s %d" % (tag, int.from_bytes(payload[:2], "big") if len(payload) >= 2 else -1))
            else:
                report("FRAME %s %02x %s" % (tag, first, payload.hex()))
            if first & 0x0F == 0x9 and tag.startswith("pong") and len(payload) < 120:
                # A pong for no ping first, then the answer, then a text.
                conn.sendall(b"\x8a\x05other" + bytes([0x8A, len(payload)]) + payload + b"\x81\x05again")
    except (EOFError, ConnectionError):
        report("EOF " + tag)
    finally:
        conn.close()


def main():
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

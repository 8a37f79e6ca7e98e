#!/usr/bin/python3
"""A WebSocket server of raw sockets on 127.0.0.1, for the client's close and stall tests: it behaves in
ways a well-mannered server library would not let it.

Usage: ws_raw_peer.py MODE [--send BYTES] [--text] [--fragments N] [--deflate] [--code N] [--reason TEXT]

Prints "LISTENING <port>" once it listens, then serves one connection at a time. After the opening
handshake it reports "OPEN", and per mode:
  stall         sends one binary message of --send bytes (none for 0), then never reads again
  close-answer  reads frames; answers a close frame with a close of --code and --reason, reports
                "CLOSE <code>" with the code it received, and keeps the TCP connection open
  close-silent  reads frames; reports "CLOSE <code>" for a close frame, never answers it and keeps the
                TCP connection open
  send          waits for a text "go", then sends one message of --send bytes (text of "a" with --text,
                else binary of 0x5a) in --fragments frames (1 by default), reports "SENT" and reads on
--deflate accepts permessage-deflate when the client offers it; messages then go compressed (one raw
deflate stream per direction, context kept, as the extension's defaults say).
When the client goes it reports "EOF".
"""
import argparse
import base64
import hashlib
import socket
import struct
import sys
import threading
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def report(line):
    print(line, flush=True)


def recv_exact(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data.extend(chunk)
    return bytes(data)


def handshake(conn, args):
    head = bytearray()
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        head.extend(chunk)
    key = b""
    offered = False
    for line in bytes(head).split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
        if line.lower().startswith(b"sec-websocket-extensions:") and b"permessage-deflate" in line:
            offered = True
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    extension = b"Sec-WebSocket-Extensions: permessage-deflate\r\n" if args.deflate and offered else b""
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extension + b"\r\n")
    return bool(extension)


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def send_message(conn, args, deflater):
    opcode = 1 if args.text else 2
    payload = (b"a" if args.text else b"\x5a") * args.send
    rsv1 = 0
    if deflater is not None:
        payload = deflater.compress(payload) + deflater.flush(zlib.Z_SYNC_FLUSH)
        payload = payload[:-4]
        rsv1 = 0x40
    pieces = max(args.fragments, 1)
    step = -(-len(payload) // pieces)
    for i in range(pieces):
        piece = payload[i * step:(i + 1) * step]
        first = (opcode | rsv1) if i == 0 else 0
        fin = 0x80 if i == pieces - 1 else 0
        conn.sendall(bytes([fin | first]) + frame(0, piece)[1:])
    report("SENT")


def read_frame(conn):
    head = recv_exact(conn, 2)
    if head is None:
        return None
    opcode = head[0] & 0x0F
    compressed = bool(head[0] & 0x40)
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(conn, 8))[0]
    key = recv_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytearray(recv_exact(conn, n) or b"")
    for i in range(len(payload)):
        payload[i] ^= key[i % 4]
    return opcode, bytes(payload), compressed


def serve(conn, args):
    try:
        deflating = handshake(conn, args)
        if deflating is None:
            return
        deflater = zlib.compressobj(9, zlib.DEFLATED, -15) if deflating else None
        inflater = zlib.decompressobj(-15) if deflating else None
        report("OPEN")
        if args.mode == "stall":
            if args.send > 0:
                conn.sendall(frame(2, b"\x5a" * args.send))
            threading.Event().wait()
        while True:
            got = read_frame(conn)
            if got is None:
                break
            opcode, payload, compressed = got
            if compressed and inflater is not None:
                payload = inflater.decompress(payload + b"\x00\x00\xff\xff")
            if args.mode == "send" and opcode == 1 and payload == b"go":
                send_message(conn, args, deflater)
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                report("CLOSE %d" % code)
                if args.mode == "close-answer":
                    conn.sendall(frame(8, struct.pack("!H", args.code) + args.reason.encode()))
        report("EOF")
    except OSError:
        report("EOF")
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["stall", "close-answer", "close-silent", "send"])
    parser.add_argument("--send", type=int, default=0)
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--fragments", type=int, default=1)
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--code", type=int, default=1000)
    parser.add_argument("--reason", default="")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.mode == "stall":
        # A small receive buffer, inherited by each accepted socket, fills at once: the client's
        # sends block soon.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    report("LISTENING %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

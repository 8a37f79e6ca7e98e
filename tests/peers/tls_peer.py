#!/usr/bin/python3
"""One TLS connection on 127.0.0.1 with Python's ssl module, as client or as server.

client: connects to --port, verifies the server against --ca for --servername, offers --alpn, presents
        --cert/--key when given, sends --send and a line feed, reads one line and prints one JSON line:
        {"version", "alpn", "reply"} or {"error"}.
server: listens on a port the system chooses (prints "PORT <n>"), serves --cert (with its chain) and
        --key, accepts one connection, records the server name the client sent (null when none) and
        the protocol chosen from --alpn, answers one line upper-cased and prints one JSON line. With
        --reset it resets the connection right after the handshake instead.
"""
import argparse
import json
import socket
import ssl
import struct
import sys


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").rstrip("\r\n")


def versions(ctx, text):
    if text == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif text == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3


def client(a):
    out = {}
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(a.ca)
        versions(ctx, a.tls)
        if a.cert:
            ctx.load_cert_chain(a.cert, a.key)
        if a.alpn:
            ctx.set_alpn_protocols(a.alpn.split(","))
        with socket.create_connection(("127.0.0.1", a.port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname=a.servername) as conn:
                out["version"] = conn.version()
                out["alpn"] = conn.selected_alpn_protocol() or ""
                conn.sendall(a.send.encode() + b"\n")
                out["reply"] = read_line(conn)
    except Exception as e:  # the report says what failed
        out["error"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)


def server(a):
    out = {"sni": None}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    versions(ctx, a.tls)
    if a.alpn:
        ctx.set_alpn_protocols(a.alpn.split(","))

    def sni(sock, name, context):
        out["sni"] = name

    ctx.sni_callback = sni
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as ls:
        ls.bind(("127.0.0.1", 0))
        ls.listen(1)
        ls.settimeout(30)
        print("PORT %d" % ls.getsockname()[1], flush=True)
        raw, _ = ls.accept()
        raw.settimeout(30)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
            out["alpn"] = conn.selected_alpn_protocol() or ""
            out["version"] = conn.version()
            if a.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                out["reset"] = True
            else:
                line = read_line(conn)
                conn.sendall(line.upper().encode() + b"\n")
                out["reply"] = line
                conn.close()
        except Exception as e:
            out["error"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["client", "server"])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ca", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--alpn", default="")
    p.add_argument("--servername", default="localhost")
    p.add_argument("--send", default="ping")
    p.add_argument("--tls", default="")
    p.add_argument("--reset", action="store_true")
    a = p.parse_args()
    client(a) if a.mode == "client" else server(a)
    return 0


if __name__ == "__main__":
    sys.exit(main())

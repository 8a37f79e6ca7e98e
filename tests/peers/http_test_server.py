#!/usr/bin/python3
"""A small HTTP(S) server for the HTTP client tests, on 127.0.0.1 only.

Writes <dir>/ready.json ({"port": n, "ca": path}) once it listens and appends one JSON object per
request to <dir>/requests.jsonl: method, path, query, version (as in the request line), headers
([name, value] as received), body_hex and the connection number (1 for the first connection).

Routes (any method):
  /echo                    the request line, headers and body as received (application/octet-stream)
  /answer?code=&ctype=&text=&hex=&size=&mode=&chunks=&connection=
                           a body of text (UTF-8), hex bytes or `size` bytes "x", with the status code and content
                           type given; mode length (default), chunked (in `chunks` chunks sent one by
                           one) or close (no length: ends with the close)
  /redirect?to=&code=      a redirect to `to`
  /sse?events=&close=      an event stream, one chunk per event "data: event <i>\n\n"; with close=1 the
                           connection is cut after the events without ending the chunked body
  /raw?hex=&keep=          the given bytes as the whole answer, then the close (with keep=1 the
                           connection stays for the next request)
  /silent?seconds=         no answer at all for that long (default 30), then the close
With --tls the server speaks HTTPS with a certificate for 127.0.0.1 and localhost from its own test CA.
"""

import argparse
import binascii
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.crt")
    key, csr, crt = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.crt")
    ext = os.path.join(d, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=HTTP test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, out_dir):
        super().__init__(addr, handler)
        self.out_dir = out_dir
        self.lock = threading.Lock()
        self.connections = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1
            self.connection_number = self.server.connections

    def read_body(self):
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length else b""

    def record(self, body):
        parts = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": binascii.hexlify(body).decode(),
            "connection": self.connection_number,
        }
        with self.server.lock:
            with open(os.path.join(self.server.out_dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_body(self, code, ctype, body, mode="length", chunks=1, close=False):
        self.send_response(code)
        if ctype:
            self.send_header("Content-Type", ctype)
        if close or mode == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif mode == "length":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if mode == "chunked":
            chunks = max(1, chunks)
            size = max(1, -(-len(body) // chunks))
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
                time.sleep(0.02)
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        parts = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        if parts.path == "/echo":
            head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
            self.send_body(200, "application/octet-stream", head.encode("latin-1") + b"\r\n" + body)
        elif parts.path == "/answer":
            data = binascii.unhexlify(q["hex"]) if "hex" in q else q.get("text", "").encode("utf-8")
            if "size" in q:
                data = b"x" * int(q["size"])
            self.send_body(int(q.get("code", "200")), q.get("ctype", "text/plain"), data,
                           q.get("mode", "length"), int(q.get("chunks", "1")), q.get("connection") == "close")
        elif parts.path == "/redirect":
            self.send_response(int(q.get("code", "302")))
            self.send_header("Location", q["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts.path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            try:
                for i in range(int(q.get("events", "3"))):
                    piece = b"data: event %d\n\n" % (i + 1)
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.flush()
                    time.sleep(0.05)
                if q.get("close") == "1":
                    self.close_connection = True
                    return
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
        elif parts.path == "/silent":
            time.sleep(float(q.get("seconds", "30")))
            self.close_connection = True
        elif parts.path == "/raw":
            self.wfile.write(binascii.unhexlify(q.get("hex", "")))
            self.wfile.flush()
            self.close_connection = q.get("keep") != "1"
        else:
            self.send_body(404, "text/plain", b"no such route")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_TRACE = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", action="store_true")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler, args.dir)
    ca = ""
    if args.tls:
        ca, crt, key = make_certs(args.dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    ready = os.path.join(args.dir, "ready.json")
    with open(ready + ".tmp", "w") as f:
        json.dump({"port": server.server_address[1], "ca": ca}, f)
    os.rename(ready + ".tmp", ready)
    print("LISTENING %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

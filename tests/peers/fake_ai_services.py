#!/usr/bin/python3
"""Fake OpenAI and Pinecone services over HTTPS on 127.0.0.1, for the tests.

Started by the tests. It makes a test CA and a server certificate for 127.0.0.1, localhost and ::1 in
--dir (unless they exist), listens on --port (0 picks a free one) and writes --dir/ready.json with
{"port": N, "ca": "<ca file>"} once it accepts connections.

Every request is appended to --dir/requests.jsonl as one JSON object:
  {"method", "path", "query", "version", "headers": [[name, value], ...], "body", "parts"}
where "body" is the body as text (UTF-8, bad bytes replaced) and "parts" lists multipart/form-data parts
as {"name", "filename", "content_type", "value", "size", "sha256"} in order (null for other bodies);
"value" is the payload as text, "size" and "sha256" are those of its bytes.

Programmed answers: --dir/program.json, re-read at every request, holds a list of
  {"path": "/v1/embeddings", "status": 500, "body": {...}, "count": N}
and the first rule whose path equals the request's path answers instead of the fake (count -1: always;
otherwise it is used up after N answers; "skip": K first lets K matching requests through to the fake;
the fake rewrites the file with the counts left).

Embeddings are deterministic: every word (letters and digits, lower-cased) adds +1 or -1 at a position
chosen by its hash, over 1536 positions, then the vector is normalised; texts sharing words are similar.
Chat completions answer "echo: " + the last message's content, as many choices as the request's "n"
(default 1) or the header X-Fake-Choices asks.

Pinecone's controller and index operations share the port; vectors are kept in memory per index host.
An upsert of more than 100 vectors or 2 MB of body is refused with 400, as the service does.
"""

import argparse
import email.parser
import email.policy
import hashlib
import json
import math
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIM = 1536
UPSERT_MAX_VECTORS = 100  # the service's limits on one upsert request
UPSERT_MAX_BYTES = 2 * 1024 * 1024
LOCK = threading.Lock()
VECTORS = {}  # index -> {id: values}
INDEXES = {}
COLLECTIONS = {}


def make_certs(d):
    ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, crt = os.path.join(d, "server.key"), os.path.join(d, "server.pem")
    if os.path.exists(crt):
        return ca_crt, crt, key
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=wyn fake services test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(d, "server.csr")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


def embed(text):
    v = [0.0] * DIM
    for word in re.findall(r"[0-9a-z]+", text.lower()):
        h = hashlib.sha256(word.encode()).digest()
        pos = int.from_bytes(h[:4], "little") % DIM
        v[pos] += 1.0 if h[4] & 1 else -1.0
    n = math.sqrt(sum(x * x for x in v))
    if n == 0:
        v[0] = 1.0
        return v
    return [round(x / n, 8) for x in v]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)


def multipart_parts(content_type, body):
    if not content_type or "multipart/form-data" not in content_type.lower():
        return None
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for p in msg.iter_parts():
        payload = p.get_payload(decode=True) or b""
        parts.append({"name": p.get_param("name", header="content-disposition"),
                      "filename": p.get_filename(),
                      "content_type": p.get_content_type() if p.get("content-type") else None,
                      "value": payload.decode("utf-8", "replace"), "size": len(payload),
                      "sha256": hashlib.sha256(payload).hexdigest()})
    return parts


def rewrite(prog, rules):
    tmp = prog + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rules, f)
    os.replace(tmp, prog)


class Handler(BaseHTTPRequestHandler):
    server_version = "WynFake/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    # -- plumbing ---------------------------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, obj, content_type="application/json"):
        data = obj if isinstance(obj, bytes) else (
            obj.encode() if isinstance(obj, str) else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if self.request_version == "HTTP/1.0":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def error(self, status, message, kind="invalid_request_error"):
        self.send(status, {"error": {"message": message, "type": kind, "param": None, "code": None}})

    def programmed(self, path):
        prog = os.path.join(self.server.dir, "program.json")
        with LOCK:
            try:
                with open(prog) as f:
                    rules = json.load(f)
            except (OSError, ValueError):
                return None
            for r in rules:
                if r.get("path") == path and r.get("count", -1) != 0:
                    if r.get("skip", 0) > 0:
                        r["skip"] -= 1
                        rewrite(prog, rules)
                        return None
                    if r.get("count", -1) > 0:
                        r["count"] -= 1
                        rewrite(prog, rules)
                    return r
        return None

    def record(self, body, parts):
        u = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": u.path, "query": u.query, "version": self.request_version,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace"), "parts": parts}
        with LOCK:
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def handle_any(self):
        body = self.read_body()
        parts = multipart_parts(self.headers.get("Content-Type"), body)
        self.record(body, parts)
        u = urllib.parse.urlsplit(self.path)
        rule = self.programmed(u.path)
        if rule:
            return self.send(rule.get("status", 500), rule.get("body", {}))
        if u.path.startswith("/v1/"):
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or len(auth) <= len("Bearer "):
                return self.error(401, "You didn't provide an API key.")
            return self.openai(u.path[3:], body, parts)
        if not self.headers.get("Api-Key"):
            return self.send(401, "API key is missing or invalid", "text/plain")
        return self.pinecone(u.path, urllib.parse.parse_qs(u.query), body)

    do_GET = do_POST = do_DELETE = do_PATCH = do_PUT = do_HEAD = handle_any

    # -- OpenAI -----------------------------------------------------------------------------------

    def openai(self, path, body, parts):
        req = {}
        if body and parts is None:
            try:
                req = json.loads(body)
            except ValueError:
                return self.error(400, "We could not parse the JSON body of your request.")
        now = int(time.time())
        model = req.get("model", "fake-model") if isinstance(req, dict) else "fake-model"
        m = self.command
        if path == "/embeddings" and m == "POST":
            inputs = req.get("input", "")
            inputs = inputs if isinstance(inputs, list) else [inputs]
            data = [{"object": "embedding", "index": i, "embedding": embed(str(t))} for i, t in enumerate(inputs)]
            tokens = sum(len(str(t).split()) for t in inputs)
            return self.send(200, {"object": "list", "data": data, "model": model,
                                   "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})
        if path == "/chat/completions" and m == "POST":
            msgs = req.get("messages", [])
            content = msgs[-1].get("content", "") if msgs else ""
            n = int(self.headers.get("X-Fake-Choices") or req.get("n", 1))
            choices = [{"index": i, "message": {"role": "assistant", "content": "echo: " + content},
                        "finish_reason": "stop"} for i in range(n)]
            return self.send(200, {"id": "chatcmpl-fake", "object": "chat.completion", "created": now,
                                   "model": model, "choices": choices,
                                   "usage": {"prompt_tokens": 9, "completion_tokens": 12, "total_tokens": 21}})
        if path == "/completions" and m == "POST":
            return self.send(200, {"id": "cmpl-fake", "object": "text_completion", "created": now, "model": model,
                                   "choices": [{"text": "echo: " + str(req.get("prompt", "")), "index": 0,
                                                "logprobs": None, "finish_reason": "length"}],
                                   "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12}})
        if path == "/edits" and m == "POST":
            return self.send(200, {"object": "edit", "created": now,
                                   "choices": [{"text": str(req.get("input", "")) + " (edited)", "index": 0}],
                                   "usage": {"prompt_tokens": 25, "completion_tokens": 32, "total_tokens": 57}})
        if path in ("/images/generations", "/images/edits", "/images/variations") and m == "POST":
            return self.send(200, {"created": now, "data": [{"url": "https://127.0.0.1/image-1.png"},
                                                              {"url": "https://127.0.0.1/image-2.png"}]})
        if path in ("/audio/transcriptions", "/audio/translations") and m == "POST":
            return self.send(200, {"text": "fake transcription"})
        if path == "/models" and m == "GET":
            return self.send(200, {"object": "list", "data": [
                {"id": "text-embedding-ada-002", "object": "model", "created": 1671217299, "owned_by": "openai"},
                {"id": "gpt-3.5-turbo", "object": "model", "created": 1677610602, "owned_by": "openai"}]})
        if path.startswith("/models/"):
            mid = path[len("/models/"):]
            if m == "DELETE":
                return self.send(200, {"id": mid, "object": "model", "deleted": True})
            return self.send(200, {"id": mid, "object": "model", "created": 1671217299, "owned_by": "openai",
                                   "permission": [], "root": mid, "parent": None})
        file_obj = lambda fid: {"id": fid, "object": "file", "bytes": 140, "created_at": 1613779121,
                                "filename": "data.jsonl", "purpose": "fine-tune", "status": "processed"}
        if path == "/files":
            if m == "GET":
                return self.send(200, {"object": "list", "data": [file_obj("file-1"), file_obj("file-2")]})
            return self.send(200, file_obj("file-uploaded"))
        mm = re.fullmatch(r"/files/([^/]+)(/content)?", path)
        if mm:
            if mm.group(2):
                return self.send(200, '{"prompt": "p", "completion": "c"}\n', "application/octet-stream")
            if m == "DELETE":
                return self.send(200, {"id": mm.group(1), "object": "file", "deleted": True})
            return self.send(200, file_obj(mm.group(1)))
        ft = lambda fid, status: {"id": fid, "object": "fine-tune", "model": "curie", "created_at": 1614807352,
                                  "events": [], "fine_tuned_model": None, "hyperparams": {"n_epochs": 4},
                                  "organization_id": "org-fake", "result_files": [], "status": status,
                                  "validation_files": [], "training_files": [file_obj("file-1")],
                                  "updated_at": 1614807352}
        if path == "/fine-tunes":
            if m == "GET":
                return self.send(200, {"object": "list", "data": [ft("ft-1", "succeeded")]})
            return self.send(200, ft("ft-new", "pending"))
        mm = re.fullmatch(r"/fine-tunes/([^/]+)(/cancel|/events)?", path)
        if mm:
            if mm.group(2) == "/cancel":
                return self.send(200, ft(mm.group(1), "cancelled"))
            if mm.group(2) == "/events":
                return self.send(200, {"object": "list", "data": [
                    {"object": "fine-tune-event", "created_at": 1614807352, "level": "info",
                     "message": "Job enqueued."}]})
            return self.send(200, ft(mm.group(1), "succeeded"))
        if path == "/moderations" and m == "POST":
            return self.send(200, {"id": "modr-fake", "model": "text-moderation-004", "results": [
                {"flagged": False, "categories": {"hate": False, "violence": False},
                 "category_scores": {"hate": 0.01, "violence": 0.02}}]})
        return self.error(404, "Unknown request URL: %s %s" % (m, path))

    # -- Pinecone ---------------------------------------------------------------------------------

    def pinecone(self, path, query, body):
        req = {}
        if body:
            try:
                req = json.loads(body)
            except ValueError:
                return self.send(400, "invalid JSON body", "text/plain")
        index = self.headers.get("Host", "")
        m = self.command
        with LOCK:
            store = VECTORS.setdefault(index, {})
            if path == "/vectors/upsert" and m == "POST":
                if len(req.get("vectors", [])) > UPSERT_MAX_VECTORS or len(body) > UPSERT_MAX_BYTES:
                    return self.send(400, {"code": 3, "message": "upsert too large", "details": []})
                for v in req.get("vectors", []):
                    store[v["id"]] = v.get("values", [])
                return self.send(200, {"upsertedCount": len(req.get("vectors", []))})
            if path == "/query" and m == "POST":
                vec = req.get("vector", [])
                scored = sorted(((cosine(vec, vals), vid) for vid, vals in store.items()), key=lambda s: -s[0])
                top = scored[: int(req.get("topK", 10))]
                matches = [{"id": vid, "score": round(score, 6), "values": []} for score, vid in top]
                return self.send(200, {"results": [], "matches": matches, "namespace": req.get("namespace", "")})
            if path == "/vectors/fetch" and m == "GET":
                ids = query.get("ids", [])
                return self.send(200, {"vectors": {i: {"id": i, "values": store[i]} for i in ids if i in store},
                                       "namespace": query.get("namespace", [""])[0]})
            if path == "/vectors/delete" and m == "POST":
                if req.get("deleteAll"):
                    store.clear()
                for i in req.get("ids", []):
                    store.pop(i, None)
                return self.send(200, {})
            if path == "/vectors/update" and m == "POST":
                if req.get("id") in store and "values" in req:
                    store[req["id"]] = req["values"]
                return self.send(200, {})
            if path == "/describe_index_stats" and m == "POST":
                return self.send(200, {"namespaces": {"": {"vectorCount": len(store)}},
                                       "dimension": DIM, "indexFullness": 0, "totalVectorCount": len(store)})
            if path == "/databases":
                if m == "GET":
                    return self.send(200, sorted(INDEXES))
                INDEXES[req.get("name", "")] = req
                return self.send(201, "", "text/plain")
            mm = re.fullmatch(r"/databases/([^/]+)", path)
            if mm:
                name = mm.group(1)
                if m == "DELETE":
                    INDEXES.pop(name, None)
                    return self.send(202, "", "text/plain")
                if m == "PATCH":
                    INDEXES.setdefault(name, {}).update(req)
                    return self.send(202, "", "text/plain")
                return self.send(200, {"database": dict(INDEXES.get(name, {}), name=name),
                                       "status": {"ready": True, "state": "Ready"}})
            if path == "/collections":
                if m == "GET":
                    return self.send(200, sorted(COLLECTIONS))
                COLLECTIONS[req.get("name", "")] = req
                return self.send(201, "", "text/plain")
            mm = re.fullmatch(r"/collections/([^/]+)", path)
            if mm:
                if m == "DELETE":
                    COLLECTIONS.pop(mm.group(1), None)
                    return self.send(202, "", "text/plain")
                return self.send(200, {"name": mm.group(1), "status": "Ready", "size": 3590359})
        return self.send(404, "not found", "text/plain")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca, crt, key = make_certs(args.dir)
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.dir = args.dir
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    ready = os.path.join(args.dir, "ready.json")
    with open(ready + ".tmp", "w") as f:
        json.dump({"port": srv.server_address[1], "ca": ca}, f)
    os.replace(ready + ".tmp", ready)
    print("ready on port %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

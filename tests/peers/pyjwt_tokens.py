#!/usr/bin/python3
"""Tokens made by an independent JWT library (Debian's PyJWT) for the validator tests.

Reads a JSON array of commands on stdin and prints a JSON array of results, one per command, each
{"ok": bool, "value": ..., "error": "..."}:
  {"op": "encode", "alg": "HS256", "key": "...", "payload": {...}, "headers": {...}}  the token
  {"op": "decode", "alg": "HS256", "key": "...", "token": "..."}  the claims, exp checked against the clock
"""
import json
import sys

import jwt


def run(c):
    if c["op"] == "encode":
        return jwt.encode(c["payload"], c["key"], algorithm=c["alg"], headers=c.get("headers"))
    if c["op"] == "decode":
        return jwt.decode(c["token"], c["key"], algorithms=[c["alg"]], options={"require": ["exp"]})
    raise ValueError("unknown op " + c["op"])


results = []
for command in json.load(sys.stdin):
    try:
        results.append({"ok": True, "value": run(command)})
    except Exception as e:  # each failure is a result of its own
        results.append({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
print(json.dumps(results))

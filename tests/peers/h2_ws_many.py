"""Many WebSockets on one HTTP/2 connection (RFC 8441), beside ordinary requests, made of python3-h2.

Usage: h2_ws_many.py PORT [--get PATH] [--server-closes]

Connects to 127.0.0.1:PORT speaking HTTP/2 at once and, on that one connection: opens two WebSockets
(extended CONNECT on /chat), asks for PATH (GET), has each socket echo a text of its own; opens 18 more
with another GET among them, has all 20 echo; closes one of them with a close frame (1000) and waits for
the server's close frame and the end of that stream (with --server-closes it sends that socket the text
"close me" instead and waits for the server's close frame, which it answers, or the stream's reset);
then has the 19
others echo again and asks for PATH once more. It prints, as they happen:
  "OPEN <n>"          n sockets are open (each answered 200)
  "GET <status> <octets>" for each GET that has ended
  "ECHOED <n>"        each of n sockets got its own text back
  "WS-CLOSE <code>"   the server's close frame on the closed socket
  "STREAM-ENDED"      the closed socket's stream ended (END_STREAM)
  "RESET <code>"      the closed socket's stream was reset instead
  "DONE"              everything above went as it should
and on failure "GOAWAY <code>", "CLOSED" (TCP went), "ERROR <what>" or "UNEXPECTED <what>", exiting 1.
"""
import argparse
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from h2_ws_connect import frames

MASK = b"\x01\x02\x03\x04"


def masked(opcode, payload):
    """One masked client frame (payloads below 126 octets)."""
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + MASK + bytes(
        c ^ MASK[i % 4] for i, c in enumerate(payload))


class Peer:
    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False,
            validate_inbound_headers=False))
        self.conn.initiate_connection()
        self.flush()
        self.status = {}    # stream -> :status
        self.pending = {}   # socket stream -> bytes not yet cut into frames
        self.texts = {}     # socket stream -> texts received
        self.closes = {}    # socket stream -> close code received
        self.ended = set()  # streams the server ended
        self.reset = {}     # streams the server reset -> code
        self.octets = {}    # GET stream -> body octets
        self.settings = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def fail(self, *what):
        print(*what)
        sys.stdout.flush()
        sys.exit(1)

    def pump(self, done):
        while not done():
            data = self.sock.recv(65536)
            if not data:
                self.fail("CLOSED")
            try:
                events = self.conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                self.fail("ERROR", type(e).__name__, e)
            for ev in events:
                self.take(ev)
            self.flush()

    def take(self, ev):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            self.settings = True
        elif isinstance(ev, h2.events.ResponseReceived):
            hs = dict((n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v)
                      for n, v in ev.headers)
            self.status[ev.stream_id] = hs.get(":status")
        elif isinstance(ev, h2.events.DataReceived):
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.stream_id in self.octets:
                self.octets[ev.stream_id] += len(ev.data)
                return
            got, self.pending[ev.stream_id] = frames(self.pending.get(ev.stream_id, b"") + ev.data)
            for op, payload in got:
                if op == 1:
                    self.texts.setdefault(ev.stream_id, []).append(payload.decode())
                elif op == 8:
                    self.closes[ev.stream_id] = int.from_bytes(payload[:2], "big")
        elif isinstance(ev, h2.events.StreamEnded):
            self.ended.add(ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            self.reset[ev.stream_id] = int(ev.error_code)
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.fail("GOAWAY", int(ev.error_code))

    def open(self, n):
        streams = []
        for _ in range(n):
            s = self.conn.get_next_available_stream_id()
            self.conn.send_headers(s, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                       (":path", "/chat"), (":authority", "127.0.0.1:%d" % self.port),
                                       ("sec-websocket-version", "13")], end_stream=False)
            streams.append(s)
        self.flush()
        self.pump(lambda: all(s in self.status for s in streams))
        for s in streams:
            if self.status[s] != "200":
                self.fail("UNEXPECTED status %s on stream %d" % (self.status[s], s))
        return streams

    def get(self, path):
        s = self.conn.get_next_available_stream_id()
        self.octets[s] = 0
        self.conn.send_headers(s, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                   (":authority", "127.0.0.1:%d" % self.port)], end_stream=True)
        self.flush()
        return s

    def wait_get(self, s):
        self.pump(lambda: s in self.ended or s in self.reset)
        print("GET", self.status.get(s), self.octets[s])
        sys.stdout.flush()

    def echo(self, sockets, tag):
        for s in sockets:
            self.conn.send_data(s, masked(1, ("%s %d" % (tag, s)).encode()))
        self.flush()
        want = {s: "%s %d" % (tag, s) for s in sockets}
        self.pump(lambda: all(want[s] in self.texts.get(s, []) for s in sockets))
        for s in sockets:
            if self.texts[s][-1] != want[s]:
                self.fail("UNEXPECTED text %r on stream %d" % (self.texts[s][-1], s))
        print("ECHOED", len(sockets))
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--get", default="/wynWebSockets.js")
    ap.add_argument("--server-closes", action="store_true")
    a = ap.parse_args()
    p = Peer(a.port)
    p.pump(lambda: p.settings)
    sockets = p.open(2)
    print("OPEN", len(sockets))
    p.wait_get(p.get(a.get))
    p.echo(sockets, "first")
    sockets += p.open(9)
    between = p.get(a.get)
    sockets += p.open(9)
    p.wait_get(between)
    print("OPEN", len(sockets))
    p.echo(sockets, "all")
    closing = sockets.pop(len(sockets) // 2)
    if a.server_closes:
        p.conn.send_data(closing, masked(1, b"close me"))
        p.flush()
        p.pump(lambda: closing in p.closes or closing in p.reset)
        if closing not in p.reset:
            p.conn.send_data(closing, masked(8, p.closes[closing].to_bytes(2, "big")))
            p.flush()
    else:
        p.conn.send_data(closing, masked(8, (1000).to_bytes(2, "big")))
        p.flush()
    p.pump(lambda: closing in p.reset or (closing in p.closes and closing in p.ended))
    if closing in p.closes:
        print("WS-CLOSE", p.closes[closing])
    print("STREAM-ENDED" if closing in p.ended else "RESET %d" % p.reset[closing])
    sys.stdout.flush()
    p.echo(sockets, "after")
    p.wait_get(p.get(a.get))
    print("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())

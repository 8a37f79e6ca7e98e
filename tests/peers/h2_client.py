"""An HTTP/2 client made of Debian's python3-h2 state machine, talking over the socket on stdin.

It sends GET requests (small and large responses), five concurrent 30000-octet uploads split into
DATA frames (padded with --pad), and with --big-headers a request whose header block needs CONTINUATION
frames; its own receive window is --window octets. h2 raises on any protocol or flow-control fault of
the peer; the script then exits 1. Prints "all responses ok" when every answer is what was asked for.
"""
import argparse
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def checksum(data):
    s = 0
    for c in data:
        s = (s * 31 + c) & 0xffffffff
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--window", type=int, default=65535)
    ap.add_argument("--pad", type=int, default=0)
    ap.add_argument("--big-headers", action="store_true")
    args = ap.parse_args()

    sock = socket.socket(fileno=0)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: args.window})

    base = [(":scheme", "https"), (":authority", "a.test")]
    expected = {}
    uploads = {}

    def get(path, extra=()):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", path)] + base + list(extra), end_stream=True)
        expected[sid] = ("get", path)

    get("/size/5")
    get("/size/100000")
    get("/size/0")
    if args.big_headers:
        # Too varied for Huffman to shrink below one frame: the block needs CONTINUATION frames.
        get("/echo-headers", [("x-big", "".join(chr(33 + (i * 7919) % 90) for i in range(30000)))])
    for i in range(5):
        sid = conn.get_next_available_stream_id()
        body = bytes((i * 7 + k) % 251 for k in range(30000))
        conn.send_headers(sid, [(":method", "POST"), (":path", "/up")] + base + [("content-length", str(len(body)))])
        uploads[sid] = [body, 0]
        expected[sid] = ("post", body)

    responses = {}
    ended = set()

    def pump_uploads():
        # Round-robin pieces, as concurrent uploads go: no upload ends before the windows run out.
        moved = True
        while moved:
            moved = False
            for sid, state in uploads.items():
                body, sent = state
                if sent == len(body):
                    continue
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                room = window - (args.pad + 1 if args.pad else 0)
                if room <= 0:
                    continue
                chunk = body[sent:sent + min(room, 5000)]
                state[1] = sent + len(chunk)
                conn.send_data(sid, chunk, end_stream=state[1] == len(body),
                               pad_length=args.pad if args.pad else None)
                moved = True

    pump_uploads()
    sock.sendall(conn.data_to_send())
    try:
        while len(ended) < len(expected):
            data = sock.recv(65536)
            if not data:
                print("connection closed early")
                return 1
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    responses.setdefault(ev.stream_id, {"headers": dict(ev.headers), "body": b""})
                elif isinstance(ev, h2.events.DataReceived):
                    responses[ev.stream_id]["body"] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
                elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    print("unexpected", ev)
                    return 1
            pump_uploads()
            sock.sendall(conn.data_to_send())
    except h2.exceptions.ProtocolError as e:
        print("protocol error:", type(e).__name__, e)
        return 1

    ok = True
    for sid, (kind, what) in expected.items():
        r = responses.get(sid)
        if r is None or r["headers"].get(":status") != "200":
            print("stream", sid, "bad status", r and r["headers"])
            ok = False
            continue
        if int(r["headers"].get("content-length", "-1")) != len(r["body"]):
            print("stream", sid, "content-length does not match")
            ok = False
        if kind == "get" and what.startswith("/size/"):
            n = int(what[6:])
            want = bytes(ord("a") + i % 26 for i in range(n))
            if r["body"] != want:
                print("stream", sid, "body differs", len(r["body"]), n)
                ok = False
        elif kind == "get" and what == "/echo-headers":
            if r["headers"].get("x-echo") != "e" * 20000 + "30000":
                print("stream", sid, "echoed header differs")
                ok = False
        elif kind == "post":
            if r["body"].decode() != "%d:%d" % (len(what), checksum(what)):
                print("stream", sid, "upload answer", r["body"])
                ok = False
    conn.close_connection()
    sock.sendall(conn.data_to_send())
    sock.shutdown(socket.SHUT_WR)
    print("all responses ok" if ok else "some responses wrong")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

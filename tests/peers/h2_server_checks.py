"""Checks of an HTTP/2 server's connection layer, made of Debian's python3-h2 and python3-hyperframe.

Usage: h2_server_checks.py PORT MODE. Connects to 127.0.0.1:PORT, runs one check and prints one result
line ("ok ..." or what went wrong); the exit code is 0 only for "ok". Modes:
  ping-first   the preface, then a PING before any SETTINGS: a GOAWAY must come, then the close
  ping         a PING is answered with an ACK carrying the same 8 octets
  settings-ack our SETTINGS are acknowledged without anything else being sent
  window       INITIAL_WINDOW_SIZE 1000 (and a later SETTINGS without it): at most 1000 octets of
               /size/5000 before a WINDOW_UPDATE
  push-off     ENABLE_PUSH 0 (and a later SETTINGS without it) and /pushy: no PUSH_PROMISE, the answer
               itself complete
  push-on      /pushy with pushes allowed: promises for /style.css and /app.js before the answer's DATA,
               then their pushed answers
  concurrent   100 GETs of /size/20000 while the server pings: every body exact
  rfc8441      an extended CONNECT stream carrying masked WebSocket frames under a 100-octet window
               (the first one sent with the request, before the answer)
  hostile NAME frames no well-behaved client sends (laid out by hyperframe, header blocks by hpack), then
               a GET on stream 1001: prints what the server answered before that GET's answer (or the
               GOAWAY and close), one "TYPE stream detail" item each (RST_STREAM and GOAWAY with their
               codes, HEADERS with the status)
h2 raises on any protocol or flow-control fault of the peer; that ends the check with exit code 1.
"""
import os
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import hpack
import hyperframe.frame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def body_of(n):
    return bytes(ord("a") + i % 26 for i in range(n))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def client(settings=None):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    return conn


def events(sock, conn, timeout=10.0):
    """Yields the events of what arrives, sending whatever h2 has to say in between."""
    sock.settimeout(timeout)
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            yield ev
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def request(conn, path, extra=()):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "http"),
                            (":authority", "127.0.0.1")] + list(extra), end_stream=True)
    return sid


def ping_first(port):
    sock = connect(port)
    sock.sendall(PREFACE + hyperframe.frame.PingFrame(0, b"12345678").serialize())
    sock.settimeout(5)
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    frames = []
    while len(data) >= 9:
        f, length = hyperframe.frame.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        frames.append(f)
        data = data[9 + length:]
    goaways = [f for f in frames if isinstance(f, hyperframe.frame.GoAwayFrame)]
    if any(isinstance(f, hyperframe.frame.PingFrame) for f in frames):
        return "ping answered before settings"
    if len(goaways) != 1:
        return "frames: " + ", ".join(type(f).__name__ for f in frames)
    g = goaways[0]
    return "ok goaway code=%d debug=%r, then closed" % (g.error_code, g.additional_data)


def ping(port):
    sock = connect(port)
    conn = client()
    conn.ping(b"abcdefgh")
    sock.sendall(conn.data_to_send())
    for ev in events(sock, conn):
        if isinstance(ev, h2.events.PingAckReceived):
            return "ok ping echoed" if ev.ping_data == b"abcdefgh" else "ping ack %r" % ev.ping_data
    return "no ping ack"


def settings_ack(port):
    sock = connect(port)
    conn = client({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
    sock.sendall(conn.data_to_send())
    for ev in events(sock, conn, 3.0):
        if isinstance(ev, h2.events.SettingsAcknowledged):
            return "ok settings acknowledged"
    return "no settings ack"


def window(port):
    sock = connect(port)
    conn = client({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
    # A later SETTINGS without the window leaves it as it is.
    conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
    sock.sendall(conn.data_to_send())
    # Asked once the server has taken both.
    acks = 0
    for ev in events(sock, conn):
        if isinstance(ev, h2.events.SettingsAcknowledged):
            acks += 1
            if acks == 2:
                break
    sid = request(conn, "/size/5000")
    sock.sendall(conn.data_to_send())
    state = {"body": b"", "ended": False}

    def pump(timeout):
        sock.settimeout(timeout)
        try:
            while not state["ended"]:
                data = sock.recv(65536)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.DataReceived):
                        state["body"] += ev.data
                    elif isinstance(ev, h2.events.StreamEnded):
                        state["ended"] = True
                out = conn.data_to_send()
                if out:
                    sock.sendall(out)
        except socket.timeout:
            pass

    pump(0.5)
    first = len(state["body"])
    if first > 1000 or first == 0 or state["ended"]:
        return "%d octets before any WINDOW_UPDATE" % first
    conn.increment_flow_control_window(10000, stream_id=sid)
    sock.sendall(conn.data_to_send())
    pump(10)
    if not state["ended"] or state["body"] != body_of(5000):
        return "body of %d octets after WINDOW_UPDATE" % len(state["body"])
    return "ok %d octets before WINDOW_UPDATE, all 5000 after" % first


def push(port, enable):
    sock = connect(port)
    conn = client({h2.settings.SettingCodes.ENABLE_PUSH: 1 if enable else 0})
    # A later SETTINGS without ENABLE_PUSH leaves it as it is.
    conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
    sid = request(conn, "/pushy")
    sock.sendall(conn.data_to_send())
    promised = {}
    bodies = {}
    ended = set()
    order = []  # what came on the request's stream, in order
    for ev in events(sock, conn):
        if isinstance(ev, h2.events.PushedStreamReceived):
            promised[ev.pushed_stream_id] = dict(ev.headers).get(":path")
            order.append("promise")
        elif isinstance(ev, h2.events.DataReceived):
            bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.stream_id == sid:
                order.append("data")
        elif isinstance(ev, h2.events.StreamEnded):
            ended.add(ev.stream_id)
        if sid in ended and all(p in ended for p in promised) and (not enable or len(promised) == 2):
            break
    if bodies.get(sid) != b"pushy body":
        return "answer %r" % bodies.get(sid)
    if not enable:
        return "ok no promise" if not promised else "promised %r" % promised
    if sorted(promised.values()) != ["/app.js", "/style.css"] or order[:2] != ["promise", "promise"]:
        return "promised %r, order %r" % (promised, order)
    for pid, path in promised.items():
        if pid % 2 != 0 or bodies.get(pid) != b"pushed " + path.encode():
            return "pushed stream %d: %r" % (pid, bodies.get(pid))
    return "ok two promises on even streams before the answer's data, pushed answers complete"


def concurrent(port):
    sock = connect(port)
    conn = client()
    want = {}
    for _ in range(100):
        want[request(conn, "/size/20000")] = b""
    sock.sendall(conn.data_to_send())
    ended = set()
    pings = 0
    for ev in events(sock, conn):
        if isinstance(ev, h2.events.DataReceived):
            want[ev.stream_id] += ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.PingReceived):
            pings += 1
        elif isinstance(ev, h2.events.StreamEnded):
            ended.add(ev.stream_id)
            if len(ended) == len(want):
                break
    bad = [sid for sid, b in want.items() if b != body_of(20000)]
    if len(ended) != len(want) or bad:
        return "ended %d of %d, %d bodies wrong" % (len(ended), len(want), len(bad))
    return "ok 100 bodies exact, %d pings" % pings if pings else "no ping arrived"


def ws_frame(opcode, payload):
    key = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_parse(buf):
    """Unmasked frames from the start of buf: ([(opcode, payload)], rest)."""
    out = []
    while len(buf) >= 2:
        if buf[1] & 0x80:
            raise ValueError("server frame masked")
        n = buf[1] & 0x7F
        at = 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, at = struct.unpack("!Q", buf[2:10])[0], 10
        if len(buf) < at + n:
            break
        out.append((buf[0] & 0x0F, buf[at:at + n]))
        buf = buf[at + n:]
    return out, buf


def rfc8441(port):
    sock = connect(port)
    conn = client({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100})
    sock.sendall(conn.data_to_send())
    sid = None
    ws = b""
    got = []
    big = bytes(i % 251 for i in range(3000))
    sent = False
    for ev in events(sock, conn):
        if isinstance(ev, h2.events.RemoteSettingsChanged) and sid is None:
            c = ev.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL)
            if c is None or c.new_value != 1:
                return "no ENABLE_CONNECT_PROTOCOL in the server's settings"
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                    (":path", "/chat"), (":authority", "127.0.0.1"),
                                    ("sec-websocket-version", "13")])
            # The first message goes with the request, before any answer.
            conn.send_data(sid, ws_frame(1, b"hello"))
        elif isinstance(ev, h2.events.ResponseReceived):
            if dict(ev.headers).get(":status") != "200":
                return "answer %r" % ev.headers
            for f in (ws_frame(2, big), ws_frame(9, b"pi")):
                conn.send_data(sid, f)
            sent = True
        elif isinstance(ev, h2.events.DataReceived):
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.flow_controlled_length > 100:
                return "DATA of %d octets under a 100-octet window" % ev.flow_controlled_length
            ws += ev.data
            frames, ws = ws_parse(ws)
            got += frames
            if len(got) == 3:
                conn.send_data(sid, ws_frame(8, struct.pack("!H", 1000)))
            if len(got) >= 4:
                break
        elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
            return "stream ended early: %r" % ev
    want = [(1, b"hello"), (2, big), (10, b"pi"), (8, struct.pack("!H", 1000))]
    if not sent or got != want:
        return "frames %r" % [(op, len(p)) for op, p in got]
    return "ok text, 3000-octet binary, pong and close through the stream"


def get_block(enc, path="/", extra=()):
    return enc.encode([(":method", "GET"), (":scheme", "http"), (":path", path),
                       (":authority", "127.0.0.1")] + list(extra))


def raw_field_block(name, value):
    # A literal field without indexing, never Huffman-coded: octets hpack's encoder would refuse.
    def string(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return bytes([0x00]) + string(name) + string(value)


def hostile_frames(name, enc):
    F = hyperframe.frame
    if name == "even-stream":
        return [F.HeadersFrame(2, get_block(enc), flags=["END_HEADERS", "END_STREAM"]).serialize()]
    if name == "client-push":
        request = F.HeadersFrame(1, get_block(enc), flags=["END_HEADERS"]).serialize()
        block = get_block(enc, "/pushed")
        return [request, F.PushPromiseFrame(1, promised_stream_id=2, data=block, flags=["END_HEADERS"]).serialize()]
    if name == "streams-beyond-limit":
        # 101 requests that stay open (no END_STREAM), then one that ends: the last two are refused.
        out = [F.HeadersFrame(1 + 2 * i, get_block(enc, "/hold"), flags=["END_HEADERS"]).serialize()
               for i in range(101)]
        out.append(F.HeadersFrame(203, get_block(enc), flags=["END_HEADERS", "END_STREAM"]).serialize())
        return out
    if name == "ping-flood":
        return [F.PingFrame(0, b"%08d" % i).serialize() for i in range(20000)]
    if name == "settings-flood":
        # 33 entries, laid out by hand (hyperframe keeps one per setting).
        entries = b"".join((1).to_bytes(2, "big") + (4096).to_bytes(4, "big") for _ in range(33))
        return [len(entries).to_bytes(3, "big") + bytes([4, 0]) + (0).to_bytes(4, "big") + entries]
    if name == "continuation-flood":
        block = get_block(enc)
        return [F.HeadersFrame(1, block[:1]).serialize()] + \
            [F.ContinuationFrame(1, block[i:i + 1]).serialize() for i in range(1, 10)] + \
            [F.ContinuationFrame(1, block[10:], flags=["END_HEADERS"]).serialize()]
    if name == "empty-data-flood":
        return [F.HeadersFrame(1, get_block(enc, "/upload"), flags=["END_HEADERS"]).serialize()] + \
            [F.DataFrame(1, b"").serialize() for _ in range(1000)]
    if name == "rapid-reset":
        out = []
        for i in range(2000):
            out.append(F.HeadersFrame(1 + 2 * i, get_block(enc), flags=["END_HEADERS", "END_STREAM"]).serialize())
            out.append(F.RstStreamFrame(1 + 2 * i, error_code=8).serialize())
        return out
    if name == "unread-answers":
        # No window for any answer's DATA, and ten requests for 100000 octets each.
        out = [F.SettingsFrame(0, settings={F.SettingsFrame.INITIAL_WINDOW_SIZE: 0}).serialize()]
        out += [F.HeadersFrame(1 + 2 * i, get_block(enc, "/size/100000"), flags=["END_HEADERS", "END_STREAM"]).serialize()
                for i in range(10)]
        return out
    if name.startswith("body:"):
        # A POST of the octets given ("body:SIZE"), in DATA frames of 16000, with or without a
        # content-length ("body:SIZE:announced").
        parts = name.split(":")
        size = int(parts[1])
        extra = [("content-length", str(size))] if parts[2:] == ["announced"] else []
        block = enc.encode([(":method", "POST"), (":scheme", "http"), (":path", "/upload"),
                            (":authority", "127.0.0.1")] + extra)
        out = [F.HeadersFrame(1, block, flags=["END_HEADERS"]).serialize()]
        for at in range(0, size, 16000):
            n = min(16000, size - at)
            out.append(F.DataFrame(1, b"u" * n, flags=["END_STREAM"] if at + n == size else []).serialize())
        return out
    if name.startswith("field:"):
        # A request on stream 1 whose last field is the one named, raw ("field:NAME|VALUE", backslash
        # escapes allowed), then a good request on stream 3.
        raw = bytes(name[6:], "latin-1").decode("unicode_escape").encode("latin-1")
        n, v = raw.split(b"|", 1)
        block = get_block(enc) + raw_field_block(n, v)
        return [F.HeadersFrame(1, block, flags=["END_HEADERS", "END_STREAM"]).serialize(),
                F.HeadersFrame(3, get_block(enc), flags=["END_HEADERS", "END_STREAM"]).serialize()]
    raise ValueError("no hostile case " + name)


MARKER = 1001  # a request after every hostile case's streams: its answer ends the check


def hostile(port, name):
    F = hyperframe.frame
    enc = hpack.Encoder()
    frames = hostile_frames(name, enc)
    frames.append(F.HeadersFrame(MARKER, get_block(enc), flags=["END_HEADERS", "END_STREAM"]).serialize())
    sock = connect(port)
    sock.sendall(PREFACE + F.SettingsFrame(0).serialize() + b"".join(frames))
    sock.settimeout(10)
    seen, data, dec = [], b"", hpack.Decoder()
    done = False
    while not done:
        piece = sock.recv(65536)
        if not piece:
            seen.append("closed")
            break
        data += piece
        while len(data) >= 9 and not done:
            f, length = F.Frame.parse_frame_header(memoryview(data[:9]))
            if len(data) < 9 + length:
                break
            f.parse_body(memoryview(data[9:9 + length]))
            data = data[9 + length:]
            if isinstance(f, F.HeadersFrame):
                status = dict(dec.decode(f.data)).get(":status", "?")
            if f.stream_id == MARKER and isinstance(f, (F.HeadersFrame, F.RstStreamFrame)):
                done = True
            elif isinstance(f, F.RstStreamFrame):
                seen.append("RST_STREAM %d %d" % (f.stream_id, f.error_code))
            elif isinstance(f, F.GoAwayFrame):
                seen.append("GOAWAY %d" % f.error_code)
            elif isinstance(f, F.HeadersFrame):
                seen.append("HEADERS %d %s" % (f.stream_id, status))
    return "ok " + ", ".join(seen)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "hostile":
        print(hostile(port, sys.argv[3]))
        return 0
    checks = {"ping-first": ping_first, "ping": ping, "settings-ack": settings_ack, "window": window,
              "push-off": lambda p: push(p, False), "push-on": lambda p: push(p, True),
              "concurrent": concurrent, "rfc8441": rfc8441}
    try:
        result = checks[mode](port)
    except (h2.exceptions.ProtocolError, socket.timeout, ValueError, ConnectionError) as e:
        result = "failed: %s %s" % (type(e).__name__, e)
    print(result)
    return 0 if result.startswith("ok") else 1


if __name__ == "__main__":
    sys.exit(main())

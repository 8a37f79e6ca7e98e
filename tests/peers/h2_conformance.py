#!/usr/bin/python3
"""HTTP/2 conformance cases against a server's h2c port (prior knowledge), on 127.0.0.1 only: the frames
are laid out by Debian's python3-hyperframe (or by hand where hyperframe refuses them), header blocks by
python3-hpack (or by hand), and what the server answers is judged against what RFC 9113 and RFC 7541
ask of it.

Usage: h2_conformance.py --list          prints the cases, one a line: CASE <name> <section> <exception or ->
       h2_conformance.py PORT CASE...    runs the cases, one connection each; one line a case:
                                         VERDICT <name> PASS | VERDICT <name> FAIL <what the server did>

The server under test answers GET /size/N with N octets of body_of(N), every other request with 200,
takes extended CONNECT for websocket (RFC 8441) as a WebSocket on its stream, and keeps its default
settings otherwise (among them a bound of 100 concurrent streams).

A case is sent after the connection preface, our SETTINGS, the server's SETTINGS and our acknowledgement
of them; then a GET on stream MARKER follows, whose answer shows that the connection lived on. What the server sends meanwhile becomes events, one string each:
  "GOAWAY code", "DEBUG text" (the GOAWAY's debug data, right after it), "RST_STREAM stream code", "HEADERS stream status", "DATA stream length",
  "PING-ACK hex", "SETTINGS-ACK", "WINDOW_UPDATE stream increment", "MARKER status", "closed", "timeout"
and the case's judge reads them.
"""
import socket
import sys
import time

import hpack
import hyperframe.frame as F

import h2_server_checks as checks
from h2_frames import extension as raw_frame, reserved

PREFACE = checks.PREFACE
MARKER = checks.MARKER
WAIT_SECONDS = 10.0
PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR = 1, 3, 5, 6
REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 7, 8, 9, 11
T_DATA, T_HEADERS, T_PRIORITY, T_RST, T_SETTINGS, T_PUSH, T_PING, T_GOAWAY, T_WINDOW, T_CONT = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20

GET = [(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "127.0.0.1")]
POST = [(":method", "POST"), (":scheme", "http"), (":path", "/upload"), (":authority", "127.0.0.1")]


# --- Header blocks by hand (RFC 7541)

def hstring(b, huffman=False):
    """A string literal; huffman codes it with hpack's own table."""
    if huffman:
        b = hpack.huffman.HuffmanEncoder(hpack.huffman_constants.REQUEST_CODES,
                                         hpack.huffman_constants.REQUEST_CODES_LENGTH).encode(b)
    return integer(len(b), 7, 0x80 if huffman else 0) + b


def integer(value, prefix, first=0):
    """An HPACK integer with a prefix of that many bits, first holding the bits above the prefix."""
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def indexed(i):
    return integer(i, 7, 0x80)


def literal_indexed(name, value):
    """A literal field with incremental indexing and a new name."""
    return b"\x40" + hstring(name) + hstring(value)


def literal_plain(name, value):
    return b"\x00" + hstring(name) + hstring(value)


def never_indexed(name, value):
    return b"\x10" + hstring(name) + hstring(value)


def table_size(n):
    return integer(n, 5, 0x20)


# The request's fields from the static table: GET (2), http (6), / (4); :authority (1) by name.
STATIC_GET = indexed(2) + indexed(6) + indexed(4) + b"\x01" + hstring(b"127.0.0.1")


def block(fields):
    return hpack.Encoder().encode(fields)


# --- Frames

def headers(sid, data, end_stream=True, end_headers=True, extra_flags=0):
    flags = extra_flags | (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
    return raw_frame(T_HEADERS, sid, flags, data)


def data(sid, payload, end_stream=False, flags=0):
    return raw_frame(T_DATA, sid, flags | (END_STREAM if end_stream else 0), payload)


def get(sid, fields=GET, **kw):
    return headers(sid, block(fields), **kw)


def settings(pairs=(), stream=0, flags=0):
    body = b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in pairs)
    return raw_frame(T_SETTINGS, stream, flags, body)


def window_update(sid, increment):
    return raw_frame(T_WINDOW, sid, 0, increment.to_bytes(4, "big"))


def rst(sid, code):
    return raw_frame(T_RST, sid, 0, code.to_bytes(4, "big"))


def priority(sid, depends_on, weight=16, exclusive=False):
    return raw_frame(T_PRIORITY, sid, 0, (depends_on | (0x80000000 if exclusive else 0)).to_bytes(4, "big")
                     + bytes([weight - 1]))


def ping(payload=b"12345678", flags=0, stream=0):
    return raw_frame(T_PING, stream, flags, payload)


# --- Running a case

class Case:
    """name and section (RFC and section number); frames() gives the octets to send, judge(events) None
    when the answer is right, else why not; settings: our SETTINGS entries; exception: why the server is
    known to fail the case (the test then asserts that it still does)."""

    def __init__(self, name, section, frames, judge, settings=(), exception=None, run=None):
        self.name, self.section, self.frames, self.judge = name, section, frames, judge
        self.settings, self.exception = settings, exception
        self.run = run  # a whole case of its own: run(port) -> None or why it fails


def read_events(sock, deadline, buffer, dec, stop):
    """Reads frames into events until stop(events) holds, the connection closes or the time is up."""
    events = []
    while not stop(events):
        while len(buffer) >= 9:
            f, length = F.Frame.parse_frame_header(memoryview(bytes(buffer[:9])))
            if len(buffer) < 9 + length:
                break
            f.parse_body(memoryview(bytes(buffer[9:9 + length])))
            del buffer[:9 + length]
            events.extend(event_of(f, dec))
            if stop(events):
                return events
        left = deadline - time.monotonic()
        if left <= 0:
            events.append("timeout")
            return events
        sock.settimeout(left)
        try:
            piece = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except ConnectionError:
            piece = b""
        if not piece:
            events.append("closed")
            return events
        buffer += piece
    return events


def event_of(f, dec):
    if isinstance(f, F.GoAwayFrame):
        return ["GOAWAY %d" % f.error_code, "DEBUG " + bytes(f.additional_data).decode("latin-1")]
    if isinstance(f, F.RstStreamFrame):
        return ["RST_STREAM %d %d" % (f.stream_id, f.error_code)]
    if isinstance(f, F.HeadersFrame):
        status = dict(dec.decode(f.data)).get(":status", "?")
        return ["%s %s" % ("MARKER" if f.stream_id == MARKER else "HEADERS %d" % f.stream_id, status)]
    if isinstance(f, F.DataFrame):
        return ["DATA %d %d" % (f.stream_id, len(f.data))] if f.stream_id != MARKER else []
    if isinstance(f, F.PingFrame) and "ACK" in f.flags:
        return ["PING-ACK " + f.opaque_data.hex()]
    if isinstance(f, F.SettingsFrame):
        return ["SETTINGS-ACK"] if "ACK" in f.flags else ["SETTINGS"]
    if isinstance(f, F.WindowUpdateFrame):
        return ["WINDOW_UPDATE %d %d" % (f.stream_id, f.window_increment)]
    return []


def ended(events):
    return bool(events) and (events[-1] in ("closed", "timeout") or events[-1].startswith("MARKER")
                             or events[-1].startswith("RST_STREAM %d " % MARKER))


def handshake(sock, case):
    """Preface and SETTINGS both ways; gives what the server sent after its SETTINGS, and the buffer."""
    sock.sendall(PREFACE + settings(case.settings))
    buffer, dec = bytearray(), hpack.Decoder()
    first = read_events(sock, time.monotonic() + WAIT_SECONDS, buffer, dec, lambda e: len(e) >= 1)
    if first != ["SETTINGS"]:
        raise Fault("the server began with %s instead of its SETTINGS" % first)
    sock.sendall(settings(flags=ACK))
    return buffer, dec


class Fault(Exception):
    pass


def run_case(port, case):
    if case.run:
        return case.run(port)
    sock = checks.connect(port)
    try:
        buffer, dec = handshake(sock, case)
        out = b"".join(case.frames()) + get(MARKER)
        try:
            sock.sendall(out)
        except OSError:
            pass  # the server may close before all is sent: what it sent back is judged
        events = read_events(sock, time.monotonic() + WAIT_SECONDS, buffer, dec, ended)
        if any(e.startswith("GOAWAY") for e in events) and events[-1] == "timeout":
            return "kept the connection open after %s" % events
        return case.judge(events)
    except Fault as e:
        return str(e)
    finally:
        sock.close()


# --- WebSocket streams (RFC 8441)

CONNECT_WS = [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"), (":path", "/chat"),
              (":authority", "127.0.0.1"), ("sec-websocket-version", "13")]
WS_CLOSE_1000 = bytes([0x88, 0x82, 1, 2, 3, 4]) + bytes(c ^ (1, 2, 3, 4)[i] for i, c in enumerate(b"\x03\xe8"))


def read_frames(sock, buffer, stop):
    """Whole frames (hyperframe objects) until stop(frames) holds; raises Fault on a close or time-out."""
    frames, deadline = [], time.monotonic() + WAIT_SECONDS
    while not stop(frames):
        if len(buffer) >= 9:
            f, length = F.Frame.parse_frame_header(memoryview(bytes(buffer[:9])))
            if len(buffer) >= 9 + length:
                f.parse_body(memoryview(bytes(buffer[9:9 + length])))
                del buffer[:9 + length]
                frames.append(f)
                continue
        left = deadline - time.monotonic()
        if left <= 0:
            raise Fault("timed out after %s" % [type(f).__name__ for f in frames])
        sock.settimeout(left)
        try:
            piece = sock.recv(1 << 16)
        except socket.timeout:
            continue
        if not piece:
            raise Fault("the connection closed after %s" % [type(f).__name__ for f in frames])
        buffer += piece
    return frames


def websocket_streams(port, finish):
    """Two extended CONNECTs (streams 1 and 3) answered 200 with their streams open, then finish(sock,
    buffer, dec) ends one of them its way; the other still echoes nothing wrong and the marker is answered
    with no GOAWAY on the way."""
    sock = checks.connect(port)
    try:
        sock.sendall(PREFACE + settings())
        buffer, dec = bytearray(), hpack.Decoder()
        first = read_frames(sock, buffer, lambda fs: len(fs) >= 1)
        if not isinstance(first[0], F.SettingsFrame) or first[0].settings.get(8) != 1:
            return "the server's SETTINGS do not offer extended CONNECT: %s" % first
        sock.sendall(settings(flags=ACK) + headers(1, block(CONNECT_WS), end_stream=False) +
                     headers(3, block(CONNECT_WS), end_stream=False))
        answers = {}

        def answered(fs):
            for f in fs:
                if isinstance(f, F.HeadersFrame) and f.stream_id not in answers:
                    answers[f.stream_id] = (dict(dec.decode(f.data)).get(":status"), "END_STREAM" in f.flags)
            return 1 in answers and 3 in answers
        frames = read_frames(sock, buffer, answered)
        if answers != {1: ("200", False), 3: ("200", False)}:
            return "the two CONNECTs were answered %s" % answers
        why = finish(sock, buffer, frames)
        if why:
            return why
        sock.sendall(get(MARKER))
        tail = read_frames(sock, buffer, lambda fs: any(isinstance(f, F.HeadersFrame) and f.stream_id == MARKER
                                                        for f in fs))
        if any(isinstance(f, F.GoAwayFrame) for f in frames + tail):
            return "a GOAWAY came though only a stream ended"
        return None
    except Fault as e:
        return str(e)
    finally:
        sock.close()


def close_handshake_ends_its_stream(sock, buffer, frames):
    """The peer's close frame on stream 1: the server's close frame comes back on it, then END_STREAM."""
    sock.sendall(data(1, WS_CLOSE_1000))
    got = read_frames(sock, buffer, lambda fs: any(isinstance(f, (F.DataFrame, F.RstStreamFrame)) and
                                                   f.stream_id == 1 and ("END_STREAM" in f.flags or
                                                                          isinstance(f, F.RstStreamFrame))
                                                   for f in fs))
    frames += got
    payload = b"".join(bytes(f.data) for f in got if isinstance(f, F.DataFrame) and f.stream_id == 1)
    if any(isinstance(f, F.RstStreamFrame) and f.stream_id == 1 for f in got):
        return "stream 1 was reset instead of ended"
    if payload[:4] != b"\x88\x02\x03\xe8":
        return "stream 1 carried %r, not the close frame 1000" % payload
    return None


def reset_by_peer_ends_that_socket(sock, buffer, frames):
    """The peer resets stream 3: nothing more comes on it, and stream 1 still carries a ping's pong."""
    ping_frame = bytes([0x89, 0x84, 1, 2, 3, 4]) + bytes(c ^ (1, 2, 3, 4)[i] for i, c in enumerate(b"abcd"))
    sock.sendall(rst(3, CANCEL) + data(1, ping_frame))
    got = read_frames(sock, buffer, lambda fs: any(isinstance(f, F.DataFrame) and f.stream_id == 1 for f in fs))
    frames += got
    pong = b"".join(bytes(f.data) for f in got if isinstance(f, F.DataFrame) and f.stream_id == 1)
    if pong[:6] != b"\x8a\x04abcd":
        return "stream 1 carried %r, not the pong" % pong
    if any(f.stream_id == 3 and not isinstance(f, F.WindowUpdateFrame) for f in got):
        return "stream 3 carried more after its reset"
    return None


# --- Judges

def goaway(code):
    """A connection error of that code: GOAWAY, then TCP goes; the marker is never answered."""
    def judge(events):
        codes = [e for e in events if e.startswith("GOAWAY")]
        if not codes or codes[0] != "GOAWAY %d" % code or any(e.startswith("MARKER") for e in events):
            return "answered %s, expected GOAWAY %d" % (events, code)
        return None
    return judge


def reset(sid, code, or_goaway=False):
    """A stream error of that code on the stream, the connection going on (or_goaway: a connection error
    of the same code is as right)."""
    def judge(events):
        if or_goaway and goaway(code)(events) is None:
            return None
        if "RST_STREAM %d %d" % (sid, code) not in events or events[-1] != "MARKER 200" or \
                any(e.startswith("GOAWAY") for e in events):
            return "answered %s, expected RST_STREAM %d %d and the connection going on" % (events, sid, code)
        return None
    return judge


def answered(sid, status=200):
    """The request on the stream is answered with that status; no error anywhere."""
    def judge(events):
        want = "HEADERS %d %d" % (sid, status)
        if want not in events or events[-1] != "MARKER 200" or \
                any(e.startswith(("GOAWAY", "RST_STREAM")) for e in events):
            return "answered %s, expected %s and no error" % (events, want)
        return None
    return judge


def ignored(events):
    """What the case sent changes nothing: the marker is answered, no error comes."""
    if events[-1:] != ["MARKER 200"] or any(e.startswith(("GOAWAY", "RST_STREAM")) for e in events):
        return "answered %s, expected only the marker's answer" % events
    return None


def refused_then_answered(sid, next_sid):
    """The request on sid refused as malformed (PROTOCOL_ERROR), the one on next_sid answered."""
    def judge(events):
        refusal = "RST_STREAM %d %d" % (sid, PROTOCOL_ERROR)
        if refusal not in events:
            return "answered %s, expected %s" % (events, refusal)
        return answered(next_sid)([e for e in events if e != refusal])
    return judge


def unread_answers(events):
    """No window for any answer's DATA: what waits for the peer to read stays within the send queue's
    bound (16 MiB, so at most 17 answers of 1 MB are taken), the requests past it are refused."""
    taken = [e for e in events if e.startswith("HEADERS")]
    refused = [e for e in events if e.startswith("RST_STREAM") and e.endswith(" %d" % REFUSED_STREAM)]
    if not refused or len(taken) > 17 or len(taken) + len(refused) != 41 or \
            any(e.startswith(("GOAWAY", "DATA")) for e in events):
        return "answered %s, expected the answers past the queue's bound refused" % events
    return None


def all_of(*judges):
    def judge(events):
        for j in judges:
            why = j(events)
            if why:
                return why
        return None
    return judge


def says_why(longest=128):
    """The GOAWAY carries a short debug text."""
    def judge(events):
        texts = [e[6:] for e in events if e.startswith("DEBUG ")]
        if not texts or not texts[0] or len(texts[0]) > longest:
            return "answered %s, expected a GOAWAY with a debug text of 1 to %d octets" % (events, longest)
        return None
    return judge


def has(event):
    def judge(events):
        return None if event in events else "answered %s, expected %s among them" % (events, event)
    return judge


def lacks(prefix):
    def judge(events):
        bad = [e for e in events if e.startswith(prefix)]
        return "answered %s, %s unexpected" % (events, bad) if bad else None
    return judge


# --- Cases of their own (no handshake, or h2 as the client)

def raw_exchange(port, octets, seconds=5.0):
    """Sends octets right after connecting; gives the events of what came back until TCP went."""
    sock = checks.connect(port)
    try:
        sock.sendall(octets)
        return read_events(sock, time.monotonic() + seconds, bytearray(), hpack.Decoder(),
                           lambda e: bool(e) and e[-1] in ("closed", "timeout"))
    finally:
        sock.close()


def bad_preface(port):
    events = raw_exchange(port, b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings())
    if events[-1] != "closed" or any(e.startswith(("SETTINGS-ACK", "MARKER")) for e in events):
        return "answered a wrong preface with %s, expected the connection to end" % events
    return None


def ping_before_settings(port):
    events = raw_exchange(port, PREFACE + ping())
    if "GOAWAY %d" % PROTOCOL_ERROR not in events or any(e.startswith("PING-ACK") for e in events):
        return "answered %s, expected GOAWAY %d" % (events, PROTOCOL_ERROR)
    return None


def advertises_header_list_size(port):
    """The server's SETTINGS name the header list it takes (so a client knows what earns a 431)."""
    sock = checks.connect(port)
    try:
        sock.sendall(PREFACE + settings())
        buffer = bytearray()
        sock.settimeout(WAIT_SECONDS)
        while len(buffer) < 9 or len(buffer) < 9 + int.from_bytes(buffer[:3], "big"):
            piece = sock.recv(1 << 16)
            if not piece:
                return "closed before its SETTINGS"
            buffer += piece
        length = int.from_bytes(buffer[:3], "big")
        if buffer[3] != T_SETTINGS:
            return "began with frame type %d" % buffer[3]
        body = bytes(buffer[9:9 + length])
        pairs = {int.from_bytes(body[i:i + 2], "big"): int.from_bytes(body[i + 2:i + 6], "big")
                 for i in range(0, len(body), 6)}
        return None if pairs.get(6) else "SETTINGS %s without MAX_HEADER_LIST_SIZE" % pairs
    finally:
        sock.close()


def client_check(mode, want):
    """One of h2_server_checks' checks, where the h2 library plays a strict client."""
    def run(port):
        try:
            got = {"ping": checks.ping, "settings-ack": checks.settings_ack, "window": checks.window,
                   "concurrent": checks.concurrent}[mode](port)
        except Exception as e:  # h2 raises on what the server may not send
            got = "failed: %s %s" % (type(e).__name__, e)
        return None if got.startswith(want) else got
    return run


def flood(name, want):
    """One of h2_server_checks' hostile peers; want: what it must report."""
    def run(port):
        got = checks.hostile(port, name)
        return None if got == want else "answered %r, expected %r" % (got, want)
    return run


# --- The case list

def _cases():
    C = []

    def case(name, section, frames, judge, **kw):
        C.append(Case(name, section, frames, judge, **kw))

    def own(name, section, run, **kw):
        C.append(Case(name, section, None, None, run=run, **kw))

    # RFC 9113 3.4: the connection preface.
    own("preface_wrong", "9113-3.4", bad_preface)
    own("preface_ping_before_settings", "9113-3.4", ping_before_settings)
    case("preface_server_settings_first", "9113-3.4", lambda: [], ignored)
    case("preface_settings_acknowledged", "9113-3.4", lambda: [], all_of(ignored, has("SETTINGS-ACK")))

    # 4.1: frame format.
    case("frame_unknown_type_ignored", "9113-4.1", lambda: [raw_frame(0x20, 0, 0, b"abc"),
                                                           raw_frame(0x21, 1, 0xFF, b"")], ignored)
    case("frame_unknown_flags_ignored", "9113-4.1",
         lambda: [headers(1, block(GET), extra_flags=0x42), ping(b"flags-on", 0xF0)],
         all_of(answered(1), has("PING-ACK " + b"flags-on".hex())))
    case("frame_reserved_bit_ignored", "9113-4.1", lambda: [reserved(get(1))], answered(1))

    # 4.2: frame size.
    case("frame_size_data_too_large", "9113-4.2",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"x" * 16385, True)],
         reset(1, FRAME_SIZE_ERROR, or_goaway=True))
    case("frame_size_headers_too_large", "9113-4.2",
         lambda: [headers(1, STATIC_GET + literal_plain(b"x-big", b"y" * 16400))], goaway(FRAME_SIZE_ERROR))
    case("frame_size_data_at_limit", "9113-4.2",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"x" * 16384, True)], answered(1))
    case("frame_size_ping_short", "9113-4.2", lambda: [ping(b"1234567")], goaway(FRAME_SIZE_ERROR))

    # 4.3: field section compression and decompression.
    case("block_undecodable", "9113-4.3", lambda: [headers(1, STATIC_GET + indexed(70))],
         goaway(COMPRESSION_ERROR))
    case("block_interrupted_by_ping", "9113-4.3",
         lambda: [headers(1, block(GET), end_headers=False), ping()], goaway(PROTOCOL_ERROR))
    case("block_interrupted_by_other_stream", "9113-4.3",
         lambda: [headers(1, block(GET), end_headers=False), get(3)], goaway(PROTOCOL_ERROR))
    case("block_in_continuations", "9113-4.3",
         lambda: [headers(1, STATIC_GET[:2], end_headers=False), raw_frame(T_CONT, 1, 0, STATIC_GET[2:5]),
                  raw_frame(T_CONT, 1, END_HEADERS, STATIC_GET[5:])], answered(1))
    case("block_table_across_streams", "9113-4.3",
         lambda: [headers(1, STATIC_GET + literal_indexed(b"x-kept", b"v")), headers(3, STATIC_GET + indexed(62))],
         all_of(answered(1), answered(3)))

    # 5.1: stream states.
    case("state_idle_data", "9113-5.1", lambda: [data(1, b"x", True)], goaway(PROTOCOL_ERROR))
    case("state_idle_rst_stream", "9113-5.1", lambda: [rst(1, CANCEL)], goaway(PROTOCOL_ERROR))
    case("state_idle_window_update", "9113-5.1", lambda: [window_update(1, 100)], goaway(PROTOCOL_ERROR))
    case("state_idle_priority_allowed", "9113-5.1", lambda: [priority(9, 0)], ignored)
    case("state_half_closed_data", "9113-5.1", lambda: [get(1), data(1, b"late", True)],
         reset(1, STREAM_CLOSED, or_goaway=True))
    case("state_half_closed_headers", "9113-5.1", lambda: [get(1), get(1)],
         reset(1, STREAM_CLOSED, or_goaway=True))
    # The same in the same read, before the request is answered, with a block that only the stream's
    # state makes wrong.
    case("state_half_closed_headers_fields_only", "9113-5.1",
         lambda: [get(1), headers(1, literal_plain(b"x-late", b"1"))], reset(1, STREAM_CLOSED, or_goaway=True))
    case("state_reset_by_peer_data", "9113-5.1",
         lambda: [headers(1, block(POST), end_stream=False), rst(1, CANCEL), data(1, b"late", True)],
         reset(1, STREAM_CLOSED, or_goaway=True))
    case("state_reset_not_answered", "9113-5.4",
         lambda: [headers(1, block(POST), end_stream=False), rst(1, CANCEL)], ignored)
    # 5.1.1: stream identifiers.
    case("stream_id_even", "9113-5.1.1", lambda: [get(2)], goaway(PROTOCOL_ERROR))
    case("stream_id_decreasing", "9113-5.1.1", lambda: [get(5), get(3)], goaway(PROTOCOL_ERROR))
    # 5.1.2: concurrency (the server's default bound is 100): 100 requests stay open, the 101st and the marker
    # are refused, the connection goes on.
    case("streams_beyond_limit", "9113-5.1.2",
         lambda: [headers(1 + 2 * i, block(POST), end_stream=False) for i in range(101)],
         lambda ev: None if [e for e in ev if e.startswith(("RST_STREAM", "GOAWAY", "HEADERS"))] ==
         ["RST_STREAM 201 %d" % REFUSED_STREAM, "RST_STREAM %d %d" % (MARKER, REFUSED_STREAM)]
         else "answered %s, expected streams 201 and %d refused (REFUSED_STREAM), nothing else" % (ev, MARKER))

    # 5.3: priority.
    case("priority_on_itself_headers", "9113-5.3",
         lambda: [headers(1, (1).to_bytes(4, "big") + b"\x0f" + block(GET), extra_flags=PRIORITY)],
         reset(1, PROTOCOL_ERROR, or_goaway=True))
    case("priority_on_itself_frame", "9113-5.3", lambda: [priority(1, 1)], reset(1, PROTOCOL_ERROR, or_goaway=True))

    # 5.5: extensions.
    case("extension_setting_ignored", "9113-5.5", lambda: [settings([(0x99, 7)])],
         all_of(ignored, has("SETTINGS-ACK")))
    case("extension_frame_inside_block", "9113-5.5",
         lambda: [headers(1, block(GET), end_headers=False), raw_frame(0x20, 0, 0, b"x")], goaway(PROTOCOL_ERROR))

    # 6.1: DATA.
    case("data_stream_0", "9113-6.1", lambda: [data(0, b"x")], goaway(PROTOCOL_ERROR))
    case("data_padding_too_long", "9113-6.1",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"\x05abc", True, PADDED)],
         goaway(PROTOCOL_ERROR))
    case("data_padded", "9113-6.1",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"\x03abc\0\0\0", True, PADDED)], answered(1))

    # 6.2: HEADERS.
    case("headers_stream_0", "9113-6.2", lambda: [get(0)], goaway(PROTOCOL_ERROR))
    case("headers_padding_too_long", "9113-6.2",
         lambda: [headers(1, b"\xff" + block(GET), extra_flags=PADDED)], goaway(PROTOCOL_ERROR))
    case("headers_padded_with_priority", "9113-6.2",
         lambda: [headers(1, b"\x04" + (0).to_bytes(4, "big") + b"\x0f" + block(GET) + b"\0" * 4,
                          extra_flags=PADDED | PRIORITY)], answered(1))

    # 6.3: PRIORITY.
    case("priority_stream_0", "9113-6.3", lambda: [priority(0, 1)], goaway(PROTOCOL_ERROR))
    case("priority_wrong_length", "9113-6.3", lambda: [raw_frame(T_PRIORITY, 1, 0, b"\0\0\0\0")],
         reset(1, FRAME_SIZE_ERROR, or_goaway=True))

    # 6.4: RST_STREAM.
    case("rst_stream_0", "9113-6.4", lambda: [rst(0, CANCEL)], goaway(PROTOCOL_ERROR))
    case("rst_stream_wrong_length", "9113-6.4",
         lambda: [headers(1, block(POST), end_stream=False), raw_frame(T_RST, 1, 0, b"\0\0\0")],
         goaway(FRAME_SIZE_ERROR))

    # 6.5: SETTINGS.
    case("settings_on_stream", "9113-6.5", lambda: [settings(stream=1)], goaway(PROTOCOL_ERROR))
    case("settings_wrong_length", "9113-6.5", lambda: [raw_frame(T_SETTINGS, 0, 0, b"\0\x03\0\0\0")],
         goaway(FRAME_SIZE_ERROR))
    case("settings_ack_with_payload", "9113-6.5", lambda: [raw_frame(T_SETTINGS, 0, ACK, b"\0\x03\0\0\0\x01")],
         goaway(FRAME_SIZE_ERROR))
    case("settings_enable_push_2", "9113-6.5.2", lambda: [settings([(2, 2)])], goaway(PROTOCOL_ERROR))
    case("settings_window_too_large", "9113-6.5.2", lambda: [settings([(4, 1 << 31)])],
         goaway(FLOW_CONTROL_ERROR))
    case("settings_frame_size_too_small", "9113-6.5.2", lambda: [settings([(5, 16383)])],
         goaway(PROTOCOL_ERROR))
    case("settings_frame_size_too_large", "9113-6.5.2", lambda: [settings([(5, 1 << 24)])],
         goaway(PROTOCOL_ERROR))
    own("settings_acknowledged_by_h2", "9113-6.5.3", client_check("settings-ack", "ok"))

    # 6.6: PUSH_PROMISE from a client.
    case("push_promise_from_client", "9113-6.6",
         lambda: [headers(1, block(GET), end_stream=False),
                  raw_frame(T_PUSH, 1, END_HEADERS, (2).to_bytes(4, "big") + block(GET))],
         goaway(PROTOCOL_ERROR))

    # 6.7: PING.
    case("ping_answered", "9113-6.7", lambda: [ping(b"abcdefgh")],
         all_of(ignored, has("PING-ACK " + b"abcdefgh".hex())))
    case("ping_on_stream", "9113-6.7", lambda: [ping(stream=1)], goaway(PROTOCOL_ERROR))
    case("ping_ack_not_answered", "9113-6.7", lambda: [ping(b"acked-01", ACK)], all_of(ignored, lacks("PING-ACK")))
    own("ping_answered_by_h2", "9113-6.7", client_check("ping", "ok ping echoed"))

    # 6.8: GOAWAY.
    case("goaway_on_stream", "9113-6.8", lambda: [raw_frame(T_GOAWAY, 1, 0, b"\0" * 8)], goaway(PROTOCOL_ERROR))
    case("goaway_says_why", "9113-6.8", lambda: [data(0, b"x")], all_of(goaway(PROTOCOL_ERROR), says_why()))

    # 6.9: WINDOW_UPDATE.
    case("window_zero_connection", "9113-6.9", lambda: [window_update(0, 0)], goaway(PROTOCOL_ERROR))
    case("window_zero_stream", "9113-6.9",
         lambda: [headers(1, block(POST), end_stream=False), window_update(1, 0)],
         reset(1, PROTOCOL_ERROR, or_goaway=True))
    case("window_wrong_length", "9113-6.9", lambda: [raw_frame(T_WINDOW, 0, 0, b"\0\0\x01")],
         goaway(FRAME_SIZE_ERROR))
    case("window_overflow_connection", "9113-6.9.1", lambda: [window_update(0, (1 << 31) - 1)],
         goaway(FLOW_CONTROL_ERROR))
    case("window_overflow_stream", "9113-6.9.1",
         lambda: [headers(1, block(POST), end_stream=False), window_update(1, (1 << 31) - 1)],
         reset(1, FLOW_CONTROL_ERROR, or_goaway=True))
    own("window_respected", "9113-6.9", client_check("window", "ok 1000 octets before WINDOW_UPDATE"))

    # 6.10: CONTINUATION.
    case("continuation_alone", "9113-6.10", lambda: [raw_frame(T_CONT, 1, END_HEADERS, STATIC_GET)],
         goaway(PROTOCOL_ERROR))
    case("continuation_after_end_headers", "9113-6.10",
         lambda: [headers(1, block(GET), end_stream=False), raw_frame(T_CONT, 1, END_HEADERS, b"")],
         goaway(PROTOCOL_ERROR))
    case("continuation_other_stream", "9113-6.10",
         lambda: [headers(1, STATIC_GET[:3], end_headers=False), raw_frame(T_CONT, 3, END_HEADERS, STATIC_GET[3:])],
         goaway(PROTOCOL_ERROR))

    # 8.1: HTTP message framing.
    case("message_trailers", "9113-8.1",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"body"),
                  headers(1, literal_plain(b"x-trailer", b"t"), end_stream=True)], answered(1))
    case("message_trailers_pseudo", "9113-8.1",
         lambda: [headers(1, block(POST), end_stream=False), data(1, b"body"),
                  headers(1, literal_plain(b":path", b"/other"), end_stream=True)], reset(1, PROTOCOL_ERROR))
    case("message_second_headers_not_ending", "9113-8.1",
         lambda: [headers(1, block(POST), end_stream=False),
                  headers(1, literal_plain(b"x-more", b"m"), end_stream=False)],
         reset(1, PROTOCOL_ERROR))
    case("message_content_length_mismatch", "9113-8.1.1",
         lambda: [headers(1, block(POST + [("content-length", "10")]), end_stream=False), data(1, b"four", True)],
         reset(1, PROTOCOL_ERROR))
    case("message_content_length_without_body", "9113-8.1.1",
         lambda: [headers(1, block(POST + [("content-length", "3")]), end_stream=True)], reset(1, PROTOCOL_ERROR))
    # "no ping arrived" comes only once all 100 bodies were exact: this server does not ping.
    own("message_many_at_once", "9113-8.1", client_check("concurrent", ("ok 100 bodies exact", "no ping arrived")))

    # 8.2: fields.
    for name, fields in (("uppercase_name", [("X-Upper", "v")]), ("connection_field", [("connection", "keep-alive")]),
                         ("te_not_trailers", [("te", "gzip")])):
        case("field_" + name, "9113-8.2", (lambda f: lambda: [get(1, GET + f), get(3)])(fields),
             refused_then_answered(1, 3))
    case("field_te_trailers", "9113-8.2", lambda: [get(1, GET + [("te", "trailers")])], answered(1))
    for name, raw in (("value_crlf", literal_plain(b"x-a", b"one\r\nx-b: two")),
                      ("value_nul", literal_plain(b"x-a", b"n\0")),
                      ("empty_name", literal_plain(b"", b"v"))):
        case("field_" + name, "9113-8.2", (lambda r: lambda: [headers(1, STATIC_GET + r)])(raw),
             reset(1, PROTOCOL_ERROR),
             exception="the header decoder refuses an empty name itself, as a COMPRESSION_ERROR of the "
                       "connection" if name == "empty_name" else None)

    # 8.3: pseudo-header fields.
    def without(name):
        return [f for f in GET if f[0] != name]
    for name, fields in (("missing_method", without(":method")), ("missing_scheme", without(":scheme")),
                         ("missing_path", without(":path")),
                         ("empty_path", [f if f[0] != ":path" else (":path", "") for f in GET]),
                         ("duplicate_method", GET + [(":method", "GET")]),
                         ("unknown_pseudo", GET + [(":foo", "bar")]),
                         ("response_pseudo", GET + [(":status", "200")]),
                         ("pseudo_after_regular", GET[:2] + [("x-a", "b")] + GET[2:])):
        case("pseudo_" + name, "9113-8.3", (lambda f: lambda: [get(1, f)])(fields), reset(1, PROTOCOL_ERROR))
    case("pseudo_host_instead_of_authority", "9113-8.3.1",
         lambda: [get(1, without(":authority") + [("host", "127.0.0.1")])], answered(1))

    # 6.5.2: the header list the server takes. A 3000-octet field in the table, named again 25 times, makes
    # a small block of a list past 64 KiB: it is answered 431, the table stays in step for the next.
    own("settings_max_header_list_size_advertised", "9113-6.5.2", advertises_header_list_size)
    case("headers_list_too_large_answered_431", "9113-6.5.2",
         lambda: [headers(1, STATIC_GET + literal_indexed(b"x-a", b"a" * 3000) + indexed(62) * 25),
                  headers(3, STATIC_GET + indexed(62))], all_of(answered(1, 431), answered(3)))

    # RFC 7541 4: the dynamic table and its size.
    case("hpack_size_update_above_setting", "7541-4.2", lambda: [headers(1, table_size(8192) + STATIC_GET)],
         goaway(COMPRESSION_ERROR))
    case("hpack_size_update_after_field", "7541-4.2", lambda: [headers(1, STATIC_GET + table_size(0))],
         goaway(COMPRESSION_ERROR))
    case("hpack_size_update_to_zero_and_back", "7541-4.2",
         lambda: [headers(1, table_size(0) + table_size(4096) + STATIC_GET)], answered(1))
    # x-a (3035 octets in the table) then x-b fill more than 4096 octets: x-b (62) stays, x-a is gone.
    evicting = STATIC_GET + literal_indexed(b"x-a", b"a" * 3000) + literal_indexed(b"x-b", b"b" * 1100)
    case("hpack_eviction_keeps_newer", "7541-4.4",
         lambda: [headers(1, evicting), headers(3, STATIC_GET + indexed(62))], all_of(answered(1), answered(3)))
    case("hpack_eviction_drops_older", "7541-4.4", lambda: [headers(1, evicting), headers(3, STATIC_GET + indexed(63))],
         goaway(COMPRESSION_ERROR))
    # 5: primitive representations.
    case("hpack_integer_overflow", "7541-5.1",
         lambda: [headers(1, STATIC_GET + b"\xff" + b"\xff" * 10 + b"\x01")], goaway(COMPRESSION_ERROR))
    case("hpack_huffman_valid", "7541-5.2",
         lambda: [headers(1, STATIC_GET + b"\x00" + hstring(b"x-huff", True) + hstring(b"coded value", True))],
         answered(1))
    case("hpack_huffman_eos", "7541-5.2",
         lambda: [headers(1, STATIC_GET + b"\x00" + hstring(b"x-a") + b"\x84\xff\xff\xff\xff")],
         goaway(COMPRESSION_ERROR))
    case("hpack_huffman_padding_not_ones", "7541-5.2",
         lambda: [headers(1, STATIC_GET + b"\x00" + hstring(b"x-a") + b"\x81\x00")], goaway(COMPRESSION_ERROR))
    case("hpack_huffman_padding_too_long", "7541-5.2",
         lambda: [headers(1, STATIC_GET + b"\x00" + hstring(b"x-a") + b"\x82\x1f\xff")], goaway(COMPRESSION_ERROR))
    case("hpack_string_past_block", "7541-5.2",
         lambda: [headers(1, STATIC_GET + b"\x00" + hstring(b"x-a") + b"\x10abc")], goaway(COMPRESSION_ERROR))
    # 6: binary format.
    case("hpack_index_zero", "7541-6.1", lambda: [headers(1, STATIC_GET + indexed(0))], goaway(COMPRESSION_ERROR))
    case("hpack_index_beyond_table", "7541-6.1", lambda: [headers(1, STATIC_GET + indexed(62))],
         goaway(COMPRESSION_ERROR))
    case("hpack_literal_indexed_name", "7541-6.2.1",
         lambda: [headers(1, STATIC_GET + b"\x7a" + hstring(b"x"))], answered(1))  # user-agent (58) by index
    case("hpack_never_indexed", "7541-6.2.3", lambda: [headers(1, STATIC_GET + never_indexed(b"x-secret", b"s"))],
         answered(1))

    # Floods: each ends the connection with ENHANCE_YOUR_CALM (2019 and 2023-24 advisories).
    for name in ("ping-flood", "settings-flood", "continuation-flood", "empty-data-flood", "rapid-reset"):
        own("flood_" + name.replace("-", "_"), "flood", flood(name, "ok GOAWAY %d, closed" % ENHANCE_YOUR_CALM))
    case("flood_settings_frames", "flood", lambda: [settings() for _ in range(20000)], goaway(ENHANCE_YOUR_CALM))
    # Fields of empty name and value: refused at the first (the stream, or the connection as the decoder
    # refuses an empty name), never gathered.
    case("flood_zero_length_fields", "flood",
         lambda: [headers(1, STATIC_GET + literal_plain(b"", b"") * 4000)],
         lambda ev: None if goaway(COMPRESSION_ERROR)(ev) is None or reset(1, PROTOCOL_ERROR)(ev) is None else
         "answered %s, expected the fields refused" % ev)
    case("flood_unread_answers", "flood",
         lambda: [get(1 + 2 * i, [f if f[0] != ":path" else (":path", "/size/1000000") for f in GET])
                  for i in range(40)],
         unread_answers, settings=((4, 0),))
    # RFC 8441: each extended CONNECT stream is a WebSocket of its own; its end is its stream's alone.
    own("websocket_close_ends_its_stream_alone", "8441-4",
        lambda port: websocket_streams(port, close_handshake_ends_its_stream))
    own("websocket_reset_by_peer_ends_that_socket_alone", "8441-4",
        lambda port: websocket_streams(port, reset_by_peer_ends_that_socket))
    names = [c.name for c in C]
    assert len(names) == len(set(names)), "case names repeat"
    return C


CASES = _cases()
BY_NAME = {c.name: c for c in CASES}


def main():
    if sys.argv[1:] == ["--list"]:
        for c in CASES:
            print("CASE %s %s %s" % (c.name, c.section, c.exception or "-"))
        return 0
    port = int(sys.argv[1])
    for name in sys.argv[2:]:
        case = BY_NAME.get(name)
        try:
            why = run_case(port, case) if case else "no such case"
        except OSError as e:
            why = "the connection failed (%s)" % e
        print("VERDICT %s %s" % (name, "PASS" if why is None else "FAIL " + why), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

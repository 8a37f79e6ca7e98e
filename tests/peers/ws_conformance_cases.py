"""The WebSocket conformance cases, shared by both roles of the harness.

A case is what the testing side sends once the upgrade is done (frames built by hand, so they may break
the protocol on purpose) and what the side under test must do about it (RFC 6455, RFC 7692): echo each
text and binary message, answer each ping, refuse with the right close code, close TCP at the end. The
steps name no role: the testing side masks its frames when it is the client and not when it is the
server; judge() reads what comes back the same way in both.

Fields of a Case:
  name      the case's name ([A-Za-z0-9_], the test's parameter name)
  steps     Frame / Message / Close, sent in order
  expect    Echo(events) | Fail(codes, events) | Answer(codes, events)
  deflate   None, or the permessage-deflate settings the side under test is set up with (offer) and the
            answer parameters the testing server gives (answer)
  exception {role: reason}: the case is known to fail in that role, for the reason given (the README
            lists them); the test then asserts that it still fails, so a mended case shows.
  wait      seconds the answer may take (shorter where the case is about answering at once)
  echo_frag the side under test sends its echoes in frames of at most this many bytes (0: whole)
"""
import functools
import os
import random
import socket
import struct
import time
import zlib

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
PROTOCOL_ERROR, INVALID_PAYLOAD, TOO_BIG = 1002, 1007, 1009
# Cases after which no answer comes in this time fail (the large ones take longer under sanitizers).
WAIT_SECONDS = 20.0


class Frame:
    """One frame; chop > 0 writes it in pieces of that many bytes; length overrides the length field
    and then only the bytes given are sent (the rest never comes); wrong_mask masks it where the
    testing side must not, or leaves the mask out where it must mask."""

    def __init__(self, op, payload=b"", fin=True, rsv=0, chop=0, length=None, wrong_mask=False):
        self.op, self.payload, self.fin, self.rsv = op, payload, fin, rsv
        self.chop, self.length = chop, length
        self.wrong_mask = wrong_mask


class Message:
    """A data message compressed with the agreed permessage-deflate settings, in frames of at most
    frag bytes of compressed payload (0: one frame); ping: a ping sent after the first of them."""

    def __init__(self, op, payload, frag=0, ping=None):
        self.op, self.payload, self.frag, self.ping = op, payload, frag, ping


class Close:
    """A close frame: code None sends an empty payload; raw replaces the whole payload."""

    def __init__(self, code=None, reason=b"", raw=None):
        self.code, self.reason, self.raw = code, reason, raw


class Echo:
    """The side under test answers with exactly these events (("text"|"binary"|"pong", bytes), in
    order), then takes part in a normal close that the testing side starts."""

    def __init__(self, events):
        self.events = events


class Fail:
    """The side under test fails the connection: after exactly these events, a close with one of the
    codes, then TCP goes. What came before the fault is answered first: frames are handled in order."""

    def __init__(self, codes, events=()):
        self.codes, self.events = tuple(codes), list(events)


class Answer:
    """The last step closed; the side under test answers with one of the codes (None: an empty close
    payload) after exactly these events, then TCP goes."""

    def __init__(self, codes, events=()):
        self.codes, self.events = tuple(codes), list(events)


class Case:
    def __init__(self, name, steps, expect, deflate=None, exception=None, wait=WAIT_SECONDS, echo_frag=0):
        self.name, self.steps, self.expect = name, steps, expect
        self.deflate = deflate
        self.exception = exception or {}
        self.wait = wait
        self.echo_frag = echo_frag

    def options(self):
        """How the side under test is set up for the case: "deflate=1,smwb=..,cmwb=..,snct=..,cnct=.."
        when it offers permessage-deflate, "frag=N" when it fragments its echoes; "-" for neither."""
        out = []
        if self.deflate:
            out.append("deflate=1," + self.deflate.offer_text())
        if self.echo_frag:
            out.append("frag=%d" % self.echo_frag)
        return ",".join(out) or "-"


class Deflate:
    """offer: what the side under test is set up with (server_max_window_bits, client_max_window_bits:
    15 or a narrower window; the two no-context-takeover flags). answer: the parameters the testing server
    answers with (a list of "name" / "name=value"), and from which both sides' settings follow."""

    def __init__(self, smwb=15, cmwb=15, snct=False, cnct=False, answer=()):
        self.smwb, self.cmwb, self.snct, self.cnct = smwb, cmwb, snct, cnct
        self.answer = list(answer)

    def offer_text(self):
        return "smwb=%d,cmwb=%d,snct=%d,cnct=%d" % (self.smwb, self.cmwb, int(self.snct), int(self.cnct))

    def agreed(self):
        """(server window, client window, server no context, client no context) after the answer."""
        s, c, snct, cnct = 15, 15, False, False
        for p in self.answer:
            name, _, value = p.partition("=")
            if name == "server_max_window_bits":
                s = int(value)
            elif name == "client_max_window_bits":
                c = int(value)
            elif name == "server_no_context_takeover":
                snct = True
            elif name == "client_no_context_takeover":
                cnct = True
        return s, c, snct, cnct


# --- Payloads

@functools.lru_cache(maxsize=None)
def words(size, seed=1):
    """Printable text that compresses well, the same for the same size and seed."""
    rnd = random.Random(seed * 7919 + size)
    vocabulary = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
                  for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(vocabulary) + b" "
    return bytes(out[:size])


@functools.lru_cache(maxsize=None)
def far_repeats(size, block=20000, seed=3):
    """A random block repeated: the repeats lie 20000 bytes back, beyond every window narrower than 2^15,
    so a compressor that uses a wider window than agreed leaves distances the inflater cannot follow."""
    rnd = random.Random(seed)
    one = bytes(rnd.choice(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(block))
    return (one * (size // block + 1))[:size]


KOSME = "κόσμε".encode()


class Lazy:
    """A payload made only when a case runs: fn(*args)."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __call__(self):
        return self.fn(*self.args)


def repeated(byte, size):
    return byte * size


def bytes_of(payload):
    return payload() if callable(payload) else payload


def final_block(data):
    """data compressed as one raw deflate stream that ends with a final block."""
    obj = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return obj.compress(data) + obj.flush(zlib.Z_FINISH)


def cut(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


class Fragments:
    """A data message in frames of size bytes, its payload made when the case runs."""

    def __init__(self, op, payload, size):
        self.op, self.payload, self.size = op, payload, size


def fragments_lazy(op, payload, size):
    return [Fragments(op, payload, size)]


def fragments(op, parts, **kw):
    """A data message in the given fragments."""
    out = []
    for i, part in enumerate(parts):
        out.append(Frame(op if i == 0 else OP_CONT, part, fin=i == len(parts) - 1, **kw))
    return out


# --- The case list

def _framing():
    cases = []
    for op, kind in ((OP_TEXT, "text"), (OP_BINARY, "binary")):
        for size in (0, 125, 126, 127, 128, 65535, 65536):
            payload = (b"*" if op == OP_TEXT else b"\xfe") * size
            cases.append(Case("framing_%s_%d" % (kind, size), [Frame(op, payload)], Echo([(kind, payload)])))
            cases.append(Case("framing_%s_%d_bytewise" % (kind, size), [Frame(op, payload, chop=1)],
                              Echo([(kind, payload)])))
        big = Lazy(repeated, b"*" if op == OP_TEXT else b"\xfe", 16 << 20)
        cases.append(Case("framing_%s_16MiB" % kind, [Frame(op, big)], Echo([(kind, big)])))
    # A payload cut at every 997 bytes on the way: the frame reader picks it up across reads.
    cases.append(Case("framing_binary_65536_chopped", [Frame(OP_BINARY, b"\x01" * 65536, chop=997)],
                      Echo([("binary", b"\x01" * 65536)])))
    return cases


def _pings():
    return [
        Case("ping_empty", [Frame(OP_PING)], Echo([("pong", b"")])),
        Case("ping_text", [Frame(OP_PING, b"Hello, world!")], Echo([("pong", b"Hello, world!")])),
        Case("ping_binary", [Frame(OP_PING, b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff")],
             Echo([("pong", b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff")])),
        Case("ping_125", [Frame(OP_PING, b"\xfe" * 125)], Echo([("pong", b"\xfe" * 125)])),
        Case("ping_126_refused", [Frame(OP_PING, b"\xfe" * 126)], Fail([PROTOCOL_ERROR])),
        Case("ping_125_bytewise", [Frame(OP_PING, b"\xfe" * 125, chop=1)], Echo([("pong", b"\xfe" * 125)])),
        Case("ping_fragmented_refused", [Frame(OP_PING, b"ab", fin=False), Frame(OP_CONT, b"cd")],
             Fail([PROTOCOL_ERROR])),
        Case("pong_unsolicited", [Frame(OP_PONG, b"unasked"), Frame(OP_TEXT, b"after")],
             Echo([("text", b"after")])),
        Case("pong_unsolicited_empty", [Frame(OP_PONG), Frame(OP_TEXT, b"after")],
             Echo([("text", b"after")])),
        Case("ping_after_pong", [Frame(OP_PONG, b"unasked"), Frame(OP_PING, b"asked")],
             Echo([("pong", b"asked")])),
    ]


def _reserved():
    cases = []
    for rsv in range(1, 8):
        cases.append(Case("rsv%d_text" % rsv, [Frame(OP_TEXT, b"Hello"), Frame(OP_TEXT, b"Hello", rsv=rsv),
                                              Frame(OP_PING)],
                          Fail([PROTOCOL_ERROR], [("text", b"Hello")])))
    cases.append(Case("rsv_binary", [Frame(OP_BINARY, b"\x00\xff", rsv=6)], Fail([PROTOCOL_ERROR])))
    cases.append(Case("rsv_ping", [Frame(OP_PING, b"x", rsv=3)], Fail([PROTOCOL_ERROR])))
    cases.append(Case("rsv_close", [Frame(OP_CLOSE, struct.pack("!H", 1000), rsv=7)], Fail([PROTOCOL_ERROR])))
    # Masking the wrong way round: a server's frames are never masked, a client's always.
    cases.append(Case("mask_wrong_text",
                      [Frame(OP_TEXT, b"Hello"), Frame(OP_TEXT, b"Hello", wrong_mask=True)],
                      Fail([PROTOCOL_ERROR], [("text", b"Hello")])))
    cases.append(Case("mask_wrong_ping", [Frame(OP_PING, b"x", wrong_mask=True)], Fail([PROTOCOL_ERROR])))
    cases.append(Case("rsv_text_bytewise", [Frame(OP_TEXT, b"Hello", rsv=4, chop=1)], Fail([PROTOCOL_ERROR])))
    for op in (3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF):
        cases.append(Case("opcode_%x" % op, [Frame(OP_TEXT, b"Hello"), Frame(op, b"x" if op < 8 else b""),
                                             Frame(OP_PING)],
                          Fail([PROTOCOL_ERROR], [("text", b"Hello")])))
    return cases


def _fragmentation():
    return [
        Case("fragments_text_two", fragments(OP_TEXT, [b"frag", b"ment"]), Echo([("text", b"fragment")])),
        Case("fragments_binary_two", fragments(OP_BINARY, [b"\x00\xff", b"\xfe"]),
             Echo([("binary", b"\x00\xff\xfe")])),
        Case("fragments_text_bytewise", fragments(OP_TEXT, [bytes([c]) for c in b"fragment"], chop=1),
             Echo([("text", b"fragment")])),
        Case("fragments_empty", fragments(OP_TEXT, [b"", b"", b"x", b""]), Echo([("text", b"x")])),
        Case("fragments_ping_between", [Frame(OP_TEXT, b"frag", fin=False), Frame(OP_PING, b"in between"),
                                        Frame(OP_CONT, b"ment")],
             Echo([("pong", b"in between"), ("text", b"fragment")])),
        Case("fragments_ping_between_bytewise",
             [Frame(OP_TEXT, b"frag", fin=False, chop=1), Frame(OP_PING, b"in between", chop=1),
              Frame(OP_CONT, b"ment", chop=1)],
             Echo([("pong", b"in between"), ("text", b"fragment")])),
        Case("fragments_pong_between", [Frame(OP_TEXT, b"frag", fin=False), Frame(OP_PONG, b"unasked"),
                                        Frame(OP_CONT, b"ment")],
             Echo([("text", b"fragment")])),
        Case("fragments_pings_many_between",
             [Frame(OP_TEXT, b"a", fin=False)]
             + [x for i in range(3) for x in (Frame(OP_PING, b"p%d" % i), Frame(OP_CONT, b"b", fin=False))]
             + [Frame(OP_CONT, b"c")],
             Echo([("pong", b"p0"), ("pong", b"p1"), ("pong", b"p2"), ("text", b"abbbc")])),
        Case("continuation_without_start", [Frame(OP_CONT, b"orphan")], Fail([PROTOCOL_ERROR])),
        Case("continuation_without_start_unfinished",
             [Frame(OP_CONT, b"orphan", fin=False), Frame(OP_CONT, b"end")], Fail([PROTOCOL_ERROR])),
        Case("continuation_after_message",
             [Frame(OP_TEXT, b"whole"), Frame(OP_CONT, b"orphan")],
             Fail([PROTOCOL_ERROR], [("text", b"whole")])),
        Case("text_inside_text", [Frame(OP_TEXT, b"open", fin=False), Frame(OP_TEXT, b"again")],
             Fail([PROTOCOL_ERROR])),
        Case("binary_inside_text", [Frame(OP_TEXT, b"open", fin=False), Frame(OP_BINARY, b"again")],
             Fail([PROTOCOL_ERROR])),
    ]


VALID_UTF8 = [
    ("hello", "Hello-µ@ßöäüàá-UTF-8!!".encode()),
    ("kosme", KOSME),
    ("first_2", b"\xc2\x80"), ("first_3", b"\xe0\xa0\x80"), ("first_4", b"\xf0\x90\x80\x80"),
    ("last_1", b"\x7f"), ("last_2", b"\xdf\xbf"), ("last_3", b"\xef\xbf\xbf"),
    ("last_4", b"\xf4\x8f\xbf\xbf"),
    ("before_surrogates", b"\xed\x9f\xbf"), ("after_surrogates", b"\xee\x80\x80"),
    ("noncharacter_fffe", b"\xef\xbf\xbe"), ("bom", b"\xef\xbb\xbfBOM"),
]

INVALID_UTF8 = [
    ("above_10ffff", b"\xf4\x90\x80\x80"),
    ("five_bytes", b"\xf8\x88\x80\x80\x80"),
    ("six_bytes", b"\xfc\x84\x80\x80\x80\x80"),
    ("lone_continuation", b"\x80"), ("continuation_inside", b"a\x80b"),
    ("continuations", b"\x80\xbf\x80\xbf"),
    ("lone_start", b"\xc0 "),
    ("truncated_2", b"\xc2"), ("truncated_3", b"\xe0\xa0"), ("truncated_4", b"\xf0\x90\x80"),
    ("truncated_in_text", KOSME + b"\xce\xba\xe1\xbd"),
    ("truncated_lone_f4", b"\xf4"), ("truncated_f4_8f", b"\xf4\x8f"), ("truncated_lone_f0", b"ab\xf0"),
    ("truncated_in_text_f4", KOSME + b"\xf4"),
    ("fe", b"\xfe"), ("ff", b"\xff"),
    ("overlong_slash_2", b"\xc0\xaf"), ("overlong_slash_3", b"\xe0\x80\xaf"),
    ("overlong_slash_4", b"\xf0\x80\x80\xaf"), ("overlong_max_2", b"\xc1\xbf"),
    ("overlong_max_3", b"\xe0\x9f\xbf"), ("overlong_max_4", b"\xf0\x8f\xbf\xbf"),
    ("overlong_nul", b"\xc0\x80"),
    ("surrogate_d800", b"\xed\xa0\x80"), ("surrogate_dbff", b"\xed\xaf\xbf"),
    ("surrogate_dc00", b"\xed\xb0\x80"),
    ("surrogate_dfff", b"\xed\xbf\xbf"), ("surrogate_pair", b"\xed\xa0\x80\xed\xb0\x80"),
    ("invalid_in_middle", KOSME + b"\xed\xa0\x80" + b"edited"),
]


def _utf8():
    cases = []
    for name, data in VALID_UTF8:
        cases.append(Case("utf8_valid_" + name, [Frame(OP_TEXT, data)], Echo([("text", data)])))
    for name, data in INVALID_UTF8:
        cases.append(Case("utf8_invalid_" + name, [Frame(OP_TEXT, data)], Fail([INVALID_PAYLOAD])))
    # Split inside a character: every cut of the text into two fragments, and one fragment a byte.
    text = "κόσμε-\U0001F600-µ".encode()
    cases.append(Case("utf8_split_every_cut",
                      [f for i in range(1, len(text)) for f in fragments(OP_TEXT, [text[:i], text[i:]])],
                      Echo([("text", text)] * (len(text) - 1))))
    cases.append(Case("utf8_split_bytewise", fragments(OP_TEXT, [bytes([b]) for b in text]),
                      Echo([("text", text)])))
    for name, data in (("surrogate_pair", b"\xed\xa0\x80\xed\xb0\x80"), ("above_10ffff", b"\xf4\x90\x80\x80"),
                       ("truncated_at_end", KOSME + b"\xce\xba\xe1\xbd"), ("lone_f4_at_end", KOSME + b"\xf4")):
        cases.append(Case("utf8_split_invalid_" + name, fragments(OP_TEXT, [bytes([b]) for b in data]),
                          Fail([INVALID_PAYLOAD])))
    # Fail fast: the invalid byte comes in the first fragment (or the first part of a frame) and the rest
    # of the message never does, so only an answer to that byte passes.
    for name, data in (("above_10ffff", b"\xf4\x90\x80\x80"), ("surrogate", b"\xed\xa0\x80"),
                       ("overlong", b"\xc0\xaf")):
        cases.append(Case("utf8_failfast_fragment_" + name,
                          [Frame(OP_TEXT, KOSME + data + b"more", fin=False)],
                          Fail([INVALID_PAYLOAD]), wait=3.0))
    cases.append(Case("utf8_failfast_frame", [Frame(OP_TEXT, KOSME + b"\xf4\x90\x80\x80", length=1000)],
                      Fail([INVALID_PAYLOAD]), wait=3.0))
    return cases


VALID_CLOSE_CODES = (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999)
INVALID_CLOSE_CODES = (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535)


def _close():
    cases = [
        Case("close_empty", [Close()], Answer((None, 1000))),
        Case("close_one_byte", [Close(raw=b"\x03")], Fail([PROTOCOL_ERROR])),
        Case("close_reason", [Close(1000, b"Hello World!")], Answer((1000,))),
        Case("close_reason_123", [Close(1000, b"*" * 123)], Answer((1000,))),
        Case("close_reason_124_refused", [Close(1000, b"*" * 124)], Fail([PROTOCOL_ERROR])),
        Case("close_reason_invalid_utf8", [Close(1000, KOSME + b"\xed\xa0\x80")], Fail([INVALID_PAYLOAD])),
        Case("close_reason_cut_utf8", [Close(1000, b"bye\xf4")], Fail([INVALID_PAYLOAD])),
        Case("close_then_text", [Close(1000), Frame(OP_TEXT, b"after close")], Answer((1000,))),
        Case("close_then_ping", [Close(1000), Frame(OP_PING, b"after close")], Answer((1000,))),
        Case("close_after_text", [Frame(OP_TEXT, b"before"), Close(1000)],
             Answer((1000,), [("text", b"before")])),
        Case("close_inside_fragments", [Frame(OP_TEXT, b"open", fin=False), Close(1000)], Answer((1000,))),
        Case("close_bytewise", [Frame(OP_CLOSE, struct.pack("!H", 1000) + b"bye", chop=1)], Answer((1000,))),
    ]
    for code in VALID_CLOSE_CODES:
        # The close is answered with the peer's own code.
        cases.append(Case("close_code_%d" % code, [Close(code)], Answer((code,))))
    for code in INVALID_CLOSE_CODES:
        cases.append(Case("close_code_%d_refused" % code, [Close(code)], Fail([PROTOCOL_ERROR])))
    return cases


def _limits():
    mib = Lazy(words, 1 << 20)
    return [
        # Large messages in many frames, and one chopped on the way.
        Case("limit_text_1MiB_frames_64", fragments_lazy(OP_TEXT, mib, 64), Echo([("text", mib)])),
        Case("limit_text_1MiB_frames_4096", fragments_lazy(OP_TEXT, mib, 4096), Echo([("text", mib)])),
        Case("limit_binary_4MiB_frames_65536", fragments_lazy(OP_BINARY, Lazy(far_repeats, 4 << 20), 65536),
             Echo([("binary", Lazy(far_repeats, 4 << 20))])),
        Case("limit_binary_1MiB_chopped_997", [Frame(OP_BINARY, Lazy(far_repeats, 1 << 20), chop=997)],
             Echo([("binary", Lazy(far_repeats, 1 << 20))])),
        # The length field names more than the side under test takes: refused before any payload comes.
        Case("limit_frame_64MiB_plus_1", [Frame(OP_BINARY, b"", length=(64 << 20) + 1)], Fail([TOO_BIG])),
        Case("limit_frame_2_40", [Frame(OP_BINARY, b"", length=1 << 40)], Fail([TOO_BIG])),
        Case("limit_length_top_bit", [Frame(OP_BINARY, b"", length=1 << 63)], Fail([PROTOCOL_ERROR])),
        Case("limit_fragments_past_64MiB",
             [Frame(OP_BINARY, Lazy(repeated, b"\x00", 48 << 20), fin=False),
              Frame(OP_CONT, b"", length=(16 << 20) + 1)],
             Fail([TOO_BIG])),
    ]


DEFLATE_SIZES = (16, 64, 256, 1024, 4096, 16384, 32768, 65536, 131072)


def _deflate():
    cases = []
    plain = Deflate()
    for size in DEFLATE_SIZES:
        text = Lazy(words, size)
        cases.append(Case("deflate_text_%d" % size, [Message(OP_TEXT, text)], Echo([("text", text)]), plain))
        cases.append(Case("deflate_text_%d_fragmented" % size,
                          [Message(OP_TEXT, text, frag=max(1, size // 7))], Echo([("text", text)]), plain))
        data = Lazy(far_repeats, size)
        cases.append(Case("deflate_binary_%d" % size, [Message(OP_BINARY, data)], Echo([("binary", data)]),
                          plain))
    # The same messages twice over, so that what one side keeps of the earlier ones matters.
    def series():
        return [Lazy(words, 200, 5), Lazy(far_repeats, 70000), Lazy(words, 200, 5), Lazy(far_repeats, 70000),
                Lazy(words, 9000, 6)]

    def series_case(name, deflate, frag=0):
        msgs = series()
        return Case(name, [Message(OP_TEXT, m, frag=frag) for m in msgs], Echo([("text", m) for m in msgs]),
                    deflate)

    cases.append(series_case("deflate_series", Deflate()))
    cases.append(series_case("deflate_series_fragmented", Deflate(), frag=300))
    cases.append(series_case("deflate_server_no_context_answered",
                             Deflate(answer=["server_no_context_takeover"])))
    cases.append(series_case("deflate_server_no_context_offered",
                             Deflate(snct=True, answer=["server_no_context_takeover"])))
    cases.append(series_case("deflate_client_no_context_answered",
                             Deflate(answer=["client_no_context_takeover"])))
    cases.append(series_case("deflate_client_no_context_offered",
                             Deflate(cnct=True, answer=["client_no_context_takeover"])))
    cases.append(series_case("deflate_no_context_both",
                             Deflate(snct=True, cnct=True,
                                     answer=["server_no_context_takeover", "client_no_context_takeover"])))
    for bits in range(9, 16):
        cases.append(series_case("deflate_server_window_%d_answered" % bits,
                                 Deflate(answer=["server_max_window_bits=%d" % bits])))
        cases.append(series_case("deflate_server_window_%d_offered" % bits,
                                 Deflate(smwb=bits, answer=["server_max_window_bits=%d" % bits])))
        cases.append(series_case("deflate_client_window_%d_answered" % bits,
                                 Deflate(answer=["client_max_window_bits=%d" % bits])))
        cases.append(series_case("deflate_client_window_%d_offered" % bits,
                                 Deflate(cmwb=bits, answer=["client_max_window_bits=%d" % bits])))
    cases.append(series_case("deflate_both_windows_9_no_context",
                             Deflate(smwb=9, cmwb=9, snct=True, cnct=True,
                                     answer=["server_max_window_bits=9", "client_max_window_bits=9",
                                             "server_no_context_takeover", "client_no_context_takeover"])))
    # Plain and compressed messages mixed on one connection; a ping inside a compressed message.
    cases.append(Case("deflate_mixed_plain", [Message(OP_TEXT, b"packed"), Frame(OP_TEXT, b"plain"),
                                              Message(OP_BINARY, b"\x00" * 500)],
                      Echo([("text", b"packed"), ("text", b"plain"), ("binary", b"\x00" * 500)]), Deflate()))
    cases.append(Case("deflate_ping_inside", [Message(OP_TEXT, Lazy(words, 3000), frag=1000, ping=b"inside")],
                      Echo([("pong", b"inside"), ("text", Lazy(words, 3000))]), Deflate()))
    # A message that ends with a final block (BFINAL set) rather than the flush's empty block; the next
    # messages go on as before.
    cases.append(Case("deflate_final_block",
                      [Frame(OP_TEXT, final_block(b"Hello, final block"), rsv=4),
                       Frame(OP_TEXT, b"plain after")],
                      Echo([("text", b"Hello, final block"), ("text", b"plain after")]),
                      Deflate(answer=["server_no_context_takeover"])))
    cases.append(Case("deflate_empty", [Message(OP_TEXT, b""), Message(OP_BINARY, b"")],
                      Echo([("text", b""), ("binary", b"")]), Deflate()))
    # Refusals: RSV1 on a continuation, data that is no deflate stream, invalid text once inflated, and a
    # message that inflates past the limit.
    cases.append(Case("deflate_rsv1_on_continuation",
                      [Frame(OP_TEXT, b"\xf2\x48\xcd", fin=False, rsv=4),
                       Frame(OP_CONT, b"\xc9\xc9\x07\x00", rsv=4)],
                      Fail([PROTOCOL_ERROR]), Deflate()))
    cases.append(Case("deflate_rsv1_on_ping", [Frame(OP_PING, b"\x02\x00", rsv=4)], Fail([PROTOCOL_ERROR]),
                      Deflate()))
    # RFC 7692 names no code for data that does not inflate: either of the two fits.
    cases.append(Case("deflate_invalid_data", [Frame(OP_TEXT, b"\xff\xff\xff\xff", rsv=4)],
                      Fail([PROTOCOL_ERROR, INVALID_PAYLOAD]), Deflate()))
    cases.append(Case("deflate_invalid_utf8", [Message(OP_TEXT, KOSME + b"\xed\xa0\x80")],
                      Fail([INVALID_PAYLOAD]), Deflate()))
    cases.append(Case("deflate_past_64MiB", [Message(OP_BINARY, Lazy(repeated, b"\x00", (64 << 20) + 1))],
                      Fail([TOO_BIG]), Deflate()))
    return cases


def _echo_fragmented():
    """The side under test cuts its own echoes into frames (and compresses them as one message)."""
    text, data = Lazy(words, 70000), Lazy(far_repeats, 70000)
    return [
        Case("autofrag_text_1000", [Frame(OP_TEXT, text)], Echo([("text", text)]), echo_frag=1000),
        Case("autofrag_binary_1", [Frame(OP_BINARY, b"\x00\x01\x02\x03\x04")],
             Echo([("binary", b"\x00\x01\x02\x03\x04")]), echo_frag=1),
        Case("autofrag_utf8_split", [Frame(OP_TEXT, KOSME * 50)], Echo([("text", KOSME * 50)]), echo_frag=7),
        Case("autofrag_binary_65536", [Frame(OP_BINARY, Lazy(far_repeats, 1 << 20))],
             Echo([("binary", Lazy(far_repeats, 1 << 20))]), echo_frag=65536),
        Case("autofrag_deflate_text_300", [Message(OP_TEXT, text)], Echo([("text", text)]), Deflate(),
             echo_frag=300),
        Case("autofrag_deflate_binary_4096", [Message(OP_BINARY, data), Message(OP_BINARY, data)],
             Echo([("binary", data), ("binary", data)]), Deflate(), echo_frag=4096),
        Case("autofrag_deflate_window_9_no_context", [Message(OP_BINARY, data), Message(OP_BINARY, data)],
             Echo([("binary", data), ("binary", data)]),
             Deflate(answer=["client_max_window_bits=9", "client_no_context_takeover"]), echo_frag=1000),
    ]


def _build():
    cases = (_framing() + _pings() + _reserved() + _fragmentation() + _utf8() + _close() + _limits()
             + _deflate() + _echo_fragmented())
    names = [c.name for c in cases]
    assert len(names) == len(set(names)), "case names repeat"
    return cases


CASES = _build()


class Upgrade:
    """A case of the upgrade itself, for a server under test only: the request's fields as given
    (None leaves a field out; key and version default to good ones), and the status it is answered
    with. A refusal is then followed by the end of TCP; a 101 carries a header line only when its value
    is listed, and then that value."""

    def __init__(self, status, key="good", version="13", extra=(), answer_headers=None, pad=0):
        self.status, self.key, self.version, self.extra = status, key, version, list(extra)
        self.answer_headers = answer_headers or {}
        self.pad = pad


def _upgrades():
    return [
        Case("upgrade_key_short", [], Upgrade(400, key="dGhlIHNhbXBsZQ==")),
        Case("upgrade_key_empty", [], Upgrade(400, key="")),
        Case("upgrade_key_missing", [], Upgrade(400, key=None)),
        Case("upgrade_key_17_bytes", [], Upgrade(400, key="dGhlIHNhbXBsZSBub25jZSE=")),
        Case("upgrade_version_12", [], Upgrade(426, version="12", answer_headers={"sec-websocket-version": "13"})),
        Case("upgrade_version_missing", [], Upgrade(426, version=None,
                                                    answer_headers={"sec-websocket-version": "13"})),
        # A server with no sub-protocol of its own picks none of the offer, and upgrades.
        Case("upgrade_protocols_none_in_common", [], Upgrade(101, extra=["Sec-WebSocket-Protocol: a, b"],
                                                             answer_headers={"sec-websocket-protocol": None})),
        # A head past the server's 1,024,000-byte read limit, never ended.
        Case("upgrade_head_too_long", [], Upgrade(431, pad=1024000 + 64)),
    ]


# Cases of the upgrade, judged by the testing client only.
SERVER_CASES = _upgrades()
BY_NAME = {c.name: c for c in CASES}


# --- Frames on the wire

def encode(op, payload, fin=True, rsv=0, mask=False, length=None):
    n = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | op])
    bit = 0x80 if mask else 0
    if n < 126:
        head.append(bit | n)
    elif n < 65536:
        head.append(bit | 126)
        head += struct.pack("!H", n)
    else:
        head.append(bit | 127)
        head += struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = xor(payload, key)
    return bytes(head) + payload


def xor(data, key):
    """data XOR the repeated 4-byte key, fast for megabytes."""
    if not data:
        return b""
    n = len(data)
    keys = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(keys, "little")).to_bytes(n, "little")


class Deflater:
    """One direction's permessage-deflate compressor with the agreed window and context rule."""

    def __init__(self, bits, no_context):
        self.bits, self.no_context, self.obj = bits, no_context, None

    def compress(self, data):
        if self.obj is None or self.no_context:
            self.obj = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -self.bits)
        out = self.obj.compress(data) + self.obj.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4] or b"\x00"


class Inflater:
    def __init__(self, bits, no_context):
        self.bits, self.no_context, self.obj = bits, no_context, None

    def inflate(self, data):
        if self.obj is None or self.no_context:
            self.obj = zlib.decompressobj(-self.bits)
        return self.obj.decompress(data + b"\x00\x00\xff\xff")


class Peer:
    """What the testing side needs of the connection: a socket, whether it masks, the agreed compression
    (None, or (server bits, client bits, server no context, client no context)) and which side it is."""

    def __init__(self, sock, mask, agreed=None, buffered=b""):
        self.sock, self.mask = sock, mask
        self.buffer = bytearray(buffered)
        self.frame_sizes = []  # payload sizes of the frames of the last data message read
        self.batch = None  # a bytearray while the steps are being written
        self.deflater = self.inflater = None
        if agreed:
            sbits, cbits, snct, cnct = agreed
            # The testing side compresses with its own direction's settings and inflates the other's.
            own, other = ((sbits, snct), (cbits, cnct)) if not mask else ((cbits, cnct), (sbits, snct))
            self.deflater, self.inflater = Deflater(*own), Inflater(*other)

    # Sending

    def send(self, data, chop=0):
        """Writes data (in pieces of chop bytes); while a batch is open, whole writes wait for the next
        chopped one or the batch's end, so that a case's frames leave in one write where they can."""
        if chop <= 0 and self.batch is not None:
            self.batch += data
            return
        self.flush()
        if chop <= 0:
            self.sock.sendall(data)
        else:
            for i in range(0, len(data), chop):
                self.sock.sendall(data[i:i + chop])

    def flush(self):
        if self.batch:
            data = bytes(self.batch)
            self.batch.clear()
            self.sock.sendall(data)

    def frame(self, f):
        mask = self.mask != f.wrong_mask
        self.send(encode(f.op, bytes_of(f.payload), f.fin, f.rsv, mask, f.length), f.chop)

    def fragments(self, f):
        data = bytes_of(f.payload)
        parts = cut(data, f.size)
        out = bytearray()
        for i, part in enumerate(parts):
            out += encode(f.op if i == 0 else OP_CONT, part, i == len(parts) - 1, 0, self.mask)
        self.send(bytes(out))

    def message(self, m):
        data = self.deflater.compress(bytes_of(m.payload))
        parts = cut(data, m.frag) if m.frag else [data]
        out = bytearray()
        for i, part in enumerate(parts):
            first = i == 0
            out += encode(m.op if first else OP_CONT, part, i == len(parts) - 1, 4 if first else 0, self.mask)
            if m.ping is not None and i == 0:
                out += encode(OP_PING, m.ping, True, 0, self.mask)
        self.send(bytes(out))

    def close(self, code=None, reason=b"", raw=None):
        payload = raw if raw is not None else (b"" if code is None else struct.pack("!H", code) + reason)
        self.send(encode(OP_CLOSE, payload, True, 0, self.mask))

    # Reading

    def fill(self, n, deadline):
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError
            except ConnectionError:
                chunk = b""
            if not chunk:
                raise EOFError
            self.buffer += chunk

    def take(self, n, deadline):
        self.fill(n, deadline)
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def read_frame(self, deadline):
        """(first byte, payload) of the next frame; raises ProtocolFault for what the other side may
        never send."""
        first, second = self.take(2, deadline)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.take(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.take(8, deadline))[0]
        masked = bool(second & 0x80)
        if masked == self.mask:
            raise ProtocolFault("a frame %s" % ("masked" if masked else "without a mask"))
        key = self.take(4, deadline) if masked else None
        payload = self.take(n, deadline)
        return first, xor(payload, key) if key else payload


class ProtocolFault(Exception):
    pass


def read_event(peer, deadline, pending):
    """The next event the other side sends: ("text"|"binary"|"pong"|"ping", bytes) or ("close", code,
    reason). pending holds a data message being gathered across calls."""
    while True:
        first, payload = peer.read_frame(deadline)
        op, fin, rsv = first & 0x0F, bool(first & 0x80), (first >> 4) & 7
        if op >= 8:
            if not fin or len(payload) > 125 or rsv:
                raise ProtocolFault("a bad control frame %02x" % first)
            if op == OP_CLOSE:
                if len(payload) == 1:
                    raise ProtocolFault("a close of one byte")
                code = struct.unpack("!H", payload[:2])[0] if payload else None
                return ("close", code, payload[2:])
            if op in (OP_PING, OP_PONG):
                return ("ping" if op == OP_PING else "pong", payload)
            raise ProtocolFault("opcode %x" % op)
        if rsv & 3 or (rsv & 4 and (op == OP_CONT or peer.inflater is None)):
            raise ProtocolFault("RSV bits %d" % rsv)
        if op == OP_CONT:
            if not pending:
                raise ProtocolFault("a continuation without a message")
        elif op in (OP_TEXT, OP_BINARY):
            if pending:
                raise ProtocolFault("a new message inside a message")
            pending[:] = [op, bool(rsv & 4), bytearray()]
            peer.frame_sizes = []
        else:
            raise ProtocolFault("opcode %x" % op)
        pending[2] += payload
        peer.frame_sizes.append(len(payload))
        if fin:
            kind, compressed, data = pending
            pending[:] = []
            data = bytes(data)
            if compressed:
                try:
                    data = peer.inflater.inflate(data)
                except zlib.error as e:
                    raise ProtocolFault("a compressed message that does not inflate (%s)" % e)
            return ("text" if kind == OP_TEXT else "binary", data)


def show(events):
    out = []
    for e in events:
        data = e[1] if len(e) > 1 and isinstance(e[1], (bytes, bytearray)) else b""
        out.append("%s(%d%s)" % (e[0], len(data), ":" + data[:12].hex() if data else "") if e[0] != "close"
                   else "close(%s)" % e[1])
    return "[" + " ".join(out) + "]"


def run(case, peer):
    """Sends the case's steps and judges what comes back; returns None when it passes, else why not."""
    deadline = time.monotonic() + case.wait
    pending = []
    events = []

    def next_event():
        e = read_event(peer, deadline, pending)
        if e[0] == "ping":
            # The side under test may ping on its own; answering keeps it content and is no event.
            peer.send(encode(OP_PONG, e[1], True, 0, peer.mask))
            return None
        if case.echo_frag and e[0] in ("text", "binary") and max(peer.frame_sizes) > case.echo_frag:
            raise ProtocolFault("a frame of %d bytes in an echo cut at %d"
                                % (max(peer.frame_sizes), case.echo_frag))
        events.append(e)
        return e

    def wait_for(expected):
        while len(events) < len(expected):
            if next_event() is None:
                continue
            if events != expected[:len(events)]:
                return "got %s, expected %s" % (show(events), show(expected))
        return None

    def tcp_goes():
        # The side under test closes TCP once both closes crossed; what it sends before is a fault.
        try:
            peer.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            e = read_event(peer, time.monotonic() + 5.0, pending)
            return "sent %s after the close" % show([e])
        except EOFError:
            return None
        except TimeoutError:
            return "TCP stayed open after the close"

    try:
        peer.batch = bytearray()
        try:
            for step in case.steps:
                if isinstance(step, Frame):
                    peer.frame(step)
                elif isinstance(step, Message):
                    peer.message(step)
                elif isinstance(step, Fragments):
                    peer.fragments(step)
                elif isinstance(step, Close):
                    peer.close(step.code, step.reason, step.raw)
            peer.flush()
        except OSError:
            pass  # the side under test may close before all is sent: what it sent back is judged
        peer.batch = None
        expect = case.expect
        if isinstance(expect, Echo):
            why = wait_for([(kind, bytes_of(data)) for kind, data in expect.events])
            if why:
                return why
            peer.close(1000)
            e = next_event_skipping(next_event)
            if e[0] != "close":
                return "sent %s where the close answer was due" % show([e])
            if e[1] not in (1000, None):
                return "answered the close with %s" % e[1]
            return tcp_goes()
        # Fail / Answer: the expected events, then the close.
        while True:
            e = next_event_skipping(next_event)
            if e[0] == "close":
                break
        before = events[:-1]
        if before != expect.events:
            return "got %s before the close, expected %s" % (show(before), show(expect.events))
        if e[1] not in expect.codes:
            return "closed with %s, expected %s" % (e[1], " or ".join(str(c) for c in expect.codes))
        if isinstance(expect, Fail):
            try:
                peer.close(e[1])
            except OSError:
                pass  # it may drop TCP right after failing the connection
        return tcp_goes()
    except ProtocolFault as e:
        return "sent %s" % e
    except EOFError:
        return "closed TCP after %s without a close" % show(events)
    except TimeoutError:
        return "nothing more after %s" % show(events)
    except OSError as e:
        return "the connection failed after %s (%s)" % (show(events), e)


def next_event_skipping(next_event):
    while True:
        e = next_event()
        if e is not None:
            return e

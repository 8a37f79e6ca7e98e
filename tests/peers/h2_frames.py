"""HTTP/2 frame fixtures made and read by Debian's python3-hyperframe (header blocks by python3-hpack).

  h2_frames.py corpus   prints cases: "case <name>", "hex <octets>", then the events a server-side reader
                        must report, one "expect <event>" line each, in the reader's own trace format
  h2_frames.py parse    reads hex octets (one write per line) on stdin and prints one line per frame
"""
import sys

from hpack import Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, PriorityFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

REQ = [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "a.test")]
POST = [(":method", "POST"), (":scheme", "https"), (":path", "/up"), (":authority", "a.test"),
        ("content-type", "text/plain")]


def extension(type_, stream, flags, body):
    # A frame of a type this side does not know, laid out by hand.
    return len(body).to_bytes(3, "big") + bytes([type_, flags]) + stream.to_bytes(4, "big") + body


def lines(fields):
    return ",".join("%s=%s" % f for f in fields)


def reserved(octets):
    # The reserved bit of the stream identifier, set as a careless peer may.
    b = bytearray(octets)
    b[5] |= 0x80
    return bytes(b)


def corpus():
    cases = []

    def case(name, frames, expects):
        cases.append((name, b"".join(frames), expects))

    # Every case is read by a fresh reader, so each starts with a fresh encoder.
    enc = Encoder()
    s = SettingsFrame(0, settings={SettingsFrame.HEADER_TABLE_SIZE: 2048, SettingsFrame.INITIAL_WINDOW_SIZE: 1000,
                                   SettingsFrame.MAX_FRAME_SIZE: 20000})
    case("settings and pings",
         [s.serialize(), SettingsFrame(0, flags=["ACK"]).serialize(), PingFrame(0, opaque_data=b"abcdefgh").serialize(),
          PingFrame(0, flags=["ACK"], opaque_data=b"12345678").serialize(), WindowUpdateFrame(0, 1000).serialize()],
         ["settings ack=0 table=2048 push=1 streams=2147483647 window=1000 frame=20000 list=2147483647 connect=0",
          "settings ack=1 table=4096 push=1 streams=2147483647 window=65535 frame=16384 list=2147483647 connect=0",
          "ping ack=0 6162636465666768", "ping ack=1 3132333435363738", "window 0 1000"])

    enc = Encoder()
    h = HeadersFrame(1, enc.encode(REQ), flags=["END_HEADERS", "END_STREAM", "PADDED", "PRIORITY"])
    h.pad_length = 10
    h.depends_on = 0
    h.stream_weight = 200
    h.exclusive = True
    case("padded request with priority", [h.serialize()],
         ["headers 1 es=1 dep=0 w=200 " + lines(REQ), "stream 1 body="])

    enc = Encoder()
    block = enc.encode(POST)
    third = len(block) // 3
    parts = [block[:third], block[third:2 * third], block[2 * third:]]
    frames = [HeadersFrame(3, parts[0]).serialize(), ContinuationFrame(3, parts[1]).serialize(),
              ContinuationFrame(3, parts[2], flags=["END_HEADERS"]).serialize()]
    body = b""
    for i in range(4):
        d = DataFrame(3, b"chunk%d;" % i, flags=["PADDED"] + (["END_STREAM"] if i == 3 else []))
        d.pad_length = i * 3
        frames.append(d.serialize())
        body += b"chunk%d;" % i
    case("post with continuation and padded body", frames,
         ["continuation 3 eh=0", "continuation 3 eh=1", "headers 3 es=0 dep=0 w=0 " + lines(POST),
          "stream 3 body=" + body.decode()])

    enc = Encoder()
    frames = [HeadersFrame(5, enc.encode(POST), flags=["END_HEADERS"]).serialize(),
              extension(0x0b, 5, 0xff, b"ignored"),
              HeadersFrame(7, enc.encode(POST), flags=["END_HEADERS"]).serialize(),
              DataFrame(5, b"five").serialize(), extension(0x0a, 0, 0, b"\x00\x00"),
              DataFrame(7, b"seven", flags=["END_STREAM"]).serialize(),
              PriorityFrame(5, depends_on=7, stream_weight=15).serialize(),
              DataFrame(5, b"!", flags=["END_STREAM"]).serialize()]
    case("interleaved streams and unknown frames", frames,
         ["headers 5 es=0 dep=0 w=0 " + lines(POST), "headers 7 es=0 dep=0 w=0 " + lines(POST),
          "stream 7 body=seven", "priority 5 dep=7 w=15", "stream 5 body=five!"])

    enc = Encoder()
    frames = [reserved(HeadersFrame(9, enc.encode(POST), flags=["END_HEADERS"]).serialize()),
              reserved(WindowUpdateFrame(9, 77).serialize()), reserved(DataFrame(9, b"r").serialize()),
              RstStreamFrame(9, 8).serialize(),
              GoAwayFrame(0, last_stream_id=9, error_code=0, additional_data=b"done").serialize()]
    case("reserved bits, reset and goaway", frames,
         ["headers 9 es=0 dep=0 w=0 " + lines(POST), "window 9 77", "rst 9 8", "goaway 9 0 done"])

    for name, octets, expects in cases:
        print("case " + name)
        print("hex " + octets.hex())
        for e in expects:
            print("expect " + e)


def parse():
    from hpack import Decoder
    data = b"".join(bytes.fromhex(l.strip()) for l in sys.stdin if l.strip())
    dec = Decoder()
    dec.max_header_list_size = 1 << 20
    block = b""
    pos = 0
    while pos < len(data):
        frame, length = Frame.parse_frame_header(memoryview(data[pos:pos + 9]))
        frame.parse_body(memoryview(data[pos + 9:pos + 9 + length]))
        pos += 9 + length
        flags = ",".join(sorted(frame.flags))
        extra = ""
        if isinstance(frame, (HeadersFrame, PushPromiseFrame, ContinuationFrame)):
            block += frame.data
            if "END_HEADERS" in frame.flags:
                extra = " " + ";".join("%s=%s" % (n.decode(), v.decode()[:40]) for n, v in dec.decode(block, raw=True))
                block = b""
        if isinstance(frame, PushPromiseFrame):
            extra = " promised=%d" % frame.promised_stream_id + extra
        elif isinstance(frame, DataFrame):
            extra = " len=%d" % len(frame.data)
        elif isinstance(frame, SettingsFrame):
            extra = " " + ",".join("%d=%d" % kv for kv in sorted(frame.settings.items()))
        elif isinstance(frame, (RstStreamFrame, GoAwayFrame)):
            extra = " code=%d" % frame.error_code
            if isinstance(frame, GoAwayFrame):
                extra += " last=%d debug=%s" % (frame.last_stream_id, frame.additional_data.decode())
        elif isinstance(frame, WindowUpdateFrame):
            extra = " inc=%d" % frame.window_increment
        elif isinstance(frame, PingFrame):
            extra = " " + frame.opaque_data.hex()
        print("%s %d [%s]%s" % (type(frame).__name__, frame.stream_id, flags, extra))


if __name__ == "__main__":
    corpus() if sys.argv[1] == "corpus" else parse()

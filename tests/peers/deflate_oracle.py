#!/usr/bin/python3
"""An independent peer for the WebSocket compression tests, used without sockets.

  deflate_oracle.py pmd encode|decode LOCAL_NCT REMOTE_NCT LOCAL_BITS REMOTE_BITS
      permessage-deflate as the websockets package implements it (one object for both directions, as a
      connection keeps it); LOCAL_* are this peer's own compressor settings, REMOTE_* the other side's.
  deflate_oracle.py webkit encode|decode BITS
      x-webkit-deflate-frame with Python's zlib: encode keeps one raw stream, decode starts a raw stream per
      message with the earlier plain text as zdict.

Each stdin line is one message as hex (an empty line: the empty message); each output line is the
encoded or decoded message as hex, in order. Exit status 0 when every message was handled.
"""
import binascii
import sys
import zlib

TAIL = b"\x00\x00\xff\xff"


def pmd(direction, local_nct, remote_nct, local_bits, remote_bits, messages):
    from websockets.extensions.permessage_deflate import PerMessageDeflate
    from websockets.frames import Frame, Opcode

    ext = PerMessageDeflate(remote_nct, local_nct, remote_bits, local_bits)
    out = []
    for data in messages:
        if direction == "encode":
            frame = ext.encode(Frame(Opcode.BINARY, data))
            assert frame.rsv1
        else:
            frame = ext.decode(Frame(Opcode.BINARY, data, rsv1=True), max_size=None)
        out.append(frame.data)
    return out


def webkit(direction, bits, messages):
    out = []
    if direction == "encode":
        comp = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -bits, 1)
        for data in messages:
            data = comp.compress(data) + comp.flush(zlib.Z_SYNC_FLUSH)
            if data.endswith(TAIL):
                data = data[:-4]
            out.append(data)
    else:
        history = b""
        for data in messages:
            args = {"zdict": history[-32768:]} if history else {}
            dec = zlib.decompressobj(-15, **args)
            plain = dec.decompress(data + TAIL)
            history += plain
            out.append(plain)
    return out


def main():
    args = sys.argv[1:]
    messages = [binascii.unhexlify(line.strip()) for line in sys.stdin.read().split("\n")[:-1]]
    if args[0] == "pmd":
        out = pmd(args[1], args[2] == "1", args[3] == "1", int(args[4]), int(args[5]), messages)
    else:
        out = webkit(args[1], int(args[2]), messages)
    sys.stdout.write("".join(binascii.hexlify(m).decode() + "\n" for m in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

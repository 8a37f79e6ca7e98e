"""HPACK oracle: Debian's python3-hpack decodes blocks we encoded and encodes lists we decode.

stdin, one command a line (names and values in hex, so any octets pass):
  D <table size>             start a decoding session (the peer's table limit stays 4096)
  B <block hex>              decode one block; prints "F <name> <value> <never-indexed 0/1>" lines, then "."
  E <table size> <huffman>   start an encoding session with that table size and Huffman on (1) or off (0)
  H <name> <value> <sens>    add a field to the next block
  L                          encode the fields added since the last L; prints "B <block hex>"
"""
import sys

from hpack import Decoder, Encoder
from hpack.struct import NeverIndexedHeaderTuple

decoder = encoder = None
huffman = True
fields = []
out = []
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    cmd = parts[0]
    if cmd == "D":
        decoder = Decoder()
        decoder.max_header_list_size = 1 << 20
    elif cmd == "B":
        block = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
        for h in decoder.decode(block, raw=True):
            never = 1 if isinstance(h, NeverIndexedHeaderTuple) else 0
            out.append("F %s %s %d" % (h[0].hex() or "-", h[1].hex() or "-", never))
        out.append(".")
    elif cmd == "E":
        encoder = Encoder()
        size = int(parts[1])
        if size != 4096:
            encoder.header_table_size = size
        huffman = parts[2] == "1"
    elif cmd == "H":
        name = b"" if parts[1] == "-" else bytes.fromhex(parts[1])
        value = b"" if parts[2] == "-" else bytes.fromhex(parts[2])
        fields.append((name, value, parts[3] == "1"))
    elif cmd == "L":
        out.append("B " + (encoder.encode(fields, huffman=huffman).hex() or "-"))
        fields = []
sys.stdout.write("\n".join(out) + "\n")

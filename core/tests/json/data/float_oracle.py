"""Prints repr() of each double given as 16 hex digits of its bits."""
import struct
import sys

for line in sys.stdin:
    bits = int(line.strip(), 16)
    print(repr(struct.unpack("<d", struct.pack("<Q", bits))[0]))

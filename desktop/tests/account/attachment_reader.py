"""Reads a chunked attachment blob as its format is described: a 37-byte
header (magic "QATT", version 2, chunk size u32 LE, 12-byte base nonce,
chunk count u64 LE, plaintext length u64 LE), then per chunk a u32 LE length
and that many ciphertext bytes (the chunk's plaintext and a 16-byte tag).
Prints "ok <plaintext length> <chunk count>" or the first problem."""

import struct
import sys

TAG = 16


def main(path):
    data = open(path, "rb").read()
    if len(data) < 37:
        return "short header"
    magic, version, chunk_size = data[:4], data[4], struct.unpack_from("<I", data, 5)[0]
    count, length = struct.unpack_from("<QQ", data, 21)
    if magic != b"QATT" or version != 2:
        return "bad magic or version"
    if chunk_size == 0 or count != max(1, -(-length // chunk_size)):
        return "chunk count %d does not fit length %d" % (count, length)
    pos, total = 37, 0
    for i in range(count):
        if pos + 4 > len(data):
            return "chunk %d length missing" % i
        n = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        expect = min(chunk_size, length - total)
        if n != expect + TAG:
            return "chunk %d holds %d bytes, expected %d" % (i, n, expect + TAG)
        pos += n
        total += expect
    if pos != len(data):
        return "%d trailing bytes" % (len(data) - pos)
    return "ok %d %d" % (length, count)


if __name__ == "__main__":
    print(main(sys.argv[1]))

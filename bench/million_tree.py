#!/usr/bin/env python3
"""million_tree.py DIR N: N small source files below DIR for pixfold-tree's
scale measurement (bench/million.sh). Three in four are tiny valid PNGs
(each a different 4x4 picture, so no two outputs share bytes), the rest
small text files; 500 to a folder, the folders two levels deep, as an
asset tree of many small sprites lies."""
import os
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def tiny_png(number):
    # 4x4 RGBA, filter type 0 on each row; the pixels spell the number.
    rows = b""
    for y in range(4):
        rows += b"\x00"
        rows += b"".join(bytes(((number >> (8 * x)) & 0xFF, y * 60, x * 60, 255)) for x in range(4))
    header = struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    per_folder = 500
    for i in range(count):
        if i % per_folder == 0:
            folder = os.path.join(root, "set%03d" % (i // (per_folder * 100)),
                                  "pack%05d" % (i // per_folder))
            os.makedirs(folder, exist_ok=True)
        if i % 4 == 3:
            name, data = "note%07d.txt" % i, ("asset %d\n" % i).encode()
        else:
            name, data = "sprite%07d.png" % i, tiny_png(i)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

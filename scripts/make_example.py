#!/usr/bin/env python3
"""Writes examples/sprite.png: a 96 x 64 RGBA sprite (a soft-edged disc over
a colour gradient, with a transparent background), built with zlib alone."""
import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 96, 64


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def pixel(x, y):
    cx, cy, radius = WIDTH / 2, HEIGHT / 2, 26.0
    d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
    alpha = max(0.0, min(1.0, (radius - d) / 4.0))  # 4-pixel soft edge
    r = int(255 * x / (WIDTH - 1))
    g = int(255 * y / (HEIGHT - 1))
    b = 200 if (x // 8 + y // 8) % 2 else 60
    return bytes((r, g, b, int(round(alpha * 255))))


rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT))
png = (b"\x89PNG\r\n\x1a\n"
       + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9))
       + chunk(b"IEND", b""))
out = sys.argv[1] if len(sys.argv) > 1 else "examples/sprite.png"
with open(out, "wb") as f:
    f.write(png)

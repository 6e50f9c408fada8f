#!/usr/bin/env bash
# End-to-end conversion of one large RGBA PNG by build/pixfold, timed next to
# libjpeg-turbo's cjpeg compressing the same picture in the same run.
#
# pixfold reads the PNG, stacks premultiplied colour over alpha and writes a
# baseline 4:4:4 JPEG of quality 80. cjpeg gets that very stacked picture as
# a PPM (so both encode the same W x 2H pixels) with the same settings:
# -quality 80 -sample 1x1 -baseline. pixfold's time includes decoding the
# PNG; cjpeg's includes reading the PPM.
#
#   bench/compare_cjpeg.sh [size] [runs]     (defaults: 4096, 3)
#
# Needs a Release build in build/ and cjpeg (Debian: libjpeg-turbo-progs).
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-4096}
runs=${2:-3}
pixfold=build/pixfold
[ -x "$pixfold" ] || { echo "no $pixfold: build the Release configuration first" >&2; exit 1; }
command -v cjpeg > /dev/null || { echo "no cjpeg: apt-get install libjpeg-turbo-progs" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The picture: shading, texture, noise and a varying alpha (opaque, clear
# and everything between), written as an RGBA PNG and as the stacked,
# premultiplied PPM. Rows are built with slices and translate tables so that
# plain python3 makes 4096 x 4096 in seconds.
python3 - "$size" "$work" <<'PY'
import math, random, struct, sys, zlib

size = int(sys.argv[1])
work = sys.argv[2]
rng = random.Random(7)

def wave(period, amplitude, base, noise):
    length = 2 * size
    return bytes(max(0, min(255, int(base + amplitude * math.sin(2 * math.pi * i / period)
                                     + rng.uniform(-noise, noise)))) for i in range(length))

reds, greens, blues = wave(757, 90, 128, 12), wave(331, 70, 110, 10), wave(1201, 100, 120, 14)
segment = 64
# floor(a * c / 255) for every alpha a, as translate tables.
premultiplied = [bytes(a * c // 255 for c in range(256)) for a in range(256)]

raw = bytearray()
top = bytearray()
bottom = bytearray()
for y in range(size):
    r = reds[(y * 3) % size:][:size]
    g = greens[(y * 5) % size:][:size]
    b = blues[(y * 11 + 400) % size:][:size]
    alpha_row = bytearray(size)
    pm = bytearray(3 * size)
    for s in range(0, size, segment):
        # Alpha varies smoothly across the picture, with opaque and clear zones.
        a = int(128 + 200 * math.sin(2 * math.pi * (s + y) / size) * math.cos(2 * math.pi * s / (size / 3)))
        a = max(0, min(255, a))
        alpha_row[s:s + segment] = bytes([a]) * min(segment, size - s)
        table = premultiplied[a]
        pm[3 * s:3 * (s + segment):3] = r[s:s + segment].translate(table)
        pm[3 * s + 1:3 * (s + segment):3] = g[s:s + segment].translate(table)
        pm[3 * s + 2:3 * (s + segment):3] = b[s:s + segment].translate(table)
    row = bytearray(4 * size)
    row[0::4], row[1::4], row[2::4], row[3::4] = r, g, b, alpha_row
    raw += b"\x00" + row
    top += pm
    grey = bytearray(3 * size)
    grey[0::3] = grey[1::3] = grey[2::3] = alpha_row
    bottom += grey

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

with open(f"{work}/big.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
    f.write(chunk(b"IEND", b""))
with open(f"{work}/stacked.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (size, 2 * size))
    f.write(top)
    f.write(bottom)
PY

# Best of $runs wall-clock times in seconds for the command given.
best_time() {
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null || true
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b + 0) ? t : b }')
  done
  echo "$best"
}

pixfold_time=$(best_time "$pixfold" "$work/big.png")
[ -s "$work/big_png.jpg" ] || { echo "pixfold wrote no $work/big_png.jpg" >&2; exit 1; }
cjpeg_time=$(best_time cjpeg -quality 80 -sample 1x1 -baseline -outfile "$work/cjpeg.jpg" "$work/stacked.ppm")

awk -v size="$size" -v runs="$runs" -v p="$pixfold_time" -v c="$cjpeg_time" \
    -v pb="$(stat -c %s "$work/big_png.jpg")" -v cb="$(stat -c %s "$work/cjpeg.jpg")" 'BEGIN {
  mp = size * size * 2 / 1e6
  printf "picture: %dx%d RGBA PNG -> %dx%d JPEG (%.1f MP encoded), best of %d runs\n", size, size, size, 2 * size, mp, runs
  printf "pixfold (PNG in, JPEG out): %.3f s  %.1f MP/s  %d bytes\n", p, mp / p, pb
  printf "cjpeg   (PPM in, JPEG out): %.3f s  %.1f MP/s  %d bytes\n", c, mp / c, cb
  printf "pixfold time / cjpeg time: %.2f\n", p / c
}'

#!/usr/bin/python3
"""pixfold's quantiser next to pngquant on real sprites, in the same run.

    bench/compare_pngquant.py FOLDER [MOST [COLOURS]]

Takes every RGBA PNG below FOLDER (at most MOST of them, in name order) and
makes an 8-bit palette PNG of each in three ways:

  ours        build/bench/quantize_run (at most COLOURS entries, default
              256), palette and indices written by Pillow at zlib level 9
              (tRNS holds the translucent entries)
  ours+dither the same with --dither (Floyd-Steinberg)
  pngquant    pngquant --quality 65-90 (refuses, exit 99, below 65)

then runs optipng -o2 on each of them. Prints per-set totals: bytes
(against the source PNGs), PSNR of colour and of alpha pooled over the
files (colour premultiplied floor(A*C/255), as pixfold-tree measures a
fold), the files under 35 dB, and the wall time of the quantising
processes (pngquant's includes reading and writing PNG; quantize_run's
reading raw pixels, so the time inside quantize_rgba is printed too). Needs a Release build in build/, Pillow, numpy, pngquant and
optipng (Debian: python3-pil python3-numpy pngquant optipng).
"""
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RUN = os.path.join(ROOT, "build", "bench", "quantize_run")
FLOOR = 35.0


def squared_errors(original, palette_png):
    """(colour SSE, colour samples, alpha SSE, alpha samples) of a palette
    PNG against the original RGBA pixels, colours premultiplied."""
    got = numpy.asarray(Image.open(palette_png).convert("RGBA"), dtype=numpy.int64)
    want = original.astype(numpy.int64)
    ga, wa = got[:, :, 3:4], want[:, :, 3:4]
    dc = (ga * got[:, :, :3]) // 255 - (wa * want[:, :, :3]) // 255
    da = ga - wa
    return int((dc * dc).sum()), dc.size, int((da * da).sum()), da.size


def decibels(sse, samples):
    return math.inf if sse == 0 else 10 * math.log10(255.0 * 255.0 * samples / sse)


def optimise(path):
    subprocess.run(["optipng", "-quiet", "-o2", path], check=True)
    return os.path.getsize(path)


def ours(work, name, rgba, dither, colours):
    """Quantises with quantize_run and writes the palette PNG; returns its
    path, the library's figures line and the process's wall time."""
    height, width = rgba.shape[:2]
    raw = os.path.join(work, "in.rgba")
    rgba.tofile(raw)
    out = os.path.join(work, "out.bin")
    command = [RUN, "--colours", str(colours)] + (["--dither"] if dither else [])
    command += [str(width), str(height), raw, out]
    start = time.perf_counter()
    line = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    took = time.perf_counter() - start
    data = open(out, "rb").read()
    count = data[0] + 1
    entries = numpy.frombuffer(data[1:1 + 4 * count], dtype=numpy.uint8).reshape(count, 4)
    indices = data[1 + 4 * count:]
    picture = Image.frombytes("P", (width, height), indices)
    picture.putpalette(entries[:, :3].tobytes())
    translucent = int(numpy.nonzero(entries[:, 3] != 255)[0].max() + 1) if (entries[:, 3] != 255).any() else 0
    extra = {"transparency": entries[:translucent, 3].tobytes()} if translucent else {}
    path = os.path.join(work, name)
    picture.save(path, compress_level=9, **extra)
    return path, line, took


def pngquant(work, name, source):
    path = os.path.join(work, name)
    start = time.perf_counter()
    done = subprocess.run(["pngquant", "--quality", "65-90", "--force", "--output", path, source])
    took = time.perf_counter() - start
    return (path if done.returncode == 0 else None), took


class Totals:
    def __init__(self):
        self.files = 0
        self.source = 0
        self.zlib9 = 0
        self.optipng = 0
        self.sse = [0, 0, 0, 0]
        self.below = 0
        self.seconds = 0.0

    def add(self, source_bytes, zlib9, optipng, sse, seconds):
        self.files += 1
        self.source += source_bytes
        self.zlib9 += zlib9
        self.optipng += optipng
        self.sse = [a + b for a, b in zip(self.sse, sse)]
        if min(decibels(sse[0], sse[1]), decibels(sse[2], sse[3])) < FLOOR:
            self.below += 1
        self.seconds += seconds

    def row(self, label):
        return "%-12s %5d %11d %11d %6.3f %11d %6.3f %8.2f %8.2f %6d %8.2f" % (
            label, self.files, self.source, self.zlib9, self.zlib9 / self.source, self.optipng,
            self.optipng / self.source, decibels(self.sse[0], self.sse[1]),
            decibels(self.sse[2], self.sse[3]), self.below, self.seconds)


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    most = int(sys.argv[2]) if len(sys.argv) >= 3 else 1 << 30
    colours = int(sys.argv[3]) if len(sys.argv) == 4 else 256
    sources = []
    for folder, _, names in sorted(os.walk(sys.argv[1])):
        for n in sorted(names):
            path = os.path.join(folder, n)
            if n.endswith(".png") and Image.open(path).mode == "RGBA":
                sources.append(path)
    sources = sources[:most]
    sets = {"ours": Totals(), "ours+dither": Totals(), "pngquant": Totals()}
    # The same files for every set: those pngquant accepted, so the bytes
    # compare like with like; ours on all files apart.
    ours_all = Totals()
    inside = {"ours": 0.0, "ours+dither": 0.0}
    refused = 0
    with tempfile.TemporaryDirectory() as work:
        for source in sources:
            rgba = numpy.asarray(Image.open(source).convert("RGBA"), dtype=numpy.uint8)
            size = os.path.getsize(source)
            results = {}
            for label, dither in (("ours", False), ("ours+dither", True)):
                path, line, took = ours(work, label + ".png", rgba, dither, colours)
                sse = squared_errors(rgba, path)
                # The library's figures must be those measured here.
                assert (line[2] == "inf") == (sse[0] == 0), (source, line, sse)
                if sse[0]:
                    assert abs(float(line[2]) - decibels(sse[0], sse[1])) < 1e-4, (source, line)
                zlib9 = os.path.getsize(path)
                results[label] = (zlib9, optimise(path), sse, took)
                inside[label] += float(line[5])
            path, took = pngquant(work, "pngquant.png", source)
            ours_all.add(size, *results["ours"])
            if path is None:
                refused += 1
                continue
            sse = squared_errors(rgba, path)
            results["pngquant"] = (os.path.getsize(path), optimise(path), sse, took)
            for label, r in results.items():
                sets[label].add(size, *r)
    print("%-12s %5s %11s %11s %6s %11s %6s %8s %8s %6s %8s" % (
        "set", "files", "source", "zlib9", "ratio", "optipng", "ratio", "psnr_c", "psnr_a",
        "<35dB", "seconds"))
    print(ours_all.row("ours, all"))
    for label, t in sets.items():
        print(t.row(label))
    print("quantize_rgba alone: %.2f s, with dither %.2f s" % (inside["ours"], inside["ours+dither"]))
    print("pngquant refused %d of %d files (quality below 65)" % (refused, len(sources)))


if __name__ == "__main__":
    main()

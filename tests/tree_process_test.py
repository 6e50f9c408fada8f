#!/usr/bin/env python3
"""pixfold-tree as a process, on generated trees.

Decisions and their options (--quality, --keep/--fold, the default PSNR floor),
--dry-run, the manifest's content and schema, an
unchanged rerun (nothing rewritten: modification times and the summary), a
changed source, --delete, damaged files, the refusals, names with spaces and
non-ASCII characters, a deep tree, symbolic links, --json and --quiet,
SIGINT at several moments followed by a rerun, and the HTML report rendered
by headless Chromium (skipped with a message when Chromium is absent).

Usage: tree_process_test.py --tree PIXFOLD_TREE --pixfold PIXFOLD --unfold PIXFOLD_UNFOLD
"""

import argparse
import hashlib
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ARGS = None
KEYS = ["source", "output", "action", "width", "height", "source_bytes", "output_bytes",
        "psnr_colour", "psnr_alpha", "sha256", "error"]


# ---- Pictures ---------------------------------------------------------------

def png_file(width, height, pixel, color_type=6):
    """An 8-bit PNG (RGBA or RGB) whose pixel (x, y) is pixel(x, y)."""
    channels = 4 if color_type == 6 else 3
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y)[:channels])

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def noisy(seed):
    """A photo-like picture: smooth colours plus noise, which PNG compresses
    badly, even optimised, and the JPEG well (the fold pays)."""
    def pixel(x, y):
        n = (x * 7919 + y * 104729 + seed * 31) * 2654435761 & 0xFFFFFFFF
        n = (n ^ n >> 15) * 2246822519 & 0xFFFFFFFF  # mixed: no period left in the low bits
        n ^= n >> 13
        return ((x * 2 + (n & 15)) & 255, (y * 2 + (n >> 4 & 15)) & 255,
                (x + y + (n >> 8 & 15)) & 255, 255 if x < 100 else (x * 3) & 255)
    return pixel


def flat(x, y):
    return (200, 30, 30, 255)


def rough(x, y):
    """Opaque noise over the whole byte range: the JPEG pays (over 10 %
    smaller) but only at about 21 dB, under the default floor of 30."""
    n = (x * 7919 + y * 104729) * 2654435761 & 0xFFFFFFFF
    return (n & 255, n >> 8 & 255, n >> 16 & 255, 255)


def ball(x, y):
    """A small sprite: a shaded ball with a soft edge on a transparent
    ground, some 600 colours. At the default floor it folds, but a palette
    of a few colours that reaches the floor is smaller still than its JPEG."""
    r = ((x - 23.5) ** 2 + (y - 23.5) ** 2) ** 0.5
    if r > 20:
        return (0, 0, 0, 0)
    shade = 1 - r / 24
    return (int(60 + 180 * shade + (x & 3)), int(40 + 120 * shade * y / 48), int(200 * shade),
            255 if r < 19 else int(255 * (20 - r)))


BIG = png_file(128, 128, noisy(1))   # folds at the default
TINY = png_file(4, 4, flat)          # its JPEG is larger than the PNG: kept
ROUGH = png_file(64, 64, rough)

# ITU-T T.81 Tables K.1 and K.2 (luminance, chrominance), row by row.
ANNEX_K = (
    [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
     14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113,
     92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99],
    [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
     47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32,
)


def zigzag_order():
    """Row-major indices in the zig-zag order of T.81 Figure A.6."""
    cells = [(r, c) for r in range(8) for c in range(8)]
    cells.sort(key=lambda rc: (rc[0] + rc[1], rc[0] if (rc[0] + rc[1]) % 2 else rc[1]))
    return [r * 8 + c for r, c in cells]


def ijg_tables(quality):
    """The DQT payload (both 8-bit tables, zig-zag order) that the IJG
    scaling gives for quality: 5000/q below 50, else 200 - 2q percent."""
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    out = b""
    for t, base in enumerate(ANNEX_K):
        scaled = [min(255, max(1, (v * scale + 50) // 100)) for v in base]
        out += bytes([t]) + bytes(scaled[i] for i in zigzag_order())
    return out


def dqt_tables(jpeg):
    """Every DQT segment's payload of a JPEG, joined."""
    pos, found = 2, b""
    while pos + 4 <= len(jpeg) and jpeg[pos + 1] != 0xDA:
        length = jpeg[pos + 2] << 8 | jpeg[pos + 3]
        if jpeg[pos + 1] == 0xDB:
            found += jpeg[pos + 4:pos + 2 + length]
        pos += 2 + length
    return found


def png_samples(data):
    """The samples of a non-interlaced PNG of any colour type and depth as
    RGBA tuples at its depth (low-depth grey scaled to 8 bits, palette and
    tRNS expanded): the PNG standard's reading, apart from the programs'."""
    chunks, at = {}, 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, []).append(data[at + 8:at + 8 + length])
        at += 12 + length
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"][0])
    assert interlace == 0
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    bits = channels * depth
    stride, bpp = (width * bits + 7) // 8, max(1, bits // 8)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            pred = [0, a, b, (a + b) // 2,
                    a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c)
                    else b if abs(p - b) <= abs(p - c) else c][f]
            row[i] = (row[i] + pred) & 255
        rows.append(row)
        prev = row
    trns = chunks.get(b"tRNS", [b""])[0]
    palette = chunks.get(b"PLTE", [b""])[0]
    full = (1 << depth) - 1
    out = []
    for row in rows:
        if depth < 8:
            values = [(row[k * depth // 8] >> (8 - depth - k * depth % 8)) & full
                      for k in range(width)]
        elif depth == 8:
            values = list(row)
        else:
            values = [row[2 * i] << 8 | row[2 * i + 1] for i in range(len(row) // 2)]
        for k in range(width):
            px = values[k * channels:(k + 1) * channels] if depth >= 8 else [values[k]]
            top = 65535 if depth == 16 else 255
            if ctype == 3:
                i = px[0]
                out.append(tuple(palette[3 * i:3 * i + 3]) + (trns[i] if i < len(trns) else 255,))
                continue
            key = struct.unpack(">%dH" % (len(trns) // 2), trns) if trns else None
            alpha = 0 if key is not None and tuple(px[:3]) == key else top
            if depth < 8:
                px = [v * 255 // full for v in px]
            if ctype == 0:
                out.append((px[0], px[0], px[0], alpha))
            elif ctype == 2:
                out.append(tuple(px) + (alpha,))
            elif ctype == 4:
                out.append((px[0], px[0], px[0], px[1]))
            else:
                out.append(tuple(px))
    return width, height, out


def assert_kept(test, got, source, what=""):
    """A kept PNG ships optimised: the same samples as its source, never
    larger (and the source's bytes when nothing smaller was found)."""
    test.assertLessEqual(len(got), len(source), what)
    if got != source:
        test.assertEqual(png_samples(got), png_samples(source), what)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def decode_png(data):
    """Width, height and rows of an 8-bit RGB or RGBA PNG (what Chromium's
    screenshots are), for looking at the screenshot."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and interlace == 0 and color_type in (2, 6)
    bpp = 3 if color_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


# ---- Running ------------------------------------------------------------------

def frame_marker(jpeg):
    """The marker of a JPEG's frame header (0xC0: baseline), 0 for none."""
    i = 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF:
        marker = jpeg[i + 1]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return marker
        i += 2 + struct.unpack(">H", jpeg[i + 2:i + 4])[0]
    return 0


def run_tree(*args, cwd=None):
    return subprocess.run([ARGS.tree, *args], capture_output=True, cwd=cwd, timeout=120,
                          stdin=subprocess.DEVNULL)


def manifest(out):
    with open(os.path.join(out, "pixfold-manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def entries(out):
    return {e["source"]: e for e in manifest(out)["files"]}


def tree_files(folder):
    """Every file below folder, relative, '/'-separated."""
    found = set()
    for root, _, files in os.walk(folder):
        for name in files:
            found.add(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    return found


def mtimes(folder):
    return {rel: os.stat(os.path.join(folder, rel)).st_mtime_ns for rel in tree_files(folder)}


class TreeCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pixfold-tree-test-")
        self.src = os.path.join(self.dir, "src")
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.src)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def make_tree(self):
        write(os.path.join(self.src, "big.png"), BIG)
        write(os.path.join(self.src, "tiny.png"), TINY)
        write(os.path.join(self.src, "notes.txt"), b"not a picture\n")
        write(os.path.join(self.src, "sub", "dir", "Big2.PNG"), png_file(96, 80, noisy(2)))

    def run_ok(self, *args, status=0):
        r = run_tree(*args)
        self.assertEqual(r.returncode, status, r.stderr.decode())
        return r

    def pixfold_jpeg(self, png):
        """pixfold's own JPEG of png (the oracle for a folded 8-bit RGBA PNG)."""
        scratch = os.path.join(self.dir, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        write(os.path.join(scratch, "x.png"), png)
        subprocess.run([ARGS.pixfold, "x.png"], cwd=scratch, capture_output=True, check=True,
                       stdin=subprocess.DEVNULL)
        return read(os.path.join(scratch, "x_png.jpg"))

    def assert_same_pixels(self, jpeg, reference):
        """jpeg is pixfold-tree's fitting of reference: libjpeg-turbo's djpeg
        decodes both to the same pixels, and it is baseline and no larger."""
        def decode(data):
            return subprocess.run(["djpeg", "-ppm"], input=data, capture_output=True,
                                  check=True).stdout
        self.assertEqual(decode(jpeg), decode(reference))
        self.assertEqual(frame_marker(jpeg), 0xC0)
        self.assertLessEqual(len(jpeg), len(reference))


class Decisions(TreeCase):
    def test_options_decide_fold_or_keep(self):
        self.make_tree()
        write(os.path.join(self.src, "rough.png"), ROUGH)
        cases = [
            ([], {"big.png": "folded", "tiny.png": "kept", "sub/dir/Big2.PNG": "folded",
                  "rough.png": "kept"}),
            # Without the floor, the rough picture's JPEG at 80 pays against
            # its source but not against the optimised PNG; at 30 it pays.
            (["--min-psnr", "off"], {"big.png": "folded", "rough.png": "kept"}),
            (["--min-psnr=0"], {"big.png": "folded", "rough.png": "kept"}),
            (["--quality", "80"], {"big.png": "folded", "tiny.png": "kept"}),
            (["--quality", "95", "--min-psnr", "off"], {"big.png": "folded", "rough.png": "kept"}),
            (["--quality=30", "--min-psnr", "off"], {"big.png": "folded", "rough.png": "folded"}),
            (["--keep", "big.png"], {"big.png": "kept", "sub/dir/Big2.PNG": "folded"}),
            (["--keep", "*.png"], {"big.png": "kept", "rough.png": "kept", "sub/dir/Big2.PNG": "folded"}),
            (["--fold", "t?ny.png", "--fold", "rough.png"], {"tiny.png": "folded", "rough.png": "folded",
                                                         "big.png": "folded"}),
            # --keep wins over --fold; ** takes the folders.
            (["--fold", "**", "--keep", "sub/**/*.PNG"], {"tiny.png": "folded", "rough.png": "folded",
                                                       "sub/dir/Big2.PNG": "kept"}),
            (["--always"], {"big.png": "folded", "tiny.png": "folded"}),
            (["--min-saving", "100"], {"big.png": "kept", "tiny.png": "kept"}),
            (["--min-saving=-1000"], {"big.png": "folded", "tiny.png": "folded"}),
            (["--min-psnr", "200"], {"big.png": "kept", "tiny.png": "kept"}),
            (["--min-psnr", "20"], {"big.png": "folded", "tiny.png": "kept"}),
            (["--always", "--min-psnr", "200"], {"big.png": "folded", "tiny.png": "folded"}),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.out, ignore_errors=True)
                self.run_ok(*options, self.src, self.out)
                got = entries(self.out)
                given = {o.split("=")[0]: [] for o in options}
                for i, o in enumerate(options):
                    if o.startswith("--") and o != "--always":
                        given[o.split("=")[0]].append(o.split("=")[1] if "=" in o else options[i + 1])
                quality = int(given.get("--quality", ["80"])[-1])
                floor = float(given.get("--min-psnr", ["30"])[-1].replace("off", "0"))
                recorded = manifest(self.out)["options"]
                self.assertEqual(recorded["quality"], quality)
                self.assertEqual(recorded["min_psnr"], floor or None)
                self.assertEqual(recorded["keep"], given.get("--keep", []))
                self.assertEqual(recorded["fold"], given.get("--fold", []))
                for source, action in expected.items():
                    self.assertEqual(got[source]["action"], action, source)
                    e = got[source]
                    path = os.path.join(self.out, e["output"])
                    data = read(path)
                    if action == "folded":
                        self.assertEqual(e["output"], source[:source.rfind(".")] + "_png.jpg")
                        if quality != 80:
                            self.assertEqual(dqt_tables(data), ijg_tables(quality))
                            self.assertNotEqual(dqt_tables(data), ijg_tables(80))
                        else:
                            self.assert_same_pixels(
                                data, self.pixfold_jpeg(read(os.path.join(self.src, source))))
                        self.assertFalse(os.path.exists(os.path.join(self.out, source)))
                    else:
                        self.assertEqual(e["output"], source)
                        assert_kept(self, data, read(os.path.join(self.src, source)), source)
                        self.assertEqual(e["output_bytes"], len(data))
                self.assertEqual(got["notes.txt"]["action"], "copied")
                self.assertEqual(read(os.path.join(self.out, "notes.txt")), b"not a picture\n")

    def test_kept_pngs_ship_optimised_and_strip_drops_chunks(self):
        # A flat picture, written plainly (RGBA, unfiltered): its JPEG cannot
        # pay against the optimised PNG, a palette of one colour.
        plain = png_file(64, 64, flat)
        iend = plain.rfind(b"IEND") - 4

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        gama = chunk(b"gAMA", struct.pack(">I", 45455))
        text = chunk(b"tEXt", b"Comment\x00kept unless --strip")
        source = plain[:33] + gama + plain[33:iend] + text + plain[iend:]
        write(os.path.join(self.src, "flat.png"), source)
        for options, has_text in (([], True), (["--strip"], False)):
            with self.subTest(options=options):
                r = self.run_ok(*options, self.src, self.out)
                self.assertIn("1 kept", r.stderr.decode())
                e = entries(self.out)["flat.png"]
                self.assertEqual(e["action"], "kept")
                data = read(os.path.join(self.out, "flat.png"))
                self.assertLess(len(data), len(source))
                self.assertEqual(e["output_bytes"], len(data))
                assert_kept(self, data, source)
                self.assertIn(gama, data)
                self.assertEqual(text in data, has_text)
                # --strip is a decision option: the PNG was done again.
                self.assertEqual(manifest(self.out)["options"]["strip"], bool(options))

    def test_default_saving_rule(self):
        # Folded exactly when the JPEG, tables fitted, is at least 10 %
        # smaller: its size from a run that folds everything.
        self.make_tree()
        always = os.path.join(self.dir, "always")
        self.run_ok("--always", self.src, always)
        fitted = entries(always)
        self.run_ok(self.src, self.out)
        for e in manifest(self.out)["files"]:
            if e["width"] is None:
                continue
            f = fitted[e["source"]]
            jpeg = read(os.path.join(always, f["output"]))
            self.assert_same_pixels(jpeg, self.pixfold_jpeg(read(os.path.join(self.src, e["source"]))))
            self.assertEqual(e["action"] == "folded", len(jpeg) <= 0.9 * e["source_bytes"], e["source"])

    def test_psnr_is_pixfold_unfolds(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        e = entries(self.out)["big.png"]
        shutil.copy(os.path.join(self.src, "big.png"), os.path.join(self.out, "big.png"))
        r = subprocess.run([ARGS.unfold, "--compare", "--check-only", "--json",
                            os.path.join(self.out, "big_png.jpg")], capture_output=True, check=True)
        unfold = json.loads(r.stdout)
        self.assertAlmostEqual(e["psnr_colour"], unfold["psnr_colour"], places=4)
        self.assertAlmostEqual(e["psnr_alpha"], unfold["psnr_alpha"], places=4)

    def test_only_png(self):
        self.make_tree()
        self.run_ok("--only-png", self.src, self.out)
        self.assertNotIn("notes.txt", entries(self.out))
        self.assertFalse(os.path.exists(os.path.join(self.out, "notes.txt")))


class Manifest(TreeCase):
    def test_schema_and_content(self):
        self.make_tree()
        write(os.path.join(self.src, "broken.png"), BIG[:300])
        r = self.run_ok(self.src, self.out, status=1)
        text = read(os.path.join(self.out, "pixfold-manifest.json")).decode("utf-8")
        m = json.loads(text)
        self.assertEqual(list(m.keys()), ["version", "options", "files"])
        self.assertEqual(m["version"], 1)
        sources = [e["source"] for e in m["files"]]
        self.assertEqual(sources, sorted(sources, key=lambda s: s.encode("utf-8")))
        self.assertEqual(set(sources), tree_files(self.src))
        listed = set()
        for e in m["files"]:
            self.assertEqual(list(e.keys()), KEYS)
            src_bytes = read(os.path.join(self.src, e["source"]))
            self.assertEqual(e["sha256"], hashlib.sha256(src_bytes).hexdigest())
            self.assertEqual(e["source_bytes"], len(src_bytes))
            is_png = e["source"].lower().endswith(".png")
            if e["action"] == "failed":
                self.assertIsNone(e["output"])
                self.assertEqual(e["output_bytes"], 0)
                self.assertIsInstance(e["error"], str)
                self.assertIn(e["source"] + ": " + e["error"], r.stderr.decode())
            else:
                self.assertIsNone(e["error"])
                self.assertEqual(e["output_bytes"], os.path.getsize(os.path.join(self.out, e["output"])))
                listed.add(e["output"])
            if is_png and e["action"] != "failed":
                self.assertIsInstance(e["width"], int)
                self.assertIsInstance(e["height"], int)
            elif not is_png:
                self.assertIsNone(e["width"])
                self.assertIsNone(e["height"])
                self.assertEqual(e["action"], "copied")
            if e["action"] == "folded":
                # null stands for an exact fold (infinite PSNR), as in
                # pixfold-unfold --json: the opaque pictures' alpha.
                self.assertIsInstance(e["psnr_colour"], float)
                self.assertTrue(e["psnr_alpha"] is None or isinstance(e["psnr_alpha"], float))
            else:
                self.assertIsNone(e["psnr_colour"])
                self.assertIsNone(e["psnr_alpha"])
        self.assertEqual(entries(self.out)["big.png"]["width"], 128)
        # OUT holds the listed outputs and the manifest, nothing else.
        self.assertEqual(tree_files(self.out), listed | {"pixfold-manifest.json"})
        # The same manifest, byte for byte, from a run on one thread.
        other = os.path.join(self.dir, "out1")
        self.run_ok("-j", "1", self.src, other, status=1)
        self.assertEqual(read(os.path.join(other, "pixfold-manifest.json")).decode("utf-8"), text)


class Reruns(TreeCase):
    def test_unchanged_rerun_rewrites_nothing(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        before = mtimes(self.out)
        time.sleep(0.05)  # so that a rewrite would show in the times
        r = self.run_ok(self.src, self.out)
        self.assertEqual(mtimes(self.out), before)
        err = r.stderr.decode()
        self.assertIn("4 files: 2 folded, 1 kept, 1 copied, 0 failed;", err)
        self.assertIn("this run: 0 done, 4 unchanged, 0 failed, 0 removed", err)
        self.assertIn("nothing rewritten", err)

    def test_unchanged_rerun_puts_back_the_manifests_own_text(self):
        # The same manifest in other words (spaces, indentation): nothing
        # to do, but the file is not the text this program writes.
        self.make_tree()
        self.run_ok(self.src, self.out)
        manifest = os.path.join(self.out, "pixfold-manifest.json")
        text = read(manifest)
        write(manifest, json.dumps(json.loads(text), indent=3).encode("utf-8"))
        before = {rel: t for rel, t in mtimes(self.out).items() if rel != "pixfold-manifest.json"}
        r = self.run_ok(self.src, self.out)
        self.assertEqual(read(manifest), text)
        after = mtimes(self.out)
        self.assertEqual({rel: after[rel] for rel in before}, before)
        self.assertIn("this run: 0 done, 4 unchanged, 0 failed, 0 removed", r.stderr.decode())
        self.assertNotIn("nothing rewritten", r.stderr.decode())

    def test_changed_sources_are_redone(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        before = mtimes(self.out)
        time.sleep(0.05)
        # tiny.png changes but stays kept; big.png becomes a picture that no
        # longer pays, so its JPEG is replaced by the PNG.
        new_tiny = png_file(5, 4, flat)
        write(os.path.join(self.src, "tiny.png"), new_tiny)
        write(os.path.join(self.src, "big.png"), TINY)
        r = self.run_ok(self.src, self.out)
        after = mtimes(self.out)
        assert_kept(self, read(os.path.join(self.out, "tiny.png")), new_tiny)
        assert_kept(self, read(os.path.join(self.out, "big.png")), TINY)
        self.assertFalse(os.path.exists(os.path.join(self.out, "big_png.jpg")))
        for rel in ("notes.txt", "sub/dir/Big2_png.jpg"):
            self.assertEqual(after[rel], before[rel], rel)
        self.assertNotEqual(after["tiny.png"], before["tiny.png"])
        self.assertIn("this run: 2 done, 2 unchanged, 0 failed, 1 removed", r.stderr.decode())
        e = entries(self.out)
        self.assertEqual(e["big.png"]["action"], "kept")
        self.assertEqual(e["tiny.png"]["sha256"], hashlib.sha256(new_tiny).hexdigest())

    def test_deleted_output_is_made_again(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        os.remove(os.path.join(self.out, "big_png.jpg"))
        self.run_ok(self.src, self.out)
        self.assertTrue(os.path.exists(os.path.join(self.out, "big_png.jpg")))

    def test_delete_removes_only_what_the_manifest_lists(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        write(os.path.join(self.out, "mine.txt"), b"the user's")
        write(os.path.join(self.out, "sub", "mine.png"), TINY)
        os.remove(os.path.join(self.src, "big.png"))
        os.remove(os.path.join(self.src, "notes.txt"))
        # Without --delete the outputs stay, and so do their entries.
        self.run_ok(self.src, self.out)
        self.assertTrue(os.path.exists(os.path.join(self.out, "big_png.jpg")))
        self.assertIn("big.png", entries(self.out))
        self.run_ok("--delete", self.src, self.out)
        files = tree_files(self.out)
        self.assertNotIn("big_png.jpg", files)
        self.assertNotIn("notes.txt", files)
        self.assertIn("mine.txt", files)
        self.assertIn("sub/mine.png", files)
        self.assertEqual(set(entries(self.out)), {"tiny.png", "sub/dir/Big2.PNG"})

    def test_decision_options_in_the_manifest(self):
        # An older run's manifest has no "quality", "keep" or "fold" and no
        # floor: read as what that run did, it leaves a run with the same
        # choices nothing to do; a change of any decision option redoes the
        # PNGs (only them).
        self.make_tree()
        self.run_ok("--min-psnr", "off", self.src, self.out)
        path = os.path.join(self.out, "pixfold-manifest.json")
        m = manifest(self.out)
        self.assertEqual(m["options"], {"min_saving": 10, "min_psnr": None, "always": False,
                                        "quality": 80, "keep": [], "fold": [], "strip": False,
                                        "quantize": False})
        text = read(path).decode("utf-8")
        # A manifest of a run before the later keys (strip among them)
        # reads as their defaults: the upgrade redoes nothing.
        old = text.replace(',"quality":80,"keep":[],"fold":[],"strip":false,"quantize":false', "")
        self.assertNotEqual(old, text)
        write(path, old.encode("utf-8"))
        r = self.run_ok("--min-psnr", "off", self.src, self.out)
        self.assertIn("this run: 0 done, 4 unchanged", r.stderr.decode())
        # A raised floor redoes only the folds under it (big.png: about
        # 32 dB; sub/dir/Big2.PNG: about 35): the upgrade to the default
        # floor of 30 redoes nothing here.
        r = self.run_ok(self.src, self.out)
        self.assertIn("this run: 0 done, 4 unchanged", r.stderr.decode())
        r = self.run_ok("--min-psnr", "33", self.src, self.out)
        self.assertIn("this run: 1 done, 3 unchanged", r.stderr.decode())
        self.assertEqual(entries(self.out)["big.png"]["action"], "kept")
        self.assertEqual(entries(self.out)["sub/dir/Big2.PNG"]["action"], "folded")
        for options in (["--quality", "81"], ["--keep", "x"], ["--fold", "x"], ["--strip"],
                        ["--quantize"], []):
            with self.subTest(options=options):
                r = self.run_ok(*options, self.src, self.out)
                self.assertIn("this run: 3 done, 1 unchanged", r.stderr.decode())

    def test_damaged_manifest_is_not_trusted(self):
        self.make_tree()
        self.run_ok(self.src, self.out)
        write(os.path.join(self.out, "pixfold-manifest.json"), b'{"version":1,"files":[{"source":')
        r = self.run_ok(self.src, self.out)
        self.assertIn("every file is done again", r.stderr.decode())
        self.assertEqual(len(entries(self.out)), 4)


def psnr(squared_error, samples):
    return None if squared_error == 0 else 10 * math.log10(255 * 255 * samples / squared_error)


def quantized_figures(shipped, source):
    """PSNR of colour and alpha as pixfold-unfold --compare measures a fold:
    colour premultiplied, ⌊A·C / 255⌋, on both sides; None when exact."""
    colour = alpha = 0
    for q, o in zip(shipped, source):
        for c in range(3):
            colour += (q[3] * q[c] // 255 - o[3] * o[c] // 255) ** 2
        alpha += (q[3] - o[3]) ** 2
    return psnr(colour, 3 * len(source)), psnr(alpha, len(source))


class Quantize(TreeCase):
    def test_palette_ships_when_smallest_at_the_floor(self):
        # ball.png: a sprite whose palette PNG beats both its lossless PNG
        # and its JPEG; noisy.png: a photo-like picture of thousands of
        # colours whose JPEG still wins; tiny.png: one colour, exact as a
        # palette, which the lossless PNG already is.
        pictures = {"ball.png": png_file(48, 48, ball), "noisy.png": png_file(64, 64, noisy(3)),
                    "tiny.png": TINY}
        for name, data in pictures.items():
            write(os.path.join(self.src, name), data)
        cases = [
            ([], {"ball.png": "folded", "noisy.png": "folded", "tiny.png": "kept"}),
            (["--quantize"], {"ball.png": "quantized", "noisy.png": "folded", "tiny.png": "kept"}),
            # A strict floor: no palette of 256 colours reaches it.
            (["--quantize", "--min-psnr", "60"], {"ball.png": "kept", "noisy.png": "kept"}),
            (["--quantize", "--keep", "ball.png"], {"ball.png": "kept", "noisy.png": "folded"}),
            # No floor: 256 colours, larger than the JPEG.
            (["--quantize", "--min-psnr", "off"], {"ball.png": "folded", "noisy.png": "folded"}),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.out, ignore_errors=True)
                dry = self.run_ok("-n", *options, self.src, self.out).stdout.decode()
                html = os.path.join(self.dir, "report.html")
                r = self.run_ok("--json", "--html", html, *options, self.src, self.out)
                lines = {e["source"]: e for e in map(json.loads, r.stdout.decode().splitlines())}
                rows = read(html).decode().split("<tr data-saving")[1:]
                got = entries(self.out)
                self.assertEqual(manifest(self.out)["options"]["quantize"], "--quantize" in options)
                floor = 30.0 if "--min-psnr" not in options else \
                    float(options[options.index("--min-psnr") + 1].replace("off", "0"))
                quantized = [k for k, v in expected.items() if v == "quantized"]
                if quantized:
                    self.assertIn("(%d quantized)" % len(quantized), r.stderr.decode())
                for source, kind in expected.items():
                    e = got[source]
                    lines[source].pop("unchanged")
                    self.assertEqual(lines[source], e, source)
                    self.assertEqual(e["action"], "kept" if kind == "quantized" else kind, source)
                    original = read(os.path.join(self.src, source))
                    if kind == "folded":
                        self.assertIn("folded    " + source, dry)
                        continue
                    data = read(os.path.join(self.out, source))
                    self.assertEqual(e["output_bytes"], len(data))
                    if kind == "kept":
                        assert_kept(self, data, original, source)
                        self.assertEqual((e["psnr_colour"], e["psnr_alpha"]), (None, None))
                        self.assertIn("kept      " + source, dry)
                        continue
                    self.assertIn("quantized %s: %d -> %d bytes" % (source, len(original), len(data)),
                                  dry)
                    # The report's row speaks of the palette PNG, with its figures.
                    row, = [row for row in rows if source in row]
                    self.assertIn('<td class="kept">quantized</td>', row)
                    self.assertIn("<td>%.2f dB</td>" % e["psnr_colour"], row)
                    # A palette (of 1 to 8 bits an index) whose pixels,
                    # decoded here, reach the floor with the figures the
                    # manifest gives.
                    self.assertEqual(data[25], 3)
                    self.assertIn(data[24], (1, 2, 4, 8))
                    _, _, shipped = png_samples(data)
                    _, _, pixels = png_samples(original)
                    self.assertGreater(len(set(pixels)), 256)
                    colour, alpha = quantized_figures(shipped, pixels)
                    for figure, recorded in ((colour, e["psnr_colour"]), (alpha, e["psnr_alpha"])):
                        if figure is None:
                            self.assertIsNone(recorded, source)
                        else:
                            self.assertAlmostEqual(figure, recorded, delta=1e-4, msg=source)
                            self.assertGreaterEqual(figure, floor, source)
                    self.assertNotEqual(shipped, pixels)

    def test_raised_floor_redoes_quantized_pngs_under_it(self):
        write(os.path.join(self.src, "ball.png"), png_file(48, 48, ball))
        write(os.path.join(self.src, "tiny.png"), TINY)
        self.run_ok("--quantize", self.src, self.out)
        first = entries(self.out)["ball.png"]
        self.assertEqual(first["action"], "kept")
        self.assertLess(first["psnr_colour"], 60)
        # Only the floor changed: the lossless tiny.png stays, the palette
        # under the new floor is made again (kept losslessly, here).
        r = self.run_ok("--quantize", "--min-psnr", "60", self.src, self.out)
        self.assertIn("this run: 1 done, 1 unchanged", r.stderr.decode())
        again = entries(self.out)["ball.png"]
        self.assertEqual((again["action"], again["psnr_colour"], again["psnr_alpha"]),
                         ("kept", None, None))
        assert_kept(self, read(os.path.join(self.out, "ball.png")),
                    read(os.path.join(self.src, "ball.png")))
        # A floor the palette still reaches leaves everything.
        self.run_ok("--quantize", self.src, self.out)
        e = entries(self.out)["ball.png"]
        figures = [f for f in (e["psnr_colour"], e["psnr_alpha"]) if f is not None]
        raised = "%.4f" % ((30 + min(figures)) / 2)
        r = self.run_ok("--quantize", "--min-psnr", raised, self.src, self.out)
        self.assertIn("this run: 0 done, 2 unchanged", r.stderr.decode())


class BadInput(TreeCase):
    def test_damaged_files_fail_and_the_rest_goes_on(self):
        self.make_tree()
        cases = {
            "cut.png": (BIG[:len(BIG) // 2], "Reached end of file."),
            "text.png": (b"hello, world\n", "No PNG header found. Are you sure this is a PNG?"),
            "crc.png": (BIG[:-13] + bytes([BIG[-13] ^ 1]) + BIG[-12:], "CRC or chunk length error."),
        }
        for name, (data, _) in cases.items():
            write(os.path.join(self.src, "bad", name), data)
        r = self.run_ok(self.src, self.out, status=1)
        got = entries(self.out)
        for name, (_, reason) in cases.items():
            e = got["bad/" + name]
            self.assertEqual((e["action"], e["error"], e["output"]), ("failed", reason, None), name)
            self.assertIn("pixfold-tree: bad/%s: %s\n" % (name, reason), r.stderr.decode())
        self.assertEqual(got["big.png"]["action"], "folded")
        self.assertIn("3 failed", r.stderr.decode())

    def test_refusals(self):
        self.make_tree()
        write(os.path.join(self.dir, "file"), b"x")
        cases = [
            (self.src, self.src, "SRC and OUT are the same folder"),
            (self.src, os.path.join(self.src, "."), "SRC and OUT are the same folder"),
            (self.src, os.path.join(self.src, "sub", "..", "sub", "..", "."), "SRC and OUT are the same folder"),
            (self.src, os.path.join(self.src, "notes.txt", "out"), "is not a folder"),
            (self.src, os.path.join(self.dir, "file", "a", "b"), "is not a folder"),
            (os.path.join(self.src, "sub", "dir"), self.src, "is inside OUT"),
            (os.path.join(self.dir, "missing"), self.out, "not a folder"),
        ]
        # The report never lands on a source.
        r = run_tree("--html", os.path.join(self.src, "sub", "tiny.png"), self.src, self.out)
        self.assertEqual(r.returncode, 2)
        self.assertIn("would be inside SRC", r.stderr.decode())
        for src, out, message in cases:
            with self.subTest(src=src, out=out):
                before = tree_files(self.dir)
                r = run_tree(src, out)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(tree_files(self.dir), before)
        for args in (["--bogus"], ["-j", "0"], ["--min-saving", "x"], ["one"], ["a", "b", "c"]):
            with self.subTest(args=args):
                r = run_tree(*args, *([self.src, self.out] if len(args) < 2 and args[0].startswith("-") else []))
                self.assertEqual(r.returncode, 2)
                self.assertIn("Try 'pixfold-tree --help'.", r.stderr.decode())

    def test_out_inside_src_is_skipped(self):
        self.make_tree()
        os.makedirs(os.path.join(self.src, "build"))
        out = os.path.join(self.src, "build", "out")
        self.run_ok(self.src, out)
        self.run_ok(self.src, out)  # its own outputs never become sources
        self.assertEqual(set(entries(out)), tree_files(self.src) - {s for s in tree_files(self.src) if s.startswith("build/")})


class Names(TreeCase):
    def test_spaces_non_ascii_and_depth(self):
        names = ["with space/a picture.png", "精灵 sprite.png", "ñandú/émoji 🐙.png", "dots.v2/x.y.png"]
        deep = "/".join("level%02d" % i for i in range(40)) + "/deep.png"
        for n in names + [deep]:
            write(os.path.join(self.src, n), BIG)
        self.run_ok(self.src, self.out)
        got = entries(self.out)
        for n in names + [deep]:
            self.assertEqual(got[n]["action"], "folded", n)
            self.assertEqual(got[n]["output"], n[:-4] + "_png.jpg")
            self.assertTrue(os.path.isfile(os.path.join(self.out, got[n]["output"])), n)

    def test_name_clashes_keep_the_png(self):
        write(os.path.join(self.src, "a.png"), BIG)
        write(os.path.join(self.src, "a_png.jpg"), b"someone's jpeg")
        write(os.path.join(self.src, "pixfold-manifest.json"), b"{}")
        # A source by the manifest's own name cannot ship: a failure.
        r = self.run_ok(self.src, self.out, status=1)
        self.assertIn("pixfold-manifest.json: the manifest's name: left out", r.stderr.decode())
        got = entries(self.out)
        self.assertEqual(got["a.png"]["action"], "kept")
        self.assertEqual(read(os.path.join(self.out, "a_png.jpg")), b"someone's jpeg")
        self.assertNotIn("pixfold-manifest.json", got)

    def test_links_to_folders_followed_only_when_asked(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        write(os.path.join(elsewhere, "e.png"), BIG)
        write(os.path.join(self.src, "a.png"), BIG)
        os.symlink(elsewhere, os.path.join(self.src, "linked"))
        os.makedirs(os.path.join(self.src, "sub"))
        os.symlink("..", os.path.join(self.src, "sub", "loop"))  # back to SRC itself
        self.run_ok(self.src, self.out)
        self.assertEqual(set(entries(self.out)), {"a.png"})
        shutil.rmtree(self.out)
        self.run_ok("--follow", self.src, self.out)
        self.assertEqual(set(entries(self.out)), {"a.png", "linked/e.png"})


class Output(TreeCase):
    def test_json_and_quiet(self):
        self.make_tree()
        r = self.run_ok("--json", "--quiet", self.src, self.out)
        self.assertEqual(r.stderr, b"")
        lines = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual(sorted(l["source"] for l in lines), sorted(entries(self.out)))
        for line in lines:
            self.assertEqual(list(line.keys()), KEYS + ["unchanged"])
            self.assertFalse(line["unchanged"])

    def test_dry_run_writes_nothing_and_tells_the_run(self):
        self.make_tree()
        write(os.path.join(self.src, "broken.png"), BIG[:300])
        # Into a missing OUT: not even OUT is made; the lines and the exit
        # status are those of the real run that follows.
        for args in (["--dry-run"], ["-n", "--json"]):
            with self.subTest(args=args):
                r = self.run_ok(*args, self.src, self.out, status=1)
                self.assertFalse(os.path.exists(self.out))
                self.assertIn("dry run: 4 to do, 0 unchanged, 1 failed, 0 to remove; nothing written in",
                              r.stderr.decode())
                if "--json" in args:
                    dry_json = {l["source"]: l for l in map(json.loads, r.stdout.decode().splitlines())}
                else:
                    dry_lines = r.stdout.decode().splitlines()
        self.run_ok(self.src, self.out, status=1)
        real = entries(self.out)
        for e in real.values():
            del e["sha256"]
            self.assertEqual({k: v for k, v in dry_json[e["source"]].items() if k not in ("sha256", "unchanged")}, e)
        expected = []
        for source in sorted(real, key=lambda s: s.encode("utf-8")):
            e = real[source]
            if e["action"] == "failed":
                expected.append("failed    %s: %s" % (source, e["error"]))
            elif e["action"] == "folded":
                expected.append("folded    %s -> %s: %d -> %d bytes, " % (
                    source, e["output"], e["source_bytes"], e["output_bytes"]))
            elif e["action"] == "kept":
                expected.append("kept      %s: %d bytes (JPEG " % (source, e["source_bytes"]))
            else:
                expected.append("copied    %s: %d bytes" % (source, e["source_bytes"]))
        self.assertEqual(len(dry_lines), len(expected))
        for line, start in zip(dry_lines, expected):
            self.assertTrue(line.startswith(start), (line, start))
        # Over an OUT: nothing in it changes, and what would change is told.
        before = {rel: (read(os.path.join(self.out, rel)), t) for rel, t in mtimes(self.out).items()}
        os.remove(os.path.join(self.src, "notes.txt"))
        r = self.run_ok("-n", "--delete", "--keep", "big.png", self.src, self.out, status=1)
        self.assertEqual({rel: (read(os.path.join(self.out, rel)), t) for rel, t in mtimes(self.out).items()},
                         before)
        lines = r.stdout.decode().splitlines()
        self.assertIn("kept      big.png: %d bytes (--keep)" % len(BIG), lines)
        self.assertIn("remove    big_png.jpg", lines)
        self.assertIn("remove    notes.txt", lines)

    def test_summary_and_no_progress_off_a_terminal(self):
        self.make_tree()
        r = self.run_ok(self.src, self.out)
        err = r.stderr.decode()
        self.assertNotIn("\r", err)
        self.assertIn("4 files: 2 folded, 1 kept, 1 copied, 0 failed;", err)
        self.assertRegex(err, r"[0-9.]+ [kM]B -> [0-9.]+ [kM]B, [-0-9.]+ % saved")


    def test_progress_line_on_a_terminal(self):
        import pty
        self.make_tree()
        leader, follower = pty.openpty()
        p = subprocess.Popen([ARGS.tree, self.src, self.out], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        self.assertEqual(p.wait(timeout=60), 0)
        text = shown.decode()
        self.assertRegex(text, r"pixfold-tree: 4/4 files, [0-9.]+ MB -> [0-9.]+ MB, \d+s left\r +\r")
        # The line is rubbed out before the summary.
        self.assertRegex(text, r"\r +\rpixfold-tree: 4 files: 2 folded")
        r = self.run_ok("--quiet", self.src, os.path.join(self.dir, "quiet"))
        self.assertEqual(r.stderr, b"")


class Interrupt(TreeCase):
    def test_sigint_then_rerun_completes_the_tree(self):
        for i in range(40):
            write(os.path.join(self.src, "d%d" % (i % 4), "p%02d.png" % i), png_file(96, 96, noisy(i)))
            write(os.path.join(self.src, "d%d" % (i % 4), "t%02d.txt" % i), b"x" * (i * 1000))
        reference = os.path.join(self.dir, "reference")
        self.run_ok("-j", "2", self.src, reference)
        expected = {rel: read(os.path.join(reference, rel)) for rel in tree_files(reference)}
        interrupted = 0
        for delay in (0.0, 0.02, 0.05, 0.1, 0.2):
            with self.subTest(delay=delay):
                shutil.rmtree(self.out, ignore_errors=True)
                p = subprocess.Popen([ARGS.tree, "-j", "2", self.src, self.out],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(delay)
                p.send_signal(signal.SIGINT)
                p.communicate(timeout=60)
                # Again, interrupted a second time, then to the end.
                p = subprocess.Popen([ARGS.tree, "-j", "2", self.src, self.out],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(delay / 2)
                p.send_signal(signal.SIGINT)
                p.communicate(timeout=60)
                interrupted += p.returncode == -signal.SIGINT
                # What an interruption leaves: finished outputs, each whole,
                # and never a temporary file.
                for rel in tree_files(self.out):
                    self.assertIn(rel, expected)
                    if rel != "pixfold-manifest.json":
                        self.assertEqual(read(os.path.join(self.out, rel)), expected[rel], rel)
                self.run_ok("-j", "2", self.src, self.out)
                got = {rel: read(os.path.join(self.out, rel)) for rel in tree_files(self.out)}
                self.assertEqual(sorted(got), sorted(expected))
                for rel in expected:
                    self.assertEqual(got[rel], expected[rel], rel)
        self.assertGreater(interrupted, 0, "no run was interrupted: the tree is too small")


class Report(TreeCase):
    def test_html_report_in_chromium(self):
        self.make_tree()
        write(os.path.join(self.src, "alpha.png"), png_file(64, 48, lambda x, y: (
            255, 128, 0, (x * 4) & 255)))
        html = os.path.join(self.dir, "report.html")
        self.run_ok("--html", html, self.src, self.out)
        text = read(html).decode("utf-8")
        # Self-contained: no outside resource of any kind.
        for outside in ("http:", "https:", "<link", "@import", "url("):
            self.assertNotIn(outside, text)
        self.assertEqual(text.count("<tr data-saving"), 4)  # the four pictures
        self.assertIn('id="summary"', text)
        self.assertIn("2 folded, 2 kept, 1 copied, 0 failed", text)
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            print("Chromium not found: the report is checked as text only")
            return
        shot = os.path.join(self.dir, "report.png")
        profile = os.path.join(self.dir, "profile")
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                        "--window-size=1200,800", "--screenshot=" + shot, "file://" + html],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(shot), "no screenshot")
        keep = os.environ.get("PIXFOLD_KEEP_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)
        width, height, bpp, rows = decode_png(read(shot))
        self.assertEqual((width, height), (1200, 800))

        def colour_at(x, y):
            return tuple(rows[y][x * bpp:x * bpp + 3])
        # The summary's light blue band is at the top; the checkerboard's two
        # greys appear below it; the page is not blank.
        top = {colour_at(x, y) for y in range(0, 80) for x in range(0, 600, 3)}
        self.assertIn((0xEE, 0xF3, 0xFB), top)
        everywhere = {colour_at(x, y) for y in range(0, height, 2) for x in range(0, width, 2)}
        self.assertIn((0xCC, 0xCC, 0xCC), everywhere)
        self.assertGreater(len(everywhere), 100)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--pixfold", required=True)
    parser.add_argument("--unfold", required=True)
    ARGS, rest = parser.parse_known_args()
    # A signal this script was started with ignored (a background job of a
    # shell without job control) would stay ignored in the programs it
    # interrupts, which then rightly run on to the end.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    ARGS.tree, ARGS.pixfold, ARGS.unfold = (os.path.abspath(p) for p in (ARGS.tree, ARGS.pixfold, ARGS.unfold))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Two builds of the programs held to each other, file by file.

Runs pixfold and pixfold-unfold of a test build (the 32-bit x86 one, through
qemu-i386-static) and of the reference build (build/, 64-bit) on the same
inputs, each in a folder of its own, and demands the same standard output,
standard error, exit status and written files, byte for byte:

- pixfold, one process per file: the PngSuite (tests/data/pngsuite; its
  absence is an error), generated pictures of odd sizes, both colour types
  and every filter type, and damaged copies of them (cut short, a byte
  flipped with and without a matching CRC); then all of them in one process
  (the batch, which converts ahead on every core);
- pixfold-unfold, one process per file: every JPEG pixfold wrote, plain and
  with --compare --json (the PSNR figures: floating point), and damaged
  copies of some;
- pixfold-tree over a tree of all the PNGs above (every kind it reads, its
  manifest with the PSNR figures, its summary), with --always (every
  picture folded) and with its defaults (the kept PNGs optimised: the same
  libdeflate in both builds), on one thread: with more, it reports failed
  files in the order they finish.

    cross_build_check.py --test build-i386 --runner qemu-i386-static \\
        --reference build [--pngsuite tests/data/pngsuite]

Exit status 0 when the builds agree on every input; otherwise 1, with the
first differences.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recipes_test import snapshot  # noqa: E402
from windows_process_test import generated_pngs, picture, png_bytes  # noqa: E402

TIMEOUT = 300  # seconds; a hang fails the check instead of CI


def odd_pngs():
    """Sizes around the JPEG's 8 x 8 blocks and the conversion's second
    thread (from 256 x 256), besides those of the Windows process test."""
    files = {}
    for i, (w, h) in enumerate([(3, 1), (1, 17), (15, 15), (65, 33), (257, 256), (300, 301)]):
        files[f"odd_{w}x{h}_c6.png"] = png_bytes(w, h, 6, picture(50 + i), filters=(4, 3, 2, 1, 0))
    return files


def damaged(name, data, seed):
    """Copies of a PNG or JPEG that no decoder may read as it is."""
    noise = random.Random(seed)
    stem, dot, extension = name.rpartition(".")
    out = {}
    for cut in sorted({8, 33, len(data) // 2, len(data) - 13, len(data) - 1}):
        if 0 < cut < len(data):
            out[f"{stem}_cut{cut}.{extension}"] = data[:cut]
    for k in range(3):
        at = noise.randrange(len(data) // 4, len(data) - 4)
        flipped = bytearray(data)
        flipped[at] ^= 1 << noise.randrange(8)
        out[f"{stem}_flip{at}.{extension}"] = bytes(flipped)
    if data.startswith(b"\x89PNG"):
        out[f"{stem}_idatfix.png"] = flip_in_idat_with_crc(data, noise)
    return out


def flip_in_idat_with_crc(png, noise):
    """A byte of the first IDAT's data changed and the chunk's CRC made to
    match, so that the damage reaches the inflate and the unfilter."""
    at = 8
    while at + 8 <= len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        if kind == b"IDAT" and length > 2:
            data = bytearray(png[at + 8:at + 8 + length])
            data[noise.randrange(2, length)] ^= 0x5A
            crc = struct.pack(">I", zlib.crc32(kind + bytes(data)))
            return png[:at + 8] + bytes(data) + crc + png[at + 12 + length:]
        at += 12 + length
    return png


def run(command, folder):
    result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT)
    return result.stdout, timeless(result.stderr), result.returncode, snapshot(folder)


def timeless(stderr):
    """stderr without pixfold-tree's line of the slowest files, which names
    times (an emulated build is slower, so it may have one the other lacks)."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"pixfold-tree: slowest:"))


class Builds:
    def __init__(self, args, work):
        self.test = [args.runner] if args.runner else []
        self.test_dir = os.path.abspath(args.test)
        self.reference_dir = os.path.abspath(args.reference)
        self.work = work
        self.compared = 0
        self.differences = []
        self.lock = threading.Lock()

    def compare_all(self, runs):
        """compare() over (program, arguments, inputs) runs, as many at once
        as there are cores; the results in the runs' order."""
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            return list(pool.map(lambda run: self.compare(*run), runs))

    def compare(self, program, arguments, inputs):
        """Runs program with arguments in two folders holding inputs
        (name -> bytes); returns the reference build's written files."""
        outcomes = []
        work = tempfile.mkdtemp(dir=self.work)
        for side, prefix, build in (("reference", [], self.reference_dir),
                                    ("test", self.test, self.test_dir)):
            folder = os.path.join(work, side)
            os.makedirs(folder)
            for name, data in inputs.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            outcomes.append(run(prefix + [os.path.join(build, program)] + arguments, folder))
        shutil.rmtree(work)
        with self.lock:
            self.compared += 1
        if outcomes[0] != outcomes[1]:
            what = [part for part, a, b in zip(("stdout", "stderr", "exit status", "files"),
                                               *outcomes) if a != b]
            with self.lock:
                self.differences.append(f"{program} {' '.join(arguments)[:120]}: {', '.join(what)} differ")
        return {name: data for name, data in outcomes[0][3].items() if name not in inputs}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--test", required=True, help="folder of the build under test")
    parser.add_argument("--runner", default="", help="runs the test build's programs")
    parser.add_argument("--reference", required=True, help="folder of the reference build")
    parser.add_argument("--pngsuite",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "data", "pngsuite"),
                        help="PngSuite folder (default: the repository's tests/data/pngsuite)")
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(args.pngsuite, "basn6a08.png")):
        parser.error(f"no PngSuite in {args.pngsuite!r}")

    pngs = {}
    if args.pngsuite and os.path.isdir(args.pngsuite):
        for name in sorted(os.listdir(args.pngsuite)):
            if name.endswith(".png"):
                with open(os.path.join(args.pngsuite, name), "rb") as f:
                    pngs["suite_" + name] = f.read()
        print(f"PngSuite: {len(pngs)} files")
    else:
        print(f"PngSuite folder {args.pngsuite!r} is absent: generated and damaged files only")
    generated = dict(generated_pngs())
    generated.update(odd_pngs())
    pngs.update(generated)
    for i, (name, data) in enumerate(sorted(generated.items())):
        if len(data) < 200_000:
            pngs.update(damaged(name, data, i))

    with tempfile.TemporaryDirectory() as work:
        builds = Builds(args, work)
        names = sorted(pngs)
        written = builds.compare_all([("pixfold", [name], {name: pngs[name]}) for name in names])
        builds.compare("pixfold", names, pngs)
        pixfold_files = len(names)

        runs = []
        for i, (png_name, outputs) in enumerate(zip(names, written)):
            for name, jpeg in sorted(outputs.items()):
                runs.append(("pixfold-unfold", [name], {name: jpeg}))
                if png_name.startswith(("gen_", "odd_")):
                    runs.append(("pixfold-unfold", ["--compare", "--json", name],
                                 {name: jpeg, png_name: pngs[png_name]}))
                    if len(jpeg) < 200_000:
                        for bad, data in damaged(name, jpeg, 1000 + i).items():
                            runs.append(("pixfold-unfold", [bad], {bad: data}))
        builds.compare_all(runs)
        tree = {"src/" + name: data for name, data in pngs.items()}
        builds.compare("pixfold-tree", ["--always", "-j", "1", "src", "out"], tree)
        builds.compare("pixfold-tree", ["-j", "1", "src", "out"], tree)

    print(f"{pixfold_files} pixfold inputs one by one and in one batch, "
          f"{builds.compared - pixfold_files - 3} pixfold-unfold runs, two pixfold-tree runs; "
          f"{len(builds.differences)} differ")
    for difference in builds.differences[:20]:
        print(difference)
    return 1 if builds.differences else 0


if __name__ == "__main__":
    sys.exit(main())

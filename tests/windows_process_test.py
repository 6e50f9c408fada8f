#!/usr/bin/env python3
"""pixfold.exe as a process under Wine, held to the Linux build.

Runs the Windows program through Wine (and, for commands whose quotes must
reach the program as typed, through a batch file run by Wine's cmd):
wildcard expansion, Unicode file names, the usage text on a pipe, save
failures, exit status, long paths, file identity (pixfold-unfold.exe too,
when built beside it), and the cross-system oracle: over generated PNGs and
the PngSuite folder the Windows program prints the same lines (CRLF aside)
and writes byte-identical JPEGs as the Linux program.

    windows_process_test.py --windows build-win64/pixfold.exe --linux build/pixfold \
        [--pngsuite tests/data/pngsuite] [--tree-windows ... --tree-linux ...] \
        [--temp-holder build-win64/tests/pixfold_temp_holder.exe]

Wine's environment (WINEPREFIX, WINEDEBUG, ...) comes from the caller.
"""

import argparse
import json
import os
import pty
import select
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ARGS = None

# "工具名称：Tessaro" / "使用说明：pixfold.exe a.png b.png c.png" /
# "(或可直接拖动多个png到图标上)" / "---" and the credit, as GBK bytes.
USAGE_TEXT = (
    "工具名称：Tessaro\n使用说明：pixfold.exe a.png b.png c.png\n"
    "(或可直接拖动多个png到图标上)\n---pixfold: PNG alpha to stacked JPEG\n"
)
TIMEOUT = 300  # seconds; a hang fails the test instead of CI


# ---- PNG files made here ------------------------------------------------------


def png_bytes(width, height, color_type, pixel_at, filters=(0,)):
    """An 8-bit PNG of colour type 2 or 6; rows cycle through the filters."""
    channels = 4 if color_type == 6 else 3
    raw = bytearray()
    previous = bytearray(width * channels)
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes(pixel_at(x, y)[:channels])
        kind = filters[y % len(filters)]
        raw.append(kind)
        raw += filter_row(kind, row, previous, channels)
        previous = row

    def chunk(name, data):
        body = name + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def filter_row(kind, row, previous, bpp):
    """The PNG filter types 0 to 4 (PNG section 9.2)."""
    if kind == 0:
        return row
    out = bytearray(len(row))
    for i, value in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        up = previous[i]
        upper_left = previous[i - bpp] if i >= bpp else 0
        if kind == 1:
            predictor = left
        elif kind == 2:
            predictor = up
        elif kind == 3:
            predictor = (left + up) // 2
        else:
            p = left + up - upper_left
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
            predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
        out[i] = (value - predictor) & 0xFF
    return out


def picture(seed):
    """Smooth colour with some noise and an alpha that runs from 0 to 255."""
    noise = random.Random(seed)
    table = [noise.randrange(32) for _ in range(4096)]

    def pixel_at(x, y):
        n = table[(x * 31 + y * 17) & 4095]
        return ((x * 3 + n) & 255, (y * 5 + n) & 255, ((x + y) * 2) & 255, (x * 7 + y * 3 + n) & 255)

    return pixel_at


def large_png(width, height):
    """A big RGBA picture built a row at a time (per-pixel Python is slow)."""
    rows = bytearray()
    noise = random.Random(7)
    for y in range(height):
        row = bytearray(width * 4)
        row[0::4] = bytes(((x + y) // 4) & 255 for x in range(width))
        row[1::4] = bytes((y * 255 // max(1, height - 1)) for _ in range(width))
        row[2::4] = noise.randbytes(width)
        row[3::4] = bytes((x * 255 // max(1, width - 1)) for x in range(width))
        rows += b"\x00" + row

    def chunk(name, data):
        body = name + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


# The largest generated picture; bench/compare_wine.sh times it.
LARGEST = "large_2048x1024.png"


def generated_pngs():
    """name -> bytes: boundary sizes, both colour types, every filter type."""
    files = {}
    sizes = [(1, 1), (2, 3), (7, 5), (8, 8), (9, 9), (16, 17), (33, 7), (255, 2), (64, 64)]
    for i, (w, h) in enumerate(sizes):
        for color_type in (2, 6):
            name = f"gen_{w}x{h}_c{color_type}.png"
            files[name] = png_bytes(w, h, color_type, picture(i), filters=(0, 1, 2, 3, 4))
    files["gen_transparent.png"] = png_bytes(5, 4, 6, lambda x, y: (200, 100, 50, 0))
    files["gen_half.png"] = png_bytes(5, 4, 6, lambda x, y: (200, 100, 50, 128))
    files[LARGEST] = large_png(2048, 1024)
    return files


def sprite():
    return png_bytes(24, 16, 6, picture(99), filters=(0, 4))


# ---- Running the programs -----------------------------------------------------


def wine_env():
    env = dict(os.environ)
    # Wine takes Unix file names and command-line bytes in the locale's
    # character set: UTF-8, so that Unicode names survive.
    env["LC_ALL"] = "C.UTF-8"
    return env


def run_windows(args, cwd, stdin=subprocess.DEVNULL):
    """pixfold.exe with the words as Wine passes them (Wine quotes a word
    with blanks). Returns (exit status, standard output bytes)."""
    done = subprocess.run(["wine", ARGS.windows] + args, cwd=cwd, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine_env(),
                          timeout=TIMEOUT)
    return done.returncode, done.stdout


def run_batch(command_line, cwd):
    """pixfold.exe with a command line exactly as typed in a console, quotes
    and all, through a batch file that Wine's cmd runs. The program is
    copied beside the folder as pixfold.exe."""
    exe = os.path.join(os.path.dirname(cwd), "pixfold.exe")
    if not os.path.exists(exe):
        shutil.copyfile(ARGS.windows, exe)
    with open(os.path.join(cwd, "run.bat"), "wb") as batch:
        batch.write(b"@..\\pixfold.exe " + command_line.encode("ascii") +
                    b"\r\n@exit /b %errorlevel%\r\n")
    done = subprocess.run(["wine", "cmd", "/c", "run.bat"], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine_env(),
                          timeout=TIMEOUT)
    os.remove(os.path.join(cwd, "run.bat"))
    return done.returncode, done.stdout


def run_linux(args, cwd):
    done = subprocess.run([ARGS.linux] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    return done.returncode, done.stdout


class Console:
    """pixfold.exe on a terminal, which Wine makes the program's console
    window: what the program writes there (Wine shows the console's UTF-16
    text as UTF-8), and keys to press."""

    def __init__(self, args, cwd):
        self.master, slave = pty.openpty()
        env = wine_env()
        env["TERM"] = "xterm"
        self.child = subprocess.Popen(args, cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                                      env=env, start_new_session=True)
        os.close(slave)
        self.seen = b""

    def read_until(self, text):
        """Reads until text has been shown or the program has ended."""
        deadline = TIMEOUT
        while text.encode("utf-8") not in self.seen:
            ready, _, _ = select.select([self.master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the program ended and the terminal closed
                    break
                if not chunk:
                    break
                self.seen += chunk
            elif self.child.poll() is not None:
                break
            else:
                deadline -= 1
                if deadline <= 0:
                    break
        return text.encode("utf-8") in self.seen

    def press_key(self):
        os.write(self.master, b"x")

    def finish(self):
        """Waits for the program's end (a hang fails here) and returns its
        exit status; everything shown is in self.seen."""
        try:
            self.read_until("\0never shown\0")
            return self.child.wait(timeout=TIMEOUT)
        finally:
            if self.child.poll() is None:
                self.child.kill()
                self.child.wait()
            os.close(self.master)


def lines(output):
    """The printed lines, with the console's CRLF line ends made LF."""
    return output.replace(b"\r\n", b"\n").decode("utf-8").splitlines()


def records(output):
    """Each file's report as one item: ('converted', path) for the banner and
    its path line, ('line', text) for any other line."""
    result = []
    text = lines(output)
    i = 0
    while i < len(text):
        if text[i] == "(-------pixfold--------" and i + 1 < len(text) and text[i + 1].startswith(">"):
            result.append(("converted", text[i + 1][1:]))
            i += 2
        else:
            result.append(("line", text[i]))
            i += 1
    return result


class Folder:
    """A fresh folder with a work folder inside it, removed afterwards."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pixfold-wine-")
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.work)

    def put(self, name, data):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def names(self):
        found = []
        for base, _, files in os.walk(self.work):
            found += [os.path.relpath(os.path.join(base, f), self.work) for f in files]
        return sorted(found)

    def close(self):
        for base, dirs, files in os.walk(self.root):
            for name in dirs + files:
                os.chmod(os.path.join(base, name), stat.S_IRWXU)
        shutil.rmtree(self.root)


class WindowsProgram(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()

    def tearDown(self):
        self.folder.close()

    def test_wildcards(self):
        for name in ("a.png", "b.png", "ab.png", "[ab].png", "sub dir/c.png"):
            self.folder.put(name, sprite())
        self.folder.put("note.txt", b"hello")
        cases = [
            # command line as typed, the reports in any order, exit status
            ("*.png", [("converted", n) for n in ("a.png", "b.png", "ab.png", "[ab].png")], 0),
            ("?.png", [("converted", "a.png"), ("converted", "b.png")], 0),
            ("nomatch*.png", [("line", "can't open:nomatch*.png")], 1),
            ("[ab].png", [("converted", "[ab].png")], 0),
            ("\"*.png\"", [("line", "can't open:*.png")], 1),
            ("\"sub dir\\*.png\"", [("line", "can't open:sub dir\\*.png")], 1),
            ("\"sub dir\"\\*.png", [("converted", "sub dir\\c.png")], 0),
            ("sub?dir/c.png", [("line", "can't open:sub?dir/c.png")], 1),
            ("*.txt a?.png", [("line", "can't open:note.txt"), ("converted", "ab.png")], 1),
        ]
        for command, expected, status in cases:
            with self.subTest(command=command):
                code, output = run_batch(command, self.folder.work)
                self.assertEqual(sorted(records(output)), sorted(expected))
                self.assertEqual(code, status)
        for name in ("a", "b", "ab", "[ab]", "sub dir/c"):
            self.assertIn(name + "_png.jpg", self.folder.names())

    def test_unicode_names(self):
        names = ["精灵 sprite.png", "ñandú.png", "🦊.png"]
        for name in names:
            self.folder.put(name, sprite())
        linux = Folder()
        try:
            linux.put("sprite.png", sprite())
            run_linux(["sprite.png"], linux.work)
            expected_jpeg = linux.read("sprite_png.jpg")
        finally:
            linux.close()
        for args in (names, ["*.png"]):
            with self.subTest(args=args):
                code, output = run_windows(args, self.folder.work)
                self.assertEqual(code, 0)
                # Redirected, the paths are UTF-8.
                self.assertEqual(sorted(records(output)), sorted(("converted", n) for n in names))
                for name in names:
                    jpeg = name[:-4] + "_png.jpg"
                    self.assertEqual(self.folder.read(jpeg), expected_jpeg, jpeg)
                    os.remove(os.path.join(self.folder.work, jpeg))

    def test_usage_text_on_a_pipe(self):
        # The Linux program's bytes, with the console's line ends.
        _, linux_output = run_linux([], self.folder.work)
        self.assertEqual(linux_output.decode("gbk"), USAGE_TEXT)
        expected = linux_output.replace(b"\n", b"\r\n")
        code, output = run_windows([], self.folder.work)
        self.assertEqual(output, expected)
        self.assertEqual(code, 0)
        # Standard input a pipe that stays open and silent: no wait.
        child = subprocess.Popen(["wine", ARGS.windows], cwd=self.folder.work,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=wine_env())
        try:
            output, _ = child.communicate(timeout=TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
        self.assertEqual(output, expected)
        self.assertEqual(child.returncode, 0)

    def test_usage_text_and_pause_on_a_console(self):
        console = Console(["wine", ARGS.windows], self.folder.work)
        # Readable whatever the console's code page: the text is the Chinese
        # it stands for, not its GBK bytes.
        self.assertTrue(console.read_until("---pixfold"), console.seen)
        for line in USAGE_TEXT.splitlines():
            self.assertIn(line.encode("utf-8"), console.seen)
        # Then the command interpreter's pause, which waits for a key.
        self.assertTrue(console.read_until("Press any key"), console.seen)
        console.press_key()
        self.assertEqual(console.finish(), 0)

    def test_waits_for_a_key_only_in_its_own_console_after_a_failure(self):
        self.folder.put("精灵 sprite.png", sprite())
        exe = os.path.join(self.folder.root, "pixfold.exe")
        shutil.copyfile(ARGS.windows, exe)
        # Alone in its console (as when files are dropped on its icon): a
        # failure waits for a key so that the window can be read.
        console = Console(["wine", exe, "精灵 sprite.png", "missing.png"], self.folder.work)
        self.assertTrue(console.read_until("Press any key"), console.seen)
        self.assertIn(">精灵 sprite.png".encode("utf-8"), console.seen)
        self.assertIn(b"can't open:missing.png", console.seen)
        console.press_key()
        self.assertEqual(console.finish(), 1)
        # Success closes at once; so does a failure in a console shared with
        # a command interpreter. A wait here would end in the time-out.
        cases = [
            (["wine", exe, "精灵 sprite.png"], ">精灵 sprite.png", 0),
            (["wine", "cmd", "/c", "..\\pixfold.exe missing.png"], "can't open:missing.png", 1),
        ]
        for args, shown, status in cases:
            with self.subTest(args=args):
                console = Console(args, self.folder.work)
                self.assertEqual(console.finish(), status)
                self.assertIn(shown.encode("utf-8"), console.seen)
                self.assertNotIn(b"Press any key", console.seen)

    def test_save_failures_keep_the_old_output(self):
        self.folder.put("locked.png", sprite())
        self.folder.put("locked_png.jpg", b"old bytes")
        os.chmod(os.path.join(self.folder.work, "locked_png.jpg"), stat.S_IRUSR | stat.S_IRGRP)
        self.folder.put("folder.png", sprite())
        self.folder.put("folder_png.jpg/keep.txt", b"a folder where the output would go")
        self.folder.put("fine.png", sprite())
        before = self.folder.names()
        code, output = run_windows(["locked.png", "folder.png", "fine.png"], self.folder.work)
        self.assertEqual(lines(output), [
            "(-------pixfold--------", ">locked.png", "can't write:locked_png.jpg",
            "(-------pixfold--------", ">folder.png", "can't write:folder_png.jpg",
            "(-------pixfold--------", ">fine.png",
        ])
        self.assertEqual(code, 1)
        self.assertEqual(self.folder.read("locked_png.jpg"), b"old bytes")
        # No temporary file is left behind; only the good output is new.
        self.assertEqual(self.folder.names(), sorted(before + ["fine_png.jpg"]))

    def test_ctrl_c_removes_the_temporary_file(self):
        # Wine turns SIGINT into the console's Ctrl+C event, which Windows
        # hands to the program's console handler on a thread of its own.
        # The program is held (SIGSTOP) while its temporary file is there and
        # partly written, then interrupted.
        self.folder.put("big.png", large_png(2048, 2048))
        self.folder.put("big_png.jpg", b"an older output, kept byte for byte")
        before = self.folder.names()
        for attempt in range(3):
            process = subprocess.Popen(["wine", ARGS.windows, "big.png"], cwd=self.folder.work,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=wine_env())
            caught = False
            while process.poll() is None and not caught:
                temps = [n for n in self.folder.names() if n.startswith(".pixfold-")]
                try:
                    grown = any(os.stat(os.path.join(self.folder.work, n)).st_size >= 65536
                                for n in temps)
                except FileNotFoundError:
                    grown = False
                if grown:
                    process.send_signal(signal.SIGSTOP)
                    caught = any(n.startswith(".pixfold-") for n in self.folder.names())
                    if caught:
                        process.send_signal(signal.SIGINT)
                    process.send_signal(signal.SIGCONT)
                time.sleep(0.001)
            process.wait(timeout=TIMEOUT)
            if not caught:
                continue  # finished before it was caught: again
            # STATUS_CONTROL_C_EXIT (0xC000013A), of which a Unix parent sees
            # the low byte.
            self.assertEqual(process.returncode, 0x3A)
            self.assertEqual(self.folder.names(), before)
            self.assertEqual(self.folder.read("big_png.jpg"), b"an older output, kept byte for byte")
            return
        self.fail("the program finished three times before it could be interrupted")

    def test_identity_not_spelling(self):
        """Which file a path names decides, by Windows' rules (volume serial
        number and file index; letter case ignored), not its spelling."""
        older = png_bytes(6, 4, 6, lambda x, y: (x * 40, y * 60, 90, 200))
        # The batch: a link to an earlier output that holds an older PNG is
        # read in its turn, after that output is written, as one by one.
        self.folder.put("a.png", sprite())
        self.folder.put("a_png.jpg", older)
        os.symlink("a_png.jpg", os.path.join(self.folder.work, "link.png"))
        code, output = run_windows(["a.png", "link.png"], self.folder.work)
        self.assertEqual(lines(output), [
            "(-------pixfold--------", ">a.png", "link.png is not png image",
        ])
        self.assertEqual(code, 1)
        os.remove(os.path.join(self.folder.work, "link.png"))

        # pixfold-unfold.exe: two inputs whose outputs differ only in letter
        # case are one output here; the first keeps it.
        unfold = os.path.join(os.path.dirname(ARGS.windows), "pixfold-unfold.exe")
        if not os.path.exists(unfold):
            self.skipTest(f"{unfold} is not built")
        os.rename(os.path.join(self.folder.work, "a_png.jpg"),
                  os.path.join(self.folder.work, "Hero_png.jpg"))
        shutil.copyfile(os.path.join(self.folder.work, "Hero_png.jpg"),
                        os.path.join(self.folder.work, "hero.jpeg"))
        before = self.folder.names()
        done = subprocess.run(["wine", unfold, "Hero_png.jpg", "hero.jpeg"], cwd=self.folder.work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=wine_env(), timeout=TIMEOUT)
        self.assertEqual(lines(done.stderr), [
            "pixfold-unfold: hero.jpeg: output hero_unfolded.png would replace the output of "
            "Hero_png.jpg",
        ])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(self.folder.names(), sorted(before + ["Hero_unfolded.png"]))

    def test_exit_status(self):
        self.folder.put("good.png", sprite())
        self.folder.put("bad.png", b"\x89PNG but not one")
        cases = [
            (["good.png"], 0),
            (["good.png", "missing.png"], 1),
            (["bad.png", "good.png"], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                code, _ = run_windows(args, self.folder.work)
                self.assertEqual(code, status)
                expected, _ = run_linux(args, self.folder.work)
                self.assertEqual(code, expected)

    def test_output_lands_beside_the_input(self):
        # '\\' separates folders on Windows: a dot in a folder's name is not
        # the extension of a file that has none.
        cases = [
            ("game.v2\\hero", "game.v2/hero_png.jpg"),
            ("game.v2/noext", "game.v2/noext_png.jpg"),
            ("art\\logo.final.png", "art/logo.final_png.jpg"),
        ]
        for name, output in cases:
            with self.subTest(name=name):
                self.folder.put(name.replace("\\", "/"), sprite())
                code, printed = run_windows([name], self.folder.work)
                self.assertEqual(records(printed), [("converted", name)])
                self.assertEqual(code, 0)
                self.assertIn(output, self.folder.names())
        self.assertEqual([n for n in self.folder.names() if n.startswith("game_")], [])

    def test_long_paths(self):
        # A relative name of 300 characters, past the 259 that plain Windows
        # calls take.
        parts = ["folder_%02d_%s" % (i, "x" * 37) for i in range(6)]
        name = "/".join(parts) + "/picture.png"
        self.assertGreater(len(name), 259)
        self.folder.put(name, sprite())
        code, output = run_windows([name.replace("/", "\\")], self.folder.work)
        self.assertEqual(records(output), [("converted", name.replace("/", "\\"))])
        self.assertEqual(code, 0)
        self.assertIn(name[:-4] + "_png.jpg", self.folder.names())

    def test_same_lines_and_bytes_as_linux(self):
        inputs = generated_pngs()
        pngsuite = ARGS.pngsuite
        if pngsuite and os.path.isdir(pngsuite):
            for name in sorted(os.listdir(pngsuite)):
                if name.endswith(".png"):
                    with open(os.path.join(pngsuite, name), "rb") as f:
                        inputs["suite_" + name] = f.read()
        else:
            print(f"\nPngSuite folder {pngsuite!r} is absent: comparing generated PNGs only",
                  file=sys.stderr)
        linux = Folder()
        try:
            for name, data in inputs.items():
                linux.put(name, data)
                self.folder.put(name, data)
            names = sorted(inputs)
            linux_code, linux_output = run_linux(names, linux.work)
            code, output = run_windows(names, self.folder.work)
            self.assertEqual(lines(output), lines(linux_output))
            self.assertEqual(code, linux_code)
            self.assertEqual(self.folder.names(), linux.names())
            jpegs = [n for n in linux.names() if n.endswith("_png.jpg")]
            self.assertGreater(len(jpegs), len(generated_pngs()) - 1)
            for jpeg in jpegs:
                self.assertEqual(self.folder.read(jpeg), linux.read(jpeg), jpeg)
            print(f"\n{len(names)} inputs, {len(jpegs)} JPEGs identical", file=sys.stderr)
        finally:
            linux.close()


class WindowsTree(unittest.TestCase):
    """pixfold-tree.exe under Wine, held to the Linux pixfold-tree: the same
    tree (Unicode names, a name past 259 characters, every PNG kind the
    generator makes, other files) given with backslashes gives the same
    files, byte for byte, and the same manifest ('/' between folders); a
    second run rewrites nothing."""

    def setUp(self):
        if not ARGS.tree_windows or not ARGS.tree_linux:
            self.skipTest("pixfold-tree.exe or the Linux pixfold-tree not given")
        self.folder = Folder()

    def tearDown(self):
        self.folder.close()

    def test_same_tree_as_linux(self):
        f = self.folder
        long_folder = "d" * 120 + "/" + "e" * 120
        names = ["src/精灵 sprite.png", "src/ñandú/émoji 🐙.png", "src/notes.txt",
                 "src/" + long_folder + "/long name.png"]
        for i, name in enumerate(names):
            f.put(name, b"plain text\n" if name.endswith(".txt")
                  else png_bytes(24, 20, 6, picture(i + 1)))
        for name, data in generated_pngs().items():
            f.put("src/generated/" + name, data)
        # Every PNG kind (palette, grey, 16-bit, Adam7) and the damaged ones.
        if ARGS.pngsuite and os.path.isdir(ARGS.pngsuite):
            for name in os.listdir(ARGS.pngsuite):
                with open(os.path.join(ARGS.pngsuite, name), "rb") as data:
                    f.put("src/suite/" + name, data.read())
        linux = subprocess.run([ARGS.tree_linux, "--quiet", "src", "out-linux"], cwd=f.work,
                               capture_output=True, timeout=TIMEOUT)
        windows = subprocess.run(["wine", ARGS.tree_windows, "--quiet", "work\\src", "work\\out-win"],
                                 cwd=f.root, capture_output=True, env=wine_env(), timeout=TIMEOUT)
        self.assertEqual(windows.returncode, linux.returncode, windows.stderr)
        # The line of the slowest files names times, which differ (Wine is slower).
        def messages(stderr):
            return sorted(line for line in stderr.decode().replace("\r\n", "\n").splitlines()
                          if not line.startswith("pixfold-tree: slowest:"))
        self.assertEqual(messages(windows.stderr), messages(linux.stderr))

        def files(top):
            found = {}
            for base, _, names_here in os.walk(os.path.join(f.work, top)):
                for name in names_here:
                    path = os.path.join(base, name)
                    with open(path, "rb") as data:
                        found[os.path.relpath(path, os.path.join(f.work, top))] = data.read()
            return found
        ours, theirs = files("out-win"), files("out-linux")
        self.assertEqual(sorted(ours), sorted(theirs))
        for name in theirs:
            self.assertEqual(ours[name], theirs[name], name)
        self.assertIn(os.path.join(long_folder, "long name_png.jpg"), ours)
        again = subprocess.run(["wine", ARGS.tree_windows, "work\\src", "work\\out-win"],
                               cwd=f.root, capture_output=True, env=wine_env(), timeout=TIMEOUT)
        self.assertEqual(again.returncode, linux.returncode, again.stderr)
        self.assertIn(b"nothing rewritten", again.stderr)


    def test_names_that_differ_only_in_case_are_one_file(self):
        # On Windows Hero_png.jpg and hero_png.jpg are one name: the fold of
        # Hero.PNG must not take the name of the source hero_png.jpg (on
        # Linux they are two files, and the PNG is folded).
        f = self.folder
        f.put("src/Hero.PNG", png_bytes(24, 20, 6, picture(1)))
        f.put("src/hero_png.jpg", b"not the fold\n")
        windows = subprocess.run(["wine", ARGS.tree_windows, "--quiet", "--always", "work\\src",
                                  "work\\out-win"], cwd=f.root, capture_output=True,
                                 env=wine_env(), timeout=TIMEOUT)
        self.assertEqual(windows.returncode, 0, windows.stderr)
        with open(os.path.join(f.work, "out-win", "pixfold-manifest.json"), "rb") as data:
            entries = {e["source"]: e for e in json.loads(data.read())["files"]}
        self.assertEqual(entries["Hero.PNG"]["action"], "kept")
        self.assertEqual(entries["hero_png.jpg"]["action"], "copied")
        with open(os.path.join(f.work, "out-win", "hero_png.jpg"), "rb") as data:
            self.assertEqual(data.read(), b"not the fold\n")
        linux = subprocess.run([ARGS.tree_linux, "--quiet", "--always", "src", "out-linux"],
                               cwd=f.work, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(linux.returncode, 0, linux.stderr)
        with open(os.path.join(f.work, "out-linux", "pixfold-manifest.json"), "rb") as data:
            entries = {e["source"]: e for e in json.loads(data.read())["files"]}
        self.assertEqual(entries["Hero.PNG"]["action"], "folded")


class WindowsHeldFolder(unittest.TestCase):
    """A temporary file made through a held folder (the calls pixfold-tree
    writes OUT with) goes when the program is interrupted by Ctrl+C."""

    def test_ctrl_c_removes_a_temporary_file_made_in_a_held_folder(self):
        if not ARGS.temp_holder:
            self.skipTest("no --temp-holder given")
        f = Folder()
        self.addCleanup(f.close)
        os.mkdir(os.path.join(f.work, "out"))
        process = subprocess.Popen(["wine", ARGS.temp_holder, "work\\out"], cwd=f.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=wine_env())
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        name = process.stdout.readline().decode().strip()
        if not name:
            process.wait(timeout=TIMEOUT)
            self.fail(process.stderr.read().decode())
        # The name the program printed is the file that is there, partly
        # written: ".pixfold-" and six letters or digits.
        self.assertRegex(name, r"^\.pixfold-[A-Za-z0-9]{6}$")
        self.assertEqual(os.listdir(os.path.join(f.work, "out")), [name])
        process.send_signal(signal.SIGINT)
        process.wait(timeout=TIMEOUT)
        # STATUS_CONTROL_C_EXIT (0xC000013A), of which a Unix parent sees the
        # low byte.
        self.assertEqual(process.returncode, 0x3A)
        self.assertEqual(os.listdir(os.path.join(f.work, "out")), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", required=True, help="pixfold.exe")
    parser.add_argument("--linux", required=True, help="the Linux pixfold")
    parser.add_argument("--pngsuite",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "data", "pngsuite"),
                        help="PngSuite folder (default: the repository's tests/data/pngsuite)")
    parser.add_argument("--tree-windows", default="", help="pixfold-tree.exe")
    parser.add_argument("--tree-linux", default="", help="the Linux pixfold-tree")
    parser.add_argument("--temp-holder", default="",
                        help="pixfold_temp_holder.exe (tests/temp_holder.cpp)")
    ARGS, rest = parser.parse_known_args()
    if not os.path.isfile(os.path.join(ARGS.pngsuite, "basn6a08.png")):
        parser.error(f"no PngSuite in {ARGS.pngsuite!r}")
    ARGS.tree_windows = ARGS.tree_windows and os.path.abspath(ARGS.tree_windows)
    ARGS.tree_linux = ARGS.tree_linux and os.path.abspath(ARGS.tree_linux)
    ARGS.temp_holder = ARGS.temp_holder and os.path.abspath(ARGS.temp_holder)
    ARGS.windows = os.path.abspath(ARGS.windows)
    ARGS.linux = os.path.abspath(ARGS.linux)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

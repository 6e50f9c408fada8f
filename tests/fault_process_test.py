#!/usr/bin/env python3
"""pixfold and pixfold-unfold as processes under faults, held to a normal run.

- Threads refused: pthread_create is replaced through LD_PRELOAD by a small
  library (tests/support/thread_refusal_shim.c) that refuses all threads, or
  all after the first; the run must print the same lines, end with the same
  status and leave the same files, byte for byte, as a normal run.
- Interruptions: SIGINT, SIGTERM, SIGHUP at several moments of a conversion
  of a large picture (at once; once the temporary file is there; in the
  middle of its writing; between two files of a batch), and SIGPIPE from a
  closed standard output. The moments are found by watching the folder and
  holding the program with SIGSTOP, not by timing. The program must end by
  that signal and the folder must hold what it held before (an older output
  byte for byte), or the finished outputs.
- Writes that fail: a file size limit (ulimit -f) and, when the tests may
  mount one (root), a full tmpfs. The file that does not fit is reported
  like any write failure, the rest of the batch goes on, nothing is left;
  pixfold-unfold's report lost on a full device is a failure.

    fault_process_test.py --pixfold build/pixfold --unfold build/pixfold-unfold \\
        --shim build/tests/libpixfold_thread_refusal.so
"""

import argparse
import hashlib
import os
import random
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ARGS = None
TIMEOUT = 300  # seconds; a hang fails the test instead of CI
TEMP_PREFIX = ".pixfold-"


# ---- Pictures ---------------------------------------------------------------


def png(width, height, color_type=6, seed=1):
    """An 8-bit PNG of noise (colour type 2 or 6), which inflates and codes
    slowly: 64 random rows, repeated, too far apart for deflate to match."""
    channels = 4 if color_type == 6 else 3
    stride = width * channels
    tile = random.Random(seed).randbytes(stride * 64)
    raw = b"".join(b"\0" + tile[(y % 64) * stride:(y % 64 + 1) * stride] for y in range(height))

    def chunk(name, data):
        body = name + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


# ---- Folders and runs -----------------------------------------------------------


def summary(files):
    """Name to (size, SHA-256) for name to bytes: what folders are compared by
    (a failure then shows a few lines, not megabytes)."""
    return {name: (len(data), hashlib.sha256(data).hexdigest()) for name, data in files.items()}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(folder):
    """Every file of the folder (temporary files included), as summary() gives."""
    return summary({name: read(os.path.join(folder, name)) for name in os.listdir(folder)})


def temp_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(TEMP_PREFIX))


def fill(folder, files):
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def run(exe, args, folder, env=None, preexec_fn=None):
    done = subprocess.run([exe] + args, cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, preexec_fn=preexec_fn, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def outcome(exe, files, args, env=None, preexec_fn=None):
    """Runs exe with args in a fresh folder holding files: (status, standard
    output, standard error, the folder's files afterwards)."""
    with tempfile.TemporaryDirectory(prefix="pixfold-fault-") as folder:
        fill(folder, files)
        status, out, err = run(exe, args, folder, env, preexec_fn)
        return status, out, err, contents(folder)


def stacked_jpegs(*pictures):
    """pixfold's JPEGs of the PNGs, from a normal run."""
    with tempfile.TemporaryDirectory(prefix="pixfold-fault-") as folder:
        names = [f"{i}.png" for i in range(len(pictures))]
        fill(folder, dict(zip(names, pictures)))
        status, _, _ = run(ARGS.pixfold, names, folder)
        assert status == 0
        return [read(os.path.join(folder, f"{i}_png.jpg")) for i in range(len(pictures))]


# ---- Threads refused ----------------------------------------------------------------


class ThreadRefusal(unittest.TestCase):
    """Every thread start falls back to the calling thread."""

    @classmethod
    def setUpClass(cls):
        cls.files = {
            "big.png": png(600, 500, 6, seed=2),  # decoded on a thread of its own
            "big2.png": png(300, 300, 2, seed=3),
            "a.png": png(40, 30, 6, seed=4),
            "rgb.png": png(17, 9, 2, seed=5),
            "text.png": b"not a picture\n",
            "a_png.jpg": b"an older output, to be replaced\n",
        }

    def refused_run(self, args, allowed, exe=None, files=None):
        with tempfile.TemporaryDirectory(prefix="pixfold-fault-report-") as scratch:
            report = os.path.join(scratch, "refused")
            env = dict(os.environ, LD_PRELOAD=ARGS.shim, PIXFOLD_THREADS_ALLOWED=str(allowed),
                       PIXFOLD_THREADS_REPORT=report)
            result = outcome(exe or ARGS.pixfold, files or self.files, args, env)
            # No report when the program did not end normally.
            refused = int(read(report)) if os.path.exists(report) else None
        return result, refused

    def test_same_lines_status_and_files(self):
        cases = [
            # (name, arguments, threads started before the refusals begin)
            ("one large PNG", ["big.png"], 0),
            ("a batch", ["a.png", "big.png", "missing.png", "text.png", "rgb.png", "big2.png"], 0),
            ("a batch, refused after one", ["big.png", "a.png", "rgb.png", "big2.png"], 1),
        ]
        for name, args, allowed in cases:
            with self.subTest(name):
                normal = outcome(ARGS.pixfold, self.files, args)
                (status, out, err, files), refused = self.refused_run(args, allowed)
                self.assertEqual(status, normal[0], err.decode(errors="replace"))
                self.assertEqual(out, normal[1])
                self.assertEqual(err, b"")
                self.assertEqual(files, normal[3])
                self.assertEqual([n for n in files if n.startswith(TEMP_PREFIX)], [])
                self.assertGreater(refused, 0, "the shim refused no thread: the case tests nothing")

    def test_unfold_deflates_on_one_thread(self):
        # 1200 x 1000 RGBA is 4.8 MB of filtered rows: three pieces of 2 MiB
        # for the default level's two deflating threads.
        files = {"big_png.jpg": stacked_jpegs(png(1200, 1000, 6, seed=8))[0]}
        normal = outcome(ARGS.unfold, files, ["big_png.jpg"])
        (status, out, err, after), refused = self.refused_run(["big_png.jpg"], 0, ARGS.unfold,
                                                              files)
        self.assertEqual((status, out, err), (normal[0], normal[1], normal[2]))
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertEqual(after, normal[3])
        self.assertIn("big_unfolded.png", after)
        self.assertGreater(refused, 0, "the shim refused no thread: the case tests nothing")

    def test_tree_runs_on_one_thread(self):
        # More sources than one thread's share of the first looks, so that a
        # rerun starts a thread for them too, beside the workers and the
        # manifest's reader.
        files = {f"d{i % 3}/t{i:04}.txt": b"x" * (i % 7) for i in range(1100)}
        files.update({f"d{i}/p{i}.png": png(40 + i, 30, 6, seed=10 + i) for i in range(3)})

        def tree_run(env):
            """A first run and a rerun in a fresh folder: for each, the
            status, the messages and OUT's files."""
            with tempfile.TemporaryDirectory(prefix="pixfold-fault-") as folder:
                for rel, data in files.items():
                    os.makedirs(os.path.join(folder, "src", os.path.dirname(rel)), exist_ok=True)
                    fill(os.path.join(folder, "src"), {rel: data})
                runs = []
                for _ in range(2):
                    status, out, err = run(ARGS.tree, ["-j", "2", "src", "out"], folder, env)
                    out_files = {}
                    for root, _, names in os.walk(os.path.join(folder, "out")):
                        for name in names:
                            path = os.path.join(root, name)
                            out_files[os.path.relpath(path, folder)] = read(path)
                    runs.append((status, out, err, out_files))
                return runs

        normal = tree_run(None)
        self.assertEqual([r[0] for r in normal], [0, 0])
        with tempfile.TemporaryDirectory(prefix="pixfold-fault-report-") as scratch:
            report = os.path.join(scratch, "refused")
            refused_runs = tree_run(dict(os.environ, LD_PRELOAD=ARGS.shim,
                                         PIXFOLD_THREADS_ALLOWED="0",
                                         PIXFOLD_THREADS_REPORT=report))
            refused = int(read(report))
        for which, (got, expected) in enumerate(zip(refused_runs, normal)):
            with self.subTest(run=which):
                self.assertEqual(got[:3], expected[:3])
                self.assertEqual(sorted(got[3]), sorted(expected[3]))
                self.assertEqual(got[3], expected[3])
        # The report is the rerun's: its reader, its first looks and a worker.
        self.assertGreaterEqual(refused, 3)


# ---- Interruptions ------------------------------------------------------------------


def stop_with_temp_file(pid, folder, min_size):
    """Watches folder until a temporary file of at least min_size bytes is
    there, then stops the process (SIGSTOP) and checks that the file is still
    there. True when the process is stopped in that state; False when it ended
    (or finished the file) first, in which case it has been waited for."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready = False
        for name in temp_files(folder):
            try:
                ready = ready or os.stat(os.path.join(folder, name)).st_size >= min_size
            except FileNotFoundError:
                pass
        if ready:
            os.kill(pid, signal.SIGSTOP)
            _, status = os.waitpid(pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                return False
            if any(os.stat(os.path.join(folder, n)).st_size >= min_size
                   for n in temp_files(folder)):
                return True
            os.kill(pid, signal.SIGCONT)
            os.waitpid(pid, 0)
            return False
        ended, _ = os.waitpid(pid, os.WNOHANG)
        if ended != 0:
            return False
        time.sleep(0.0005)
    raise AssertionError("no temporary file appeared")


class Interruption(unittest.TestCase):
    """An interrupted run leaves the folder as it was, or finished."""

    @classmethod
    def setUpClass(cls):
        cls.big = png(3000, 3000, 6, seed=6)
        cls.small = png(64, 48, 6, seed=7)
        cls.stacked, cls.small_jpeg = stacked_jpegs(cls.big, cls.small)

    def interrupt(self, exe, files, args, sig, moment):
        """Runs exe, signals it at the moment ("at once", or the least size of
        the temporary file to wait for), and returns (the folder before, the
        folder after). Asserts the program ended by that signal."""
        for attempt in range(3):
            with tempfile.TemporaryDirectory(prefix="pixfold-fault-") as folder:
                fill(folder, files)
                before = contents(folder)
                process = subprocess.Popen([exe] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                process.returncode = 0  # waited for here, with os.waitpid
                if moment != "at once":
                    if not stop_with_temp_file(process.pid, folder, moment):
                        continue  # finished before it was caught: again
                os.kill(process.pid, sig)
                if moment != "at once":
                    os.kill(process.pid, signal.SIGCONT)
                _, status = os.waitpid(process.pid, 0)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig,
                                f"wait status {status:#x}, expected the end by signal {sig}")
                return before, contents(folder)
        self.fail("the program finished three times before it could be interrupted")

    def test_pixfold(self):
        old = b"an older output, kept byte for byte\n"
        files = {"big.png": self.big, "big_png.jpg": old}
        one_mib = 1 << 20
        cases = [
            ("at once", signal.SIGINT, "at once"),
            ("temporary file made", signal.SIGINT, 0),
            ("temporary file made", signal.SIGTERM, 0),
            ("temporary file made", signal.SIGHUP, 0),
            ("mid-write", signal.SIGINT, one_mib),
            ("mid-write", signal.SIGTERM, one_mib),
            ("mid-write", signal.SIGHUP, one_mib),
        ]
        for name, sig, moment in cases:
            with self.subTest(name, signal=sig.name):
                before, after = self.interrupt(ARGS.pixfold, files, ["big.png"], sig, moment)
                self.assertEqual(after, before)

    def test_pixfold_batch(self):
        # Interrupted in the middle of the second file's JPEG (a temporary
        # file larger than the first one's whole JPEG): the first output is
        # finished, the second one's older output is as it was.
        old = b"an older output, kept byte for byte\n"
        files = {"a.png": self.small, "big.png": self.big, "big_png.jpg": old}
        before, after = self.interrupt(ARGS.pixfold, files, ["a.png", "big.png"],
                                       signal.SIGTERM, 1 << 20)
        self.assertEqual(after, dict(before, **summary({"a_png.jpg": self.small_jpeg})))

    def test_unfold(self):
        old = b"an older rebuild, kept byte for byte\n"
        files = {"big_png.jpg": self.stacked, "big_unfolded.png": old}
        cases = [
            ("at once", signal.SIGTERM, "at once"),
            ("temporary file made", signal.SIGINT, 0),
            ("mid-write", signal.SIGTERM, 1 << 20),
            ("mid-write", signal.SIGHUP, 1 << 20),
        ]
        for name, sig, moment in cases:
            with self.subTest(name, signal=sig.name):
                before, after = self.interrupt(ARGS.unfold, files, ["big_png.jpg"], sig, moment)
                self.assertEqual(after, before)

    def test_closed_standard_output(self):
        # The reader of pixfold's output went away (pixfold ... | head -1):
        # a write to standard output raises SIGPIPE, which can come while a
        # JPEG is being written (the banner of a large picture is printed
        # before its file is put in place). Long names fill stdio's buffer
        # within a few files.
        files = {}
        args = []
        for i in range(40):
            name = f"{i:02d}_" + "n" * 200 + ".png"
            files[name] = png(256, 256, 6, seed=10 + i % 3)
            args.append(name)
        with tempfile.TemporaryDirectory(prefix="pixfold-fault-") as folder:
            fill(folder, files)
            read_end, write_end = os.pipe()
            os.close(read_end)
            process = subprocess.Popen([ARGS.pixfold] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                       stdout=write_end, stderr=subprocess.DEVNULL)
            os.close(write_end)
            process.wait(timeout=TIMEOUT)
            self.assertEqual(process.returncode, -signal.SIGPIPE)
            self.assertEqual(temp_files(folder), [])
            outputs = [n for n in os.listdir(folder) if n.endswith("_png.jpg")]
            # Finished outputs only: each one is the normal run's.
            for output_name in outputs[:3]:
                source_name = output_name[:-len("_png.jpg")] + ".png"
                _, _, _, normal = outcome(ARGS.pixfold, {source_name: files[source_name]},
                                          [source_name])
                self.assertEqual(contents(folder)[output_name], normal[output_name])


# ---- Writes past a limit --------------------------------------------------------------


def file_size_limit(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


class WriteLimits(unittest.TestCase):
    """A file that does not fit is a write failure like any other."""

    @classmethod
    def setUpClass(cls):
        cls.big = png(800, 800, 6, seed=8)
        cls.small = png(64, 48, 6, seed=9)
        cls.big_jpeg, cls.small_jpeg = stacked_jpegs(cls.big, cls.small)
        cls.old = b"an older output, kept byte for byte\n"

    def check_pixfold(self, run_in):
        """run_in(files, exe, args) -> (status, out, err, files after)."""
        files = {"big.png": self.big, "a.png": self.small, "big_png.jpg": self.old}
        status, out, err, after = run_in(files, ARGS.pixfold, ["big.png", "a.png"])
        self.assertEqual(out, b"(-------pixfold--------\n>big.png\ncan't write:big_png.jpg\n"
                              b"(-------pixfold--------\n>a.png\n")
        self.assertEqual(status, 1)
        self.assertEqual(err, b"")
        self.assertEqual(after, summary(dict(files, **{"a_png.jpg": self.small_jpeg})))

    def check_unfold(self, run_in):
        old = b"an older rebuild, kept byte for byte\n"
        files = {"big_png.jpg": self.big_jpeg, "big_unfolded.png": old}
        status, _, err, after = run_in(files, ARGS.unfold, ["big_png.jpg"])
        self.assertEqual(status, 1)
        self.assertIn(b"cannot write big_unfolded.png", err)
        self.assertEqual(after, summary(files))

    def test_file_size_limit(self):
        def run_in(files, exe, args):
            return outcome(exe, files, args, preexec_fn=file_size_limit(256 << 10))
        self.check_pixfold(run_in)
        self.check_unfold(run_in)

    def test_unfold_standard_output_on_a_full_device(self):
        # The report (or the help text) lost on /dev/full is a failure.
        files = {"big_png.jpg": self.big_jpeg, "big.png": self.big}
        for args in (["--compare", "--check-only", "big_png.jpg"], ["--help"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory(
                    prefix="pixfold-fault-") as folder:
                fill(folder, files)
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([ARGS.unfold] + args, cwd=folder,
                                          stdin=subprocess.DEVNULL, stdout=full,
                                          stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, b"pixfold-unfold: cannot write to standard output\n")

    def test_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        with tempfile.TemporaryDirectory(prefix="pixfold-fault-mount-") as mount_point:
            def run_in(files, exe, args):
                # Room for the inputs and 256 KiB more.
                size = sum(len(d) for d in files.values()) + (256 << 10) + 64 * 4096
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                          mount_point], capture_output=True)
                if mounted.returncode != 0:
                    self.skipTest("cannot mount a tmpfs here: " +
                                  mounted.stderr.decode(errors="replace").strip())
                try:
                    fill(mount_point, files)
                    status, out, err = run(exe, args, mount_point)
                    return status, out, err, contents(mount_point)
                finally:
                    subprocess.run(["umount", mount_point], check=True)
            self.check_pixfold(run_in)
            self.check_unfold(run_in)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pixfold", required=True)
    parser.add_argument("--unfold", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--shim", required=True)
    ARGS, rest = parser.parse_known_args()
    # A signal this script was started with ignored (a background job of a
    # shell without job control) would stay ignored in the programs it
    # interrupts, which then rightly run on to the end.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

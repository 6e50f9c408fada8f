#!/usr/bin/env python3
"""pixfold-tree trusted with a whole asset tree, as a process, one table of
cases per group:

- OutsideOut: links inside OUT, manifests that point through them or carry
  a NUL, SRC deep below OUT, a report inside OUT: nothing outside OUT is
  ever written or removed.
- ManifestTruth: a failed source keeps its output; a manifest that a later
  run can read (no empty hash, valid UTF-8); decision options recorded;
  the manifest never names a file that is gone, after a failed manifest
  write (a file size limit) or SIGKILL at several moments, and a rerun
  then gives the tree of a clean run.
- Accounting: every entry of SRC ends as an output or a reported failure:
  broken links, unlistable folders, long names, pictures too large to
  fold, a folder turned into a file, stale temporary files, OUT's parents.
- Resources: a hostile PNG decided in little memory, standard output that
  cannot be written.

Usage: tree_trust_test.py --tree PIXFOLD_TREE --pixfold PIXFOLD --unfold PIXFOLD_UNFOLD
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tree_process_test as base  # noqa: E402  (pictures and helpers)
from tree_process_test import (BIG, TINY, assert_kept, png_file, noisy, read, write,  # noqa: E402
                               tree_files)

ARGS = None
MANIFEST = "pixfold-manifest.json"


# A command that runs pixfold-tree (valgrind, say): PIXFOLD_TREE_WRAPPER.
WRAPPER = os.environ.get("PIXFOLD_TREE_WRAPPER", "").split()


def tree_argv(*args):
    return WRAPPER + [ARGS.tree, *args]


def run_tree(*args, **kw):
    return subprocess.run(tree_argv(*args), capture_output=True, timeout=600,
                          stdin=subprocess.DEVNULL, **kw)


def manifest(out):
    with open(os.path.join(out, MANIFEST), "rb") as f:
        return json.loads(f.read().decode("utf-8", errors="strict"))


def entries(out):
    return {e["source"]: e for e in manifest(out)["files"]}


def snapshot(folder):
    """Every file below folder and its bytes (links as their targets' text)."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            found[rel] = ("link:" + os.readlink(path)) if os.path.islink(path) else read(path)
    return found


def assert_manifest_true(test, src, out):
    """The manifest on disk names only files that are there with the bytes
    it lists: their sizes, for copies their sources' hashes, and for kept
    PNGs their sources' samples (where the source is still the one hashed)."""
    for e in manifest(out)["files"]:
        if e["output"] is None:
            continue
        path = os.path.join(out, e["output"])
        test.assertTrue(os.path.isfile(path), e["output"])
        test.assertEqual(os.path.getsize(path), e["output_bytes"], e["output"])
        if e["action"] == "copied":
            test.assertEqual(hashlib.sha256(read(path)).hexdigest(), e["sha256"], e["output"])
        if e["action"] == "kept":
            test.assertLessEqual(e["output_bytes"], e["source_bytes"], e["output"])
            source = read(os.path.join(src, e["source"]))
            if hashlib.sha256(source).hexdigest() == e["sha256"]:
                assert_kept(test, read(path), source, e["output"])


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def palette_png(width, height, depth=1):
    """A palette PNG of one flat colour, made row by row: huge and tiny."""
    row = b"\x00" + bytes((width * depth + 7) // 8)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    header = struct.pack(">IIBBBBB", width, height, depth, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", b"\x10\x80\xf0" * 2) +
            chunk(b"tRNS", b"\x80") + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def as_nobody():
    """For preexec_fn: permissions count for the run even when the tests run
    as root."""
    if os.getuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


def peak_rss_kb(argv, **kw):
    """Runs argv; its exit status and its own peak resident memory in kB."""
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, **kw)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    p.stderr.close()
    return p.returncode, usage.ru_maxrss


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pixfold-trust-")
        self.src = os.path.join(self.dir, "src")
        self.out = os.path.join(self.dir, "out")
        self.outside = os.path.join(self.dir, "outside")
        os.makedirs(self.src)
        os.makedirs(self.outside)
        write(os.path.join(self.outside, "victim.txt"), b"keep me\n")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                try:
                    os.chmod(os.path.join(root, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def open_to_nobody(self):
        """Every folder and file of the test's own, open to any user, so that
        a run as nobody meets only the permissions a case takes away."""
        os.chmod(self.dir, 0o755)
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o777 if name in dirs else 0o666)

    def fresh(self):
        self.tearDown()
        self.setUp()

    def p(self, *parts):
        return os.path.join(self.dir, *parts)


class OutsideOut(Case):
    """Nothing outside OUT changes, whatever the links in OUT or the
    manifest say."""

    def test_links_and_manifests_never_reach_outside(self):
        victim_manifest = lambda output: json.dumps({"version": 1, "files": [{
            "source": "a.txt", "output": output, "action": "copied", "width": None,
            "height": None, "source_bytes": 3, "output_bytes": 8, "psnr_colour": None,
            "psnr_alpha": None, "sha256": "0" * 64, "error": None}]}).encode()
        cases = [
            # (what, set-up of SRC and OUT, extra options, expected status)
            ("OUT/sub is a link to a folder outside",
             lambda: (write(self.p("src", "sub", "victim.txt"), b"new\n"), os.makedirs(self.out),
                      os.symlink("../outside", self.p("out", "sub"))), [], 1),
            ("OUT/s is a link to SRC",
             lambda: (write(self.p("src", "s", "a.txt"), b"source\n"), os.makedirs(self.out),
                      os.symlink("../src", self.p("out", "s"))), [], 1),
            ("a link where an output file goes",
             lambda: (write(self.p("src", "victim.txt"), b"new\n"), os.makedirs(self.out),
                      os.symlink("../outside/victim.txt", self.p("out", "victim.txt"))), [], 1),
            ("a manifest output through a link, plain rerun",
             lambda: (write(self.p("src", "a.txt"), b"abc"), os.makedirs(self.out),
                      os.symlink("../outside", self.p("out", "link")),
                      write(self.p("out", MANIFEST), victim_manifest("link/victim.txt"))), [], 0),
            ("a manifest output through a link, --delete",
             lambda: (os.makedirs(self.out), os.symlink("../outside", self.p("out", "link")),
                      write(self.p("out", MANIFEST), victim_manifest("link/victim.txt"))),
             ["--delete"], 0),
            ("a listed output's folder became a link, --delete",
             lambda: (write(self.p("src", "d", "victim.txt"), b"mine\n"),
                      run_tree(self.src, self.out), shutil.rmtree(self.p("out", "d")),
                      os.symlink("../outside", self.p("out", "d")),
                      os.remove(self.p("src", "d", "victim.txt"))), ["--delete"], 1),
            ("a manifest output with ..",
             lambda: (os.makedirs(self.out),
                      write(self.p("out", MANIFEST), victim_manifest("../outside/victim.txt"))),
             ["--delete"], 0),
        ]
        for what, setup, options, status in cases:
            with self.subTest(what):
                self.fresh()
                setup()
                src_before = snapshot(self.src)
                outside_before = snapshot(self.outside)
                r = run_tree(*options, self.src, self.out)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertEqual(snapshot(self.outside), outside_before)
                self.assertEqual(snapshot(self.src), src_before)
                if status == 1:
                    self.assertIn("is a link, not followed", r.stderr.decode())

    def test_nul_in_a_manifest_output_is_not_trusted(self):
        write(self.p("src", "a.png"), BIG)
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        text = read(self.p("out", MANIFEST)).replace(b'"a_png.jpg"', b'"a_png.jpg\\u0000"')
        write(self.p("out", MANIFEST), text)
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("not a manifest this program wrote", r.stderr.decode())
        self.assertEqual(entries(self.out)["a.png"]["output"], "a_png.jpg")
        self.assertTrue(os.path.isfile(self.p("out", "a_png.jpg")))

    def test_refusals(self):
        deep = lambda: self.p("out", *(["d"] * 300))
        cases = [
            ("SRC 300 folders below OUT", lambda: write(os.path.join(deep(), "a.png"), BIG),
             lambda: [deep(), self.out], "is inside OUT"),
            ("a report inside OUT", lambda: (write(self.p("src", "a.png"), BIG),
                                             os.makedirs(self.out)),
             lambda: ["--html", self.p("out", "a.png"), self.src, self.out], "inside OUT"),
            ("a report inside OUT's subfolder", lambda: (write(self.p("src", "a.png"), BIG),
                                                          os.makedirs(self.p("out", "x"))),
             lambda: ["--html", self.p("out", "x", "r.html"), self.src, self.out], "inside OUT"),
        ]
        for what, setup, argv, message in cases:
            with self.subTest(what):
                self.fresh()
                setup()
                before = snapshot(self.dir)
                r = run_tree(*argv())
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(snapshot(self.dir), before)


class ManifestTruth(Case):
    def test_failures_keep_outputs_and_the_manifest_reads_back(self):
        write(self.p("src", "a.png"), BIG)
        write(self.p("src", "b.txt"), b"bee\n")
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        folded = read(self.p("out", "a_png.jpg"))
        # Half-way through a save: the picture is cut short.
        write(self.p("src", "a.png"), BIG[:len(BIG) // 2])
        os.symlink("missing.png", self.p("src", "gone.png"))
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertIn("a.png: ", err)
        self.assertIn("gone.png: broken link", err)
        self.assertEqual(read(self.p("out", "a_png.jpg")), folded)
        e = entries(self.out)
        self.assertEqual(e["a.png"]["action"], "folded")
        self.assertEqual(e["gone.png"]["action"], "failed")
        self.assertIsNone(e["gone.png"]["sha256"])
        # Failing again changes nothing: up to date, manifest untouched.
        before_text = read(self.p("out", MANIFEST))
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("up to date", r.stderr.decode())
        self.assertEqual(read(self.p("out", MANIFEST)), before_text)
        # The next run trusts that manifest: no rebuild, and a vanished
        # source's output is still listed, not forgotten.
        os.remove(self.p("src", "b.txt"))
        r = run_tree(self.src, self.out)
        self.assertNotIn("not a manifest", r.stderr.decode())
        self.assertIn("b.txt", entries(self.out))

    def test_names_that_are_not_utf8(self):
        write(os.path.join(self.src.encode(), b"bad\xff.png"), BIG)
        write(self.p("src", "good.png"), BIG)
        write(self.p("src", "new\nline.txt"), b"x")
        # Characters that are plain in a POSIX name, and fine in JSON.
        write(self.p("src", "c:olon\\back.txt"), b"y")
        r = run_tree("--json", self.src, self.out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad\\xFF.png: name is not valid UTF-8; left out", r.stderr.decode())
        self.assertIn("new\\x0Aline.txt: name holds a control character", r.stderr.decode())
        lines = r.stdout.decode("utf-8", errors="strict").splitlines()
        self.assertEqual(sorted(json.loads(l)["source"] for l in lines),
                         ["c:olon\\back.txt", "good.png"])
        self.assertEqual(list(entries(self.out)), ["c:olon\\back.txt", "good.png"])
        self.assertEqual(read(self.p("out", "c:olon\\back.txt")), b"y")

    def test_decision_options_are_inputs(self):
        write(self.p("src", "a.png"), BIG)
        write(self.p("src", "t.txt"), b"text\n")
        r = run_tree(self.src, self.out)
        self.assertEqual(entries(self.out)["a.png"]["action"], "folded")
        self.assertEqual(manifest(self.out)["options"],
                         {"min_saving": 10, "min_psnr": 30, "always": False, "quality": 80,
                          "keep": [], "fold": [], "strip": False, "quantize": False})
        t_time = os.stat(self.p("out", "t.txt")).st_mtime_ns
        r = run_tree("--min-saving", "99", self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertNotIn("up to date", r.stderr.decode())
        self.assertEqual(entries(self.out)["a.png"]["action"], "kept")
        self.assertFalse(os.path.exists(self.p("out", "a_png.jpg")))
        self.assertEqual(os.stat(self.p("out", "t.txt")).st_mtime_ns, t_time)
        r = run_tree("--min-saving", "99", self.src, self.out)
        self.assertIn("up to date", r.stderr.decode())

    def test_a_failed_manifest_write_removes_nothing(self):
        # Outputs fit under the size limit, the manifest does not.
        write(self.p("src", "tiny.png"), TINY)
        write(self.p("src", "a.txt"), b"short")
        for i in range(60):
            write(self.p("src", "t%02d.txt" % i), b"x")
        r = run_tree("--always", self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        size = os.path.getsize(self.p("out", MANIFEST))
        limit = size // 2
        self.assertLess(os.path.getsize(self.p("out", "tiny_png.jpg")), limit)
        before = read(self.p("out", MANIFEST))
        # A copy rewritten under its own name, beside the replaced fold.
        write(self.p("src", "a.txt"), b"a much longer text than before")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        r = run_tree(self.src, self.out, preexec_fn=small_files)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        assert_manifest_true(self, self.src, self.out)
        self.assertIn("tiny_png.jpg", [e["output"] for e in manifest(self.out)["files"]])
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertFalse(os.path.exists(self.p("out", "tiny_png.jpg")))
        clean = self.p("clean")
        self.assertEqual(run_tree(self.src, clean).returncode, 0)
        self.assertEqual(snapshot(self.out), snapshot(clean))

    def test_a_source_that_keeps_changing_while_read(self):
        if not ARGS.changing_shim or WRAPPER:
            self.skipTest("needs the LD_PRELOAD shim, alone")
        write(self.p("src", "a.changing.png"), BIG)
        write(self.p("src", "b.changing.txt"), b"text")
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        before = snapshot(self.out)
        write(self.p("src", "a.changing.png"), TINY)
        write(self.p("src", "b.changing.txt"), b"TEXT")
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(ARGS.changing_shim),
                   PIXFOLD_CHANGING_SUFFIX=".changing.png")
        r = run_tree(self.src, self.out, env=env)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("a.changing.png: changed while being read", r.stderr.decode())
        # Failed: the previous output and entry stand, and the copy that
        # did not change under its reader was done.
        self.assertEqual(snapshot(self.out)["a.changing_png.jpg"], before["a.changing_png.jpg"])
        self.assertEqual(read(self.p("out", "b.changing.txt")), b"TEXT")
        self.assertEqual(entries(self.out)["a.changing.png"]["action"], "folded")
        write(self.p("src", "b.changing.txt"), b"Tex2")
        env["PIXFOLD_CHANGING_SUFFIX"] = ".changing.txt"
        r = run_tree(self.src, self.out, env=env)
        self.assertIn("b.changing.txt: changed while being read", r.stderr.decode())
        self.assertEqual(read(self.p("out", "b.changing.txt")), b"TEXT")
        # Once it holds still, the next run picks it up.
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        assert_kept(self, read(self.p("out", "a.changing.png")), TINY)
        self.assertEqual(read(self.p("out", "b.changing.txt")), b"Tex2")
        self.assertFalse(os.path.exists(self.p("out", "a.changing_png.jpg")))

    def test_a_source_moved_or_linked_into_place_is_seen(self):
        # mv and ln keep the new file's old modification time: a make rule
        # on that time alone takes it for the source the output was made from.
        write(self.p("src", "a.txt"), b"first")
        write(self.p("src", "b.txt"), b"first")
        write(self.p("other", "a.txt"), b"other")
        write(self.p("other", "b.txt"), b"OTHER")
        past = time.time() - 3600
        for name in ("a.txt", "b.txt"):
            os.utime(self.p("other", name), (past, past))
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        os.rename(self.p("other", "a.txt"), self.p("src", "a.txt"))
        os.remove(self.p("src", "b.txt"))
        os.symlink(self.p("other", "b.txt"), self.p("src", "b.txt"))
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(read(self.p("out", "a.txt")), b"other")
        self.assertEqual(read(self.p("out", "b.txt")), b"OTHER")

    def test_sigkill_at_several_moments_then_rerun(self):
        for i in range(6):
            write(self.p("src", "p%d" % i, "a.png"), png_file(160, 120, noisy(i)))
            write(self.p("src", "p%d" % i, "t.txt"), b"t" * 1000)
        big = self.p("src", "p0", "t.txt")
        write(big, b"u" * 2000)  # what the killed runs are to copy in place
        clean = self.p("clean")
        r = run_tree("-j", "2", self.src, clean)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        expected = snapshot(clean)
        killed = 0
        for delay in (0.0, 0.01, 0.03, 0.06, 0.1, 0.2):
            with self.subTest(delay=delay):
                shutil.rmtree(self.out, ignore_errors=True)
                # A run under other options first, so that the killed run
                # replaces and removes outputs as well as writing them.
                write(big, b"t" * 1000)
                run_tree("--always", self.src, self.out)
                write(big, b"u" * 2000)
                p = subprocess.Popen(tree_argv("-j", "2", self.src, self.out),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(delay)
                p.send_signal(signal.SIGKILL)
                p.wait()
                killed += p.returncode == -signal.SIGKILL
                # Whatever the moment, the manifest names only files there,
                # with the bytes it lists.
                assert_manifest_true(self, self.src, self.out)
                r = run_tree("-j", "2", self.src, self.out)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(snapshot(self.out), expected)
        self.assertGreater(killed, 0)


class Accounting(Case):
    def test_every_source_ends_as_an_output_or_a_failure(self):
        long_name = "n" * 248 + ".png"  # 252 bytes: its folded name would be 256
        cases = [
            ("a broken link", lambda: os.symlink("fonts/missing.ttf", self.p("src", "sans.ttf")),
             [], 1, {"sans.ttf": "failed"}),
            ("a long name that cannot take _png.jpg",
             lambda: write(self.p("src", long_name), BIG), [], 0, {long_name: "kept"}),
            ("a picture too large for a stacked JPEG",
             lambda: write(self.p("src", "huge.png"), palette_png(32768, 16385)), [], 0,
             {"huge.png": "kept"}),
            ("a pipe", lambda: os.mkfifo(self.p("src", "fifo")), [], 1, {"fifo": "failed"}),
        ]
        for what, setup, options, status, actions in cases:
            with self.subTest(what):
                self.fresh()
                setup()
                r = run_tree(*options, self.src, self.out)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                got = entries(self.out)
                for source, action in actions.items():
                    self.assertEqual(got[source]["action"], action)
                    if action == "kept":
                        assert_kept(self, read(self.p("out", source)), read(self.p("src", source)))
                    if action == "failed":
                        self.assertIn(source + ": " + got[source]["error"], r.stderr.decode())

    def test_an_unlistable_folder_keeps_its_outputs(self):
        write(self.p("src", "d", "a.png"), BIG)
        write(self.p("src", "b.txt"), b"b")
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.open_to_nobody()
        os.chmod(self.p("src", "d"), 0)
        r = run_tree("--delete", self.src, self.out, preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("d: cannot read folder", r.stderr.decode())
        self.assertTrue(os.path.isfile(self.p("out", "d", "a_png.jpg")))
        self.assertIn("d/a.png", entries(self.out))

    def test_entries_that_cannot_be_looked_at_keep_their_outputs(self):
        write(self.p("src", "locked", "a.txt"), b"a")
        write(self.p("src", "b.txt"), b"b")
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        self.open_to_nobody()
        os.chmod(self.p("src", "locked"), 0o444)  # listed, not searched
        r = run_tree("--delete", self.src, self.out, preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("locked/a.txt: cannot look at it", r.stderr.decode())
        self.assertEqual(read(self.p("out", "locked", "a.txt")), b"a")
        self.assertIn("locked/a.txt", entries(self.out))

    def test_a_removal_that_fails_is_kept_for_later(self):
        write(self.p("src", "sub", "a.txt"), b"a")
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        os.remove(self.p("src", "sub", "a.txt"))
        self.open_to_nobody()
        os.chmod(self.p("out", "sub"), 0o555)
        r = run_tree("--delete", self.src, self.out, preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(manifest(self.out).get("removing"), ["sub/a.txt"])
        os.chmod(self.p("out", "sub"), 0o777)
        r = run_tree(self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertFalse(os.path.exists(self.p("out", "sub", "a.txt")))
        self.assertNotIn("removing", manifest(self.out))

    def test_a_folded_name_taken_by_a_source_folder(self):
        write(self.p("src", "a.png"), BIG)
        write(self.p("src", "a_png.jpg", "x.txt"), b"x")
        for jobs in ("1", "2"):
            out = self.p("out" + jobs)
            r = run_tree("-j", jobs, self.src, out)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(entries(out)["a.png"]["action"], "kept")
            self.assertEqual(read(os.path.join(out, "a_png.jpg", "x.txt")), b"x")

    def test_a_folder_turned_into_a_file(self):
        write(self.p("src", "a", "x.png"), BIG)
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        shutil.rmtree(self.p("src", "a"))
        write(self.p("src", "a"), b"now a file\n")
        r = run_tree("--delete", self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(read(self.p("out", "a")), b"now a file\n")
        r = run_tree("--delete", self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("up to date", r.stderr.decode())

    def test_stale_temporary_files_go_and_nothing_else(self):
        write(self.p("src", "a.png"), BIG)
        write(self.p("src", ".pixfold-Src123"), b"a source with such a name\n")
        self.assertEqual(run_tree(self.src, self.out).returncode, 0)
        write(self.p("out", ".pixfold-Ab3xY9"), b"debris")
        write(self.p("out", "sub", ".pixfold-000000"), b"debris")
        write(self.p("out", ".pixfold-keep"), b"not our pattern")
        write(self.p("out", "user.txt"), b"not ours")
        run_tree("--delete", self.src, self.out)
        files = tree_files(self.out)
        self.assertNotIn(".pixfold-Ab3xY9", files)
        self.assertNotIn("sub/.pixfold-000000", files)
        for kept in (".pixfold-keep", "user.txt", ".pixfold-Src123", "a_png.jpg"):
            self.assertIn(kept, files)

    def test_out_parents_are_made(self):
        write(self.p("src", "a.png"), BIG)
        r = run_tree("src", "build/assets", cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(os.path.isfile(self.p("build", "assets", "a_png.jpg")))


class Resources(Case):
    def test_a_hostile_png_is_decided_in_little_memory(self):
        write(self.p("src", "bomb.png"), palette_png(16384, 16383))
        self.assertLess(os.path.getsize(self.p("src", "bomb.png")), 64 * 1024)
        status, peak = peak_rss_kb([ARGS.tree, "-j", "2", self.src, self.out])
        self.assertEqual(status, 0)
        self.assertEqual(entries(self.out)["bomb.png"]["action"], "kept")
        self.assertLess(peak, 64 * 1024, "peak resident memory in kB")

    def test_a_light_report_and_a_rerun_that_decodes_nothing(self):
        for i in range(8):
            write(self.p("src", "p%d.png" % i), png_file(200, 150, noisy(i)))
        report = self.p("report.html")
        r = run_tree("--html", report, self.src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        first = read(report)
        self.assertLessEqual(len(first) / 8, 16 * 1024)
        self.assertGreaterEqual(first.count(b"data:image/"), 8)
        r = run_tree("--html", report, self.src, self.out)
        self.assertIn("this run: 0 done, 8 unchanged", r.stderr.decode())
        again = read(report)
        # Every picture has its row, with the manifest's figures and no
        # picture made again.
        for i in range(8):
            self.assertIn(b"p%d.png" % i, again)
        self.assertEqual(again.count(b"data:image/"), 0)

    def test_standard_output_that_cannot_be_written(self):
        write(self.p("src", "a.png"), BIG)
        with open("/dev/full", "wb") as full:
            r = subprocess.run(tree_argv("--json", self.src, self.out), stdout=full,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn("standard output: cannot write", r.stderr.decode())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--pixfold", required=True)
    parser.add_argument("--unfold", required=True)
    parser.add_argument("--changing-shim")
    ARGS, rest = parser.parse_known_args()
    ARGS.tree, ARGS.pixfold, ARGS.unfold = (os.path.abspath(p) for p in
                                            (ARGS.tree, ARGS.pixfold, ARGS.unfold))
    base.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

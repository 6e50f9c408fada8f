#!/usr/bin/env python3
"""The README's recipe for several machines, run as written against a real
sshd, and pixfold-tree's --shard and --merge around it.

The test starts OpenSSH's sshd in the foreground on 127.0.0.1, with its own
configuration, a throw-away host key and a throw-away user key in a
temporary folder, and stops it by its pid at the end. It listens on two free
ports that stand for two machines, the host aliases machine-a and machine-b
of a private ssh_config (hosts.txt names both): each port gives its sessions
a home folder of their own (a temporary folder), in which the key's forced
command runs what it is asked to, so the recipe really carries files between
three places. The recipe is taken from README.md (the code block after
`<!-- recipe: tree-shards -->`) and run with bash in a folder holding
`assets/` and `hosts.txt`; only the program's path is replaced by the built
program's (the README names the installed /usr/bin/pixfold-tree).

- ShardRecipe: three parts made over SSH in work folders of their own and
  merged give, byte for byte and manifest included, the OUT of one run over
  the whole tree; both machines worked and nothing is left on either.
- ShardMerge (no SSH): a part killed half-way (a file size limit) is
  refused by the merge and OUT is untouched; made again, the merge gives the
  one-machine OUT. Each refusal (a missing, repeated or unfinished part,
  other options, another N, another tree, a file that differs from its
  manifest) leaves OUT as it was; a part made again after a source changed
  or went rewrites only those outputs; a part's OUT refuses another part.

    recipes_test.py --tree build/pixfold-tree --readme README.md

The recipe needs sshd, ssh, ssh-keygen, parallel and rsync
(scripts/setup.sh); without them ShardRecipe is skipped, saying so.
"""

import argparse
import json
import resource
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_process_test import picture, png_bytes  # noqa: E402

ARGS = None
TIMEOUT = 300  # seconds; a hang fails the test instead of CI
INSTALLED = "/usr/bin/pixfold-tree"
MANIFEST = "pixfold-manifest.json"

# Names a shell, ssh and rsync each handle differently.
AWKWARD = [
    "plain.png",
    "with space.png",
    "it's.png",
    'say "hi".png',
    "ñandú.png",
    "精灵 sprite.png",
    "ui with spaces/button 1.png",
    "chars.v2/hero's cape.png",
    "chars.v2/$HOME `x`.png",
    "deep/er/-dash.png",
]


def make_tree(root, names, bad=()):
    """PNGs of small odd sizes; the names in bad hold text instead."""
    for i, name in enumerate(names):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"not a picture\n" if name in bad else png_bytes(3 + i % 7, 2 + i % 5, 6, picture(i)))


def snapshot(root):
    """relative path -> bytes of every file below root."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def recipe(name):
    with open(ARGS.readme, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"<!-- recipe: " + re.escape(name) + r" -->\s*```[a-z]*\n(.*?)```", text, re.S)
    if not match:
        raise AssertionError(f"README.md has no recipe {name!r}")
    if INSTALLED not in match.group(1):
        raise AssertionError(f"the recipe {name!r} does not name {INSTALLED}")
    return match.group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Machines:
    """One sshd on 127.0.0.1, listening on two ports that stand for two
    machines (host aliases machine-a and machine-b), each with a home of its
    own: sshd sets HOME by the port (so the user's own shell start-up files
    are not read), and the key's forced command notes what it is asked to
    run and runs it in that home."""

    def __init__(self, work):
        self.work = work
        self.ssh_dir = os.path.join(work, "ssh")
        os.makedirs(self.ssh_dir)
        os.chmod(self.ssh_dir, 0o700)
        keygen = ["ssh-keygen", "-q", "-t", "ed25519", "-N", ""]
        subprocess.run(keygen + ["-f", self.path("host_key")], check=True)
        subprocess.run(keygen + ["-f", self.path("user_key")], check=True)
        forced = ('echo "$SSH_ORIGINAL_COMMAND" >> "$HOME.log"; cd "$HOME" && '
                  'exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"')
        with open(self.path("user_key.pub")) as f:
            quoted = forced.replace('"', '\\"')
            self.write("authorized_keys", f'command="{quoted}",no-pty {f.read().strip()}\n')
        with open(self.path("host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        config, known_hosts, matches = [], [], []
        self.homes, self.logs, ports = {}, {}, []
        for host in ("machine-a", "machine-b"):
            port = free_port()
            ports.append(f"Port {port}")
            home = os.path.join(work, "home-" + host)
            os.makedirs(home)
            self.homes[host] = home
            self.logs[host] = home + ".log"
            matches.append(f"Match LocalPort {port}\n  SetEnv HOME={home}\n")
            known_hosts.append(f"[127.0.0.1]:{port} {host_key}\n")
            config.append(f"Host {host}\n  HostName 127.0.0.1\n  Port {port}\n"
                          f"  IdentityFile {self.path('user_key')}\n  IdentitiesOnly yes\n"
                          f"  User {self.user()}\n  BatchMode yes\n"
                          f"  UserKnownHostsFile {self.path('known_hosts')}\n"
                          f"  StrictHostKeyChecking yes\n  LogLevel ERROR\n"
                          # One connection per machine, shared by the jobs'
                          # many short sessions; stop() ends it.
                          f"  ControlMaster auto\n  ControlPath {self.path('%n.control')}\n"
                          f"  ControlPersist 120\n")
        self.write("known_hosts", "".join(known_hosts))
        self.write("ssh_config", "".join(config))
        self.write("sshd_config", "\n".join([
            "ListenAddress 127.0.0.1", *ports, f"HostKey {self.path('host_key')}",
            f"AuthorizedKeysFile {self.path('authorized_keys')}", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
            "PermitRootLogin prohibit-password", "UsePAM no", "StrictModes no",
            f"PidFile {self.path('sshd.pid')}", "LogLevel ERROR", "MaxStartups 100",
            "MaxSessions 100", *matches]))
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)  # sshd's privilege separation folder
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        with open(self.path("sshd.log"), "wb") as log:
            self.sshd = subprocess.Popen([sshd, "-D", "-e", "-f", self.path("sshd_config")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log)
        try:
            self.wait_until_up()
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.ssh_dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    @staticmethod
    def user():
        import pwd
        return pwd.getpwuid(os.geteuid()).pw_name

    def ssh_command(self):
        return f"ssh -F {self.path('ssh_config')}"

    def wait_until_up(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.sshd.poll() is not None:
                with open(self.path("sshd.log")) as f:
                    raise AssertionError(f"sshd ended: {f.read()}")
            probes = [subprocess.run(self.ssh_command().split() + [host, "true"],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
                      for host in self.homes]
            if all(probe.returncode == 0 for probe in probes):
                for log in self.logs.values():
                    if os.path.exists(log):
                        os.remove(log)
                return
            time.sleep(0.2)
        raise AssertionError("sshd did not answer within 30 s")

    def stop(self):
        for host in self.homes:  # the shared connections, then the server
            subprocess.run(self.ssh_command().split() + ["-O", "exit", host],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.sshd.terminate()
        self.sshd.wait(timeout=TIMEOUT)


def shard_tree(root):
    """PNGs with awkward names, other files, and a source that takes a PNG's
    folded name (which the parts must agree on)."""
    make_tree(root, AWKWARD + [f"bulk/n{i:02}.png" for i in range(24)] + ["clash.png"])
    for name, data in (("notes.txt", b"some text\n"), ("clash_png.jpg", b"not the fold\n"),
                       ("bulk/data.bin", bytes(range(256)) * 8)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def run_tree(*args, **kwargs):
    return subprocess.run([ARGS.tree, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT, **kwargs)


def fnv1a64(text):
    h = 14695981039346656037
    for byte in text.encode():
        h = ((h ^ byte) * 1099511628211) % 2**64
    return h


def manifest(folder):
    with open(os.path.join(folder, MANIFEST), encoding="utf-8") as f:
        return json.load(f)


class ShardRecipe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("sshd", "ssh", "ssh-keygen", "parallel", "rsync"):
            if not shutil.which(tool) and not (tool == "sshd" and os.path.exists("/usr/sbin/sshd")):
                raise unittest.SkipTest(f"{tool} is not installed (scripts/setup.sh installs it)")
        cls.work = tempfile.mkdtemp(prefix="pixfold-recipes-")
        try:
            cls.machines = Machines(cls.work)
        except BaseException:
            shutil.rmtree(cls.work)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.machines.stop()
        shutil.rmtree(cls.work)

    def test_three_parts_over_ssh_make_the_one_machine_tree(self):
        folder = tempfile.mkdtemp(dir=self.work, prefix="shards-")
        shard_tree(os.path.join(folder, "assets"))
        whole = os.path.join(self.work, "whole")
        started = time.monotonic()
        r = run_tree("-q", os.path.join(folder, "assets"), whole)
        one_machine = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(os.path.join(folder, "hosts.txt"), "w") as f:
            f.write("1/machine-a\n1/machine-b\n")  # a job at a time each: both get work
        command = recipe("tree-shards").replace(INSTALLED, ARGS.tree)
        home = os.path.join(self.work, "local-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, PARALLEL_SSH=self.machines.ssh_command(), LC_ALL="C.UTF-8")
        started = time.monotonic()
        r = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        sharded = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(snapshot(os.path.join(folder, "textures")), snapshot(whole))
        for k in (1, 2, 3):
            part = manifest(os.path.join(folder, f"part{k}"))
            self.assertEqual((part["shard"]["index"], part["shard"]["count"]), (k, 3))
            self.assertTrue(part["files"])
            for entry in part["files"]:
                self.assertEqual(fnv1a64(entry["source"]) % 3 + 1, k, entry["source"])
        for host, log in self.machines.logs.items():
            with open(log, encoding="utf-8", errors="replace") as f:
                self.assertIn("GNU_Parallel_worker", f.read(), f"{host} ran no part")
        for host, home in self.machines.homes.items():
            self.assertEqual(snapshot(home), {}, f"left on {host}")
        sys.stderr.write(f"one machine {one_machine:.2f} s, three parts over SSH and the merge "
                         f"{sharded:.2f} s\n")


class ShardMerge(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pixfold-merge-")
        self.src = self.p("src")
        shard_tree(self.src)
        self.assertEqual(run_tree("-q", self.src, self.p("whole")).returncode, 0)

    def tearDown(self):
        shutil.rmtree(self.work)

    def p(self, *names):
        return os.path.join(self.work, *names)

    def shard(self, k, n=3, *options, **kwargs):
        return run_tree("-q", *options, "--shard", f"{k}/{n}", self.src, self.p(f"part{k}"), **kwargs)

    def merge(self, *parts):
        return run_tree("-q", "--merge", self.p("out"), *[self.p(part) for part in parts])

    def all_parts(self, *options):
        for k in (1, 2, 3):
            r = self.shard(k, 3, *options)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

    def test_a_part_killed_half_way_is_refused_then_made_again(self):
        self.all_parts()
        shutil.rmtree(self.p("part2"))
        # The outputs fit under the limit, the manifest does not: the run is
        # stopped by SIGXFSZ, or fails, before its manifest is written.
        limit = 3000

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        r = self.shard(2, preexec_fn=small_files)
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(os.path.isdir(self.p("part2")))
        r = self.merge("part1", "part2", "part3")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"part2: no manifest", r.stderr)
        self.assertFalse(os.path.exists(self.p("out")))
        self.assertEqual(self.shard(2).returncode, 0)
        r = self.merge("part3", "part1", "part2")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(snapshot(self.p("out")), snapshot(self.p("whole")))

    def test_refusals_leave_out_as_it_was(self):
        self.all_parts()
        self.assertEqual(self.merge("part1", "part2", "part3").returncode, 0)
        # Other decision options, another N, another tree, a changed file,
        # a run that stopped before its removals.
        self.assertEqual(run_tree("-q", "--always", "--shard", "2/3", self.src,
                                  self.p("always2")).returncode, 0)
        self.assertEqual(run_tree("-q", "--shard", "2/4", self.src, self.p("four2")).returncode, 0)
        other = self.p("other-src")
        shutil.copytree(self.src, other)
        with open(os.path.join(other, "more.txt"), "wb") as f:
            f.write(b"one more source\n")
        self.assertEqual(run_tree("-q", "--shard", "2/3", other, self.p("tree2")).returncode, 0)
        shutil.copytree(self.p("part2"), self.p("changed2"))
        listed = [e for e in manifest(self.p("changed2"))["files"] if e["output"]]
        unfolded = [e for e in listed if e["action"] in ("kept", "copied")] or listed
        with open(self.p("changed2", unfolded[0]["output"]), "r+b") as f:
            data = f.read()
            f.seek(0)
            f.write(bytes([data[0] ^ 1]))
        shutil.copytree(self.p("part2"), self.p("resized2"))
        with open(self.p("resized2", listed[-1]["output"]), "ab") as f:
            f.write(b"x")
        shutil.copytree(self.p("part2"), self.p("unfinished2"))
        text = manifest(self.p("unfinished2"))
        text = dict(version=1, options=text["options"], shard=text["shard"],
                    removing=["gone.txt"], files=text["files"])
        with open(self.p("unfinished2", MANIFEST), "w", encoding="utf-8") as f:
            json.dump(text, f, ensure_ascii=False, separators=(",", ":"))
        cases = [
            (["part1", "part3"], b"part 2/3 is missing"),
            (["part1", "part2", "part3", "part1"], b"the same part twice"),
            (["part1", "always2", "part3"], b"other decision options"),
            (["part1", "four2", "part3"], b"different numbers of parts"),
            (["part1", "tree2", "part3"], b"different source trees"),
            (["part1", "whole", "part3"], b"not made by pixfold-tree --shard"),
            (["part1", "resized2", "part3"], b"is not the file its manifest lists"),
            (["part1", "unfinished2", "part3"], b"did not finish"),
        ]
        if unfolded[0]["action"] != "folded":  # a fold's bytes are not recorded, only its size
            cases.append((["part1", "changed2", "part3"], b"does not hold the bytes"))
        before = snapshot(self.p("out"))
        for parts, message in cases:
            r = self.merge(*parts)
            self.assertEqual(r.returncode, 2, parts)
            self.assertIn(message, r.stderr, parts)
            self.assertEqual(snapshot(self.p("out")), before, parts)
        # A part's OUT is no place for another part, nor for the whole tree.
        for args in (["--shard", "1/3"], ["--shard", "2/4"], []):
            r = run_tree("-q", *args, self.src, self.p("part2"))
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(b"holds part 2/3 of a tree", r.stderr)

    def test_a_part_made_again_rewrites_only_its_files(self):
        self.all_parts()
        self.assertEqual(self.merge("part1", "part2", "part3").returncode, 0)
        names = sorted(e["source"] for e in manifest(self.p("whole"))["files"])
        # PNGs whose folded names no other source depends on.
        in_two = [n for n in names if fnv1a64(n) % 3 + 1 == 2 and n.endswith(".png") and n != "clash.png"]
        changed, gone = in_two[0], in_two[1]
        with open(os.path.join(self.src, changed), "ab") as f:
            f.write(b"\0")  # after IEND: still a PNG, another file
        os.remove(os.path.join(self.src, gone))
        entries = {e["source"]: e for e in manifest(self.p("out"))["files"]}
        inodes = {e["output"]: os.stat(self.p("out", e["output"])).st_ino
                  for e in entries.values() if e["output"]}
        # The listing changed (a source went): every part runs again, and
        # those with nothing to do rewrite only their manifests.
        self.all_parts("--delete")
        r = run_tree("--merge", self.p("out"), self.p("part1"), self.p("part2"), self.p("part3"))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"1 files copied", r.stderr)
        self.assertIn(b"1 removed", r.stderr)
        shutil.rmtree(self.p("whole"))
        self.assertEqual(run_tree("-q", self.src, self.p("whole")).returncode, 0)
        self.assertEqual(snapshot(self.p("out")), snapshot(self.p("whole")))
        for output, inode in inodes.items():
            if output not in (entries[changed]["output"], entries[gone]["output"]):
                self.assertEqual(os.stat(self.p("out", output)).st_ino, inode, output)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.tree = os.path.abspath(ARGS.tree)
    ARGS.readme = os.path.abspath(ARGS.readme)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

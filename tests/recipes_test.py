#!/usr/bin/env python3
"""The README's GNU parallel recipes, run as written against a real sshd.

The test starts OpenSSH's sshd in the foreground on 127.0.0.1, with its own
configuration, a throw-away host key and a throw-away user key in a
temporary folder, and stops it by its pid at the end. It listens on two free
ports that stand for two machines, the host aliases machine-a and machine-b
of a private ssh_config (hosts.txt names both): each port gives its sessions
a home folder of their own (a temporary folder), in which the key's forced
command runs what it is asked to, so the transfer recipe really carries
files between three places. The recipes are taken from README.md (the code
block after each `<!-- recipe: NAME -->` line) and run with bash in a folder
holding `assets/` and `hosts.txt`; only the program's path is replaced by
the built program's (the README names the installed /usr/bin/pixfold).

For each recipe, over a generated tree whose names hold spaces, quotes and
non-ASCII characters: the command exits 0 and prints no warning, every
output is byte-identical to a local run of pixfold, nothing else is written
locally, both machines did work, and nothing is left on either machine.
Also: with a PNG that pixfold refuses, the transfer recipe exits non-zero;
and without RSYNC_OLD_ARGS=1 (whose returns Debian 12's rsync loses for
names with spaces) it never exits 0 with a JPEG missing.

    recipes_test.py --pixfold build/pixfold --readme README.md

Needs sshd, ssh, ssh-keygen, parallel and rsync (scripts/setup.sh).
"""

import argparse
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
INSTALLED = "/usr/bin/pixfold"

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


class ParallelRecipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("ssh", "ssh-keygen", "parallel", "rsync"):
            if not shutil.which(tool):
                raise AssertionError(f"{tool} is not installed: run scripts/setup.sh")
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

    def run_recipe(self, name, names, bad=(), edit=lambda command: command):
        """Runs the recipe (changed by edit) in a new folder over a tree of
        names; returns the process result, the folder and the local run's
        tree."""
        folder = tempfile.mkdtemp(dir=self.work, prefix=name + "-")
        make_tree(os.path.join(folder, "assets"), names, bad)
        expected_folder = tempfile.mkdtemp(dir=self.work, prefix="local-")
        make_tree(expected_folder, names, bad)
        for png_name in names:
            subprocess.run([ARGS.pixfold, png_name], cwd=expected_folder, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        with open(os.path.join(folder, "hosts.txt"), "w") as f:
            f.write("1/machine-a\n1/machine-b\n")  # a job at a time each: both get work
        command = edit(recipe(name).replace(INSTALLED, ARGS.pixfold))
        home = os.path.join(self.work, "local-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, PARALLEL_SSH=self.machines.ssh_command(), LC_ALL="C.UTF-8")
        result = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        return result, folder, snapshot(expected_folder)

    def check_clean_run(self, result, folder, expected):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stderr.decode(errors="replace"), "")
        got = snapshot(os.path.join(folder, "assets"))
        self.assertEqual(sorted(got), sorted(expected))
        for name in expected:
            self.assertEqual(got[name], expected[name], name)
        self.assertEqual(sorted(os.listdir(folder)), ["assets", "hosts.txt"])
        for host, home in self.machines.homes.items():
            self.assertEqual(snapshot(home), {}, f"left on {host}")

    def check_both_machines_worked(self):
        for host, log in self.machines.logs.items():
            with open(log, encoding="utf-8", errors="replace") as f:
                self.assertIn("GNU_Parallel_worker", f.read(), f"{host} ran no job")
            os.remove(log)

    def test_shared_files(self):
        # 64 files per job: enough of them for three jobs.
        names = AWKWARD + [f"bulk/n{i:03}.png" for i in range(120)]
        result, folder, expected = self.run_recipe("parallel-shared", names)
        self.check_clean_run(result, folder, expected)
        self.check_both_machines_worked()

    def test_transferred_files(self):
        names = AWKWARD
        result, folder, expected = self.run_recipe("parallel-transfer", names)
        self.check_clean_run(result, folder, expected)
        self.check_both_machines_worked()

    def test_a_lost_return_fails_the_transfer_recipe(self):
        # Without RSYNC_OLD_ARGS, Debian 12's rsync loses the returned files
        # whose names hold a space or a quote while parallel exits 0: the
        # recipe's check must then fail the command.
        result, folder, expected = self.run_recipe(
            "parallel-transfer", AWKWARD, edit=lambda command: command.replace("RSYNC_OLD_ARGS=1 ", ""))
        got = snapshot(os.path.join(folder, "assets"))
        if result.returncode == 0:
            self.assertEqual(got, expected, "exit status 0 with files missing")
        else:
            self.assertNotEqual(got, expected, "a failure with every file there")
            self.assertIn(b"missing: ", result.stdout)

    def test_a_failed_file_fails_the_transfer_recipe(self):
        result, folder, expected = self.run_recipe(
            "parallel-transfer", ["good one.png", "bad one.png"], bad={"bad one.png"})
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(snapshot(os.path.join(folder, "assets")), expected)
        for host, home in self.machines.homes.items():
            self.assertEqual(snapshot(home), {}, f"left on {host}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pixfold", required=True)
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.pixfold = os.path.abspath(ARGS.pixfold)
    ARGS.readme = os.path.abspath(ARGS.readme)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the manual pages as the build made them.

- Each page renders without a single warning, through groff (-ww) and man -l.
- Each page carries the project's version and no unfilled @...@ placeholder.
- pixfold(1) names every message that pixfold's own sources print: each
  literal piece of every printf/puts/fputs format, and every text of the PNG
  codec's error list, is looked for in the rendered page. A message added to
  the code fails this check until the page describes it.
- When pixfold-unfold and pixfold-tree are built: each one's --version
  prints the version, and the options of its --help and of its page are the
  same set.
- The output names each page shows are what the program writes: every line
  "input \(-> output" of a table marked `.\" names: all` (or `posix`, or
  `windows`: the system the program is built for) is run through the built
  program in an empty folder, which must then hold exactly the input and
  that output; pixfold-tree's rows (run with --always) name a file under
  its SRC and what OUT must then hold besides the manifest. With
  --names-only, only this is checked (the Windows stage runs it under
  Wine: --system windows --runner wine).

Exit status 0 when all holds; otherwise 1, with one line per fault.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# Printed only when the loader is handed a null buffer, which pixfold never
# does (an unreadable file ends before the loader with "can't open:").
NOT_PRINTED_BY_PIXFOLD = {"buf == null"}

PRINTF_CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t)?[diouxXscpf%]")
STRING_LITERAL = r'"(?:[^"\\\n]|\\.)*"'
# printf("..." or puts("..." or fputs("...", also behind a module prefix
# (platform_printf), with adjacent literals joined; not snprintf and friends,
# which format into memory.
PRINT_CALL = re.compile(r"(?<![A-Za-z0-9])(?:printf|puts|fputs)\(\s*((?:" + STRING_LITERAL + r"\s*)+)")
ERROR_TEXT_FUNCTION = re.compile(r"\w+_error_text\([^)]*\)\s*\{(.*?)\n\}", re.S)
RETURNED_TEXT = re.compile(r"\breturn\s+((?:" + STRING_LITERAL + r"\s*)+);")


def unquote(literals):
    """The C string that adjacent literals spell, escapes resolved."""
    text = "".join(part[1:-1] for part in re.findall(STRING_LITERAL, literals))
    return bytes(text, "utf-8").decode("unicode_escape")


def printed_texts(path):
    """(line, text) of every fixed text the file prints."""
    with open(path, encoding="utf-8") as f:
        source = f.read()

    def line_of(offset):
        return source.count("\n", 0, offset) + 1

    found = []
    for match in PRINT_CALL.finditer(source):
        for piece in PRINTF_CONVERSION.split(unquote(match.group(1))):
            found.append((line_of(match.start()), piece))
    for function in ERROR_TEXT_FUNCTION.finditer(source):
        for match in RETURNED_TEXT.finditer(function.group(1)):
            found.append((line_of(function.start(1) + match.start()), unquote(match.group(1))))
    return [(line, " ".join(text.split())) for line, text in found if text.strip()]


def run(command, **kwargs):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="80")
    return subprocess.run(command, capture_output=True, text=True, env=env, **kwargs)


def render(page):
    """The page as plain text on one very long line per paragraph (no
    wrapping, so no hyphenation splits a message), white space folded."""
    result = run(["groff", "-man", "-Tutf8", "-rLL=4000n", "-P-cbu", page])
    return " ".join(re.sub(r".\x08", "", result.stdout).split())


def check_page(page, version, faults):
    with open(page, encoding="utf-8") as f:
        source = f.read()
    if re.search(r"@\w+@", source):
        faults.append(f"{page}: an unfilled @...@ placeholder")
    groff = run(["groff", "-man", "-ww", "-z", page])
    if groff.returncode != 0 or groff.stdout or groff.stderr:
        faults.append(f"{page}: groff -man -ww -z is not quiet: {groff.stderr.strip()}")
    man = run(["man", "--warnings", "-l", page])
    if man.returncode != 0 or man.stderr:
        faults.append(f"{page}: man -l warns: {man.stderr.strip()}")
    text = render(page)
    if f"pixfold {version}" not in text:
        faults.append(f"{page}: the version {version} is not shown")
    return text


NAMES_TABLE = re.compile(r'^\.\\" names: (all|posix|windows)\b[^\n]*\n\.RS\n\.nf\n(.*?)\n\.fi$',
                         re.S | re.M)


def roff_text(text):
    """The characters a roff word stands for (the escapes the pages use)."""
    return text.replace("\\&", "").replace("\\-", "-").replace("\\e", "\\")


def name_rows(page, system):
    """(input, output) of every name table of the page that holds on system."""
    with open(page, encoding="utf-8") as f:
        source = f.read()
    rows = []
    for match in NAMES_TABLE.finditer(source):
        if match.group(1) not in ("all", system):
            continue
        for line in match.group(2).splitlines():
            left, arrow, right = line.partition("\\(->")
            if arrow:
                rows.append((roff_text(left.strip()), roff_text(right.split()[0])))
    return rows


def small_png():
    """A 3 x 2 RGBA PNG."""
    rows = b"".join(b"\0" + b"".join(bytes((40 * x, 90 * y, 200, 60 + 60 * x)) for x in range(3))
                    for y in range(2))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def files_in(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


def check_names(page, rows, command, input_bytes, system, faults):
    """Runs each (input, output) row through the program in an empty folder."""
    if not rows:
        faults.append(f"{page}: no table of output names for {system}")
    for given, expected in rows:
        with tempfile.TemporaryDirectory() as folder:
            on_disk = given.replace("\\", "/") if system == "windows" else given
            parent = os.path.dirname(on_disk)
            if parent:
                os.makedirs(os.path.join(folder, parent))
            with open(os.path.join(folder, on_disk), "wb") as f:
                f.write(input_bytes)
            run_result = run(command + [given], cwd=folder, stdin=subprocess.DEVNULL)
            written = expected.replace("\\", "/") if system == "windows" else expected
            found = files_in(folder)
            if run_result.returncode != 0 or found != sorted([on_disk, written]):
                faults.append(f"{page}: {given!r} should give {expected!r}; the program "
                              f"exited {run_result.returncode} and the folder holds {found}")


def check_tree_names(page, rows, command, input_bytes, faults):
    """Runs each (source, output) row through pixfold-tree --always: a tree
    of that one file must give a tree of that output and the manifest."""
    if not rows:
        faults.append(f"{page}: no table of output names")
    for given, expected in rows:
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "src", given)
            os.makedirs(os.path.dirname(source), exist_ok=True)
            with open(source, "wb") as f:
                f.write(input_bytes)
            run_result = run(command + ["--always", "-q", "src", "out"], cwd=folder,
                             stdin=subprocess.DEVNULL)
            out = os.path.join(folder, "out")
            found = files_in(out) if os.path.isdir(out) else []
            if run_result.returncode != 0 or found != sorted([expected, "pixfold-manifest.json"]):
                faults.append(f"{page}: {given!r} should give {expected!r}; pixfold-tree "
                              f"exited {run_result.returncode} and the output holds {found}")


def stacked_jpeg(pixfold_command):
    """A stacked JPEG made by pixfold, as pixfold-unfold's input."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "s.png"), "wb") as f:
            f.write(small_png())
        run(pixfold_command + ["s.png"], cwd=folder, stdin=subprocess.DEVNULL)
        with open(os.path.join(folder, "s_png.jpg"), "rb") as f:
            return f.read()


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])", text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version")
    parser.add_argument("--pixfold-page", required=True)
    parser.add_argument("--unfold-page")
    parser.add_argument("--pixfold", help="the built pixfold, whose output names are checked")
    parser.add_argument("--unfold", help="the built pixfold-unfold, when there is one")
    parser.add_argument("--tree-page")
    parser.add_argument("--tree", help="the built pixfold-tree, when there is one")
    parser.add_argument("--runner", default="", help="runs the programs (wine)")
    parser.add_argument("--system", choices=("posix", "windows"), default="posix")
    parser.add_argument("--names-only", action="store_true")
    parser.add_argument("--source-dir")
    parser.add_argument("--sources", nargs="*", default=[])
    args = parser.parse_args()

    faults = []
    runner = args.runner.split()
    if args.pixfold:
        pixfold = runner + [os.path.abspath(args.pixfold)]
        check_names(args.pixfold_page, name_rows(args.pixfold_page, args.system), pixfold,
                    small_png(), args.system, faults)
        if args.unfold:
            check_names(args.unfold_page, name_rows(args.unfold_page, args.system),
                        runner + [os.path.abspath(args.unfold)], stacked_jpeg(pixfold), args.system,
                        faults)
    if args.tree and args.tree_page:
        check_tree_names(args.tree_page, name_rows(args.tree_page, args.system),
                         runner + [os.path.abspath(args.tree)], small_png(), faults)
    if args.names_only:
        for fault in faults:
            print(fault)
        print(f"output names checked; {len(faults)} faults")
        return 1 if faults else 0

    pixfold_text = check_page(args.pixfold_page, args.version, faults)
    unfold_text = check_page(args.unfold_page, args.version, faults)
    tree_text = check_page(args.tree_page, args.version, faults)

    checked = 0
    for source in sorted(set(args.sources)):
        path = source if os.path.isabs(source) else os.path.join(args.source_dir, source)
        if not path.endswith((".cpp", ".h")):
            continue
        for line, text in printed_texts(path):
            if text in NOT_PRINTED_BY_PIXFOLD:
                continue
            checked += 1
            if text not in pixfold_text:
                faults.append(f"{path}:{line}: pixfold(1) does not show the message text {text!r}")
    if checked == 0:
        faults.append("no printed texts found in pixfold's sources")

    for name, program, text in (("pixfold-unfold", args.unfold, unfold_text),
                                ("pixfold-tree", args.tree, tree_text)):
        if not program:
            continue
        version = run([program, "--version"])
        if version.returncode != 0 or args.version not in version.stdout:
            faults.append(f"{name} --version does not print {args.version}")
        usage = run([program, "--help"])
        if usage.returncode != 0:
            faults.append(f"{name} --help fails")
        in_help = options_in(usage.stdout)
        in_page = options_in(text)
        for option in sorted(in_help - in_page):
            faults.append(f"{name}(1) does not describe {option}")
        for option in sorted(in_page - in_help):
            faults.append(f"{name}(1) describes {option}, which --help does not list")

    for fault in faults:
        print(fault)
    print(f"{checked} message texts checked; {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The source tree's one rule of layout: the folders named after a program
(src/pixfold, src/pixfold-unfold, src/pixfold-tree) hold that program alone.
A program includes the libraries and its own files, never another program's;
a library never includes a program's. Prints each include that breaks the
rule and exits 1."""
import pathlib
import re
import sys

PROGRAMS = {"pixfold", "pixfold-unfold", "pixfold-tree"}


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
    faults = []
    folders = [p for p in src.iterdir() if p.is_dir()]
    if not PROGRAMS <= {p.name for p in folders}:
        faults.append(f"{src}: the program folders {sorted(PROGRAMS)} are not all there")
    for folder in folders:
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = include.match(line)
                if not m or m.group(1) not in PROGRAMS or m.group(1) == folder.name:
                    continue
                who = "program" if folder.name in PROGRAMS else "library"
                faults.append(f"{path}:{number}: the {who} {folder.name} includes "
                              f"{m.group(1)}'s {line.strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

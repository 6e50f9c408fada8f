#!/usr/bin/env bash
# Builds pixfold.exe, pixfold-unfold.exe and pixfold-tree.exe for 64-bit
# (x86_64) and 32-bit (i686) Windows with MinGW-w64, checks that each is one
# static program that needs no DLL beyond Windows' own, and writes
# dist/pixfold-win64.zip and dist/pixfold-win32.zip (the three programs and
# README.txt each).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=2

# The x86_64 build also holds the tests that run under Wine
# (scripts/test-windows.sh); GoogleTest is built from Debian's source.
cmake -S . -B build-win64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DPIXFOLD_BENCH=OFF \
  -DPIXFOLD_GTEST_SOURCE=/usr/src/googletest
cmake --build build-win64 -j "$jobs" --target pixfold pixfold-unfold pixfold-tree
# The i686 program cannot run on this machine (no 32-bit support in the
# kernel, and no 32-bit Wine), so it is built and checked, not tested.
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DPIXFOLD_BENCH=OFF -DPIXFOLD_TESTS=OFF
cmake --build build-win32 -j "$jobs" --target pixfold pixfold-unfold pixfold-tree

# Windows' own DLLs, which every Windows has; anything else (libstdc++,
# libgcc, winpthread, zlib) must be linked in.
allowed='^(KERNEL32|msvcrt|USER32|ADVAPI32|SHELL32)\.dll$'
check_program() {  # exe, objdump, expected format, expected magic
  local exe=$1 objdump=$2 format=$3 magic=$4 headers imports
  headers=$("$objdump" -p "$exe")
  grep -q "file format $format" <<<"$headers" || { echo "$exe: not $format"; return 1; }
  grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || { echo "$exe: magic not $magic"; return 1; }
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  if grep -Evq "$allowed" <<<"$imports"; then
    echo "$exe imports DLLs that Windows does not have:" $(grep -Ev "$allowed" <<<"$imports")
    return 1
  fi
  echo "$exe: $format, imports only" $imports
}
for program in pixfold pixfold-unfold pixfold-tree; do
  check_program "build-win64/$program.exe" x86_64-w64-mingw32-objdump pei-x86-64 020b
  check_program "build-win32/$program.exe" i686-w64-mingw32-objdump pei-i386 010b
done

mkdir -p dist
for bits in 64 32; do
  python3 - "build-win$bits" packaging/windows/README.txt \
    "dist/pixfold-win$bits.zip" <<'PYTHON'
import os, sys, zipfile
folder, readme, target = sys.argv[1:]
with open(readme, encoding="utf-8") as f:
    text = f.read().replace("\n", "\r\n")  # Notepad's line ends
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for program in ("pixfold.exe", "pixfold-unfold.exe", "pixfold-tree.exe"):
        z.write(os.path.join(folder, program), program)
    z.writestr("README.txt", text.encode("utf-8"))
PYTHON
  echo "dist/pixfold-win$bits.zip: $(stat -c %s "dist/pixfold-win$bits.zip") bytes"
done

#!/usr/bin/env bash
# Builds pixfold.exe, pixfold-unfold.exe and pixfold-tree.exe for 64-bit
# (x86_64) and 32-bit (i686) Windows with MinGW-w64, checks that each is one
# static program that needs no DLL beyond Windows' own, and writes
# dist/pixfold-win64.zip and dist/pixfold-win32.zip (the three programs,
# README.txt and the licence of libdeflate, which they contain, each).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=2

# libdeflate, which compresses pixfold-tree's optimised PNGs, has no MinGW
# package: Debian's source of the release the Linux build uses is compiled
# into both programs, so a tree comes out byte-identical whichever system
# built it (cmake/PixfoldLibdeflate.cmake).
libdeflate_source=$(scripts/libdeflate-source.sh)

# The x86_64 build also holds the tests that run under Wine
# (scripts/test-windows.sh); GoogleTest is built from Debian's source.
cmake -S . -B build-win64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DPIXFOLD_BENCH=OFF \
  -DPIXFOLD_GTEST_SOURCE=/usr/src/googletest -DPIXFOLD_LIBDEFLATE_SOURCE="$libdeflate_source"
cmake --build build-win64 -j "$jobs" --target pixfold pixfold-unfold pixfold-tree
# The i686 program cannot run on this machine (no 32-bit support in the
# kernel, and no 32-bit Wine), so it is built and checked, not tested.
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DPIXFOLD_BENCH=OFF -DPIXFOLD_TESTS=OFF \
  -DPIXFOLD_LIBDEFLATE_SOURCE="$libdeflate_source"
cmake --build build-win32 -j "$jobs" --target pixfold pixfold-unfold pixfold-tree

# Windows' own DLLs, which every Windows has; anything else (libstdc++,
# libgcc, winpthread, zlib, libdeflate) must be linked in.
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
  python3 - "build-win$bits" packaging/windows/README.txt "$libdeflate_source/COPYING" \
    "dist/pixfold-win$bits.zip" <<'PYTHON'
import os, sys, zipfile
folder, readme, libdeflate_licence, target = sys.argv[1:]
def notepad_text(path):  # Notepad's line ends
    with open(path, encoding="utf-8") as f:
        return f.read().replace("\n", "\r\n").encode("utf-8")
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for program in ("pixfold.exe", "pixfold-unfold.exe", "pixfold-tree.exe"):
        z.write(os.path.join(folder, program), program)
    z.writestr("README.txt", notepad_text(readme))
    # libdeflate's MIT licence asks that its notice travel with the copies.
    z.writestr("libdeflate-COPYING.txt", notepad_text(libdeflate_licence))
PYTHON
  echo "dist/pixfold-win$bits.zip: $(stat -c %s "dist/pixfold-win$bits.zip") bytes"
done

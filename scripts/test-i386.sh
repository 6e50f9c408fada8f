#!/usr/bin/env bash
# The 32-bit arithmetic, run: builds the programs for 32-bit x86 Linux with
# the i686 Windows program's code generation (SSE2 floating point, static,
# zlib and libdeflate compiled from its source: cmake/linux-i686.cmake) and
# runs them under qemu-i386-static (this kernel may run no 32-bit code, and
# binfmt may not be set up, so qemu is called by name) against the 64-bit
# build/ made first by scripts/test.sh: the same lines, exit status and
# bytes on the PngSuite, generated and damaged files
# (tests/cross_build_check.py).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x build/pixfold ] || [ ! -x build/pixfold-unfold ] || [ ! -x build/pixfold-tree ]; then
  echo "build/ lacks a program: run scripts/test.sh, which builds them first" >&2
  exit 1
fi

start=$(date +%s)
libdeflate_source=$(scripts/libdeflate-source.sh)
cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake -DPIXFOLD_TESTS=OFF -DPIXFOLD_BENCH=OFF \
  -DPIXFOLD_LIBDEFLATE_SOURCE="$libdeflate_source" >/dev/null
cmake --build build-i386 -j 2 --target pixfold pixfold-unfold pixfold-tree
file build-i386/pixfold | grep -q 'ELF 32-bit LSB executable, Intel 80386' ||
  { echo "build-i386/pixfold is not a 32-bit x86 program: $(file build-i386/pixfold)" >&2; exit 1; }
python3 tests/cross_build_check.py --test build-i386 --runner qemu-i386-static \
  --reference build --pngsuite tests/data/pngsuite
echo "test-i386: $(($(date +%s) - start)) s"

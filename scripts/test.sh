#!/usr/bin/env bash
# Builds and runs every test twice: a warning-free Release build (gcc), then
# an AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the
# fuzz targets as libFuzzer binaries replaying their corpora).
# The Release build's package and install are checked by test-package.sh,
# the web reader (web/) in Chromium by test-web.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Formatting first: it takes seconds and needs no build.
scripts/check-format.sh

jobs=$(nproc)

# The options are given (not left to the cache): scripts/example.sh may have
# configured build/ without the tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXFOLD_TESTS=ON -DPIXFOLD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
scripts/test-package.sh build
# The programs built for 32-bit x86 and run under qemu: the same lines and bytes.
scripts/test-i386.sh
# The web reader in a real browser, on pictures folded by this build.
scripts/test-web.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPIXFOLD_SANITIZE=ON -DPIXFOLD_LIBFUZZER=ON -DPIXFOLD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The conversion's threads under ThreadSanitizer.
scripts/test-tsan.sh
# The Windows programs: cross builds, and the x86_64 one tested under Wine.
scripts/test-windows.sh

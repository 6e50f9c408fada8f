#!/usr/bin/env bash
# A first run: installs only what building pixfold needs
# (scripts/setup.sh build), builds the one program, and converts the example
# sprite: writes examples/sprite_png.jpg beside examples/sprite.png.
# The tests, benchmarks and their packages are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXFOLD_TESTS=OFF -DPIXFOLD_BENCH=OFF
cmake --build build -j "$(nproc)" --target pixfold
build/pixfold examples/sprite.png

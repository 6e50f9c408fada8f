#!/usr/bin/env bash
# Builds pixfold and converts the example sprite: writes
# examples/sprite_png.jpg beside examples/sprite.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target pixfold
build/pixfold examples/sprite.png

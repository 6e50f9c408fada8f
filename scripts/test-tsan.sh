#!/usr/bin/env bash
# Builds the tests that run the conversion on two threads with
# ThreadSanitizer and runs them: the decoding thread and the coding thread
# share only the slots of rows, the allocation registry and the result; the
# PNG writer's two deflating threads share only the pieces and their states.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPIXFOLD_TSAN=ON -DPIXFOLD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target convert_stream_test tool_batch_test png_deflate_test pixfold
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/convert_stream_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tool_batch_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/png_deflate_test

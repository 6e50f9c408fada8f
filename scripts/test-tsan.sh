#!/usr/bin/env bash
# Builds the tests that run the conversion on two threads with
# ThreadSanitizer and runs them: the decoding thread and the coding thread
# share only the slots of rows, the allocation registry and the result (and,
# when interrupted, the temporary-file registry); pixfold-tree, which does
# files on several threads; and the PNG writer's two deflating threads,
# which share only the pieces and their states.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPIXFOLD_TSAN=ON -DPIXFOLD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target convert_stream_test tool_batch_test png_deflate_test assets_test \
  pixfold pixfold-unfold pixfold_thread_refusal pixfold-tree
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/convert_stream_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tool_batch_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/png_deflate_test
# An engine's threads loading one output tree at once: the set is shared
# read-only, each thread with a JPEG decoding record of its own.
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/assets_test --gtest_filter='AssetsTest.Concurrent*'
# The same under faults: threads refused (the one-thread fallbacks), and
# interruptions while the decoding thread runs (the handler and the
# temporary-file registry).
TSAN_OPTIONS=halt_on_error=1 python3 tests/fault_process_test.py \
  --pixfold "$PWD/build-tsan/pixfold" --unfold "$PWD/build-tsan/pixfold-unfold" \
  --tree "$PWD/build-tsan/pixfold-tree" --shim "$PWD/build-tsan/tests/libpixfold_thread_refusal.so" ThreadRefusal Interruption.test_pixfold
# pixfold-tree's workers: files on two threads at once, each with its own
# JPEG decoding record, the report and the progress under their locks; on a
# rerun, the first looks on two threads and the manifest checked beside them.
TSAN_OPTIONS=halt_on_error=1 python3 tests/tree_process_test.py --tree build-tsan/pixfold-tree \
  --pixfold build-tsan/pixfold --unfold build-tsan/pixfold-unfold Decisions Manifest Report Output Reruns
TSAN_OPTIONS=halt_on_error=1 python3 tests/tree_trust_test.py --tree build-tsan/pixfold-tree \
  --pixfold build-tsan/pixfold --unfold build-tsan/pixfold-unfold OutsideOut ManifestTruth Accounting

#!/usr/bin/env bash
# The Windows stage of the tests: builds both Windows programs and their zips
# (scripts/windows.sh), then runs the x86_64 build under Wine: the unit tests
# that need no Linux-only oracle and the fuzz corpora (through CTest, with
# Wine as the cross-compiling emulator), and the process tests, which hold
# pixfold.exe's lines and JPEG bytes to the Linux build's (build/pixfold,
# made first by scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows.sh
cmake --build build-win64 -j 2

if [ ! -x build/pixfold ]; then
  echo "build/pixfold is missing: run scripts/test.sh, which builds it first" >&2
  exit 1
fi

# A private Wine installation inside the build folder, without its Mono and
# Gecko installers (which would ask) and without debug chatter.
export WINEPREFIX="$PWD/build-win64/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  start=$(date +%s)
  wineboot -i </dev/null >/dev/null 2>&1 || true
  echo "Wine prefix made in $(($(date +%s) - start)) s"
fi
# One Wine server for the whole run (each program would otherwise start its
# own); it is ended on the way out, whatever happens.
wineserver -p 2>/dev/null || true  # already running: that one serves
trap 'wineserver -k || true' EXIT
# Wine's background services start with the first program and inherit its
# standard output; started here, they hold /dev/null rather than a pipe that
# CTest or a test then waits on to close.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

ctest --test-dir build-win64 --output-on-failure -j 2 </dev/null
python3 tests/windows_process_test.py --windows build-win64/pixfold.exe --linux build/pixfold \
  --tree-windows build-win64/pixfold-tree.exe --tree-linux build/pixfold-tree \
  --temp-holder build-win64/tests/pixfold_temp_holder.exe --pngsuite tests/data/pngsuite </dev/null
# The output names pixfold(1) shows for Windows, run through pixfold.exe.
python3 tests/man_pages_check.py --names-only --system windows --runner wine \
  --pixfold-page build-win64/man/pixfold.1 --pixfold build-win64/pixfold.exe </dev/null

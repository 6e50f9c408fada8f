#!/usr/bin/env bash
# The Windows program under Wine next to the Linux program, in the same run,
# on the largest picture that the Windows process tests generate (2048 x 1024
# RGBA). Wine's own start-up is part of what is measured: one persistent
# Wine server serves all runs, as in the tests.
#
#   bench/compare_wine.sh [runs]     (default 10)
#
# Needs build/pixfold, build-win64/pixfold.exe (scripts/test-windows.sh makes
# both, and the Wine prefix) and hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
for program in build/pixfold build-win64/pixfold.exe; do
  [ -f "$program" ] || { echo "no $program: run scripts/test-windows.sh first" >&2; exit 1; }
done
command -v hyperfine > /dev/null || { echo "no hyperfine: apt-get install hyperfine" >&2; exit 1; }

export WINEPREFIX="$PWD/build-win64/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
wineserver -p 2>/dev/null || true
trap 'wineserver -k || true; rm -rf "$work"' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

python3 - "$work" tests <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
import windows_process_test as t
with open(os.path.join(sys.argv[1], t.LARGEST), "wb") as f:
    f.write(t.large_png(2048, 1024))
PY
picture="$work/large_2048x1024.png"

hyperfine --warmup 2 --runs "$runs" -N \
  -n linux "build/pixfold $picture" \
  -n wine "wine build-win64/pixfold.exe $picture"

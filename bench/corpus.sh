#!/usr/bin/env bash
# Prints the folder of the benchmark corpus (the only line on standard
# output), making it first with bench/make_corpus.py when it is not there
# yet: PNGs of several sizes and kinds, generated, the same on every run.
#
#   bench/corpus.sh           # the full corpus
#   bench/corpus.sh --small   # every picture a quarter as wide and high
#
# Env: PIXFOLD_BENCH_CACHE  where it is kept
#      (default ${XDG_CACHE_HOME:-$HOME/.cache}/pixfold-bench)
# Needs a python3 with numpy and Pillow (scripts/setup.sh installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${PIXFOLD_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pixfold-bench}
folder=$cache/corpus
[ "${1:-}" = --small ] && folder=$cache/corpus-small

# The first python3 on PATH with numpy and Pillow (Debian's, not a pyenv one).
python=""
for p in $(type -ap python3); do
  if "$p" -c 'import PIL, numpy' 2> /dev/null; then python=$p; break; fi
done
[ -n "$python" ] || {
  echo "corpus: no python3 with numpy and Pillow (scripts/setup.sh installs them)" >&2
  exit 1
}
# make_corpus.py keeps the files already made; a marker says all are there.
if [ ! -f "$folder/.complete" ]; then
  echo "corpus: making $folder" >&2
  "$python" "$here/make_corpus.py" "$folder" ${1:+"$1"} > /dev/null
  touch "$folder/.complete"
fi
echo "$folder"

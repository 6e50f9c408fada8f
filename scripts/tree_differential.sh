#!/usr/bin/env bash
# Differential of two pixfold-tree binaries: each folds the same trees into
# an OUT of its own, and the output trees (every file, byte for byte, the
# manifest included), the messages on both streams and the exit status must
# be the same; then each reruns over its own OUT (nothing to do), with the
# same comparison. The trees: the PngSuite (tests/data/pngsuite) with
# damaged copies of some of its files, and any folders named after the
# binaries (a real asset tree, say).
#
#   scripts/tree_differential.sh OLD_PIXFOLD_TREE NEW_PIXFOLD_TREE [TREE...]
#
# Prints one line per difference and a summary; exits 1 on any difference.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_PIXFOLD_TREE NEW_PIXFOLD_TREE [TREE...]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
suite=$root/tests/data/pngsuite
[ -d "$suite" ] || suite=$root/../shared/testdata/pngsuite

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/suite/damaged"
cp "$suite"/*.png "$work/suite/"
for f in "$suite"/basn6a08.png "$suite"/basi3p02.png "$suite"/tbrn2c08.png; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  head -c $((size / 2)) "$f" > "$work/suite/damaged/cut_$name"
  cp "$f" "$work/suite/damaged/bytes_$name"
  printf '\xde\xad\xbe\xef\x00\xff\x13\x37' |
    dd of="$work/suite/damaged/bytes_$name" bs=1 seek=$((size * 2 / 3)) conv=notrunc status=none
done
echo "not a picture" > "$work/suite/damaged/notes.txt"

trees=("$work/suite" "$@")
differences=0
runs=0
compare() {  # label, old folder, new folder
  local label=$1 a=$2 b=$3
  runs=$((runs + 1))
  if ! diff -r "$a/out" "$b/out" > "$work/diff.txt" 2>&1; then
    echo "$label: output trees differ:"
    head -5 "$work/diff.txt"
    differences=$((differences + 1))
  fi
  for stream in stdout stderr status; do
    # OUT's own path differs between the two: the messages name it as OUT.
    # Files finish in any order on several threads: their lines are sorted.
    sed "s#$a/out#OUT#g" "$a/$stream" | sort > "$work/a.txt"
    sed "s#$b/out#OUT#g" "$b/$stream" | sort > "$work/b.txt"
    if ! cmp -s "$work/a.txt" "$work/b.txt"; then
      echo "$label: $stream differs:"
      diff "$work/a.txt" "$work/b.txt" | head -6 || true
      differences=$((differences + 1))
    fi
  done
}
run() {  # binary, folder, label, options...
  local bin=$1 dir=$2 src=$3
  shift 3
  set +e
  "$bin" "$@" "$src" "$dir/out" > "$dir/stdout" 2> "$dir/stderr"
  echo $? > "$dir/status"
  set -e
}
i=0
for tree in "${trees[@]}"; do
  i=$((i + 1))
  for options in "" "--json -j 1" "--min-psnr 35 --min-saving 5"; do
    a=$work/a$i && b=$work/b$i
    rm -rf "$a" "$b" && mkdir -p "$a" "$b"
    # shellcheck disable=SC2086  # the options are words
    run "$old" "$a" "$tree" $options
    # shellcheck disable=SC2086
    run "$new" "$b" "$tree" $options
    compare "$(basename "$tree") [$options] first run" "$a" "$b"
    # shellcheck disable=SC2086
    run "$old" "$a" "$tree" $options
    # shellcheck disable=SC2086
    run "$new" "$b" "$tree" $options
    compare "$(basename "$tree") [$options] rerun" "$a" "$b"
  done
done
echo "tree differential: $runs comparisons, $differences differences"
[ "$differences" -eq 0 ]

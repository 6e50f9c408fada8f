#!/usr/bin/env bash
# Byte differential of two pixfold binaries: every file of the PngSuite
# (tests/data/pngsuite), of the benchmark corpus (bench/corpus.sh makes it
# on first use) and damaged copies of some of them (cut short, bytes overwritten, a chunk's CRC broken) is
# converted by each binary on its own, one file per process, and the
# standard output, the exit status and the JPEG written must be the same.
# Then the same with all the files of a folder in one process (the batch:
# work ahead on every core).
#
#   scripts/differential.sh OLD_PIXFOLD NEW_PIXFOLD
#
# Prints one line per difference and a summary; exits 1 on any difference.
# Build the old binary from another commit in a folder of its own, e.g.
#   git worktree add /tmp/old main && cmake -S /tmp/old -B build-old ... --target pixfold
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OLD_PIXFOLD NEW_PIXFOLD" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
suite=$root/tests/data/pngsuite
[ -f "$suite/basn6a08.png" ] || { echo "differential: no PngSuite in $suite" >&2; exit 2; }
corpus=$("$root/bench/corpus.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=$work/inputs
mkdir -p "$inputs"
cp "$suite"/*.png "$inputs/"
for f in "$corpus"/*.png "$corpus"/kinds/*.png; do cp "$f" "$inputs/corpus_$(basename "$f")"; done
for f in "$corpus"/sprites/*.png; do cp "$f" "$inputs/$(basename "$f")"; done

# Damaged copies: cut at several lengths, a run of bytes overwritten in the
# image data, the first IDAT's CRC broken.
damage() {
  local src=$1 name=$2 size
  size=$(stat -c %s "$src")
  for cut in 40 $((size / 3)) $((size / 2)) $((size - 13)); do
    [ "$cut" -gt 0 ] && head -c "$cut" "$src" > "$inputs/damaged_cut${cut}_$name"
  done
  cp "$src" "$inputs/damaged_bytes_$name"
  printf '\xde\xad\xbe\xef\x00\xff\x13\x37' |
    dd of="$inputs/damaged_bytes_$name" bs=1 seek=$((size * 2 / 3)) conv=notrunc status=none
  "$(command -v python3)" - "$src" "$inputs/damaged_crc_$name" << 'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
i = data.find(b"IDAT")
if i > 0:
    length = int.from_bytes(data[i - 4:i], "big")
    data[i + 4 + length] ^= 0x55
open(sys.argv[2], "wb").write(data)
PY
}
n=0
for f in "$inputs"/*.png; do
  n=$((n + 1))
  [ $((n % 9)) -eq 0 ] || continue
  damage "$f" "$(basename "$f")"
done
damage "$inputs/corpus_photo1024.png" photo1024.png

differences=0
files=0
run_one() {  # binary, folder, files...
  local binary=$1 folder=$2
  shift 2
  (cd "$folder" && { "$binary" "$@" > stdout && status=0 || status=$?; echo "$status" > status; })
}
compare_folders() {  # what, old folder, new folder
  local what=$1 a=$2 b=$3 f
  for f in "$a"/*; do
    if ! cmp -s "$f" "$b/$(basename "$f")"; then
      echo "DIFFERENT: $what: $(basename "$f")"
      differences=$((differences + 1))
    fi
  done
  [ "$(ls "$a" | wc -l)" -eq "$(ls "$b" | wc -l)" ] || {
    echo "DIFFERENT: $what: other files written"
    differences=$((differences + 1))
  }
}

for f in "$inputs"/*.png; do
  name=$(basename "$f")
  files=$((files + 1))
  for side in old new; do
    mkdir -p "$work/$side"
    rm -rf "${work:?}/$side"/*
    cp "$f" "$work/$side/$name"
  done
  run_one "$old" "$work/old" "$name"
  run_one "$new" "$work/new" "$name"
  compare_folders "$name" "$work/old" "$work/new"
done

# All at once, in one process per binary.
for side in old new; do
  rm -rf "${work:?}/batch_$side"
  cp -r "$inputs" "$work/batch_$side"
done
binary_of() { [ "$1" = old ] && echo "$old" || echo "$new"; }
for side in old new; do
  (cd "$work/batch_$side" &&
    { "$(binary_of "$side")" ./*.png > stdout && status=0 || status=$?; echo "$status" > status; })
done
compare_folders "one process" "$work/batch_old" "$work/batch_new"

echo "differential: $files files one by one and all in one process: $differences differences"
[ "$differences" -eq 0 ]

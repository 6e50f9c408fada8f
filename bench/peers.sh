#!/usr/bin/env bash
# pixfold against the tools a user would otherwise script for its job (PNG
# to a JPEG twice as high: the colour premultiplied by alpha on top, the
# alpha as grey below, baseline, quality 80, no chroma subsampling), timed
# in one run on the corpus of bench/corpus.sh:
#
#   pixfold        BUILD/pixfold, all files of a case in one process
#   Pillow         bench/peers/pillow_stack.py (Pillow + numpy), one process
#   ImageMagick    bench/peers/im_stack.sh, one convert process per file
#   vips           bench/peers/vips_stack.sh, four vips processes per file
#   sharp          bench/peers/sharp_stack.js (Node.js), one process
#   floors         reading the files (cat to /dev/null) and a no-op process
#                  (true): what no tool can go below
#
# A peer that is not installed gets a line saying so and is left out; none is
# installed by this script. Per case: the median wall time of RUNS runs after
# one warm-up (hyperfine), each tool's time over pixfold's, and the bytes
# written (each tool is run once more beforehand, which also checks that it
# writes one JPEG per PNG).
#
#   bench/peers.sh BUILD
#
# Env: CASES="sheet sprites photo1024 photo2048 photo4096"  cases to run
#      RUNS=5         hyperfine runs per command
#      CORPUS=DIR     a corpus made by bench/make_corpus.py (default:
#                     bench/corpus.sh's; SMALL=1 for its small one)
#      NODE_PATH      where Node.js finds sharp
# The machine's other work shows in wall times: rerun on a quiet machine for
# figures to publish.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
die() { echo "peers: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: bench/peers.sh BUILD (a Release build folder with pixfold)"
pixfold=$(realpath "$1")/pixfold
[ -x "$pixfold" ] || die "no $pixfold: cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build"
command -v hyperfine > /dev/null || die "no hyperfine: scripts/setup.sh installs it"
CASES=${CASES:-sheet sprites photo1024 photo2048 photo4096}
RUNS=${RUNS:-5}
if [ -n "${CORPUS:-}" ]; then
  corpus=$CORPUS
elif [ "${SMALL:-0}" = 1 ]; then
  corpus=$("$root/bench/corpus.sh" --small)
else
  corpus=$("$root/bench/corpus.sh")
fi

# ---- the tools present -------------------------------------------------------
names=(pixfold)
commands=("$pixfold")
add() { names+=("$1"); commands+=("$2"); }
missing() { echo "peers: $1 is not installed: left out ($2)" >&2; }

python=""
for p in $(type -ap python3); do
  if "$p" -c 'import PIL, numpy' 2> /dev/null; then python=$p; break; fi
done
if [ -n "$python" ]; then
  add Pillow "$python $root/bench/peers/pillow_stack.py"
else
  missing Pillow "python3 with PIL and numpy; Debian: python3-pil python3-numpy"
fi

# ImageMagick's own binary, not a script standing in for it.
im=""
for c in $(type -ap magick convert-im6.q16 convert); do
  [ "$(head -c 4 "$(realpath "$c")" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  if "$c" -version 2> /dev/null | grep -q ImageMagick; then im=$c; break; fi
done
if [ -n "$im" ]; then
  add ImageMagick "$root/bench/peers/im_stack.sh $im"
else
  missing ImageMagick "Debian: imagemagick"
fi

if command -v vips > /dev/null; then
  add vips "$root/bench/peers/vips_stack.sh"
else
  missing vips "Debian: libvips-tools"
fi

if command -v node > /dev/null && node -e "require('sharp')" 2> /dev/null; then
  add sharp "node $root/bench/peers/sharp_stack.js"
else
  missing sharp "npm install sharp, then NODE_PATH=its node_modules"
fi
peers=${#names[@]}
names+=("floor: read the files" "floor: no-op process")
commands+=("cat" "true")

# ---- the cases -----------------------------------------------------------------
work=$(mktemp -d -t pixfold-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "# pixfold and its peers: $(nproc) cores, $(date -u +%Y-%m-%d), corpus $corpus"
echo
for case in $CASES; do
  dir=$work/$case
  mkdir -p "$dir"
  case $case in
    sprites) cp "$corpus"/sprites/*.png "$dir/" ;;
    *) cp "$corpus/$case.png" "$dir/" || die "no case $case in $corpus" ;;
  esac
  cd "$dir"
  files=(*.png)
  # Once each: the outputs checked and measured (and the caches warmed).
  : > sizes
  for ((i = 0; i < peers; i++)); do
    rm -f ./*_png.jpg
    ${commands[$i]} "${files[@]}" > /dev/null 2> stderr || die "${names[$i]} failed on $case: $(head -3 stderr)"
    written=(*_png.jpg)
    [ "${#written[@]}" -eq "${#files[@]}" ] || die "${names[$i]} wrote ${#written[@]} JPEGs for ${#files[@]} PNGs"
    echo "$(cat ./*_png.jpg | wc -c)" >> sizes
  done
  args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]} ${files[*]}"); done
  echo "peers: $case: ${#files[@]} files, $RUNS runs of each command..." >&2
  hyperfine -N --warmup 1 --runs "$RUNS" --style none --export-json times.json "${args[@]}" > /dev/null
  python3 - "$case" "${#files[@]}" "$peers" < /dev/null << 'PY'
import json, sys
case, count, peers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
results = json.load(open("times.json"))["results"]
sizes = [int(line) for line in open("sizes")]
ours = results[0]["median"]
print(f"## {case} ({count} file{'s' if count > 1 else ''})")
print()
print("| tool | median wall | min | time / pixfold's | JPEG bytes |")
print("|---|---:|---:|---:|---:|")
for i, r in enumerate(results):
    size = f"{sizes[i]}" if i < peers else ""
    print(f"| {r['command']} | {r['median']:.3f} s | {r['min']:.3f} s | "
          f"{r['median'] / ours:.2f} | {size} |")
print()
PY
  cd "$work"
  rm -rf "$dir"
done

#!/usr/bin/env bash
# The whole speed table in one run: pixfold against its peers on every case
# of bench/peers.sh (sheet 4096², 500 sprites in one process, photos 1024²,
# 2048², 4096²; its tables carry the floors: reading the files, a no-op
# process), then pixfold-unfold on the sheet's stacked JPEG against bench/unfold_pillow.py (Pillow + numpy), with
# ratios, peak memory, PNG sizes and the floors: djpeg decoding the same
# JPEG, and the chosen deflate alone on the same filtered rows.
#
#   bench/table.sh                 # both parts
#   bench/table.sh --unfold-only   # pixfold-unfold's part alone (about 2 minutes)
#   bench/table.sh --pixfold-only  # peers.sh alone
#
# Needs a Release build in build/ (pixfold, pixfold-unfold, bench/deflate_bench),
# and what scripts/setup.sh installs (hyperfine, djpeg, python3 with PIL and
# numpy, pngcheck); peers.sh times the peers that are installed. The corpus
# is made by bench/corpus.sh on first use (cached).
#
# Env: RUNS=5   hyperfine runs per pixfold-unfold command (after one warm-up)
#      everything peers.sh reads (CASES, CORPUS, SMALL, PIXFOLD_BENCH_CACHE,
#      ...) passes through to it; RUNS too.
# Wall times are medians; on a shared machine they are noisy: read the CPU
# column too, and rerun on a quiet machine for figures to publish.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
part=${1:-all}
RUNS=${RUNS:-5}

die() { echo "table: $*" >&2; exit 1; }
for tool in build/pixfold build/pixfold-unfold build/bench/deflate_bench; do
  [ -x "$tool" ] || die "no $tool: cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build"
done
python=""
for p in $(type -ap python3); do
  if "$p" -c 'import PIL, numpy' 2> /dev/null; then python=$p; break; fi
done
[ -n "$python" ] || die "no python3 with PIL and numpy: scripts/setup.sh installs them"
for tool in hyperfine djpeg pngcheck; do
  command -v "$tool" > /dev/null || die "no $tool: scripts/setup.sh installs it"
done

if [ "$part" != --unfold-only ]; then
  echo "## pixfold against its peers (bench/peers.sh)"
  bench/peers.sh build
  echo
fi
[ "$part" = --pixfold-only ] && exit 0

corpus=$(bench/corpus.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$corpus/sheet.png" "$work/sheet.png"
build/pixfold "$work/sheet.png" > /dev/null
jpeg=$work/sheet_png.jpg
mkdir -p "$work/out"

unfold="$root/build/pixfold-unfold"
script="$root/bench/unfold_pillow.py"
names=(pixfold-unfold "pixfold-unfold --level 1" "Pillow script (level 1)" "djpeg (floor: decode)")
commands=("$unfold -o $work/out $jpeg"
  "$unfold --level 1 -o $work/out1 $jpeg"
  "$python $script $jpeg $work/pillow.png"
  "djpeg -dct int -outfile /dev/null $jpeg")
mkdir -p "$work/out1"
args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
echo "pixfold-unfold: hyperfine, 1 warm-up and $RUNS runs of each command..." >&2
hyperfine -N --warmup 1 --runs "$RUNS" --style none --export-json "$work/hf.json" "${args[@]}" > /dev/null

# Peak memory and CPU of one run each (GNU time).
for i in "${!names[@]}"; do
  /usr/bin/time -f '%M %U %S' -o "$work/time$i" ${commands[$i]} > /dev/null 2>&1
done
pngcheck -q "$work/out/sheet_unfolded.png" "$work/out1/sheet_unfolded.png" > /dev/null ||
  die "pngcheck refuses pixfold-unfold's PNG"

# The deflate floors: the compressor of each level alone on the same
# filtered rows (read back from the default level's PNG).
build/bench/deflate_bench "$work/out/sheet_unfolded.png" "$RUNS" "zlib 6, 2 threads" "igzip 1" \
  > "$work/deflate.txt"

"$python" - "$work" "$RUNS" "${names[@]}" <<'PY'
import json, os, re, sys
from PIL import Image
work, runs, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = json.load(open(os.path.join(work, "hf.json")))["results"]
median = {n: r["median"] for n, r in zip(names, results)}
memory, cpu = {}, {}
for i, n in enumerate(names):
    kb, user, system = open(os.path.join(work, f"time{i}")).read().split()[:3]
    memory[n] = int(kb) / 1024
    cpu[n] = float(user) + float(system)
floors = {}
for line in open(os.path.join(work, "deflate.txt")):
    m = re.match(r"(zlib 6, 2 threads|igzip 1)\s+([\d.]+) ms", line)
    if m:
        floors[m.group(1)] = float(m.group(2)) / 1000
ours = os.path.join(work, "out", "sheet_unfolded.png")
ours1 = os.path.join(work, "out1", "sheet_unfolded.png")
pillow_default = os.path.join(work, "pillow6.png")
Image.open(ours).save(pillow_default)  # Pillow's default level for the same pixels
size = {"default": os.path.getsize(ours), "level 1": os.path.getsize(ours1),
        "pillow default": os.path.getsize(pillow_default),
        "pillow script": os.path.getsize(os.path.join(work, "pillow.png"))}
peer = median[names[2]]
print("## pixfold-unfold on the sheet's stacked JPEG (4096 x 8192)")
print()
print(f"Medians of {runs} runs (hyperfine); CPU and peak memory of one run (GNU time).")
print()
print("| command | wall | CPU | peak memory | PNG bytes | Pillow script / this | floor |")
print("|---|---:|---:|---:|---:|---:|---|")
rows = [
    (names[0], size["default"], f"zlib 6 on 2 threads alone {floors.get('zlib 6, 2 threads', float('nan')):.3f} s"),
    (names[1], size["level 1"], f"igzip 1 alone {floors.get('igzip 1', float('nan')):.3f} s"),
    (names[2], size["pillow script"], ""),
    (names[3], None, ""),
]
for n, png, floor in rows:
    ratio = f"{peer / median[n]:.2f}x" if n != names[2] else ""
    print(f"| {n} | {median[n]:.3f} s | {cpu[n]:.2f} s | {memory[n]:.0f} MB | "
          f"{png if png is not None else ''} | {ratio} | {floor} |")
print()
print(f"Pillow's default level (6) on pixfold-unfold's pixels: {size['pillow default']} bytes; "
      f"pixfold-unfold's default is {100.0 * size['default'] / size['pillow default'] - 100:+.3f} %.")
PY

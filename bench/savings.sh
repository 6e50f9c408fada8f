#!/usr/bin/env bash
# savings.sh TREE PIXFOLD_TREE [NAME=OPTIONS ...]
#
# What each way of shrinking a tree's PNGs saves, on the PNGs of TREE (the
# other files are left out: they ship as they are whatever the tool): the
# total bytes of the PNGs, then for each pixfold-tree configuration (NAME
# and its options, "default=" when none is given) the bytes it ships, the
# saving, the files folded / kept (of those, quantised to a palette), the
# worst and pooled colour PSNR of the lossy files (folded or quantised), the
# wall time and the CPU time (user + system); then the peers on the same files in the
# same run: optipng -o2 (lossless) and pngquant --quality 65-90 followed by
# optipng -o2 (palette), each with its bytes, saving and wall time.
#
# A NAME of the form NAME@PROGRAM runs that other pixfold-tree (an earlier
# build, say) in its place.
#
#   bench/savings.sh x/usr/share/games/lincity-ng build/pixfold-tree \
#     main@../old/build/pixfold-tree= default= quantize=--quantize
set -euo pipefail
tree=$(realpath "$1")
ours=$(realpath "$2")
shift 2
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=("default=")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"

# The PNGs alone, in their folders.
(cd "$tree" && find . -type f -iname '*.png' -exec cp --parents -p {} "$work/src" \;) 2> /dev/null ||
  mkdir -p "$work/src"
files=$(find "$work/src" -type f | wc -l)
total=$(find "$work/src" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
echo "$(basename "$tree"): $files PNGs, $total bytes"
printf '%-22s %12s %8s %7s %7s %6s %9s %9s %8s %8s\n' way bytes saved folded kept quant worst_dB pooled_dB seconds cpu_s

saving() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f %%", 100 * (1 - b / a)}'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

for config in "${configs[@]}"; do
  name=${config%%=*}
  program=$ours
  if [[ $name == *@* ]]; then
    program=$(realpath "${name#*@}")
    name=${name%%@*}
  fi
  read -r -a options <<< "${config#*=}"
  rm -rf "$work/out"
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$program" -q "${options[@]}" "$work/src" "$work/out" \
    > /dev/null 2>&1 || true
  end=$(date +%s.%N)
  cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/cpu")
  python3 - "$work/out/pixfold-manifest.json" "$name" "$(seconds "$start" "$end")" "$total" "$cpu" << 'PY'
import json, math, sys
manifest = json.load(open(sys.argv[1]))
entries = manifest["files"] if isinstance(manifest, dict) else manifest
shipped = sum(e["output_bytes"] for e in entries)
folded = [e for e in entries if e["action"] == "folded"]
kept = [e for e in entries if e["action"] == "kept"]
# A quantised PNG is kept, with its figures.
quantised = [e for e in kept if e.get("psnr_colour") is not None or e.get("psnr_alpha") is not None]
lossy = folded + quantised
worst = min((e["psnr_colour"] for e in lossy if e.get("psnr_colour") is not None), default=math.inf)
# Pooled PSNR: the mean squared error over every lossy sample, from each
# file's PSNR and its pixel count (an exact figure counts as no error).
sse = 0.0
samples = 0
for e in lossy:
    p = e.get("psnr_colour")
    n = 3 * (e.get("width") or 0) * (e.get("height") or 0)
    if n == 0:
        continue
    mse = 0.0 if p is None else 255 ** 2 / 10 ** (p / 10)
    sse += mse * n
    samples += n
pooled = math.inf if sse == 0 else 10 * math.log10(255 ** 2 / (sse / samples))
total = int(sys.argv[4])
print(f"{'pixfold-tree ' + sys.argv[2]:<22} {shipped:>12} {100 * (1 - shipped / total):6.1f} % "
      f"{len(folded):>7} {len(kept):>7} {len(quantised):>6} {worst:>9.2f} {pooled:>9.2f} "
      f"{float(sys.argv[3]):>8.2f} {float(sys.argv[5]):>8.2f}")
PY
done

# The peers, on copies of the same files.
peer() {  # name, function on a folder of copies (run in a bash of its own, so that
  local name=$1 way=$2  # GNU time counts its processes' CPU)
  rm -rf "$work/peer" && cp -r "$work/src" "$work/peer"
  local start end bytes cpu
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/cpu" bash -c "$way \"\$1\"" _ "$work/peer"
  end=$(date +%s.%N)
  cpu=$(awk '{printf "%.2f", $1 + $2}' "$work/cpu")
  bytes=$(find "$work/peer" -type f -iname '*.png' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  printf '%-22s %12s %8s %7s %7s %6s %9s %9s %8s %8s\n' "$name" "$bytes" "$(saving "$total" "$bytes")" \
    - - - - - "$(seconds "$start" "$end")" "$cpu"
}
optipng_all() { find "$1" -type f -iname '*.png' -print0 | xargs -0 -r -P "$(nproc)" -n 16 optipng -quiet -o2; }
pngquant_all() {
  # pngquant leaves a file it cannot bring within the quality as it was.
  find "$1" -type f -iname '*.png' -print0 |
    xargs -0 -r -P "$(nproc)" -n 16 pngquant --quality 65-90 --force --ext .png --skip-if-larger || true
  optipng_all "$1"
}
export -f optipng_all pngquant_all
if command -v optipng > /dev/null; then peer "optipng -o2" optipng_all; else echo "optipng: not installed"; fi
if command -v pngquant > /dev/null; then peer "pngquant+optipng" pngquant_all; else echo "pngquant: not installed"; fi

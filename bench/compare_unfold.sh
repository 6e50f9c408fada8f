#!/usr/bin/env bash
# The reading side next to its peers, in one run: build/pixfold-unfold on a
# stacked JPEG against libjpeg-turbo's djpeg decoding the same file, and the
# PNG it writes against what Pillow writes for the very same pixels.
#
#   bench/compare_unfold.sh [picture.png] [runs]
#
# picture.png is folded with build/pixfold first; by default it is the
# 4096 x 4096 sprite sheet of bench/corpus.sh's corpus. Times are CPU seconds (user + system) of whole processes, the
# medians of runs (default 3); the machine is shared, so wall time says less.
#
# Needs a Release build in build/, djpeg (libjpeg-turbo-progs) and a python3
# with PIL (Debian: python3-pil).
set -euo pipefail
cd "$(dirname "$0")/.."

picture=${1:-$(bench/corpus.sh)/sheet.png}
runs=${2:-3}
[ -f "$picture" ] || { echo "no picture $picture" >&2; exit 1; }
for tool in build/pixfold build/pixfold-unfold; do
  [ -x "$tool" ] || { echo "no $tool: build the Release configuration first" >&2; exit 1; }
done
command -v djpeg > /dev/null || { echo "no djpeg: apt-get install libjpeg-turbo-progs" >&2; exit 1; }
python=""
for p in $(type -ap python3); do
  if "$p" -c 'import PIL' 2> /dev/null; then python=$p; break; fi
done
[ -n "$python" ] || { echo "no python3 with PIL: apt-get install python3-pil" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$picture" "$work/pic.png"
build/pixfold "$work/pic.png" > /dev/null
jpeg=$work/pic_png.jpg

# Median CPU seconds of a command over the runs.
cpu_median() {
  local times=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%U %S' -o "$work/time" "$@" > /dev/null 2>&1
    times+=("$(awk '{printf "%.2f", $1 + $2}' "$work/time")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'
}

read -r width height < <("$python" -c 'import sys; from PIL import Image; print(*Image.open(sys.argv[1]).size)' "$jpeg")
megapixels=$(awk -v w="$width" -v h="$height" 'BEGIN {printf "%.1f", w * h / 1e6}')
echo "stacked JPEG: ${width}x${height} ($megapixels MP), $(stat -c %s "$jpeg") bytes"

djpeg_s=$(cpu_median djpeg -dct int -outfile "$work/djpeg.ppm" "$jpeg")
check_s=$(cpu_median build/pixfold-unfold --compare --check-only --original "$work/pic.png" "$jpeg")
echo "djpeg (decode to PPM):                $djpeg_s s"
echo "pixfold-unfold --compare --check-only: $check_s s (decode, rebuild, read the original PNG)"
for level in 1 5 6 9; do
  s=$(cpu_median build/pixfold-unfold --level "$level" -o "$work" "$jpeg")
  cp "$work/pic_unfolded.png" "$work/level$level.png"
  echo "pixfold-unfold --level $level:             $s s, PNG $(stat -c %s "$work/level$level.png") bytes"
done

# Pillow writes the same pixels at its default level (6) and at 1 and 9.
"$python" - "$work/level5.png" "$runs" <<'PY'
import os, sys, time
from PIL import Image
path, runs = sys.argv[1], int(sys.argv[2])
image = Image.open(path)
image.load()
for level in (1, 6, 9):
    times = []
    for _ in range(runs):
        start = time.process_time()
        image.save(path + ".pil.png", compress_level=level)
        times.append(time.process_time() - start)
    times.sort()
    print(f"Pillow save, level {level}:              {times[len(times) // 2]:.2f} s, "
          f"PNG {os.path.getsize(path + '.pil.png')} bytes (encoding only)")
PY

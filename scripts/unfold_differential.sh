#!/usr/bin/env bash
# Pixel differential of two pixfold-unfold binaries: the RGBA PNGs of the
# PngSuite (tests/data/pngsuite) and of the benchmark corpus (bench/corpus.sh
# makes it on first use) are folded by PIXFOLD, then
# each stacked JPEG is rebuilt by both binaries at every level given; the
# exit status and standard error must be the same, pngcheck must accept
# every PNG, and libpng must decode both PNGs to the same pixels (the PNG
# bytes themselves may differ: the compressors changed).
#
#   scripts/unfold_differential.sh PIXFOLD OLD_UNFOLD NEW_UNFOLD [LEVEL...]
#
# LEVELs default to "default 1". Exits 1 on any difference.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 PIXFOLD OLD_UNFOLD NEW_UNFOLD [LEVEL...]" >&2; exit 2; }
pixfold=$(realpath "$1")
old=$(realpath "$2")
new=$(realpath "$3")
shift 3
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(default 1)
root=$(cd "$(dirname "$0")/.." && pwd)
suite=$root/tests/data/pngsuite
[ -f "$suite/basn6a08.png" ] || { echo "unfold_differential: no PngSuite in $suite" >&2; exit 2; }
corpus=$("$root/bench/corpus.sh")
command -v pngcheck > /dev/null || { echo "no pngcheck: scripts/setup.sh installs it" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libpng's simplified reader: the file's pixels as 8-bit RGBA on stdout.
cat > "$work/rgba.c" << 'C'
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  png_image image = {0};
  image.version = PNG_IMAGE_VERSION;
  if (argc != 2 || !png_image_begin_read_from_file(&image, argv[1])) return 1;
  image.format = PNG_FORMAT_RGBA;
  png_bytep pixels = malloc(PNG_IMAGE_SIZE(image));
  if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return 1;
  printf("%u %u\n", image.width, image.height);
  fwrite(pixels, 1, PNG_IMAGE_SIZE(image), stdout);
  return 0;
}
C
cc -O2 -o "$work/rgba" "$work/rgba.c" $(pkg-config --cflags --libs libpng)

mkdir -p "$work/in"
cp "$suite"/*.png "$work/in/"
cp "$corpus"/*.png "$corpus"/kinds/*.png "$work/in/"
sprites=("$corpus"/sprites/*.png)
cp "${sprites[@]:0:60}" "$work/in/"
(cd "$work/in" && "$pixfold" ./*.png > /dev/null) || true
# Damaged stacked JPEGs: cut short and overwritten, in the upper half and in
# the lower; both must fail alike.
stacked=("$work"/in/*_png.jpg)
for jpeg in "${stacked[@]:0:8}"; do
  size=$(stat -c %s "$jpeg")
  base=$(basename "$jpeg" _png.jpg)
  head -c $((size / 3)) "$jpeg" > "$work/in/cut_${base}_png.jpg"
  head -c $((size - 40)) "$jpeg" > "$work/in/cutlate_${base}_png.jpg"
  for at in $((size / 2)) $((size * 4 / 5)); do
    cp "$jpeg" "$work/in/bad${at}_${base}_png.jpg"
    printf '\xff\xc4\x13\x37\xff\xd3' |
      dd of="$work/in/bad${at}_${base}_png.jpg" bs=1 seek="$at" conv=notrunc status=none
  done
done

differences=0
jpegs=0
for jpeg in "$work"/in/*_png.jpg; do
  jpegs=$((jpegs + 1))
  name=$(basename "$jpeg" _png.jpg)
  for level in "${levels[@]}"; do
    option=()
    [ "$level" = default ] || option=(--level "$level")
    for side in old new; do
      mkdir -p "$work/$side"
      binary=$old
      [ "$side" = new ] && binary=$new
      status=0
      "$binary" "${option[@]}" -o "$work/$side" "$jpeg" 2> "$work/$side.err" || status=$?
      echo "$status" > "$work/$side.status"
    done
    what="$name, level $level"
    if ! cmp -s "$work/old.status" "$work/new.status" || ! cmp -s "$work/old.err" "$work/new.err"; then
      echo "DIFFERENT: $what: status or messages"
      differences=$((differences + 1))
      continue
    fi
    [ -f "$work/new/${name}_unfolded.png" ] || continue
    if ! pngcheck -q "$work/new/${name}_unfolded.png" > /dev/null; then
      echo "DIFFERENT: $what: pngcheck refuses the new PNG"
      differences=$((differences + 1))
    fi
    if ! cmp -s <("$work/rgba" "$work/old/${name}_unfolded.png") \
      <("$work/rgba" "$work/new/${name}_unfolded.png"); then
      echo "DIFFERENT: $what: pixels"
      differences=$((differences + 1))
    fi
    rm -f "$work"/old/* "$work"/new/*
  done
done
echo "unfold_differential: $jpegs stacked JPEGs at levels ${levels[*]}: $differences differences"
[ "$jpegs" -gt 0 ] && [ "$differences" -eq 0 ]

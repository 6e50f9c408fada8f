#!/usr/bin/env bash
# pixfold's job done with the vips command line, for bench/peers.sh: each
# PNG given becomes NAME_png.jpg beside it, the colour flattened over black
# (premultiplied) on top and the alpha below, quality 80, no chroma
# subsampling. vips has no one command for it: four per file, through
# vips's own uncompressed format.
#
#   bench/peers/vips_stack.sh FILE.png...
set -euo pipefail
for f in "$@"; do
  b=${f%.png}
  vips flatten "$f" "$b.top.v" --background 0
  vips extract_band "$f" "$b.alpha.v" 3
  vips join "$b.top.v" "$b.alpha.v" "$b.stacked.v" vertical
  vips jpegsave "$b.stacked.v" "${b}_png.jpg" --Q 80 --subsample-mode off --strip
  rm -f "$b.top.v" "$b.alpha.v" "$b.stacked.v"
done

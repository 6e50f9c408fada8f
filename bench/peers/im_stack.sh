#!/usr/bin/env bash
# pixfold's job done with ImageMagick, for bench/peers.sh: each PNG given
# becomes NAME_png.jpg beside it, the colour over black (premultiplied) on
# top and the alpha as grey below, quality 80, no chroma subsampling. One
# process per file: ImageMagick has no batch form of this stacking.
#
#   bench/peers/im_stack.sh /usr/bin/convert-im6.q16 FILE.png...
set -euo pipefail
im=$1  # ImageMagick's convert (6) or magick (7)
shift
for f in "$@"; do
  "$im" "$f" \( -clone 0 -background black -alpha remove -alpha off \) \
    \( -clone 0 -alpha extract \) -delete 0 -append -type TrueColor \
    -quality 80 -sampling-factor 1x1 -strip "${f%.png}_png.jpg"
done

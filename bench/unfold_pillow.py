#!/usr/bin/env python3
"""pixfold-unfold's peer: the same job as a short Pillow + numpy script.

    unfold_pillow.py STACKED.jpg OUT.png [LEVEL]

Decodes the stacked JPEG with Pillow, cuts it at half height, takes alpha as
the rounded mean of the lower half's R, G and B, undoes the premultiplication
by pixfold-unfold's rule (A = 0 gives (0, 0, 0, 0); otherwise each colour is
min(255, (C' * 255 + A // 2) // A)) and saves the RGBA picture with
Image.save(..., compress_level=LEVEL) (default 1, Pillow's fastest
compression).
"""
import sys

import numpy
from PIL import Image


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    level = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    stacked = numpy.asarray(Image.open(sys.argv[1]).convert("RGB"), dtype=numpy.uint16)
    half = stacked.shape[0] // 2
    colour = stacked[:half]
    lower = stacked[half:2 * half]
    alpha = (lower.sum(axis=2) + 1) // 3
    a = alpha[:, :, None]
    straight = numpy.where(a == 0, 0,
                           numpy.minimum(255, (colour * 255 + a // 2) // numpy.maximum(a, 1)))
    rgba = numpy.dstack((straight, alpha)).astype(numpy.uint8)
    Image.fromarray(rgba, "RGBA").save(sys.argv[2], compress_level=level)


if __name__ == "__main__":
    main()

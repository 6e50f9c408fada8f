#!/usr/bin/env python3
"""pixfold's job done with Pillow and numpy, for bench/peers.sh: each PNG
given becomes NAME_png.jpg beside it, twice as high: the colour
premultiplied by alpha (floor(A * C / 255)) on top, the alpha as grey below,
baseline JPEG at quality 80 without chroma subsampling."""
import sys

import numpy as np
from PIL import Image

for path in sys.argv[1:]:
    rgba = np.asarray(Image.open(path).convert("RGBA"))
    alpha = rgba[..., 3:4].astype(np.uint16)
    top = (rgba[..., :3].astype(np.uint16) * alpha // 255).astype(np.uint8)
    bottom = np.repeat(rgba[..., 3:4], 3, axis=2)
    stacked = Image.fromarray(np.concatenate([top, bottom], axis=0), "RGB")
    stacked.save(path[:-4] + "_png.jpg", quality=80, subsampling=0)

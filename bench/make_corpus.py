#!/usr/bin/env python3
"""Makes the benchmark corpus: PNGs of several sizes and kinds, the same
bytes on every run (fixed seeds), into the folder given.

    bench/make_corpus.py DIR [--small]

DIR/
  sheet.png              4096 x 4096 RGBA sprite sheet (64 x 64 cells)
  sprites/sprite_NNN.png 500 64 x 64 RGBA sprites (icons on transparency)
  photo1024.png, photo2048.png, photo4096.png
                         photo-like RGBA: smooth colour, fine noise, soft-edged
                         transparent regions
  allpairs.png           256 x 256 RGBA: every colour value with every alpha
  kinds/                 1024 x 1024 grey, grey + alpha, RGB and palette
                         (with tRNS) pictures: the other colour types

--small makes every picture a quarter as wide and high (and 100 sprites), for
checks that need the kinds rather than the sizes (scripts/differential.sh).
Files already there with the right size are kept, so a second run is quick.
Needs python3 with numpy and Pillow (Debian: python3-numpy python3-pil).
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image


def save(array, mode, path, **options):
    """Writes through a temporary name, so an interrupted run leaves no
    half-written PNG that a later run would keep."""
    tmp = path + ".tmp"
    Image.fromarray(array, mode).save(tmp, format="PNG", **options)
    os.replace(tmp, path)


def smooth_field(rng, height, width, waves=6):
    """Sum of a few random plane waves in 0..1: the slow gradients of a photo."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    field = np.zeros((height, width), np.float32)
    for _ in range(waves):
        fy, fx = rng.uniform(-6, 6, 2) * np.pi / max(height, width)
        phase = rng.uniform(0, 2 * np.pi)
        field += np.sin(fy * y + fx * x + phase)
    return (field - field.min()) / max(float(np.ptp(field)), 1e-6)


def photo(rng, size):
    """Photo-like RGBA: smooth colour with fine noise; alpha opaque with a few
    soft-edged holes and a fully transparent border band, as cut-out
    pictures have."""
    channels = []
    for _ in range(3):
        c = smooth_field(rng, size, size) * 220 + 18
        c += rng.normal(0, 4, (size, size)).astype(np.float32)
        channels.append(c)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    alpha = np.full((size, size), 255.0, np.float32)
    for _ in range(5):
        cy, cx = rng.uniform(0, size, 2)
        r = rng.uniform(size / 12, size / 5)
        d = np.sqrt((y - cy) ** 2 + (x - cx) ** 2)
        alpha = np.minimum(alpha, np.clip((d - r) / (size / 64), 0, 1) * 255)
    band = size // 16
    edge = np.minimum.reduce([y, x, size - 1 - y, size - 1 - x])
    alpha = np.where(edge < band, 0, alpha)
    rgba = np.stack(channels + [alpha], axis=-1)
    return np.clip(np.rint(rgba), 0, 255).astype(np.uint8)


def sprite(rng, size=64):
    """An icon: a few flat or shaded shapes with anti-aliased edges on a
    transparent background."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) + 0.5
    rgb = np.zeros((size, size, 3), np.float32)
    alpha = np.zeros((size, size), np.float32)
    for _ in range(rng.integers(1, 4)):
        colour = rng.uniform(0, 255, 3)
        cy, cx = rng.uniform(size * 0.25, size * 0.75, 2)
        r = rng.uniform(size * 0.15, size * 0.45)
        if rng.random() < 0.6:
            d = np.sqrt((y - cy) ** 2 + (x - cx) ** 2) - r
        else:
            d = np.maximum(np.abs(y - cy), np.abs(x - cx)) - r
        cover = np.clip(0.5 - d, 0, 1)  # one pixel of anti-aliasing
        shade = 1 - 0.35 * np.clip((y - cy + r) / (2 * r), 0, 1)
        layer = colour[None, None, :] * shade[..., None]
        rgb = layer * cover[..., None] + rgb * (1 - cover[..., None])
        alpha = cover * 255 + alpha * (1 - cover)
    rgba = np.concatenate([rgb, alpha[..., None]], axis=-1)
    rgba = np.clip(np.rint(rgba), 0, 255).astype(np.uint8)
    rgba[rgba[..., 3] == 0, :3] = 0  # transparent pixels carry no colour, as exporters write them
    return rgba


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    scale = 4 if args.small else 1
    sprite_count = 100 if args.small else 500
    out = args.dir
    os.makedirs(os.path.join(out, "sprites"), exist_ok=True)
    os.makedirs(os.path.join(out, "kinds"), exist_ok=True)

    def wanted(path, size):
        if not os.path.exists(path):
            return True
        with Image.open(path) as im:
            return im.size != size

    for size in (1024, 2048, 4096):
        path = os.path.join(out, f"photo{size}.png")
        if wanted(path, (size // scale, size // scale)):
            save(photo(np.random.default_rng(size), size // scale), "RGBA", path)

    rng = np.random.default_rng(64)
    for i in range(sprite_count):
        path = os.path.join(out, "sprites", f"sprite_{i:03d}.png")
        icon = sprite(rng)
        if wanted(path, (64, 64)):
            save(icon, "RGBA", path)

    cells = 64 // scale
    path = os.path.join(out, "sheet.png")
    if wanted(path, (cells * 64, cells * 64)):
        rng = np.random.default_rng(4096)
        sheet = np.zeros((cells * 64, cells * 64, 4), np.uint8)
        for cy in range(cells):
            for cx in range(cells):
                sheet[cy * 64:(cy + 1) * 64, cx * 64:(cx + 1) * 64] = sprite(rng)
        save(sheet, "RGBA", path)

    path = os.path.join(out, "allpairs.png")
    if wanted(path, (256, 256)):
        value = np.tile(np.arange(256, dtype=np.uint8), (256, 1))
        alpha = value.T
        save(np.stack([value, 255 - value, value // 2 + 64, alpha], axis=-1), "RGBA", path)

    size = 1024 // scale
    base = photo(np.random.default_rng(7), size)
    grey = (base[..., :3].astype(np.uint32) @ np.array([77, 150, 29], np.uint32) >> 8).astype(
        np.uint8)
    kinds = {
        "grey": (grey, "L", {}),
        "greyalpha": (np.stack([grey, base[..., 3]], axis=-1), "LA", {}),
        "rgb": (np.ascontiguousarray(base[..., :3]), "RGB", {}),
    }
    for name, (array, mode, options) in kinds.items():
        path = os.path.join(out, "kinds", f"{name}{size}.png")
        if wanted(path, (size, size)):
            save(array, mode, path, **options)
    path = os.path.join(out, "kinds", f"palette{size}.png")
    if wanted(path, (size, size)):
        # 255 colours and a transparent index 255 where alpha is low (tRNS).
        picture = Image.fromarray(np.ascontiguousarray(base[..., :3]), "RGB").quantize(255)
        indices = np.array(picture)
        indices[base[..., 3] < 128] = 255
        palette = picture.getpalette()[:255 * 3] + [0, 0, 0]
        paletted = Image.fromarray(indices, "P")
        paletted.putpalette(palette)
        tmp = path + ".tmp"
        paletted.save(tmp, format="PNG", transparency=255)
        os.replace(tmp, path)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

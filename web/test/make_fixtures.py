#!/usr/bin/env python3
"""Makes the browser tests' pictures and their oracles.

  make_fixtures.py OUT PIXFOLD PIXFOLD_UNFOLD [EXTRA_PNG...]

Writes generated RGBA/RGB PNGs into OUT, folds them with pixfold, rebuilds
them with pixfold-unfold and decodes the stacked JPEGs with libjpeg-turbo's
djpeg. For each picture NAME the page and the test read raw bytes (no PNG
decoder needed in the browser or in node):
  NAME_png.jpg        the stacked JPEG (W x 2H)
  NAME.orig.rgba      the original, straight RGBA, W x H
  NAME.unfold.rgba    pixfold-unfold's PNG, straight RGBA, W x H
  NAME.djpeg.rgb      djpeg's decode of the stacked JPEG, RGB, W x 2H
  NAME.pixfold.rgba   pixfold's own decode of the stacked JPEG, W x 2H (see
                      own_decodes; exact in the rows of whole 8-row blocks,
                      manifest's fullRows)
and manifest.json lists them. Also the error cases: odd.jpg (a JPEG of odd
height), notjpeg.jpg (a PNG under a JPEG name), truncated.jpg (a stacked
JPEG cut in its scan), damaged.jpg (a JPEG's first and last markers around
nothing decodable), huge.jpg (a valid 16384 x 32766 JPEG, larger than the
browser decodes) and huge_cut.jpg (its header cut inside the frame header,
then an end marker).

Two pixfold-tree output trees, made with the pixfold-tree beside PIXFOLD:
  tree/             a tree with every action (folded, kept, copied picture,
                    copied non-picture, failed) and tree.json listing its
                    sources with the oracle of each picture: SOURCE's file in
                    tree-oracles/ as straight RGBA (the PNG's own pixels for a
                    kept PNG, djpeg's decode of the stacked JPEG for a folded
                    one, djpeg's decode of a copied JPEG)
  sprites/          500 sprites of varied sizes; sprites-src/ their PNGs
"""
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys

from PIL import Image, ImageDraw


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def blank_jpeg(width, height):
    """A baseline grey JPEG of any size, 2 bits a block: one-code Huffman
    tables (T.81 Annex C) whose only codes, "0", stand for a DC difference
    of 0 and for the end of block, so every sample is 128 and the scan is
    all zero bytes. 16384 x 32766 takes 2 MB."""
    one_code = bytes([1] + [0] * 15) + b"\x00"  # BITS: one code of 1 bit; HUFFVAL: 0
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    bits = 2 * blocks
    scan = bytearray(bits // 8)
    if bits % 8:
        scan.append((1 << (8 - bits % 8)) - 1)  # the last byte padded with 1-bits (F.1.2.3)
    return (b"\xff\xd8" + jpeg_segment(0xDB, b"\x00" + b"\x01" * 64) +
            jpeg_segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00") +
            jpeg_segment(0xC4, b"\x00" + one_code) + jpeg_segment(0xC4, b"\x10" + one_code) +
            jpeg_segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + bytes(scan) + b"\xff\xd9")


def gradient(width, height):
    """Alpha ramps 0..255 left to right, colours ramp top to bottom."""
    image = Image.new("RGBA", (width, height))
    for y in range(height):
        for x in range(width):
            a = round(255 * x / max(1, width - 1))
            image.putpixel((x, y), (255 - 4 * y % 256, 40 + 3 * y % 200, 8 * x % 256, a))
    return image


def noise(width, height, seed, alpha=None):
    """Random colours and alpha (or a fixed alpha): every level and edge."""
    rng = random.Random(seed)
    image = Image.new("RGBA", (width, height))
    image.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256),
                    rng.randrange(256) if alpha is None else alpha)
                   for _ in range(width * height)])
    return image


def opaque_rgb(width, height):
    image = Image.new("RGB", (width, height))
    image.putdata([((x * 7 + y * 3) % 256, (x * y) % 256, (255 - x * 5) % 256)
                   for y in range(height) for x in range(width)])
    return image


def orb(size):
    """A shaded ball with an antialiased rim and a soft shadow, drawn at 4x."""
    big = size * 4
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse((big * 0.18, big * 0.72, big * 0.92, big * 0.96), fill=(0, 0, 0, 90))
    r = big * 0.36
    cx, cy = big * 0.47, big * 0.44
    for i in range(40, 0, -1):
        t = i / 40
        shade = (int(40 + 180 * (1 - t)), int(90 + 150 * (1 - t)), int(200 + 55 * (1 - t)), 255)
        k = r * t
        ox, oy = (1 - t) * -r * 0.35, (1 - t) * -r * 0.35
        draw.ellipse((cx + ox - k, cy + oy - k, cx + ox + k, cy + oy + k), fill=shade)
    return image.resize((size, size), Image.LANCZOS)


def star(width, height):
    """A five-pointed star with a dark outline and a translucent glow."""
    big_w, big_h = width * 4, height * 4
    image = Image.new("RGBA", (big_w, big_h), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    cx, cy = big_w / 2, big_h / 2

    def points(outer, inner):
        result = []
        for i in range(10):
            radius = outer if i % 2 == 0 else inner
            angle = -math.pi / 2 + i * math.pi / 5
            result.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
        return result

    s = min(big_w, big_h) / 2
    draw.polygon(points(s * 0.98, s * 0.5), fill=(255, 220, 80, 70))
    draw.polygon(points(s * 0.85, s * 0.38), fill=(60, 30, 0, 255))
    draw.polygon(points(s * 0.75, s * 0.32), fill=(250, 190, 30, 255))
    draw.polygon(points(s * 0.45, s * 0.2), fill=(255, 240, 160, 200))
    return image.resize((width, height), Image.LANCZOS)


def raw(path, mode):
    with Image.open(path) as image:
        return image.convert(mode).tobytes()


def own_decodes(out, names, sizes, pixfold, unfold):
    """pixfold's own decoder's pixels for each stacked JPEG, through pixfold-unfold.

    pixfold-unfold gives a straight picture; where alpha is 255 the straight
    colour is the decoded colour itself. So each stacked JPEG's blocks are set
    losslessly (jpegtran -drop, same quantisation tables) into the top of a
    W x 4H stacked JPEG of opaque white, whose lower half decodes to alpha
    255: pixfold-unfold then writes the JPEG's decode as it is. Only whole
    8-row blocks are carried over; the rows of a last partial block row keep
    the white picture's.
    """
    work = os.path.join(out, "own")
    os.makedirs(work, exist_ok=True)
    whites = []
    for name in names:
        width, height = sizes[name]
        white = os.path.join(work, name + ".png")
        Image.new("RGB", (width, 2 * height), (255, 255, 255)).save(white)
        whites.append(white)
    subprocess.run([pixfold, *whites], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    dropped = []
    for name in names:
        target = os.path.join(work, name + "_dropped.jpg")
        subprocess.run(["jpegtran", "-drop", "+0+0", os.path.join(out, name + "_png.jpg"),
                        "-outfile", target, os.path.join(work, name + "_png.jpg")], check=True)
        dropped.append(target)
    subprocess.run([unfold, "-o", work, *dropped], check=True)
    for name in names:
        with open(os.path.join(out, name + ".pixfold.rgba"), "wb") as f:
            f.write(raw(os.path.join(work, name + "_dropped_unfolded.png"), "RGBA"))


def tree_fixtures(out, tree_program):
    """The output trees of pixfold-tree that the manifest tests read."""
    src = os.path.join(out, "tree-src")
    pictures = {
        "art/hero.png": orb(128),                      # folded
        "art/star.png": star(120, 100),                # folded
        "ui/icon.png": noise(3, 3, 11),                # kept: smaller than any JPEG
        "ui/odd name #1 ü%20.png": noise(5, 4, 12),    # kept, a name URLs must escape
        "ui/clear.png": noise(4, 2, 13, alpha=0),      # kept, all transparent
    }
    for name, image in pictures.items():
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        image.save(os.path.join(src, name))
    os.makedirs(os.path.join(src, "photos"), exist_ok=True)
    opaque_rgb(24, 16).save(os.path.join(src, "photos", "cover.jpg"), quality=90)
    os.makedirs(os.path.join(src, "notes"), exist_ok=True)
    with open(os.path.join(src, "notes", "readme.txt"), "w") as f:
        f.write("not a picture\n")
    with open(os.path.join(src, "broken.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bytes(40))
    tree = os.path.join(out, "tree")
    status = subprocess.run([tree_program, src, tree], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if status != 1:  # 1: a file failed, as broken.png must
        sys.exit(f"pixfold-tree exited with {status}, expected 1")
    with open(os.path.join(tree, "pixfold-manifest.json")) as f:
        manifest = json.load(f)
    oracles = os.path.join(out, "tree-oracles")
    listed = []
    for entry in manifest["files"]:
        source, action = entry["source"], entry["action"]
        item = {"source": source, "action": action}
        picture = None
        if action == "kept":
            picture = raw(os.path.join(tree, entry["output"]), "RGBA")
        elif action in ("folded", "copied") and entry["output"].endswith(".jpg"):
            ppm = os.path.join(oracles, "decoded.ppm")
            os.makedirs(oracles, exist_ok=True)
            with open(ppm, "wb") as f:
                subprocess.run(["djpeg", "-dct", "int", "-ppm", os.path.join(tree, entry["output"])],
                               check=True, stdout=f)
            picture = raw(ppm, "RGBA")
            os.remove(ppm)
        if picture is not None:
            with Image.open(os.path.join(tree, entry["output"])) as image:
                item["width"], item["height"] = image.size
            if action == "folded":
                item["height"] //= 2
            item["oracle"] = str(len(listed)) + ".rgba"
            os.makedirs(oracles, exist_ok=True)
            with open(os.path.join(oracles, item["oracle"]), "wb") as f:
                f.write(picture)
        listed.append(item)
    actions = sorted({item["action"] for item in listed})
    if actions != ["copied", "failed", "folded", "kept"]:
        sys.exit(f"the tree fixture has only {actions}")
    with open(os.path.join(out, "tree.json"), "w") as f:
        json.dump(listed, f, indent=1)

    # 500 sprites of 40 to 120 pixels, as a game's folder of them might be.
    rng = random.Random(500)
    sprites_src = os.path.join(out, "sprites-src")
    os.makedirs(sprites_src, exist_ok=True)
    for i in range(500):
        size = rng.randrange(40, 121)
        image = orb(size) if i % 2 == 0 else star(size, rng.randrange(40, 121))
        image.save(os.path.join(sprites_src, f"sprite_{i:03}.png"))
    subprocess.run([tree_program, sprites_src, os.path.join(out, "sprites")], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    out, pixfold, unfold = sys.argv[1:4]
    extra = sys.argv[4:]
    os.makedirs(out, exist_ok=True)
    pictures = {
        "one_pixel": noise(1, 1, 1, alpha=128),
        "odd_5x3": noise(5, 3, 2),              # odd width, H not a multiple of 8
        "block_8x8": noise(8, 8, 3),            # H a multiple of 8
        "odd_17x24": noise(17, 24, 4),          # odd width, H a multiple of 8
        "odd_33x13": noise(33, 13, 5),
        "clear_16x16": noise(16, 16, 6, alpha=0),
        "opaque_rgb_40x30": opaque_rgb(40, 30),
        "opaque_rgba_31x16": noise(31, 16, 7, alpha=255),
        "gradient_64x32": gradient(64, 32),
        "orb_64": orb(64),
        "star_96x81": star(96, 81),
    }
    for path in extra:
        name = os.path.splitext(os.path.basename(path))[0]
        pictures[name] = Image.open(path)
    names = []
    for name, image in pictures.items():
        image.save(os.path.join(out, name + ".png"))
        names.append(name)
    pngs = [os.path.join(out, n + ".png") for n in names]
    subprocess.run([pixfold, *pngs], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    jpegs = [os.path.join(out, n + "_png.jpg") for n in names]
    os.makedirs(os.path.join(out, "unfolded"), exist_ok=True)
    subprocess.run([unfold, "-o", os.path.join(out, "unfolded"), *jpegs], check=True)

    own_decodes(out, names, {n: pictures[n].size for n in names}, pixfold, unfold)

    manifest = []
    for name, jpeg in zip(names, jpegs):
        with open(os.path.join(out, name + ".orig.rgba"), "wb") as f:
            f.write(raw(os.path.join(out, name + ".png"), "RGBA"))
        with open(os.path.join(out, name + ".unfold.rgba"), "wb") as f:
            f.write(raw(os.path.join(out, "unfolded", name + "_unfolded.png"), "RGBA"))
        ppm = os.path.join(out, name + ".ppm")
        with open(ppm, "wb") as f:
            subprocess.run(["djpeg", "-dct", "int", "-ppm", jpeg], check=True, stdout=f)
        with open(os.path.join(out, name + ".djpeg.rgb"), "wb") as f:
            f.write(raw(ppm, "RGB"))
        width, height = pictures[name].size
        manifest.append({"name": name, "width": width, "height": height, "fullRows": 2 * height // 8 * 8,
                         "jpeg": name + "_png.jpg", "bytesPng": os.path.getsize(os.path.join(out, name + ".png")),
                         "bytesJpeg": os.path.getsize(jpeg)})

    Image.new("RGB", (8, 7), (90, 120, 200)).save(os.path.join(out, "odd.jpg"), quality=80)
    shutil.copy(os.path.join(out, "orb_64.png"), os.path.join(out, "notjpeg.jpg"))
    with open(os.path.join(out, "orb_64_png.jpg"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "truncated.jpg"), "wb") as f:
        f.write(whole[: len(whole) * 2 // 3])
    # Starts and ends as a JPEG does, with nothing a decoder can use between.
    with open(os.path.join(out, "damaged.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xfe\x00\x04ab" + bytes(range(256)) * 4 + b"\xff\xd9")
    huge = blank_jpeg(16384, 32766)
    with open(os.path.join(out, "huge.jpg"), "wb") as f:
        f.write(huge)
    frame = huge.index(b"\xff\xc0")
    with open(os.path.join(out, "huge_cut.jpg"), "wb") as f:
        f.write(huge[: frame + 6] + b"\xff\xd9")
    tree_fixtures(out, os.path.join(os.path.dirname(pixfold), "pixfold-tree"))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()

// pixfold's job done with sharp (libvips for Node.js), for bench/peers.sh:
// each PNG given becomes NAME_png.jpg beside it, the colour premultiplied by
// alpha (floor(A * C / 255)) on top and the alpha as grey below, quality 80,
// no chroma subsampling. All files in one process, one after the other.
//
//   node bench/peers/sharp_stack.js FILE.png...   (sharp found by NODE_PATH)
'use strict';
const sharp = require('sharp');

async function stack(path) {
  const {data, info} = await sharp(path).ensureAlpha().raw().toBuffer({resolveWithObject: true});
  const pixels = info.width * info.height;
  const out = Buffer.alloc(pixels * 6);
  for (let i = 0; i < pixels; i++) {
    const a = data[4 * i + 3];
    out[3 * i] = Math.floor((data[4 * i] * a) / 255);
    out[3 * i + 1] = Math.floor((data[4 * i + 1] * a) / 255);
    out[3 * i + 2] = Math.floor((data[4 * i + 2] * a) / 255);
    out[3 * (pixels + i)] = a;
    out[3 * (pixels + i) + 1] = a;
    out[3 * (pixels + i) + 2] = a;
  }
  await sharp(out, {raw: {width: info.width, height: 2 * info.height, channels: 3}})
      .jpeg({quality: 80, chromaSubsampling: '4:4:4'})
      .toFile(path.replace(/\.png$/, '_png.jpg'));
}

(async () => {
  for (const path of process.argv.slice(2)) await stack(path);
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});

// PixiJS v8 adapter: a Texture holding the rebuilt picture, premultiplied as
// Pixi blends it. The rebuild runs on the CPU (unfoldToImageData): Pixi v8
// has no public way to adopt a WebGL texture made outside it, and pixel data
// leave the texture to Pixi's own upload, whatever renderer it runs (tested
// with its WebGL renderer).
import { BufferImageSource, Texture } from 'pixi.js';
import { unfoldToImageData } from '../pixfold.js';

/**
 * @param {import('../pixfold.js').StackedSource} source a stacked JPEG
 * @param {{ scaleMode?: 'linear' | 'nearest' }} [options]
 * @returns {Promise<Texture>}
 */
export async function loadStackedPixiTexture(source, options = {}) {
  const image = await unfoldToImageData(source, { premultiplied: true });
  const resource = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength);
  return new Texture({
    source: new BufferImageSource({
      resource,
      width: image.width,
      height: image.height,
      alphaMode: 'premultiplied-alpha',
      scaleMode: options.scaleMode ?? 'linear',
    }),
  });
}

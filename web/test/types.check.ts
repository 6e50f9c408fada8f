// Compiled, never run: the declarations as a TypeScript user meets them.
import { decodeStacked, loadStackedTexture, unfoldToImageData } from '../pixfold.js';
import { loadStackedPixiTexture } from '../adapters/pixi.js';
import { loadStackedThreeTexture, premultipliedBlending } from '../adapters/three.js';
import { Sprite } from 'pixi.js';
import { SpriteMaterial, Sprite as ThreeSprite } from 'three';

export async function use(gl: WebGL2RenderingContext, gl1: WebGLRenderingContext, blob: Blob) {
  const texture: WebGLTexture = await loadStackedTexture(gl, 'hero_png.jpg');
  await loadStackedTexture(gl1, new URL('https://example.invalid/a_png.jpg'), { premultiplied: false, mipmaps: true, flipY: true });
  const image: ImageData = await unfoldToImageData(blob, { premultiplied: true });
  const bitmap: ImageBitmap = await decodeStacked(blob);
  const pixi = new Sprite(await loadStackedPixiTexture(bitmap, { scaleMode: 'nearest' }));
  const three = new ThreeSprite(new SpriteMaterial({ map: await loadStackedThreeTexture(image.width > 0 ? blob : 'x'), ...premultipliedBlending }));
  // @ts-expect-error: an unknown option is a mistake
  await loadStackedTexture(gl, blob, { premultiply: true });
  return [texture, pixi, three];
}

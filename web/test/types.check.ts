// Compiled, never run: the declarations as a TypeScript user meets them.
import { decodeStacked, loadManifest, loadStackedTexture, unfoldToImageData } from '../pixfold.js';
import type { ManifestEntry, PixfoldTree } from '../pixfold.js';
import { loadStackedPixiTexture, usePixfoldManifest } from '../adapters/pixi.js';
import { PixfoldTextureLoader, loadStackedThreeTexture, premultipliedBlending } from '../adapters/three.js';
import { Assets, Sprite, Texture } from 'pixi.js';
import { DataTexture, SpriteMaterial, Sprite as ThreeSprite } from 'three';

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

export async function useTree(gl: WebGL2RenderingContext, response: Response) {
  const tree: PixfoldTree = await loadManifest('assets/pixfold-manifest.json');
  await loadManifest(response);
  await loadManifest({ version: 1, files: [] }, new URL('https://example.invalid/assets/pixfold-manifest.json'));
  const entry: ManifestEntry = tree.entry('art/hero.png');
  const url: string = tree.url(entry.source);
  const image: ImageData = await tree.imageData('art/hero.png', { premultiplied: true });
  const texture: WebGLTexture = await tree.texture(gl, 'art/hero.png', { mipmaps: true, flipY: true });
  await usePixfoldManifest(tree);
  const pixi: Texture = await Assets.load('art/hero.png');
  const loader = new PixfoldTextureLoader(tree);
  const three: DataTexture = await loader.loadAsync('art/hero.png');
  loader.load('art/hero.png', (t: DataTexture) => t.dispose(), undefined, (error) => console.error(error));
  // @ts-expect-error: a source name is a string
  tree.has(42);
  return [url, image, texture, pixi, three];
}

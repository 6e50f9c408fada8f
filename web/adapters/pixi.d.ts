import type { Texture } from 'pixi.js';
import type { PixfoldTree, StackedSource } from '../pixfold.js';

/** A PixiJS v8 Texture of the rebuilt picture, premultiplied (Pixi's 'normal' blend mode). */
export function loadStackedPixiTexture(
  source: StackedSource,
  options?: { scaleMode?: 'linear' | 'nearest' },
): Promise<Texture>;

/** Lets Assets.load take the tree's source names ('art/hero.png') and give premultiplied Textures. */
export function usePixfoldManifest(manifest: string | URL | Response | PixfoldTree): Promise<PixfoldTree>;

import type { Texture } from 'pixi.js';
import type { StackedSource } from '../pixfold.js';

/** A PixiJS v8 Texture of the rebuilt picture, premultiplied (Pixi's 'normal' blend mode). */
export function loadStackedPixiTexture(
  source: StackedSource,
  options?: { scaleMode?: 'linear' | 'nearest' },
): Promise<Texture>;

import type { Blending, BlendingDstFactor, BlendingSrcFactor, DataTexture } from 'three';
import type { StackedSource } from '../pixfold.js';

/** A three.js DataTexture of the rebuilt picture, premultiplied, sRGB. */
export function loadStackedThreeTexture(source: StackedSource): Promise<DataTexture>;

/** Material parameters that blend a premultiplied map with ONE, ONE_MINUS_SRC_ALPHA. */
export const premultipliedBlending: Readonly<{
  transparent: true;
  blending: Blending;
  blendSrc: BlendingSrcFactor;
  blendDst: BlendingDstFactor;
  blendSrcAlpha: BlendingSrcFactor;
  blendDstAlpha: BlendingDstFactor;
}>;

import type { Blending, BlendingDstFactor, BlendingSrcFactor, DataTexture, LoadingManager } from 'three';
import { Loader } from 'three';
import type { PixfoldTree, StackedSource } from '../pixfold.js';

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

/** Loads a tree's sources by name as TextureLoader loads URLs: premultiplied, sRGB DataTextures. */
export class PixfoldTextureLoader extends Loader<DataTexture, string> {
  constructor(tree: PixfoldTree, manager?: LoadingManager);
  tree: PixfoldTree;
  load(
    source: string,
    onLoad?: (texture: DataTexture) => void,
    onProgress?: (event: ProgressEvent) => void,
    onError?: (error: unknown) => void,
  ): DataTexture;
}

// three.js adapter: a Texture holding the rebuilt picture, premultiplied,
// the material settings that blend it with ONE, ONE_MINUS_SRC_ALPHA, and a
// loader for a pixfold-tree output tree used as three's TextureLoader is.
// The pixels are marked sRGB like any colour texture, so three's colour
// management leaves them as they are on an sRGB output. The rebuild runs on
// the CPU (unfoldToImageData): a texture made by loadStackedTexture holds
// sRGB bytes in a plain RGBA8 texture, which three would take for linear
// values and brighten on the way out.
import {
  CustomBlending, DataTexture, LinearFilter, Loader, OneFactor, OneMinusSrcAlphaFactor,
  RGBAFormat, SRGBColorSpace, UnsignedByteType,
} from 'three';
import { unfoldToImageData } from '../pixfold.js';

// Premultiplied RGBA bytes, row 0 on top, into `texture` (a DataTexture).
function fill(texture, image) {
  const pixels = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength);
  texture.image = { data: pixels, width: image.width, height: image.height };
  texture.format = RGBAFormat;
  texture.type = UnsignedByteType;
  texture.colorSpace = SRGBColorSpace;
  texture.flipY = true; // three's texture coordinates start at the bottom row
  texture.premultiplyAlpha = false; // already premultiplied: not again on upload
  texture.magFilter = texture.minFilter = LinearFilter;
  texture.userData.premultipliedAlpha = true;
  texture.needsUpdate = true;
  return texture;
}

/**
 * @param {import('../pixfold.js').StackedSource} source a stacked JPEG
 * @returns {Promise<DataTexture>}
 */
export async function loadStackedThreeTexture(source) {
  return fill(new DataTexture(), await unfoldToImageData(source, { premultiplied: true }));
}

/**
 * Material parameters for a premultiplied texture: spread them into a
 * SpriteMaterial or MeshBasicMaterial (`new SpriteMaterial({ map, ...premultipliedBlending })`).
 * three's own `premultipliedAlpha` would multiply the colour by alpha again.
 */
export const premultipliedBlending = Object.freeze({
  transparent: true,
  blending: CustomBlending,
  blendSrc: OneFactor,
  blendDst: OneMinusSrcAlphaFactor,
  blendSrcAlpha: OneFactor,
  blendDstAlpha: OneMinusSrcAlphaFactor,
});

/**
 * Loads the sources of a pixfold-tree output tree by name, as three's
 * TextureLoader loads URLs: `load` hands back the texture at once and fills
 * it when the picture is ready; `loadAsync` (three's Loader) resolves with
 * it. Every texture is premultiplied (`userData.premultipliedAlpha`), sRGB,
 * and blends right with `premultipliedBlending`, whether the tree holds the
 * picture folded, kept or copied.
 */
export class PixfoldTextureLoader extends Loader {
  /**
   * @param {{ imageData: Function }} tree what loadManifest returns
   * @param {import('three').LoadingManager} [manager]
   */
  constructor(tree, manager) {
    super(manager);
    this.tree = tree;
  }

  load(source, onLoad, onProgress, onError) {
    const texture = new DataTexture();
    this.manager.itemStart(source);
    this.tree.imageData(source, { premultiplied: true }).then(
      (image) => {
        fill(texture, image);
        onLoad?.(texture);
        this.manager.itemEnd(source);
      },
      (error) => {
        if (onError) onError(error);
        else console.error(error);
        this.manager.itemError(source);
        this.manager.itemEnd(source);
      },
    );
    return texture;
  }
}

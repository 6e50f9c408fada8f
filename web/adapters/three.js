// three.js adapter: a Texture holding the rebuilt picture, premultiplied,
// and the material settings that blend it with ONE, ONE_MINUS_SRC_ALPHA.
// The pixels are marked sRGB like any colour texture, so three's colour
// management leaves them as they are on an sRGB output. The rebuild runs on
// the CPU (unfoldToImageData): a texture made by loadStackedTexture holds
// sRGB bytes in a plain RGBA8 texture, which three would take for linear
// values and brighten on the way out.
import {
  CustomBlending, DataTexture, LinearFilter, OneFactor, OneMinusSrcAlphaFactor,
  RGBAFormat, SRGBColorSpace, UnsignedByteType,
} from 'three';
import { unfoldToImageData } from '../pixfold.js';

/**
 * @param {import('../pixfold.js').StackedSource} source a stacked JPEG
 * @returns {Promise<DataTexture>}
 */
export async function loadStackedThreeTexture(source) {
  const image = await unfoldToImageData(source, { premultiplied: true });
  const pixels = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength);
  const texture = new DataTexture(pixels, image.width, image.height, RGBAFormat, UnsignedByteType);
  texture.colorSpace = SRGBColorSpace;
  texture.flipY = true; // three's texture coordinates start at the bottom row
  texture.premultiplyAlpha = false; // already premultiplied: not again on upload
  texture.magFilter = texture.minFilter = LinearFilter;
  texture.needsUpdate = true;
  return texture;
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

// Types of pixfold-web (pixfold.js). Every call rejects with an Error whose
// message starts with "pixfold: " (see pixfold.js for the texts).

/** A stacked JPEG: W × 2H, colour premultiplied over black above, alpha as grey below. */
export type StackedSource = string | URL | Blob | ImageBitmap | HTMLImageElement;

export interface StackedTextureOptions {
  /** Colour premultiplied by alpha (blend with ONE, ONE_MINUS_SRC_ALPHA); false: straight alpha. Default true. */
  premultiplied?: boolean;
  /** Build the mipmap chain (WebGL 1: power-of-two sizes only). Default false. */
  mipmaps?: boolean;
  /** Store the picture's bottom row first, as engines that upload with UNPACK_FLIP_Y_WEBGL expect. Default false. */
  flipY?: boolean;
}

export interface UnfoldOptions {
  /** Colour premultiplied by alpha, min(C', A), instead of straight. Default false. */
  premultiplied?: boolean;
}

/** Decodes a stacked JPEG into a W × 2H ImageBitmap, no colour management, no premultiplication. */
export function decodeStacked(source: StackedSource): Promise<ImageBitmap>;

/** Rebuilds the W × H picture on the CPU (Canvas 2D or OffscreenCanvas; works in a worker). */
export function unfoldToImageData(source: StackedSource, options?: UnfoldOptions): Promise<ImageData>;

/** Rebuilds the W × H picture on the GPU into a new texture of gl, in one render-to-texture pass. */
export function loadStackedTexture(
  gl: WebGLRenderingContext | WebGL2RenderingContext,
  source: StackedSource,
  options?: StackedTextureOptions,
): Promise<WebGLTexture>;

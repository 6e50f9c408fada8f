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

/** One entry of pixfold-manifest.json, as pixfold-tree writes it. */
export interface ManifestEntry {
  source: string;
  output: string | null;
  action: 'folded' | 'kept' | 'copied' | 'failed';
  width: number | null;
  height: number | null;
  source_bytes: number;
  output_bytes: number;
  psnr_colour: number | null;
  psnr_alpha: number | null;
  sha256: string | null;
  error: string | null;
}

/** A pixfold-tree output tree, read through its manifest; sources are named as in the source tree. */
export interface PixfoldTree {
  /** The manifest's URL, against which outputs resolve. */
  readonly baseUrl: string;
  /** The sources, in the manifest's order. */
  sources(): string[];
  has(source: string): boolean;
  /** The entry as written; throws "pixfold: no such asset: PATH". */
  entry(source: string): ManifestEntry;
  /** The output's URL (the stacked JPEG, or the kept or copied file); throws for a missing or failed source. */
  url(source: string): string;
  /** The picture, straight by default; a kept PNG exactly as decoded, premultiplied as ⌊A·C / 255⌋. */
  imageData(source: string, options?: UnfoldOptions): Promise<ImageData>;
  /** A new texture of gl holding the picture, premultiplied by default. */
  texture(
    gl: WebGLRenderingContext | WebGL2RenderingContext,
    source: string,
    options?: StackedTextureOptions,
  ): Promise<WebGLTexture>;
}

/** Reads OUT/pixfold-manifest.json (a URL, a Response, or the parsed object and its URL). */
export function loadManifest(source: string | URL | Response | object, baseUrl?: string | URL): Promise<PixfoldTree>;

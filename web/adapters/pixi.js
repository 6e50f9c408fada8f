// PixiJS v8 adapter: a Texture holding the rebuilt picture, premultiplied as
// Pixi blends it, and the Assets loader for a pixfold-tree output tree. The
// rebuild runs on the CPU (unfoldToImageData): Pixi v8 has no public way to
// adopt a WebGL texture made outside it, and pixel data leave the texture to
// Pixi's own upload, whatever renderer it runs (tested with its WebGL
// renderer).
import {
  BufferImageSource, ExtensionType, LoaderParserPriority, Texture, extensions,
} from 'pixi.js';
import { loadManifest, unfoldToImageData } from '../pixfold.js';

// Premultiplied RGBA bytes as a Texture; `data` is what Assets hands a
// loader (scaleMode, autoGenerateMipmaps, ...), so Pixi's own texture
// defaults and an asset's own settings hold as they do for any picture.
function textureOf(image, data = {}) {
  const resource = new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength);
  return new Texture({
    source: new BufferImageSource({
      ...data,
      resource,
      width: image.width,
      height: image.height,
      alphaMode: 'premultiplied-alpha',
    }),
  });
}

/**
 * @param {import('../pixfold.js').StackedSource} source a stacked JPEG
 * @param {{ scaleMode?: 'linear' | 'nearest' }} [options]
 * @returns {Promise<Texture>}
 */
export async function loadStackedPixiTexture(source, options = {}) {
  const image = await unfoldToImageData(source, { premultiplied: true });
  return textureOf(image, { scaleMode: options.scaleMode ?? 'linear' });
}

// The trees in use, the latest first: a source name found in several is
// taken from the one read last.
const trees = [];

const documentBase = () => (typeof document !== 'undefined' ? document.baseURI : globalThis.location?.href);

// Assets hands the loader the resolved URL: the source name itself, or that
// name under Assets' basePath. Both are looked up; each tree's names as
// absolute URLs are made once, on the first miss.
const absoluteNames = new WeakMap();

function find(url) {
  for (const tree of trees) {
    if (tree.has(url)) return { tree, source: url };
  }
  let absolute;
  try {
    absolute = new URL(url, documentBase()).href;
  } catch {
    return null;
  }
  for (const tree of trees) {
    let names = absoluteNames.get(tree);
    if (names === undefined) {
      names = new Map(tree.sources().map((source) =>
        [new URL(source.split('/').map(encodeURIComponent).join('/'), documentBase()).href, source]));
      absoluteNames.set(tree, names);
    }
    const source = names.get(absolute);
    if (source !== undefined) return { tree, source };
  }
  return null;
}

// Ahead of Pixi's own texture loader (priority High), so that a source name
// ending in .png is read through the tree and not fetched as it is.
let registered = false;
const pixfoldLoader = {
  name: 'pixfoldTree',
  id: 'pixfoldTree',
  extension: { type: ExtensionType.LoadParser, priority: LoaderParserPriority.High + 1, name: 'pixfoldTree' },
  test: (url) => find(url) !== null,
  async load(url, asset) {
    const found = find(url);
    const image = await found.tree.imageData(found.source, { premultiplied: true });
    return textureOf(image, asset?.data);
  },
  unload(texture) {
    texture.destroy(true);
  },
};

/**
 * Reads a pixfold-tree manifest (a URL, a Response, or the tree loadManifest
 * returned) and lets Assets load its sources by name: after it,
 * `await Assets.load('art/hero.png')` gives a Texture of the picture,
 * premultiplied, whether the tree holds it folded, kept or copied. Failed
 * entries and copied files that are not pictures reject as loadManifest's
 * tree does.
 *
 * @param {string | URL | Response | object} manifest
 */
export async function usePixfoldManifest(manifest) {
  const tree = typeof manifest?.imageData === 'function' ? manifest : await loadManifest(manifest);
  if (!trees.includes(tree)) trees.unshift(tree);
  if (!registered) {
    extensions.add(pixfoldLoader);
    registered = true;
  }
  return tree;
}

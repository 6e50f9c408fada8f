// The browser side of the output-tree tests: loadManifest, and the PixiJS and
// three.js loaders on top of it, run against the trees make_fixtures.py made
// with pixfold-tree. Pixel bytes go back to browser.test.mjs as base64.
import { Assets, Texture } from 'pixi.js';
import { loadManifest } from '/pixfold.js';
import { usePixfoldManifest } from '/adapters/pixi.js';
import { PixfoldTextureLoader } from '/adapters/three.js';
import { pixiOverBackground, threeOverBackground } from '/test/draw.js';
import { rejection, toBase64 } from '/test/shared.js';

const bytesOf = (image) => toBase64(new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength));

function context(version) {
  const canvas = Object.assign(document.createElement('canvas'), { width: 1, height: 1 });
  return canvas.getContext(version, { antialias: false, premultipliedAlpha: true, preserveDrawingBuffer: true });
}

function readTexture(gl, texture, width, height) {
  const framebuffer = gl.createFramebuffer();
  gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
  const pixels = new Uint8Array(width * height * 4);
  gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.deleteFramebuffer(framebuffer);
  return toBase64(pixels);
}

/** Each picture of the tree by every route: imageData both ways, texture in WebGL 2 and 1. */
export async function treePictures(manifestUrl, listed) {
  const tree = await loadManifest(manifestUrl);
  const result = {};
  for (const { source, width, height } of listed) {
    const r = {
      action: tree.entry(source).action,
      url: tree.url(source),
      straight: bytesOf(await tree.imageData(source)),
      premultiplied: bytesOf(await tree.imageData(source, { premultiplied: true })),
    };
    for (const version of ['webgl2', 'webgl']) {
      const gl = context(version);
      r[version] = {
        premultiplied: readTexture(gl, await tree.texture(gl, source), width, height),
        straight: readTexture(gl, await tree.texture(gl, source, { premultiplied: false }), width, height),
        flipped: readTexture(gl, await tree.texture(gl, source, { flipY: true }), width, height),
      };
      if (version === 'webgl2') {
        const mipmapped = await tree.texture(gl, source, { mipmaps: true });
        r[version].mipmapped = readTexture(gl, mipmapped, width, height);
        gl.bindTexture(gl.TEXTURE_2D, mipmapped);
        r[version].minFilter = gl.getTexParameter(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER) === gl.LINEAR_MIPMAP_LINEAR;
      }
    }
    result[source] = r;
  }
  return result;
}

/** The same tree read from a Response and from the parsed object with its base URL. */
export async function treeOtherForms(manifestUrl, source) {
  const absolute = new URL(manifestUrl, location.href).href;
  const fromResponse = await loadManifest(await fetch(absolute));
  const parsed = await (await fetch(absolute)).json();
  const fromObject = await loadManifest(parsed, absolute);
  return {
    urls: [fromResponse.url(source), fromObject.url(source)],
    pixels: [bytesOf(await fromResponse.imageData(source)), bytesOf(await fromObject.imageData(source))],
  };
}

/** The rejection of each bad manifest (given parsed) and of each bad request to a good one. */
export async function treeErrors(manifestUrl, badManifests) {
  const tree = await loadManifest(manifestUrl);
  const gl = context('webgl2');
  const both = async (source) => ({
    image: await rejection(tree.imageData(source)),
    texture: await rejection(tree.texture(gl, source)),
  });
  const result = {
    missing: await both('art/nothing.png'),
    failed: await both('broken.png'),
    notPicture: await both('notes/readme.txt'),
    entryMissing: await rejection((async () => tree.entry('art/nothing.png'))()),
    badJson: await rejection(loadManifest(new Response('{"version":1,"files":[', { status: 200 }))),
    notFound: await rejection(loadManifest('/fixtures/tree/no-manifest.json')),
    bad: [],
  };
  for (const manifest of badManifests) result.bad.push(await rejection(loadManifest(manifest, location.href)));
  return result;
}

let openTree = null;

/** Step by step, so that the test can look at the server's log between steps. */
export async function treeStep(step, arg) {
  if (step === 'open') {
    openTree = await loadManifest(arg);
    return openTree.sources().length;
  }
  if (step === 'twice') {
    // Two calls at once and a third after: one fetch of the output.
    const gl = context('webgl2');
    await Promise.all([openTree.imageData(arg), openTree.texture(gl, arg)]);
    await openTree.imageData(arg, { premultiplied: true });
    return true;
  }
  throw new Error(`unknown step ${step}`);
}

/** PixiJS: Assets.load of several sources at once, each texture's bytes and a drawing over the background. */
export async function pixiTree(manifestUrl, sources, drawn) {
  await usePixfoldManifest(manifestUrl);
  const textures = await Assets.load(sources);
  const result = { textures: {} };
  for (const source of sources) {
    const texture = textures[source];
    result.textures[source] = {
      isTexture: texture instanceof Texture,
      width: texture.width,
      height: texture.height,
      alphaMode: texture.source.alphaMode,
      bytes: toBase64(texture.source.resource),
    };
  }
  const { width, height } = textures[drawn];
  result.drawn = toBase64(await pixiOverBackground(textures[drawn], width, height));
  // An asset's own data hold as for any picture: here, Pixi's mipmaps.
  Assets.add({ alias: 'clear with mipmaps', src: 'ui/clear.png', data: { autoGenerateMipmaps: true } });
  const mipmapped = await Assets.load('clear with mipmaps');
  result.mipmaps = [mipmapped.source.autoGenerateMipmaps, textures[drawn].source.autoGenerateMipmaps];
  result.failed = await rejection(Assets.load('broken.png'));
  result.notPicture = await rejection(Assets.load('notes/readme.txt'));
  return result;
}

/** three.js: PixfoldTextureLoader by both calls, each texture's bytes, a drawing, and the error callback. */
export async function threeTree(manifestUrl, sources, drawn) {
  const loader = new PixfoldTextureLoader(await loadManifest(manifestUrl));
  const result = { textures: {} };
  for (const source of sources) {
    const texture = await loader.loadAsync(source);
    result.textures[source] = {
      width: texture.image.width,
      height: texture.image.height,
      flipY: texture.flipY,
      premultiplyAlpha: texture.premultiplyAlpha,
      premultipliedAlpha: texture.userData.premultipliedAlpha,
      colorSpace: texture.colorSpace,
      bytes: toBase64(texture.image.data),
    };
  }
  const map = await new Promise((resolve, reject) => {
    const returned = loader.load(drawn, (texture) => resolve({ texture, same: texture === returned }), undefined, reject);
  });
  result.sameTexture = map.same;
  const { width, height } = map.texture.image;
  result.drawn = toBase64(threeOverBackground(map.texture, width, height));
  result.failed = await new Promise((resolve) => {
    loader.load('broken.png', () => resolve('loaded'), undefined, (error) => resolve(error.message));
  });
  result.failedAsync = await rejection(loader.loadAsync('notes/readme.txt'));
  return result;
}

/** A PNG (a screenshot, opaque) as RGBA bytes: opaque, so Canvas 2D gives them exactly. */
export async function decodeScreenshot(base64) {
  const blob = new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/png' });
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d', { willReadFrequently: true });
  canvas.drawImage(bitmap, 0, 0);
  return { width: bitmap.width, height: bitmap.height, pixels: bytesOf(canvas.getImageData(0, 0, bitmap.width, bitmap.height)) };
}

/**
 * One load of a whole tree into WebGL 2 textures, timed: through the
 * manifest (`tree`), or the PNG originals fetched and uploaded as a page
 * without pixfold would (`png`). All requests at once, as a loading screen
 * issues them; gl.finish() so that the GPU's work is counted.
 */
export async function loadAll(kind, manifestUrl, pngFolder) {
  const gl = context('webgl2');
  const start = performance.now();
  let count;
  if (kind === 'tree') {
    const tree = await loadManifest(manifestUrl);
    const textures = await Promise.all(tree.sources().map((source) => tree.texture(gl, source)));
    count = textures.length;
  } else {
    const tree = await loadManifest(manifestUrl); // for the names only: fetched outside the clock below
    const names = tree.sources();
    const begin = performance.now();
    const textures = await Promise.all(names.map(async (name) => {
      const blob = await (await fetch(`${pngFolder}/${name}`)).blob();
      const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'premultiply', colorSpaceConversion: 'none' });
      const texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
      bitmap.close();
      return texture;
    }));
    count = textures.length;
    gl.finish();
    return { count, ms: performance.now() - begin };
  }
  gl.finish();
  return { count, ms: performance.now() - start };
}

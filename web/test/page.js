// The browser side of the tests: each export runs in Chromium and hands pixel
// bytes back (base64) to browser.test.mjs, which holds the oracles.
import { decodeStacked, loadStackedTexture, unfoldToImageData } from '/pixfold.js';
import { loadStackedPixiTexture } from '/adapters/pixi.js';
import { loadStackedThreeTexture } from '/adapters/three.js';
import { pixiOverBackground, readCanvas, threeOverBackground } from '/test/draw.js';
import { background, rejection, toBase64 } from '/test/shared.js';

const fixture = (file) => `/fixtures/${file}`;
const bytesOf = (imageData) => new Uint8Array(imageData.data.buffer);

function context(version, width = 1, height = 1) {
  const canvas = Object.assign(document.createElement('canvas'), { width, height });
  const gl = canvas.getContext(version, { antialias: false, premultipliedAlpha: true, preserveDrawingBuffer: true });
  if (!gl) throw new Error(`no ${version} context`);
  return gl;
}

// Reads a level of a texture through a framebuffer: row 0 first.
function readTexture(gl, texture, width, height, level = 0) {
  const framebuffer = gl.createFramebuffer();
  gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, level);
  const pixels = new Uint8Array(width * height * 4);
  gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.deleteFramebuffer(framebuffer);
  return pixels;
}

/** The browser's decode of a stacked JPEG by two routes: Canvas 2D and a WebGL upload. */
export async function decodes(name) {
  const blob = await (await fetch(fixture(`${name}_png.jpg`))).blob();
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  const { width, height } = bitmap;
  const canvas = new OffscreenCanvas(width, height).getContext('2d', { willReadFrequently: true });
  canvas.drawImage(bitmap, 0, 0);
  const gl = context('webgl2');
  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
  return {
    canvas: toBase64(new Uint8Array(canvas.getImageData(0, 0, width, height).data.buffer)),
    webgl: toBase64(readTexture(gl, texture, width, height)),
  };
}

function inWorker(url) {
  const worker = new Worker('/test/worker.js', { type: 'module' });
  return new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => {
      worker.terminate();
      if (data.error) reject(new Error(data.error));
      else resolve(new Uint8Array(data.pixels.buffer));
    };
    worker.onerror = (event) => reject(new Error(event.message));
    worker.postMessage(url);
  });
}

/** Every rebuild of one picture: the CPU from each kind of source, the GPU in WebGL 2 and 1. */
export async function rebuilds(name) {
  const url = fixture(`${name}_png.jpg`);
  const blob = await (await fetch(url)).blob();
  const image = new Image();
  image.src = url;
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  const width = bitmap.width;
  const height = bitmap.height / 2;
  const result = {
    straight: toBase64(bytesOf(await unfoldToImageData(url))),
    premultiplied: toBase64(bytesOf(await unfoldToImageData(url, { premultiplied: true }))),
    fromBlob: toBase64(bytesOf(await unfoldToImageData(blob))),
    fromImage: toBase64(bytesOf(await unfoldToImageData(image))),
    fromBitmap: toBase64(bytesOf(await unfoldToImageData(bitmap))),
    inWorker: toBase64(await inWorker(new URL(url, location.href).href)),
  };
  for (const version of ['webgl2', 'webgl']) {
    const gl = context(version);
    const premultiplied = await loadStackedTexture(gl, url);
    const straight = await loadStackedTexture(gl, bitmap, { premultiplied: false });
    result[version] = {
      premultiplied: toBase64(readTexture(gl, premultiplied, width, height)),
      straight: toBase64(readTexture(gl, straight, width, height)),
    };
  }
  return result;
}

/**
 * The texture's other options and its manners in a context an engine owns:
 * flipY, mipmaps (level 1 read back in WebGL 2), and the GL state around the
 * call left as it was.
 */
export async function textureOptions(name, width, height) {
  const url = fixture(`${name}_png.jpg`);
  const gl = context('webgl2', 7, 5);
  // State an engine might have set: all of it must survive the call.
  const program = makeProgram(gl);
  gl.useProgram(program);
  const ownTexture = gl.createTexture();
  const framebuffer = gl.createFramebuffer();
  const buffer = gl.createBuffer();
  const vertexArray = gl.createVertexArray();
  gl.bindVertexArray(vertexArray);
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.activeTexture(gl.TEXTURE3);
  gl.bindTexture(gl.TEXTURE_2D, ownTexture);
  gl.activeTexture(gl.TEXTURE0);
  gl.bindTexture(gl.TEXTURE_2D, ownTexture);
  gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
  gl.enable(gl.BLEND);
  gl.enable(gl.SCISSOR_TEST);
  gl.scissor(0, 0, 1, 1);
  gl.colorMask(true, false, true, false);
  gl.viewport(1, 2, 3, 4);
  gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const snapshot = () => ({
    program: gl.getParameter(gl.CURRENT_PROGRAM) === program,
    texture: gl.getParameter(gl.TEXTURE_BINDING_2D) === ownTexture,
    activeTexture: gl.getParameter(gl.ACTIVE_TEXTURE) - gl.TEXTURE0,
    framebuffer: gl.getParameter(gl.FRAMEBUFFER_BINDING) === framebuffer,
    arrayBuffer: gl.getParameter(gl.ARRAY_BUFFER_BINDING) === buffer,
    vertexArray: gl.getParameter(gl.VERTEX_ARRAY_BINDING) === vertexArray,
    blend: gl.isEnabled(gl.BLEND),
    scissor: gl.isEnabled(gl.SCISSOR_TEST),
    colorMask: gl.getParameter(gl.COLOR_WRITEMASK),
    viewport: Array.from(gl.getParameter(gl.VIEWPORT)),
    flipY: gl.getParameter(gl.UNPACK_FLIP_Y_WEBGL),
    alignment: gl.getParameter(gl.UNPACK_ALIGNMENT),
  });
  const before = snapshot();
  const plain = await loadStackedTexture(gl, url);
  const flipped = await loadStackedTexture(gl, url, { flipY: true });
  const mipmapped = await loadStackedTexture(gl, url, { mipmaps: true });
  const after = snapshot();
  gl.disable(gl.SCISSOR_TEST);
  gl.colorMask(true, true, true, true);
  gl.bindTexture(gl.TEXTURE_2D, mipmapped);
  return {
    before,
    after,
    plain: toBase64(readTexture(gl, plain, width, height)),
    flipped: toBase64(readTexture(gl, flipped, width, height)),
    level0: toBase64(readTexture(gl, mipmapped, width, height)),
    level1: toBase64(readTexture(gl, mipmapped, width >> 1, height >> 1, 1)),
    minFilter: gl.getTexParameter(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER) === gl.LINEAR_MIPMAP_LINEAR,
    ...(await withoutVertexArrays(url, width, height)),
  };
}

// A WebGL 1 context that lacks OES_vertex_array_object (seen as an engine
// sees it, through a wrapper that hides the extension): attribute 0 is then
// shared with the engine and must come back as it was.
async function withoutVertexArrays(url, width, height) {
  const gl = context('webgl');
  const bare = new Proxy(gl, {
    get(target, key) {
      if (key === 'getExtension') return (name) => (name === 'OES_vertex_array_object' ? null : target.getExtension(name));
      const value = target[key];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, 64, gl.STATIC_DRAW);
  gl.vertexAttribPointer(0, 3, gl.UNSIGNED_BYTE, true, 12, 4);
  gl.disableVertexAttribArray(0);
  const attribute = () => [
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_ENABLED),
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_BUFFER_BINDING) === buffer,
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_SIZE),
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_TYPE),
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_NORMALIZED),
    gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_STRIDE),
    gl.getVertexAttribOffset(0, gl.VERTEX_ATTRIB_ARRAY_POINTER),
    gl.getParameter(gl.ARRAY_BUFFER_BINDING) === buffer,
  ];
  const attributeBefore = attribute();
  const texture = await loadStackedTexture(bare, url);
  return {
    attributeBefore,
    attributeAfter: attribute(),
    noVertexArrays: toBase64(readTexture(gl, texture, width, height)),
  };
}

const drawVertex = `
attribute vec2 corner;
varying vec2 at;
void main() { at = corner * 0.5 + 0.5; gl_Position = vec4(corner, 0.0, 1.0); }`;
const drawFragment = `
precision highp float;
uniform sampler2D picture;
varying vec2 at;
void main() { gl_FragColor = texture2D(picture, vec2(at.x, 1.0 - at.y)); }`;

// Draws a texture over the whole viewport, its row 0 at the top.
function makeProgram(gl) {
  const program = gl.createProgram();
  for (const [type, text] of [[gl.VERTEX_SHADER, drawVertex], [gl.FRAGMENT_SHADER, drawFragment]]) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    gl.attachShader(program, shader);
  }
  gl.bindAttribLocation(program, 0, 'corner');
  gl.linkProgram(program);
  return program;
}

/** The rebuilt texture blended with ONE, ONE_MINUS_SRC_ALPHA over the known background. */
export async function blend(name) {
  const bitmap = await decodeStacked(fixture(`${name}_png.jpg`));
  const width = bitmap.width;
  const height = bitmap.height / 2;
  const gl = context('webgl2', width, height);
  const sprite = await loadStackedTexture(gl, bitmap);
  const backdrop = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, backdrop);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, background(width, height));
  gl.useProgram(makeProgram(gl));
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  gl.viewport(0, 0, width, height);
  gl.bindTexture(gl.TEXTURE_2D, backdrop);
  gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  gl.enable(gl.BLEND);
  gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
  gl.bindTexture(gl.TEXTURE_2D, sprite);
  gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  return toBase64(readCanvas(gl, width, height));
}

/** One sprite drawn by PixiJS over the background sprite, read back. */
export async function pixi(name, width, height) {
  return toBase64(await pixiOverBackground(await loadStackedPixiTexture(fixture(`${name}_png.jpg`)), width, height));
}

/** One sprite drawn by three.js over the background sprite, read back. */
export async function three(name, width, height) {
  return toBase64(threeOverBackground(await loadStackedThreeTexture(fixture(`${name}_png.jpg`)), width, height));
}

/** The message each bad input is rejected with, by the CPU and the GPU calls. */
export async function errors() {
  const gl = context('webgl2');
  const results = {};
  for (const file of ['odd.jpg', 'notjpeg.jpg', 'truncated.jpg', 'damaged.jpg', 'missing.jpg', 'huge.jpg',
    'huge_cut.jpg']) {
    results[file] = {
      cpu: await rejection(unfoldToImageData(fixture(file))),
      gpu: await rejection(loadStackedTexture(gl, fixture(file))),
    };
  }
  const oddBitmap = await createImageBitmap(await (await fetch(fixture('odd.jpg'))).blob());
  results.oddBitmap = { cpu: await rejection(unfoldToImageData(oddBitmap)) };
  results.number = { cpu: await rejection(unfoldToImageData(42)) };
  const broken = new Image();
  broken.src = fixture('damaged.jpg');
  results.brokenImage = { cpu: await rejection(unfoldToImageData(broken)) };
  results.mipmapsWebgl1 = {
    gpu: await rejection(loadStackedTexture(context('webgl'), fixture('odd_5x3_png.jpg'), { mipmaps: true })),
  };
  const lost = context('webgl');
  lost.getExtension('WEBGL_lose_context').loseContext();
  results.lostContext = { gpu: await rejection(loadStackedTexture(lost, fixture('orb_64_png.jpg'))) };
  return results;
}

/** The demo page: loaded, and its two views (rebuilt, original) read back. */
export async function demo() {
  const frame = document.createElement('iframe');
  frame.style.width = '900px';
  frame.style.height = '700px';
  document.body.appendChild(frame);
  await new Promise((resolve) => {
    frame.onload = resolve;
    frame.src = '/demo/index.html';
  });
  const inner = frame.contentDocument;
  while (!inner.body.dataset.ready) await new Promise((resolve) => setTimeout(resolve, 50));
  const view = inner.getElementById('view');
  // Read right after drawing, while the drawing buffer still holds the frame.
  const read = (button) => {
    inner.getElementById(button).click();
    const copy = new OffscreenCanvas(view.width, view.height).getContext('2d');
    copy.drawImage(view, 0, 0);
    return new Uint8Array(copy.getImageData(0, 0, view.width, view.height).data.buffer);
  };
  const result = {
    ready: inner.body.dataset.ready,
    status: inner.getElementById('status').textContent,
    rows: inner.querySelectorAll('#sizes tbody tr').length,
    rebuilt: toBase64(read('rebuilt')),
    original: toBase64(read('original')),
  };
  frame.remove();
  return result;
}
export * from '/test/tree_page.js';

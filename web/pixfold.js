// pixfold-web: reads the stacked JPEGs that pixfold writes and rebuilds the
// transparent picture, on the GPU as a WebGL texture or on the CPU as
// ImageData. Plain ES module, no dependencies, no build step.
//
// A stacked JPEG is W × 2H pixels: rows 0..H-1 hold the colour premultiplied
// over black (C' = ⌊A·C / 255⌋ before compression), rows H..2H-1 the alpha as
// grey (R = G = B = A). The rebuild follows pixfold-unfold exactly:
//   A = ⌊(R + G + B + 1) / 3⌋ of the lower half (the rounded mean, since JPEG
//       noise leaves the three channels a level or two apart);
//   straight colour: (0, 0, 0, 0) where A = 0, else
//       min(255, ⌊(C'·255 + ⌊A/2⌋) / A⌋);
//   premultiplied colour: min(C', A), so that blending with ONE,
//       ONE_MINUS_SRC_ALPHA never adds light where noise left C' above A.

/** @typedef {string | URL | Blob | ImageBitmap | HTMLImageElement} StackedSource */

/**
 * @typedef {object} StackedTextureOptions
 * @property {boolean} [premultiplied=true] colour premultiplied by alpha (blend
 *   with ONE, ONE_MINUS_SRC_ALPHA); false gives straight alpha.
 * @property {boolean} [mipmaps=false] build the mipmap chain of the rebuilt
 *   texture (WebGL 1: only for power-of-two sizes).
 * @property {boolean} [flipY=false] store the picture's bottom row first, as
 *   engines that upload with UNPACK_FLIP_Y_WEBGL expect (three.js).
 */

/**
 * @typedef {object} UnfoldOptions
 * @property {boolean} [premultiplied=false] colour premultiplied by alpha,
 *   min(C', A), instead of straight.
 */

// Decoding: no colour management and no premultiplication, so the bytes are
// those of the JPEG decoder. A JPEG has no alpha channel: every decoded pixel
// is opaque, and premultiplying by 255 changes nothing anyway.
const bitmapOptions = {
  premultiplyAlpha: 'none',
  colorSpaceConversion: 'none',
  imageOrientation: 'none',
};

function failure(message) {
  return new Error(`pixfold: ${message}`);
}

// FF D8 starts every JPEG and a marker's FF follows it; FF D9 ends it. Entropy-
// coded data stuff every FF with 00 and restart markers are FF D0..D7, so a
// file cut anywhere in its scan has no FF D9 in its last bytes. A few bytes of
// padding after the end are allowed, as decoders allow them.
const kTailSearch = 32;

function checkJpegBytes(bytes) {
  if (bytes.length < 3 || bytes[0] !== 0xff || bytes[1] !== 0xd8 || bytes[2] !== 0xff) {
    throw failure('not a JPEG file');
  }
  for (let i = bytes.length - 2; i >= Math.max(2, bytes.length - kTailSearch); i--) {
    if (bytes[i] === 0xff && bytes[i + 1] === 0xd9) return;
  }
  throw failure('damaged or truncated JPEG');
}

// The largest picture the browser decodes. Chromium holds the decoded RGBA
// pixels in one allocation, and its allocator refuses one of 2 GiB − 2 MiB
// or more; such a JPEG is refused at once with the same error as a damaged
// one. Measured in Chromium 156: 16384 × 32734 decodes, 16384 × 32736
// (exactly 2^31 − 2^21 bytes) and a 16384 × 32766 stacked JPEG do not.
const kMaxDecodedBytes = 2 ** 31 - 2 ** 21;

// SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): the frame header markers.
const isFrameMarker = (m) => m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;

// The frame's size, { width, height }, from the first frame header (T.81
// B.1.1 and B.2.2), or null when there is none before the scan or the end.
// Each marker segment's length is checked against the bytes there are, so a
// cut or damaged file never reads past its end.
function frameSize(bytes) {
  let at = 2;
  while (at + 1 < bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at++; // a fill byte before the marker
      continue;
    }
    at += 2;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue; // no length
    if (marker === 0x00 || marker === 0xd8 || marker === 0xd9 || marker === 0xda) return null;
    if (at + 2 > bytes.length) return null;
    const length = (bytes[at] << 8) | bytes[at + 1];
    if (length < 2 || at + length > bytes.length) return null;
    if (isFrameMarker(marker)) {
      if (length < 8) return null; // Lf, P, Y, X, Nf
      return { width: (bytes[at + 5] << 8) | bytes[at + 6], height: (bytes[at + 3] << 8) | bytes[at + 4] };
    }
    at += length;
  }
  return null;
}

function checkFrameSize(bytes) {
  const frame = frameSize(bytes);
  if (frame !== null && frame.width * frame.height * 4 >= kMaxDecodedBytes) {
    throw failure(`${frame.width} × ${frame.height} is too large for the browser to decode`);
  }
}

async function blobOf(source) {
  if (source instanceof Blob) return source;
  let response;
  try {
    response = await fetch(source);
  } catch (error) {
    throw failure(`cannot fetch ${source}: ${error.message}`);
  }
  if (!response.ok) throw failure(`cannot fetch ${source}: HTTP ${response.status}`);
  return response.blob();
}

/**
 * Decodes a stacked JPEG into an ImageBitmap of W × 2H pixels, exactly as the
 * browser's JPEG decoder gives them (no colour management, no
 * premultiplication). An ImageBitmap source is checked and returned as is;
 * any other source gives a new bitmap, which the caller may close.
 *
 * Rejects with an Error whose message starts with "pixfold: ": "not a JPEG
 * file", "damaged or truncated JPEG", "W × 2H is too large for the browser to
 * decode" (read from the JPEG's header, before decoding), "odd height: not a
 * stacked picture", "cannot fetch URL: ...", "the picture could not be
 * decoded".
 *
 * @param {StackedSource} source
 * @returns {Promise<ImageBitmap>}
 */
export async function decodeStacked(source) {
  let bitmap;
  if (typeof ImageBitmap !== 'undefined' && source instanceof ImageBitmap) {
    bitmap = source;
  } else if (typeof HTMLImageElement !== 'undefined' && source instanceof HTMLImageElement) {
    try {
      await source.decode();
      bitmap = await createImageBitmap(source, bitmapOptions);
    } catch {
      throw failure('the picture could not be decoded');
    }
  } else if (typeof source === 'string' || source instanceof URL || source instanceof Blob) {
    const blob = await blobOf(source);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    checkJpegBytes(bytes);
    checkFrameSize(bytes);
    try {
      bitmap = await createImageBitmap(blob, bitmapOptions);
    } catch {
      throw failure('damaged or truncated JPEG');
    }
  } else {
    throw failure('the source must be a URL, a Blob, an ImageBitmap or an HTMLImageElement');
  }
  if (bitmap.height % 2 !== 0) {
    if (bitmap !== source) bitmap.close();
    throw failure('odd height: not a stacked picture');
  }
  return bitmap;
}

// ---- CPU ----------------------------------------------------------------

// (C'·255 + ⌊A/2⌋) / A clamped to 255 at [A·256 + C'], for A in 1..255; the
// row of A = 0 is all zeros. 64 KiB, made on first use. Example: A = 128,
// C' = 100 gives (25500 + 64) / 128 = 199.
let unpremultiplyTable = null;

// ⌊(R + G + B + 1) / 3⌋ at [R + G + B]: the alpha rule without a division.
const alphaOfSum = Uint8Array.from({ length: 766 }, (_, sum) => Math.floor((sum + 1) / 3));

function unpremultiplyRows() {
  if (unpremultiplyTable === null) {
    unpremultiplyTable = new Uint8Array(256 * 256);
    for (let a = 1; a < 256; a++) {
      for (let c = 0; c < 256; c++) {
        unpremultiplyTable[a * 256 + c] = Math.min(255, Math.floor((c * 255 + (a >> 1)) / a));
      }
    }
  }
  return unpremultiplyTable;
}

function canvas2d(width, height) {
  const canvas =
    typeof OffscreenCanvas !== 'undefined'
      ? new OffscreenCanvas(width, height)
      : Object.assign(document.createElement('canvas'), { width, height });
  // alpha: false makes the canvas opaque, so nothing is ever premultiplied
  // or divided on the way out: getImageData gives the decoder's bytes.
  return canvas.getContext('2d', { alpha: false, colorSpace: 'srgb', willReadFrequently: true });
}

/**
 * Rebuilds the picture on the CPU (Canvas 2D or OffscreenCanvas; works in a
 * worker): a W × H ImageData, straight alpha by pixfold-unfold's rule, or
 * premultiplied with `premultiplied: true`.
 *
 * @param {StackedSource} source
 * @param {UnfoldOptions} [options]
 * @returns {Promise<ImageData>}
 */
export async function unfoldToImageData(source, options = {}) {
  const bitmap = await decodeStacked(source);
  const width = bitmap.width;
  const height = bitmap.height / 2;
  let stacked;
  try {
    const context = canvas2d(width, 2 * height);
    context.drawImage(bitmap, 0, 0);
    stacked = context.getImageData(0, 0, width, 2 * height).data;
  } finally {
    if (bitmap !== source) bitmap.close();
  }
  const pixels = new Uint8ClampedArray(width * height * 4);
  const alphaStart = width * height * 4;
  const table = options.premultiplied ? null : unpremultiplyRows();
  for (let p = 0; p < alphaStart; p += 4) {
    const q = alphaStart + p;
    const a = alphaOfSum[stacked[q] + stacked[q + 1] + stacked[q + 2]];
    if (table) {
      const row = a << 8;
      pixels[p] = table[row + stacked[p]];
      pixels[p + 1] = table[row + stacked[p + 1]];
      pixels[p + 2] = table[row + stacked[p + 2]];
    } else {
      pixels[p] = Math.min(stacked[p], a);
      pixels[p + 1] = Math.min(stacked[p + 1], a);
      pixels[p + 2] = Math.min(stacked[p + 2], a);
    }
    pixels[p + 3] = a;
  }
  return new ImageData(pixels, width, height);
}

// ---- GPU ----------------------------------------------------------------

const vertexShader = `
attribute vec2 corner;
void main() { gl_Position = vec4(corner, 0.0, 1.0); }
`;

// One output pixel per fragment, sampled with NEAREST at texel centres: the
// colour at row y of the upper half, the alpha at row y + H, so nothing is
// filtered across the cut. Byte arithmetic in floats: every value is an
// integer below 2^16, exact in highp; the divisions get half a step of room
// (a sum s = 3k gives (3k + 0.5) / 3 = k + 0.17) so a reciprocal that is a
// little off never moves the floor.
const fragmentShader = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D stacked;
uniform vec2 size;       // W, H of the rebuilt picture
uniform bool straight;
uniform bool flipY;
vec3 bytes(vec2 at) { return floor(texture2D(stacked, at).rgb * 255.0 + 0.5); }
void main() {
  float y = flipY ? size.y - gl_FragCoord.y : gl_FragCoord.y;
  float u = gl_FragCoord.x / size.x;
  vec3 c = bytes(vec2(u, y / (2.0 * size.y)));
  vec3 g = bytes(vec2(u, (y + size.y) / (2.0 * size.y)));
  float a = floor((g.r + g.g + g.b + 1.5) / 3.0);
  if (straight) {
    c = a == 0.0 ? vec3(0.0)
                 : min(vec3(255.0), floor((c * 255.0 + floor(a / 2.0) + 0.5) / a));
  } else {
    c = min(c, vec3(a));
  }
  gl_FragColor = vec4(c, a) / 255.0;
}
`;

const programs = new WeakMap();

function compile(gl, type, text) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, text);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
    const log = gl.getShaderInfoLog(shader);
    gl.deleteShader(shader);
    throw failure(`shader: ${log}`);
  }
  return shader;
}

// One program and one vertex buffer per context, made on first use.
function resources(gl) {
  const known = programs.get(gl);
  if (known && gl.isProgram(known.program)) return known;
  const program = gl.createProgram();
  const vs = compile(gl, gl.VERTEX_SHADER, vertexShader);
  const fs = compile(gl, gl.FRAGMENT_SHADER, fragmentShader);
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.bindAttribLocation(program, 0, 'corner');
  gl.linkProgram(program);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
    throw failure(`program: ${gl.getProgramInfoLog(program)}`);
  }
  const made = {
    program,
    buffer: gl.createBuffer(),
    stacked: gl.getUniformLocation(program, 'stacked'),
    size: gl.getUniformLocation(program, 'size'),
    straight: gl.getUniformLocation(program, 'straight'),
    flipY: gl.getUniformLocation(program, 'flipY'),
  };
  const previous = gl.getParameter(gl.ARRAY_BUFFER_BINDING);
  gl.bindBuffer(gl.ARRAY_BUFFER, made.buffer);
  // One triangle that covers the whole viewport.
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  gl.bindBuffer(gl.ARRAY_BUFFER, previous);
  programs.set(gl, made);
  return made;
}

// Engines (three.js, PixiJS) cache GL state on their side: every piece of
// state the pass changes is read first and put back afterwards.
function saveState(gl) {
  const gl2 = typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext;
  const vao = gl2 ? null : gl.getExtension('OES_vertex_array_object');
  const capabilities = [
    gl.BLEND, gl.CULL_FACE, gl.DEPTH_TEST, gl.DITHER, gl.POLYGON_OFFSET_FILL,
    gl.SAMPLE_ALPHA_TO_COVERAGE, gl.SAMPLE_COVERAGE, gl.SCISSOR_TEST, gl.STENCIL_TEST,
  ];
  if (gl2) capabilities.push(gl.RASTERIZER_DISCARD);
  const unpack = [
    gl.UNPACK_FLIP_Y_WEBGL, gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL,
    gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.UNPACK_ALIGNMENT,
  ];
  if (gl2) unpack.push(gl.UNPACK_ROW_LENGTH, gl.UNPACK_SKIP_ROWS, gl.UNPACK_SKIP_PIXELS);
  const state = {
    gl2,
    vao,
    capabilities: capabilities.map((c) => [c, gl.isEnabled(c)]),
    unpack: unpack.map((p) => [p, gl.getParameter(p)]),
    activeTexture: gl.getParameter(gl.ACTIVE_TEXTURE),
    program: gl.getParameter(gl.CURRENT_PROGRAM),
    arrayBuffer: gl.getParameter(gl.ARRAY_BUFFER_BINDING),
    viewport: gl.getParameter(gl.VIEWPORT),
    colorMask: gl.getParameter(gl.COLOR_WRITEMASK),
  };
  gl.activeTexture(gl.TEXTURE0);
  state.texture = gl.getParameter(gl.TEXTURE_BINDING_2D);
  if (gl2) {
    state.drawFramebuffer = gl.getParameter(gl.DRAW_FRAMEBUFFER_BINDING);
    state.readFramebuffer = gl.getParameter(gl.READ_FRAMEBUFFER_BINDING);
    state.sampler = gl.getParameter(gl.SAMPLER_BINDING);
    state.unpackBuffer = gl.getParameter(gl.PIXEL_UNPACK_BUFFER_BINDING);
    state.vertexArray = gl.getParameter(gl.VERTEX_ARRAY_BINDING);
  } else {
    state.framebuffer = gl.getParameter(gl.FRAMEBUFFER_BINDING);
    state.vertexArray = vao ? gl.getParameter(vao.VERTEX_ARRAY_BINDING_OES) : null;
  }
  return state;
}

// Without vertex array objects (a WebGL 1 context lacking the extension),
// attribute 0's own state is saved and put back instead.
function saveAttribute(gl) {
  return {
    enabled: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_ENABLED),
    buffer: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_BUFFER_BINDING),
    size: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_SIZE),
    type: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_TYPE),
    normalized: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_NORMALIZED),
    stride: gl.getVertexAttrib(0, gl.VERTEX_ATTRIB_ARRAY_STRIDE),
    offset: gl.getVertexAttribOffset(0, gl.VERTEX_ATTRIB_ARRAY_POINTER),
  };
}

function restoreAttribute(gl, a) {
  if (a.buffer) {
    gl.bindBuffer(gl.ARRAY_BUFFER, a.buffer);
    gl.vertexAttribPointer(0, a.size, a.type, a.normalized, a.stride, a.offset);
  }
  if (a.enabled) gl.enableVertexAttribArray(0);
  else gl.disableVertexAttribArray(0);
}

function restoreState(gl, s) {
  for (const [c, on] of s.capabilities) {
    if (on) gl.enable(c);
    else gl.disable(c);
  }
  for (const [p, value] of s.unpack) gl.pixelStorei(p, value);
  gl.bindTexture(gl.TEXTURE_2D, s.texture);
  gl.activeTexture(s.activeTexture);
  gl.useProgram(s.program);
  gl.bindBuffer(gl.ARRAY_BUFFER, s.arrayBuffer);
  gl.viewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
  gl.colorMask(s.colorMask[0], s.colorMask[1], s.colorMask[2], s.colorMask[3]);
  if (s.gl2) {
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, s.drawFramebuffer);
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, s.readFramebuffer);
    gl.bindSampler(0, s.sampler);
    gl.bindBuffer(gl.PIXEL_UNPACK_BUFFER, s.unpackBuffer);
    gl.bindVertexArray(s.vertexArray);
  } else {
    gl.bindFramebuffer(gl.FRAMEBUFFER, s.framebuffer);
    if (s.vao) s.vao.bindVertexArrayOES(s.vertexArray);
  }
}

function bindVertexArray(gl, state) {
  if (state.gl2) {
    const array = gl.createVertexArray();
    gl.bindVertexArray(array);
    return () => gl.deleteVertexArray(array);
  }
  if (state.vao) {
    const array = state.vao.createVertexArrayOES();
    state.vao.bindVertexArrayOES(array);
    return () => state.vao.deleteVertexArrayOES(array);
  }
  const attribute = saveAttribute(gl);
  return () => restoreAttribute(gl, attribute);
}

function setTextureFilters(gl, min, mag) {
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, min);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, mag);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
}

const isPowerOfTwo = (n) => (n & (n - 1)) === 0;

/**
 * Rebuilds the picture on the GPU in one render-to-texture pass and returns a
 * new W × H RGBA texture of `gl` (WebGL 2 or WebGL 1), filtered LINEAR
 * (LINEAR_MIPMAP_LINEAR with mipmaps), clamped to its edges. Premultiplied by
 * default: draw it with blendFunc(ONE, ONE_MINUS_SRC_ALPHA). Row 0 is the
 * picture's top row unless `flipY`. All GL state the pass touches is put back.
 *
 * Rejects with an Error whose message starts with "pixfold: ": the messages of
 * decodeStacked, "the WebGL context is lost", "W × 2H is larger than this
 * GPU's N", "mipmaps of a W × H texture need WebGL 2 (WebGL 1: power-of-two
 * sizes only)", "cannot render to an RGBA texture".
 *
 * @param {WebGLRenderingContext | WebGL2RenderingContext} gl
 * @param {StackedSource} source
 * @param {StackedTextureOptions} [options]
 * @returns {Promise<WebGLTexture>}
 */
export async function loadStackedTexture(gl, source, options = {}) {
  const premultiplied = options.premultiplied !== false;
  const mipmaps = options.mipmaps === true;
  const lost = () => failure('the WebGL context is lost');
  if (gl.isContextLost()) throw lost();
  const bitmap = await decodeStacked(source);
  try {
    // The context may have been lost while the picture was decoding.
    if (gl.isContextLost()) throw lost();
    const width = bitmap.width;
    const height = bitmap.height / 2;
    const max = gl.getParameter(gl.MAX_TEXTURE_SIZE);
    if (width > max || 2 * height > max) {
      throw failure(`${width} × ${2 * height} is larger than this GPU's ${max}`);
    }
    const gl2 = typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext;
    if (mipmaps && !gl2 && !(isPowerOfTwo(width) && isPowerOfTwo(height))) {
      throw failure(`mipmaps of a ${width} × ${height} texture need WebGL 2 (WebGL 1: power-of-two sizes only)`);
    }
    return render(gl, bitmap, width, height, premultiplied, mipmaps, options.flipY === true, lost);
  } finally {
    if (bitmap !== source) bitmap.close();
  }
}

function render(gl, bitmap, width, height, premultiplied, mipmaps, flipY, lost) {
  const made = resources(gl);
  const state = saveState(gl);
  const releaseVertexArray = bindVertexArray(gl, state);
  const input = gl.createTexture();
  const output = gl.createTexture();
  const framebuffer = gl.createFramebuffer();
  let ok = false;
  try {
    for (const c of [gl.BLEND, gl.CULL_FACE, gl.DEPTH_TEST, gl.DITHER, gl.SCISSOR_TEST, gl.STENCIL_TEST,
      gl.POLYGON_OFFSET_FILL, gl.SAMPLE_ALPHA_TO_COVERAGE, gl.SAMPLE_COVERAGE]) {
      gl.disable(c);
    }
    if (state.gl2) {
      gl.disable(gl.RASTERIZER_DISCARD);
      gl.bindSampler(0, null);
      gl.bindBuffer(gl.PIXEL_UNPACK_BUFFER, null);
      gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
      gl.pixelStorei(gl.UNPACK_SKIP_ROWS, 0);
      gl.pixelStorei(gl.UNPACK_SKIP_PIXELS, 0);
    }
    gl.colorMask(true, true, true, true);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);

    gl.bindTexture(gl.TEXTURE_2D, input);
    setTextureFilters(gl, gl.NEAREST, gl.NEAREST);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);

    gl.bindTexture(gl.TEXTURE_2D, output);
    setTextureFilters(gl, mipmaps ? gl.LINEAR_MIPMAP_LINEAR : gl.LINEAR, gl.LINEAR);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, output, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) {
      throw gl.isContextLost() ? lost() : failure('cannot render to an RGBA texture');
    }

    gl.bindTexture(gl.TEXTURE_2D, input);
    gl.useProgram(made.program);
    gl.uniform1i(made.stacked, 0);
    gl.uniform2f(made.size, width, height);
    gl.uniform1i(made.straight, premultiplied ? 0 : 1);
    gl.uniform1i(made.flipY, flipY ? 1 : 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, made.buffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.viewport(0, 0, width, height);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    if (mipmaps) {
      gl.bindTexture(gl.TEXTURE_2D, output);
      gl.generateMipmap(gl.TEXTURE_2D);
    }
    if (gl.isContextLost()) throw lost();
    ok = true;
    return output;
  } finally {
    releaseVertexArray();
    restoreState(gl, state);
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(input);
    if (!ok) gl.deleteTexture(output);
  }
}

// ---- Output trees -------------------------------------------------------
// pixfold-tree writes OUT/pixfold-manifest.json (man pixfold-tree, MANIFEST):
// one entry per source, saying whether the stacked JPEG, the PNG itself or
// another copied file ships. A tree read through it hands out the picture by
// the source's name whatever became of it.

const kActions = new Set(['folded', 'kept', 'copied', 'failed']);
const kEntryKeys = [
  'source', 'output', 'action', 'width', 'height', 'source_bytes', 'output_bytes',
  'psnr_colour', 'psnr_alpha', 'sha256', 'error',
];
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isNumberOrNull = (v) => v === null || (typeof v === 'number' && Number.isFinite(v));

// A path the tree's writer would have written: relative, '/' between parts,
// none of them empty, "." or "..". Anything else could point the fetches
// outside the tree.
function isTreePath(path) {
  return typeof path === 'string' && path.length > 0 &&
    path.split('/').every((part) => part !== '' && part !== '.' && part !== '..' && !/[\u0000-\u001f]/.test(part));
}

function isEntry(e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) return false;
  if (!kEntryKeys.every((key) => Object.hasOwn(e, key))) return false;
  if (!isTreePath(e.source) || !kActions.has(e.action)) return false;
  const failed = e.action === 'failed';
  if (failed ? e.output !== null || typeof e.error !== 'string' : !isTreePath(e.output) || e.error !== null) return false;
  return (e.width === null || isCount(e.width)) && (e.height === null || isCount(e.height)) &&
    isCount(e.source_bytes) && isCount(e.output_bytes) &&
    isNumberOrNull(e.psnr_colour) && isNumberOrNull(e.psnr_alpha) &&
    (e.sha256 === null || (typeof e.sha256 === 'string' && /^[0-9a-f]{64}$/.test(e.sha256)));
}

function entriesOf(manifest) {
  if (manifest === null || typeof manifest !== 'object' || manifest.version !== 1 || !Array.isArray(manifest.files)) {
    return null;
  }
  const entries = new Map();
  for (const entry of manifest.files) {
    if (!isEntry(entry) || entries.has(entry.source)) return null;
    entries.set(entry.source, entry);
  }
  return entries;
}

// Each part percent-encoded, so that names holding '#', '?', '%' or a ':'
// before any '/' stay file names and never turn into a fragment, a query or
// a scheme.
const outputUrl = (output, base) => new URL(output.split('/').map(encodeURIComponent).join('/'), base).href;

const documentBase = () => (typeof document !== 'undefined' ? document.baseURI : globalThis.location?.href);

async function fetchOk(url) {
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw failure(`cannot fetch ${url}: ${error.message}`);
  }
  if (!response.ok) throw failure(`cannot fetch ${url}: HTTP ${response.status}`);
  return response;
}

// Reads the exact RGBA bytes of a decoded picture, straight alpha: a WebGL
// upload without premultiplication or colour conversion, read back through
// a framebuffer. Canvas 2D would not do: it keeps its pixels premultiplied,
// and dividing them back loses the colour of faint pixels.
let readbackContext = null;

function readbackGl() {
  if (readbackContext === null || readbackContext.isContextLost()) {
    const canvas = typeof OffscreenCanvas !== 'undefined'
      ? new OffscreenCanvas(1, 1)
      : Object.assign(document.createElement('canvas'), { width: 1, height: 1 });
    readbackContext = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
    if (!readbackContext) throw failure('no WebGL context to read the picture with');
  }
  return readbackContext;
}

function bitmapBytes(bitmap) {
  const gl = readbackGl();
  const size = bitmap.width * bitmap.height * 4;
  if (!Number.isSafeInteger(size) || size >= kMaxDecodedBytes) {
    throw failure(`${bitmap.width} × ${bitmap.height} is too large for the browser to decode`);
  }
  const texture = gl.createTexture();
  const framebuffer = gl.createFramebuffer();
  try {
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) {
      throw failure(`${bitmap.width} × ${bitmap.height} is larger than this GPU's ${gl.getParameter(gl.MAX_TEXTURE_SIZE)}`);
    }
    const pixels = new Uint8ClampedArray(size);
    gl.readPixels(0, 0, bitmap.width, bitmap.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    return pixels;
  } finally {
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(texture);
  }
}

// C·A / 255 rounded down, as pixfold premultiplies before folding: a kept
// PNG then blends as its folded neighbours do.
function premultiplyInPlace(pixels) {
  for (let p = 0; p < pixels.length; p += 4) {
    const a = pixels[p + 3];
    if (a === 255) continue;
    pixels[p] = Math.floor((pixels[p] * a) / 255);
    pixels[p + 1] = Math.floor((pixels[p + 1] * a) / 255);
    pixels[p + 2] = Math.floor((pixels[p + 2] * a) / 255);
  }
}

// A W × H RGBA texture of gl holding `pixels` (row 0 on top, or at the
// bottom with flipY), filtered as loadStackedTexture's are, the caller's GL
// state put back.
function uploadTexture(gl, pixels, width, height, mipmaps, flipY) {
  if (gl.isContextLost()) throw failure('the WebGL context is lost');
  const max = gl.getParameter(gl.MAX_TEXTURE_SIZE);
  if (width > max || height > max) throw failure(`${width} × ${height} is larger than this GPU's ${max}`);
  const state = saveState(gl);
  if (mipmaps && !state.gl2 && !(isPowerOfTwo(width) && isPowerOfTwo(height))) {
    restoreState(gl, state);
    throw failure(`mipmaps of a ${width} × ${height} texture need WebGL 2 (WebGL 1: power-of-two sizes only)`);
  }
  let rows = pixels;
  if (flipY) {
    const row = width * 4;
    rows = new Uint8Array(pixels.length);
    for (let y = 0; y < height; y++) rows.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row);
  }
  const texture = gl.createTexture();
  try {
    if (state.gl2) {
      gl.bindBuffer(gl.PIXEL_UNPACK_BUFFER, null);
      gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
      gl.pixelStorei(gl.UNPACK_SKIP_ROWS, 0);
      gl.pixelStorei(gl.UNPACK_SKIP_PIXELS, 0);
    }
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    setTextureFilters(gl, mipmaps ? gl.LINEAR_MIPMAP_LINEAR : gl.LINEAR, gl.LINEAR);
    const bytes = new Uint8Array(rows.buffer, rows.byteOffset, rows.byteLength);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
    if (mipmaps) gl.generateMipmap(gl.TEXTURE_2D);
    return texture;
  } finally {
    restoreState(gl, state);
  }
}

/**
 * @typedef {object} ManifestEntry one entry of pixfold-manifest.json, as written
 * @property {string} source
 * @property {string | null} output
 * @property {'folded' | 'kept' | 'copied' | 'failed'} action
 * @property {number | null} width
 * @property {number | null} height
 * @property {number} source_bytes
 * @property {number} output_bytes
 * @property {number | null} psnr_colour
 * @property {number | null} psnr_alpha
 * @property {string | null} sha256
 * @property {string | null} error
 */

/**
 * Reads a pixfold-tree manifest and returns the tree it describes; outputs
 * resolve against the manifest's own URL (for a parsed object, `baseUrl`, by
 * default the document's). Only the manifest is fetched here; each output is
 * fetched once, when first asked for.
 *
 * Rejects with "pixfold: not a pixfold manifest" (not JSON, not version 1,
 * an entry without its keys or with a path outside the tree, a source twice)
 * or "pixfold: cannot fetch URL: ...". The tree's methods reject with
 * "pixfold: no such asset: PATH", "pixfold: PATH failed: ERROR" (pixfold-tree
 * could not make it), "pixfold: PATH is not a picture" (a copied file the
 * browser cannot decode) and the messages of unfoldToImageData and
 * loadStackedTexture.
 *
 * @param {string | URL | Response | object} source
 * @param {string | URL} [baseUrl]
 */
export async function loadManifest(source, baseUrl) {
  let parsed;
  let base;
  if (typeof source === 'string' || source instanceof URL) {
    base = new URL(source, documentBase()).href;
    source = await fetchOk(base);
  }
  if (typeof Response !== 'undefined' && source instanceof Response) {
    if (!source.ok) throw failure(`cannot fetch ${source.url}: HTTP ${source.status}`);
    base = new URL(baseUrl ?? base ?? source.url, documentBase()).href;
    try {
      parsed = JSON.parse(await source.text());
    } catch {
      throw failure('not a pixfold manifest');
    }
  } else {
    parsed = source;
    base = new URL(baseUrl ?? documentBase()).href;
  }
  const entries = entriesOf(parsed);
  if (entries === null) throw failure('not a pixfold manifest');
  return makeTree(entries, base);
}

function makeTree(entries, base) {
  const blobs = new Map(); // source -> Promise<Blob>, in flight or settled

  const known = (path) => {
    const entry = entries.get(path);
    if (entry === undefined) throw failure(`no such asset: ${path}`);
    if (entry.action === 'failed') throw failure(`${path} failed: ${entry.error}`);
    return entry;
  };
  const blob = (entry) => {
    let promise = blobs.get(entry.source);
    if (promise === undefined) {
      promise = fetchOk(outputUrl(entry.output, base)).then((response) => response.blob());
      // A fetch that failed may be tried again by a later call.
      promise.catch(() => blobs.delete(entry.source));
      blobs.set(entry.source, promise);
    }
    return promise;
  };
  // A kept or copied file's pixels, straight, exactly as decoded.
  const decoded = async (entry) => {
    let bitmap;
    try {
      bitmap = await createImageBitmap(await blob(entry), { ...bitmapOptions });
    } catch (error) {
      if (error instanceof Error && error.message.startsWith('pixfold: ')) throw error;
      throw failure(entry.action === 'copied' ? `${entry.source} is not a picture` : 'the picture could not be decoded');
    }
    try {
      return { pixels: bitmapBytes(bitmap), width: bitmap.width, height: bitmap.height };
    } finally {
      bitmap.close();
    }
  };

  return Object.freeze({
    /** The manifest's URL, against which outputs resolve. */
    baseUrl: base,
    /** The sources, in the manifest's order. */
    sources: () => [...entries.keys()],
    has: (path) => entries.has(path),
    entry: (path) => {
      const entry = entries.get(path);
      if (entry === undefined) throw failure(`no such asset: ${path}`);
      return entry;
    },
    url: (path) => outputUrl(known(path).output, base),
    async imageData(path, options = {}) {
      const entry = known(path);
      if (entry.action === 'folded') return unfoldToImageData(await blob(entry), options);
      const { pixels, width, height } = await decoded(entry);
      if (options.premultiplied) premultiplyInPlace(pixels);
      return new ImageData(pixels, width, height);
    },
    async texture(gl, path, options = {}) {
      const entry = known(path);
      if (entry.action === 'folded') return loadStackedTexture(gl, await blob(entry), options);
      if (gl.isContextLost()) throw failure('the WebGL context is lost');
      const { pixels, width, height } = await decoded(entry);
      if (options.premultiplied !== false) premultiplyInPlace(pixels);
      return uploadTexture(gl, pixels, width, height, options.mipmaps === true, options.flipY === true);
    },
  });
}

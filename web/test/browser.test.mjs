// pixfold-web in a real browser: Debian's Chromium (software WebGL through
// SwiftShader) driven by puppeteer-core. The pictures and their oracles come
// from make_fixtures.py (PIXFOLD_WEB_FIXTURES names its folder): pixfold's
// stacked JPEGs, the originals, pixfold-unfold's PNGs and djpeg's decodes.
//
//   PIXFOLD_WEB_FIXTURES=build/web-fixtures node --test browser.test.mjs
// PIXFOLD_CHROMIUM overrides the browser (default: `chromium` on PATH).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { serve } from './server.mjs';
import { background, fromBase64 } from './shared.js';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = resolve(process.env.PIXFOLD_WEB_FIXTURES ?? '');
if (!process.env.PIXFOLD_WEB_FIXTURES || !existsSync(join(fixtures, 'manifest.json'))) {
  throw new Error('PIXFOLD_WEB_FIXTURES must name a folder made by make_fixtures.py');
}
const pictures = JSON.parse(readFileSync(join(fixtures, 'manifest.json'), 'utf8'));
const raw = (name, kind) => new Uint8Array(readFileSync(join(fixtures, `${name}.${kind}`)));

// ---- Bounds, each measured (see the README's "In the browser") ----------
// Chromium decodes JPEGs with libjpeg-turbo, as djpeg does: same integer
// IDCT, same colour conversion. Measured: 0 on every picture. Should a
// Chromium ever decode otherwise, this is where it shows first; the rebuild's
// own checks compare with the browser's decode and would still hold.
const kBrowserVsDjpeg = 0;
// pixfold's own decoder against the browser's: the project holds its decoder
// within 4 levels of libjpeg-turbo for 4:4:4 pictures (jpeg_dec_oracle_test),
// and this test keeps to that bound rather than to today's figure. Measured
// on these pictures (rows of whole blocks, make_fixtures.py's own_decodes):
// 98.3 % of samples equal, the rest 1 or 2 levels apart, never more.
const kBrowserVsPixfold = 4;
// Blending over the background against the composite of the original PNG:
// the JPEG's own loss at quality 80 is all there is (the blend itself is
// held to a level or two of the rebuild's composite, kBlendLevels). Random
// noise and the sharp synthetic pattern are a JPEG's worst case: measured
// 21.3 to 26.3 dB, close to pixfold-unfold --compare's psnr_colour for the
// same files (20.7 to 26.3).
// The real-looking sprites, the gradient and the single pixel: 34.4 to
// 45.3 dB (psnr_colour 34.4 to 45.6). Floors a dB or so below the lowest.
const kMinPsnrHard = 20;
const kMinPsnrPicture = 33;
// The blend against the rebuild's composite, in levels: WebGL and PixiJS
// blend in fixed point (a rounding apart); three.js also passes the colour
// through sRGB decoding and encoding.
const kBlendLevels = { blend: 1, pixi: 1, three: 2 };

// The GPU's rebuild against the CPU's: the shader's byte arithmetic is exact
// in highp floats (integers below 2^16, divisions with half a step of room),
// so any difference is a fault in the shader. Measured: 0.
const kGpuVsCpu = 0;

let browser;
let page;
let server;
let profile;
const pageErrors = [];

function findChromium() {
  if (process.env.PIXFOLD_CHROMIUM) return process.env.PIXFOLD_CHROMIUM;
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(folder, 'chromium');
    if (existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

before(async () => {
  server = await serve({
    '/': join(here, '..'),
    '/fixtures/': fixtures,
    '/node_modules/': join(here, 'node_modules'),
  });
  profile = mkdtempSync(join(tmpdir(), 'pixfold-chromium-'));
  browser = await puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    userDataDir: profile,
    timeout: 120_000, // a busy CI machine can take a while to start it
    args: [
      '--no-sandbox', // the tests run as root in CI
      '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--no-default-browser-check',
    ],
  });
  page = await browser.newPage();
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') pageErrors.push(message.text());
  });
  await page.goto(`${server.url}/test/page.html`);
  await page.waitForFunction('window.testsReady === true', { timeout: 120_000 });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const run = (name, ...args) => page.evaluate((n, a) => window.tests[n](...a), name, args);

// ---- Oracles ------------------------------------------------------------

// pixfold-unfold's rule (src/unfold/unfold.cpp) on a decoded W × 2H RGBA
// picture: straight, or premultiplied with the colour capped at alpha.
function unfoldRule(stacked, width, height, premultiplied = false) {
  const out = new Uint8Array(width * height * 4);
  const half = width * height * 4;
  for (let p = 0; p < half; p += 4) {
    const a = Math.trunc((stacked[half + p] + stacked[half + p + 1] + stacked[half + p + 2] + 1) / 3);
    for (let c = 0; c < 3; c++) {
      const v = stacked[p + c];
      if (premultiplied) out[p + c] = Math.min(v, a);
      else out[p + c] = a === 0 ? 0 : Math.min(255, Math.trunc((v * 255 + Math.trunc(a / 2)) / a));
    }
    out[p + 3] = a;
  }
  return out;
}

// A straight picture (the original PNG), or a premultiplied one (the
// rebuild), blended over the background and rounded to bytes.
function composite(picture, width, height, premultiplied = false) {
  const back = background(width, height);
  const out = new Uint8Array(width * height * 4);
  for (let p = 0; p < out.length; p += 4) {
    const a = picture[p + 3] / 255;
    for (let c = 0; c < 3; c++) {
      out[p + c] = Math.round(picture[p + c] * (premultiplied ? 1 : a) + back[p + c] * (1 - a));
    }
    out[p + 3] = 255;
  }
  return out;
}

function psnr(a, b) {
  let sum = 0;
  let count = 0;
  for (let p = 0; p < a.length; p += 4) {
    for (let c = 0; c < 3; c++) sum += (a[p + c] - b[p + c]) ** 2;
    count += 3;
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255 * count) / sum);
}

function maxDifference(a, b, channels = [0, 1, 2, 3], stride = 4) {
  assert.equal(a.length / stride, b.length / stride);
  let worst = 0;
  for (let p = 0, q = 0; p < a.length; p += stride, q += stride) {
    for (const c of channels) worst = Math.max(worst, Math.abs(a[p + c] - b[q + c]));
  }
  return worst;
}

function rgbToRgba(rgb) {
  const out = new Uint8Array((rgb.length / 3) * 4);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) out.set([rgb[i], rgb[i + 1], rgb[i + 2], 255], j);
  return out;
}

const isHardForJpeg = (name) => /^(odd|block|opaque)/.test(name);
const measured = { browserVsDjpeg: 0, alphaVsPixfold: 0, opaqueColourVsPixfold: 0, premultipliedVsPixfold: 0, gpuVsCpu: 0, blend: {} };
const psnrs = [];

// ---- Tests --------------------------------------------------------------

test('the browser decodes exactly: Canvas 2D = WebGL upload = libjpeg-turbo (djpeg)', async (t) => {
  let ownSamples = 0;
  const ownDifferences = [0, 0, 0, 0, 0];
  for (const { name, width, fullRows } of pictures) {
    const { canvas, webgl } = await run('decodes', name);
    const viaCanvas = fromBase64(canvas);
    const viaWebgl = fromBase64(webgl);
    assert.deepEqual(viaCanvas, viaWebgl, `${name}: Canvas 2D and WebGL disagree`);
    const worst = maxDifference(viaWebgl, rgbToRgba(raw(name, 'djpeg.rgb')));
    measured.browserVsDjpeg = Math.max(measured.browserVsDjpeg, worst);
    assert.ok(worst <= kBrowserVsDjpeg, `${name}: browser against djpeg differs by ${worst}`);
    // pixfold's own decode, as pixfold-unfold gives it over opaque white.
    const own = raw(name, 'pixfold.rgba').subarray(0, width * fullRows * 4);
    assert.ok(own.every((v, i) => i % 4 !== 3 || v === 255), `${name}: own decode not opaque`);
    const browserRows = viaWebgl.subarray(0, own.length);
    for (let i = 0; i < own.length; i++) {
      if (i % 4 === 3) continue;
      const d = Math.abs(own[i] - browserRows[i]);
      assert.ok(d <= kBrowserVsPixfold, `${name}: pixfold's decoder differs from the browser's by ${d}`);
      ownDifferences[Math.min(d, 4)]++;
      ownSamples++;
    }
  }
  t.diagnostic(`browser decode against djpeg: max difference ${measured.browserVsDjpeg}`);
  t.diagnostic(`browser decode against pixfold's decoder, samples 0/1/2/3/4+ levels apart: ` +
    `${ownDifferences.join('/')} of ${ownSamples}`);
});

test('unfoldToImageData and loadStackedTexture rebuild by pixfold-unfold\'s rule', async (t) => {
  for (const { name, width, height } of pictures) {
    const decoded = fromBase64((await run('decodes', name)).webgl);
    const r = await run('rebuilds', name);
    const straight = fromBase64(r.straight);
    const premultiplied = fromBase64(r.premultiplied);
    // Exact: the rule on the browser's own decode.
    assert.deepEqual(straight, unfoldRule(decoded, width, height), `${name}: straight`);
    assert.deepEqual(premultiplied, unfoldRule(decoded, width, height, true), `${name}: premultiplied`);
    for (const from of ['fromBlob', 'fromImage', 'fromBitmap', 'inWorker']) {
      assert.deepEqual(fromBase64(r[from]), straight, `${name}: ${from}`);
    }
    // Against pixfold-unfold's PNG, made by pixfold's own decoder: alpha
    // within the decoders' difference; colour compared premultiplied (a
    // straight colour magnifies a level of difference by 255 / A), where
    // unpremultiplying and multiplying back adds at most one more level.
    const png = raw(name, 'unfold.rgba');
    let alpha = 0;
    let colour = 0;
    let opaque = 0;
    for (let p = 0; p < png.length; p += 4) {
      alpha = Math.max(alpha, Math.abs(png[p + 3] - straight[p + 3]));
      for (let c = 0; c < 3; c++) {
        const ours = (straight[p + c] * straight[p + 3]) / 255;
        const theirs = (png[p + c] * png[p + 3]) / 255;
        colour = Math.max(colour, Math.abs(ours - theirs));
        // With A = 255 on both sides the straight colour is the decoded one.
        if (png[p + 3] === 255 && straight[p + 3] === 255) {
          opaque = Math.max(opaque, Math.abs(png[p + c] - straight[p + c]));
        }
      }
    }
    assert.ok(alpha <= kBrowserVsPixfold, `${name}: alpha differs from pixfold-unfold's by ${alpha}`);
    assert.ok(colour <= kBrowserVsPixfold + 1, `${name}: colour differs from pixfold-unfold's by ${colour}`);
    measured.alphaVsPixfold = Math.max(measured.alphaVsPixfold, alpha);
    measured.premultipliedVsPixfold = Math.max(measured.premultipliedVsPixfold, colour);
    measured.opaqueColourVsPixfold = Math.max(measured.opaqueColourVsPixfold, opaque);
    // The GPU's texture against the CPU's rebuild, WebGL 2 and WebGL 1.
    for (const version of ['webgl2', 'webgl']) {
      for (const [kind, cpu] of [['premultiplied', premultiplied], ['straight', straight]]) {
        const worst = maxDifference(fromBase64(r[version][kind]), cpu);
        measured.gpuVsCpu = Math.max(measured.gpuVsCpu, worst);
        assert.ok(worst <= kGpuVsCpu, `${name}: ${version} ${kind} differs from the CPU by ${worst}`);
      }
    }
  }
  t.diagnostic(`against pixfold-unfold's PNG: alpha ${measured.alphaVsPixfold}, opaque colour ` +
    `${measured.opaqueColourVsPixfold}, premultiplied colour ${measured.premultipliedVsPixfold.toFixed(2)}`);
  t.diagnostic(`GPU texture against CPU rebuild: max difference ${measured.gpuVsCpu}`);
});

test('loadStackedTexture: flipY, mipmaps, and the caller\'s GL state kept', async () => {
  const { name, width, height } = pictures.find((p) => p.name === 'orb_64');
  const r = await run('textureOptions', name, width, height);
  assert.deepEqual(r.after, r.before);
  assert.equal(r.before.activeTexture, 0);
  assert.deepEqual(r.attributeAfter, r.attributeBefore);
  assert.deepEqual(r.attributeBefore, [false, true, 3, 5121, true, 12, 4, true]); // as the page set it
  const plain = fromBase64(r.plain);
  const flipped = fromBase64(r.flipped);
  const row = width * 4;
  for (let y = 0; y < height; y++) {
    assert.deepEqual(flipped.subarray(y * row, (y + 1) * row), plain.subarray((height - 1 - y) * row, (height - y) * row));
  }
  assert.deepEqual(fromBase64(r.level0), plain);
  assert.deepEqual(fromBase64(r.noVertexArrays), plain);
  assert.ok(r.minFilter);
  // Level 1 is the 2 × 2 box average of level 0, give or take rounding.
  const level1 = fromBase64(r.level1);
  const box = new Uint8Array(level1.length);
  for (let y = 0; y < height / 2; y++) {
    for (let x = 0; x < width / 2; x++) {
      for (let c = 0; c < 4; c++) {
        const at = (yy, xx) => plain[(yy * width + xx) * 4 + c];
        box[(y * (width / 2) + x) * 4 + c] = Math.round(
          (at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1)) / 4);
      }
    }
  }
  assert.ok(maxDifference(level1, box) <= 1);
});

for (const drawer of ['blend', 'pixi', 'three']) {
  test(`${drawer}: sprites over a background against the original PNG's composite`, async (t) => {
    for (const { name, width, height } of pictures) {
      const drawn = fromBase64(await run(drawer, name, width, height));
      const value = psnr(drawn, composite(raw(name, 'orig.rgba'), width, height));
      psnrs.push({ drawer, name, value });
      // The blend itself, free of the JPEG's loss: against the composite of
      // the rebuild (the rule on the browser's decode, proven equal above).
      const decoded = fromBase64((await run('decodes', name)).webgl);
      const rebuilt = composite(unfoldRule(decoded, width, height, true), width, height, true);
      const worst = maxDifference(drawn, rebuilt, [0, 1, 2]);
      measured.blend[drawer] = Math.max(measured.blend[drawer] ?? 0, worst);
      assert.ok(worst <= kBlendLevels[drawer], `${drawer} ${name}: ${worst} levels from the rebuild's composite`);
    }
    const mine = psnrs.filter((p) => p.drawer === drawer);
    t.diagnostic(mine.map((p) => `${p.name} ${p.value.toFixed(2)}`).join(', '));
    t.diagnostic(`against the rebuild's composite: max ${measured.blend[drawer]} levels`);
    for (const { name, value } of mine) {
      const floor = isHardForJpeg(name) ? kMinPsnrHard : kMinPsnrPicture;
      assert.ok(value >= floor, `${drawer} ${name}: PSNR ${value.toFixed(2)} dB below ${floor}`);
    }
  });
}

test('the demo page draws its sprites, rebuilt close to the originals', async (t) => {
  const r = await run('demo');
  assert.equal(r.ready, 'true', r.status);
  assert.equal(r.rows, 5); // four sprites and the total
  const rebuilt = fromBase64(r.rebuilt);
  const original = fromBase64(r.original);
  // Not a blank canvas: the checkerboard's two greys and the sprites' shades.
  const reds = new Set(rebuilt.filter((_, i) => i % 4 === 0));
  assert.ok(reds.size > 50, `${reds.size} shades of red`);
  const value = psnr(rebuilt, original);
  t.diagnostic(`demo, rebuilt against original: ${value.toFixed(2)} dB`);
  assert.ok(value >= kMinPsnrPicture, `demo: ${value.toFixed(2)} dB`);
});

test('bad inputs reject with a message, nothing thrown uncaught', async () => {
  const r = await run('errors');
  const expected = {
    'odd.jpg': 'pixfold: odd height: not a stacked picture',
    'notjpeg.jpg': 'pixfold: not a JPEG file',
    'truncated.jpg': 'pixfold: damaged or truncated JPEG',
    'damaged.jpg': 'pixfold: damaged or truncated JPEG',
    // A valid JPEG that Chromium refuses as it refuses a damaged one: the
    // size is read from its header first. Cut inside that header, it is
    // damaged again.
    'huge.jpg': 'pixfold: 16384 × 32766 is too large for the browser to decode',
    'huge_cut.jpg': 'pixfold: damaged or truncated JPEG',
  };
  for (const [file, message] of Object.entries(expected)) {
    assert.deepEqual(r[file], { cpu: message, gpu: message }, file);
  }
  assert.match(r['missing.jpg'].cpu, /^pixfold: cannot fetch \S*missing\.jpg: HTTP 404$/);
  assert.equal(r['missing.jpg'].gpu, r['missing.jpg'].cpu);
  assert.equal(r.oddBitmap.cpu, expected['odd.jpg']);
  assert.match(r.number.cpu, /^pixfold: the source must be/);
  assert.equal(r.brokenImage.cpu, 'pixfold: the picture could not be decoded');
  assert.equal(r.lostContext.gpu, 'pixfold: the WebGL context is lost');
  assert.equal(r.mipmapsWebgl1.gpu, 'pixfold: mipmaps of a 5 × 3 texture need WebGL 2 (WebGL 1: power-of-two sizes only)');
  // The 404 is the server's answer, logged by the browser, not a page error.
  const unexpected = pageErrors.filter((e) => !/404/.test(e));
  assert.deepEqual(unexpected, []);
});

// ---- Output trees (pixfold-tree) ----------------------------------------
// tree.json lists the tree's sources; each picture's oracle is independent
// of the browser: the PNG's own pixels by Pillow (kept), djpeg's decode
// (a copied JPEG, and a folded one, through pixfold-unfold's rule, whose
// browser decode is proven equal to djpeg's above).

const treeUrl = '/fixtures/tree/pixfold-manifest.json';
const treeListed = JSON.parse(readFileSync(join(fixtures, 'tree.json'), 'utf8'));
const treePictures = treeListed.filter((item) => item.oracle);

function treeOracle({ action, oracle, width, height }, premultiplied) {
  const pixels = new Uint8Array(readFileSync(join(fixtures, 'tree-oracles', oracle)));
  if (action === 'folded') return unfoldRule(pixels, width, height, premultiplied);
  if (!premultiplied) return pixels;
  return pixels.map((v, i) => (i % 4 === 3 ? v : Math.floor((v * pixels[i - (i % 4) + 3]) / 255)));
}

function flipRows(pixels, width, height) {
  const out = new Uint8Array(pixels.length);
  const row = width * 4;
  for (let y = 0; y < height; y++) out.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row);
  return out;
}

test('loadManifest: every action\'s picture exactly, by imageData and texture (WebGL 2 and 1)', async () => {
  const r = await run('treePictures', treeUrl, treePictures);
  for (const item of treePictures) {
    const { source, width, height } = item;
    const got = r[source];
    assert.equal(got.action, item.action, source);
    const straight = treeOracle(item, false);
    const premultiplied = treeOracle(item, true);
    assert.deepEqual(fromBase64(got.straight), straight, `${source}: imageData`);
    assert.deepEqual(fromBase64(got.premultiplied), premultiplied, `${source}: imageData premultiplied`);
    for (const version of ['webgl2', 'webgl']) {
      assert.deepEqual(fromBase64(got[version].premultiplied), premultiplied, `${source}: ${version} texture`);
      assert.deepEqual(fromBase64(got[version].straight), straight, `${source}: ${version} straight texture`);
      assert.deepEqual(fromBase64(got[version].flipped), flipRows(premultiplied, width, height), `${source}: ${version} flipY`);
    }
    assert.deepEqual(fromBase64(got.webgl2.mipmapped), premultiplied, `${source}: mipmapped, level 0`);
    assert.ok(got.webgl2.minFilter, `${source}: mipmapped, filtered through them`);
  }
  // Outputs resolve against the manifest's URL, each part of the name escaped.
  assert.equal(r['ui/odd name #1 ü%20.png'].url, `${server.url}/fixtures/tree/ui/odd%20name%20%231%20%C3%BC%2520.png`);
  assert.equal(r['art/hero.png'].url, `${server.url}/fixtures/tree/art/hero_png.jpg`);
});

test('loadManifest: from a Response and from the parsed object with its URL', async () => {
  const r = await run('treeOtherForms', treeUrl, 'ui/icon.png');
  assert.deepEqual(r.urls, [`${server.url}/fixtures/tree/ui/icon.png`, `${server.url}/fixtures/tree/ui/icon.png`]);
  const icon = treeOracle(treePictures.find((p) => p.source === 'ui/icon.png'), false);
  for (const pixels of r.pixels) assert.deepEqual(fromBase64(pixels), icon);
});

test('loadManifest: bad manifests and bad requests reject with their messages', async () => {
  const good = JSON.parse(readFileSync(join(fixtures, 'tree', 'pixfold-manifest.json'), 'utf8'));
  const entry = good.files[0];
  const without = (key) => Object.fromEntries(Object.entries(entry).filter(([k]) => k !== key));
  const bad = [
    null, [], 42, { files: good.files }, { version: 2, files: good.files }, { version: 1 },
    { version: 1, files: {} }, { version: 1, files: [null] }, { version: 1, files: [entry, entry] },
    { version: 1, files: [without('error')] }, { version: 1, files: [without('sha256')] },
    { version: 1, files: [{ ...entry, action: 'moved' }] },
    { version: 1, files: [{ ...entry, output: '../elsewhere.jpg' }] },
    { version: 1, files: [{ ...entry, output: '/etc/passwd' }] },
    { version: 1, files: [{ ...entry, output: null }] },
    { version: 1, files: [{ ...entry, action: 'failed' }] },
    { version: 1, files: [{ ...entry, width: -1 }] },
  ];
  const r = await run('treeErrors', treeUrl, bad);
  const failed = good.files.find((e) => e.source === 'broken.png');
  const both = (message) => ({ image: message, texture: message });
  assert.deepEqual(r.missing, both('pixfold: no such asset: art/nothing.png'));
  assert.deepEqual(r.failed, both(`pixfold: broken.png failed: ${failed.error}`));
  assert.deepEqual(r.notPicture, both('pixfold: notes/readme.txt is not a picture'));
  assert.equal(r.entryMissing, 'pixfold: no such asset: art/nothing.png');
  assert.equal(r.badJson, 'pixfold: not a pixfold manifest');
  assert.match(r.notFound, /^pixfold: cannot fetch \S*no-manifest\.json: HTTP 404$/);
  assert.deepEqual(r.bad, bad.map(() => 'pixfold: not a pixfold manifest'));
  // The good manifest itself passes the same checks.
  assert.ok(good.files.length > 0 && entry.action !== 'failed');
});

test('loadManifest fetches the manifest once and an output only when asked, once', async () => {
  const log = () => server.requests.map((r) => r.path).filter((p) => p.startsWith('/fixtures/tree/'));
  server.requests.length = 0;
  assert.equal(await run('treeStep', 'open', treeUrl), treeListed.length);
  assert.deepEqual(log(), ['/fixtures/tree/pixfold-manifest.json']);
  await run('treeStep', 'twice', 'art/star.png');
  assert.deepEqual(log(), ['/fixtures/tree/pixfold-manifest.json', '/fixtures/tree/art/star_png.jpg']);
  await run('treeStep', 'twice', 'ui/icon.png');
  assert.deepEqual(log().slice(2), ['/fixtures/tree/ui/icon.png']);
});

test('PixiJS: Assets.load of source names after usePixfoldManifest', async (t) => {
  const sources = ['art/hero.png', 'ui/icon.png', 'photos/cover.jpg', 'art/star.png'];
  const r = await run('pixiTree', treeUrl, sources, 'art/star.png');
  for (const source of sources) {
    const item = treePictures.find((p) => p.source === source);
    const got = r.textures[source];
    assert.ok(got.isTexture, source);
    assert.deepEqual([got.width, got.height, got.alphaMode], [item.width, item.height, 'premultiplied-alpha'], source);
    assert.deepEqual(fromBase64(got.bytes), treeOracle(item, true), `${source}: texture bytes`);
  }
  const star = treePictures.find((p) => p.source === 'art/star.png');
  const worst = maxDifference(fromBase64(r.drawn), composite(treeOracle(star, true), star.width, star.height, true), [0, 1, 2]);
  t.diagnostic(`PixiJS tree sprite against the rebuild's composite: ${worst} levels`);
  assert.ok(worst <= kBlendLevels.pixi, `${worst} levels`);
  assert.deepEqual(r.mipmaps, [true, false]); // asked for; Pixi's default
  assert.match(r.failed, /pixfold: broken\.png failed: /);
  assert.match(r.notPicture, /pixfold: notes\/readme\.txt is not a picture/);
});

test('three.js: PixfoldTextureLoader as a TextureLoader', async (t) => {
  const sources = ['art/hero.png', 'ui/odd name #1 ü%20.png', 'photos/cover.jpg'];
  const r = await run('threeTree', treeUrl, sources, 'art/hero.png');
  for (const source of sources) {
    const item = treePictures.find((p) => p.source === source);
    const got = r.textures[source];
    assert.deepEqual(
      [got.width, got.height, got.flipY, got.premultiplyAlpha, got.premultipliedAlpha, got.colorSpace],
      [item.width, item.height, true, false, true, 'srgb'], source);
    assert.deepEqual(fromBase64(got.bytes), treeOracle(item, true), `${source}: texture bytes`);
  }
  assert.equal(r.sameTexture, true);
  const hero = treePictures.find((p) => p.source === 'art/hero.png');
  const worst = maxDifference(fromBase64(r.drawn), composite(treeOracle(hero, true), hero.width, hero.height, true), [0, 1, 2]);
  t.diagnostic(`three.js tree sprite against the rebuild's composite: ${worst} levels`);
  assert.ok(worst <= kBlendLevels.three, `${worst} levels`);
  assert.match(r.failed, /^pixfold: broken\.png failed: /);
  assert.equal(r.failedAsync, 'pixfold: notes/readme.txt is not a picture');
});

// ---- The README's examples ----------------------------------------------
// Each `<!-- example: DIR/FILE -->` line in web/README.md is followed by a
// code block: the files of a page, written out as they are and served with
// what the README's install step gives them: node_modules/pixfold-web from
// the packed tarball (installed by scripts/test-web.sh), the engines from
// the tests' own node_modules, and assets/ a pixfold-tree output tree.

function readmeExamples() {
  const text = readFileSync(join(here, '..', 'README.md'), 'utf8');
  const files = [...text.matchAll(/<!-- example: (\S+) -->\n```\w*\n([\s\S]*?)\n```/g)];
  return files.map(([, path, body]) => ({ path, body: `${body}\n` }));
}

test('README: links work inside the package, and every example draws its sprite', async (t) => {
  const readme = readFileSync(join(here, '..', 'README.md'), 'utf8');
  for (const [, target] of readme.matchAll(/\]\(([^)]*)\)/g)) {
    assert.match(target, /^(https?:\/\/|#)/, `a link that leaves the package: ${target}`);
  }
  const packed = join(fixtures, 'pack', 'node_modules', 'pixfold-web');
  assert.ok(existsSync(packed), 'the packed package is installed by scripts/test-web.sh');
  const examples = readmeExamples();
  const pages = [...new Set(examples.map((e) => dirname(e.path)))].sort();
  assert.deepEqual(pages, ['pixi', 'three', 'webgl']);
  const folder = mkdtempSync(join(tmpdir(), 'pixfold-examples-'));
  try {
    for (const { path, body } of examples) {
      mkdirSync(join(folder, dirname(path)), { recursive: true });
      writeFileSync(join(folder, path), body);
    }
    server.roots['/examples/'] = folder;
    for (const name of pages) {
      server.roots[`/examples/${name}/node_modules/`] = join(here, 'node_modules');
      server.roots[`/examples/${name}/node_modules/pixfold-web/`] = packed;
      server.roots[`/examples/${name}/assets/`] = join(fixtures, 'tree');
    }
    const hero = treePictures.find((p) => p.source === 'art/hero.png');
    const sprite = treeOracle(hero, true);
    const tolerance = { webgl: 1, pixi: kBlendLevels.pixi, three: kBlendLevels.three };
    for (const name of pages) {
      const tab = await browser.newPage();
      const errors = [];
      tab.on('pageerror', (error) => errors.push(String(error)));
      tab.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
      await tab.goto(`${server.url}/examples/${name}/index.html`, { waitUntil: 'networkidle0' });
      await new Promise((resolve) => setTimeout(resolve, 500)); // a frame or two for Pixi's ticker
      const box = await tab.evaluate(() => {
        const r = document.querySelector('canvas').getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      });
      const shot = await tab.screenshot({ clip: box, encoding: 'base64', type: 'png' });
      await tab.close();
      assert.deepEqual(errors, [], `${name}: errors on the page`);
      const { width, height, pixels } = await run('decodeScreenshot', shot);
      assert.deepEqual([width, height], [256, 256], name);
      // The sprite at the top left corner over #28405a, and that colour elsewhere.
      const expected = new Uint8Array(256 * 256 * 4);
      for (let y = 0; y < 256; y++) {
        for (let x = 0; x < 256; x++) {
          const p = 4 * (y * 256 + x);
          const inside = x < hero.width && y < hero.height;
          const q = 4 * (y * hero.width + x);
          const a = inside ? sprite[q + 3] : 0;
          [40, 64, 90].forEach((back, c) => {
            expected[p + c] = Math.round((inside ? sprite[q + c] : 0) + (back * (255 - a)) / 255);
          });
          expected[p + 3] = 255;
        }
      }
      const worst = maxDifference(fromBase64(pixels), expected, [0, 1, 2]);
      t.diagnostic(`README ${name} example against the rebuild's composite: ${worst} levels`);
      assert.ok(worst <= tolerance[name], `${name}: ${worst} levels`);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

// A figure, not a check: 500 sprites through loadManifest + texture against
// their PNG originals through createImageBitmap + texImage2D, same browser,
// same server, alternated, three rounds each; bytes as the server sent them.
test('measure: a 500-sprite tree against its PNG originals (figures only)', async (t) => {
  const runs = { tree: [], png: [] };
  const bytes = {};
  for (let round = 0; round < 3; round++) {
    for (const kind of round % 2 === 0 ? ['tree', 'png'] : ['png', 'tree']) {
      server.requests.length = 0;
      const r = await run('loadAll', kind, '/fixtures/sprites/pixfold-manifest.json', '/fixtures/sprites-src');
      assert.equal(r.count, 500);
      runs[kind].push(r.ms);
      const sent = server.requests.filter((q) => q.path.startsWith(kind === 'tree' ? '/fixtures/sprites/' : '/fixtures/sprites-src/'));
      bytes[kind] = { requests: sent.length, bytes: sent.reduce((sum, q) => sum + q.bytes, 0) };
    }
  }
  const median = (values) => [...values].sort((a, b) => a - b)[1];
  for (const kind of ['tree', 'png']) {
    t.diagnostic(`${kind}: ${runs[kind].map((ms) => ms.toFixed(0)).join(' / ')} ms (median ${median(runs[kind]).toFixed(0)}), ` +
      `${bytes[kind].requests} requests, ${bytes[kind].bytes} bytes`);
  }
});

// Drawing one texture over the background sprite with each engine and
// reading the canvas back: shared by the stacked-JPEG and the output-tree
// tests, so that both are held to one drawing.
import { Application, BufferImageSource, Sprite, Texture } from 'pixi.js';
import {
  DataTexture, NearestFilter, OrthographicCamera, RGBAFormat, Scene, Sprite as ThreeSprite,
  SpriteMaterial, SRGBColorSpace, UnsignedByteType, WebGLRenderer,
} from 'three';
import { premultipliedBlending } from '/adapters/three.js';
import { background } from '/test/shared.js';

// Reads the canvas's own framebuffer, turned so that the top row comes first.
export function readCanvas(gl, width, height) {
  const pixels = new Uint8Array(width * height * 4);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  const turned = new Uint8Array(pixels.length);
  const row = width * 4;
  for (let y = 0; y < height; y++) turned.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row);
  return turned;
}

/** A PixiJS texture drawn as a sprite over the background sprite; the canvas's RGBA. */
export async function pixiOverBackground(texture, width, height) {
  const app = new Application();
  await app.init({
    width, height, preference: 'webgl', antialias: false, autoDensity: false, resolution: 1,
    preserveDrawingBuffer: true, autoStart: false, backgroundAlpha: 1,
  });
  const backdrop = new Texture({
    source: new BufferImageSource({ resource: background(width, height), width, height, scaleMode: 'nearest' }),
  });
  app.stage.addChild(new Sprite(backdrop));
  app.stage.addChild(new Sprite(texture));
  app.render();
  const pixels = readCanvas(app.renderer.gl, width, height);
  app.destroy();
  return pixels;
}

/** A three.js texture drawn as a sprite over the background sprite; the canvas's RGBA. */
export function threeOverBackground(texture, width, height) {
  const canvas = Object.assign(document.createElement('canvas'), { width, height });
  const renderer = new WebGLRenderer({ canvas, antialias: false, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(width, height, false);
  const camera = new OrthographicCamera(0, width, height, 0, -10, 10);
  const scene = new Scene();
  const backdrop = new DataTexture(background(width, height), width, height, RGBAFormat, UnsignedByteType);
  backdrop.colorSpace = SRGBColorSpace;
  backdrop.flipY = true;
  backdrop.magFilter = backdrop.minFilter = NearestFilter;
  backdrop.needsUpdate = true;
  for (const [material, z] of [
    [new SpriteMaterial({ map: backdrop }), 0],
    [new SpriteMaterial({ map: texture, ...premultipliedBlending }), 1],
  ]) {
    const sprite = new ThreeSprite(material);
    sprite.position.set(width / 2, height / 2, z);
    sprite.scale.set(width, height, 1);
    scene.add(sprite);
  }
  renderer.render(scene, camera);
  const pixels = readCanvas(renderer.getContext(), width, height);
  renderer.dispose();
  return pixels;
}

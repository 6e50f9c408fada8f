// Shared by the page and the node side of the browser tests: the known
// background the sprites are blended over, and the base64 transport of pixel
// bytes between the two.

/** Two-colour checkerboard of 4-pixel squares with a ramp, W × H RGBA (opaque). */
export function background(width, height) {
  const pixels = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const p = 4 * (y * width + x);
      const dark = ((x >> 2) + (y >> 2)) % 2 === 0;
      pixels[p] = dark ? 30 : 230;
      pixels[p + 1] = (x * 5 + y * 3) % 256;
      pixels[p + 2] = dark ? 200 : 60;
      pixels[p + 3] = 255;
    }
  }
  return pixels;
}

export function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

/** The message a promise is rejected with; null when it resolves. */
export async function rejection(promise) {
  try {
    await promise;
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : `not an Error: ${error}`;
  }
}

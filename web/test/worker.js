// unfoldToImageData in a module worker: no document, OffscreenCanvas only.
import { unfoldToImageData } from '/pixfold.js';

onmessage = async ({ data: url }) => {
  try {
    const image = await unfoldToImageData(url);
    postMessage({ pixels: image.data }, [image.data.buffer]);
  } catch (error) {
    postMessage({ error: String(error) });
  }
};

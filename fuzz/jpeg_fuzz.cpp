// Fuzz target for the baseline JPEG decoder, directly and through the image
// loader. Beyond "no crash, no leak, no undefined behaviour" it checks:
// - the result is one of the codes a caller can see (never 6);
// - a successful decode describes a non-empty image whose every output byte
//   can be read, and decoding the same bytes again gives the same pixels;
// - the loader agrees with the decoder: kind JPEG, the same size, the same
//   samples widened to RGBA with alpha 255;
// - the decoder gives the same result code and every byte the same as its
//   frozen scalar copy (tests/support/jpeg_dec_reference.cpp), with the
//   AVX2, SSE2 or portable kernels, whichever the input's length picks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_jpeg.h"
#include "image/image.h"
#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_dec_internal.h"
#include "jpeg_dec_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (skip_jpeg_input(data, size)) return 0;
  int n = static_cast<int>(size);

  jpeg_dec_kernel_limit = static_cast<int>(size % 3);
  int r = jpeg_dec_decode(data, n);
  check(r >= jpeg_dec_ok && r <= jpeg_dec_malformed);
  ReferenceJpegDecode reference = reference_jpeg_decode(data, n);
  check(reference.status == r);
  if (r == jpeg_dec_ok) {
    check(reference.width == jpeg_dec_width() && reference.height == jpeg_dec_height());
    check(reference.pixels.size() == static_cast<size_t>(jpeg_dec_pixels_size()));
    check(std::memcmp(reference.pixels.data(), jpeg_dec_pixels(), reference.pixels.size()) == 0);
  }
  std::vector<uint8_t> first;
  int width = 0;
  int height = 0;
  int channels = 0;
  if (r == jpeg_dec_ok) {
    width = jpeg_dec_width();
    height = jpeg_dec_height();
    channels = jpeg_dec_has_color() ? 3 : 1;
    check(width > 0 && height > 0 && jpeg_dec_pixels() != nullptr);
    check(jpeg_dec_pixels_size() == width * height * channels);
    first.assign(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    check(jpeg_dec_decode(data, n) == jpeg_dec_ok);
    check(std::memcmp(first.data(), jpeg_dec_pixels(), first.size()) == 0);
  }
  jpeg_dec_release();

  // The loader only hands streams starting FF D8 FF to the decoder.
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return 0;
  Image image = {0, 0, 0, 0, nullptr};
  int loaded = image_load_memory(&image, data, static_cast<int32_t>(size));
  check((loaded == 0) == (r == jpeg_dec_ok));
  if (loaded == 0) {
    check(image.kind == image_kind_jpeg);
    check(image.width == static_cast<uint32_t>(width) &&
          image.height == static_cast<uint32_t>(height));
    size_t pixel_count = size_t{image.width} * image.height;
    for (size_t i = 0; i < pixel_count; i++) {
      const uint8_t* rgba = image.pixels + 4 * i;
      const uint8_t* expected = first.data() + channels * i;
      check(rgba[0] == expected[0]);
      check(rgba[1] == expected[channels == 3 ? 1 : 0]);
      check(rgba[2] == expected[channels == 3 ? 2 : 0]);
      check(rgba[3] == 255);
    }
    image_release(&image);
  }
  return 0;
}

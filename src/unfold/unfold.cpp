#include "unfold/unfold.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_dec.h"
#include "platform/platform.h"
#include "util/alloc.h"
#include "util/checked.h"
#include "util/file.h"

namespace {

// (C'·255 + ⌊A/2⌋) / A clamped to 255, for every A in 1..255 and C' in
// 0..255; row 0 (A = 0) is all zeros. 64 KiB, filled once, so the rebuild
// loop has no division. Example: A = 128, C' = 100 gives
// (25500 + 64) / 128 = 199.
struct UnpremultiplyTable {
  uint8_t value[256][256];
};

const UnpremultiplyTable& unpremultiply_table() {
  static const UnpremultiplyTable table = [] {
    UnpremultiplyTable t = {};
    for (int a = 1; a < 256; a++) {
      for (int c = 0; c < 256; c++) {
        int v = (c * 255 + a / 2) / a;
        t.value[a][c] = static_cast<uint8_t>(v < 255 ? v : 255);
      }
    }
    return t;
  }();
  return table;
}

int result_of_decoder(int code) {
  switch (code) {
    case jpeg_dec_no_soi:
      return unfold_not_jpeg;
    case jpeg_dec_unsupported_feature:
      return unfold_unsupported_jpeg;
    case jpeg_dec_no_memory:
      return unfold_no_memory;
    default:
      return unfold_damaged_jpeg;
  }
}

// Fills image from the decoder's samples (channels 3: RGB, 1: grey) of a
// width × 2·height picture.
void rebuild(const uint8_t* samples, int channels, UnfoldImage* image) {
  const size_t half = size_t{image->width} * image->height;
  const uint8_t* top = samples;
  const uint8_t* bottom = samples + half * channels;
  uint8_t* out = image->pixels;
  if (channels == 3) {
    for (size_t i = 0; i < half; i++) {
      out[4 * i] = top[3 * i];
      out[4 * i + 1] = top[3 * i + 1];
      out[4 * i + 2] = top[3 * i + 2];
      out[4 * i + 3] = unfold_alpha_of(bottom[3 * i], bottom[3 * i + 1], bottom[3 * i + 2]);
    }
  } else {
    for (size_t i = 0; i < half; i++) {
      out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = top[i];
      out[4 * i + 3] = bottom[i];
    }
  }
}

}  // namespace

int unfold_memory(const uint8_t* data, size_t size, int colour, UnfoldImage* image) {
  if (image == nullptr) return unfold_bad_arguments;
  image->width = image->height = 0;
  image->pixels = nullptr;
  if (data == nullptr || (colour != unfold_straight && colour != unfold_premultiplied)) {
    return unfold_bad_arguments;
  }
  // FF D8 is the start-of-image marker; a marker's FF must follow it.
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return unfold_not_jpeg;
  if (size > INT_MAX) return unfold_too_large;

  int code = jpeg_dec_decode(data, static_cast<int>(size));
  if (code != jpeg_dec_ok) {
    jpeg_dec_release();
    return result_of_decoder(code);
  }
  const int width = jpeg_dec_width();
  const int height = jpeg_dec_height();
  if (height % 2 != 0) {
    jpeg_dec_release();
    return unfold_odd_height;
  }
  image->width = static_cast<uint32_t>(width);
  image->height = static_cast<uint32_t>(height / 2);
  // 65535 × 32767 × 4 fits in 32 bits; checked all the same, since the
  // sizes come from the file.
  uint32_t bytes = 0;
  if (!checked_mul3_u32(image->width, image->height, 4, &bytes)) {
    jpeg_dec_release();
    image->width = image->height = 0;
    return unfold_too_large;
  }
  image->pixels = static_cast<uint8_t*>(std::malloc(bytes));
  if (image->pixels == nullptr) {
    jpeg_dec_release();
    image->width = image->height = 0;
    return unfold_no_memory;
  }
  // Written once front to back right away: in 4 KiB pages a 4092 × 4092
  // picture costs 16,000 page faults.
  platform_advise_huge_pages(image->pixels, bytes);
  rebuild(jpeg_dec_pixels(), jpeg_dec_has_color() ? 3 : 1, image);
  jpeg_dec_release();
  if (colour == unfold_straight) unfold_unpremultiply(image);
  return unfold_ok;
}

int unfold_file(const char* path, int colour, UnfoldImage* image) {
  if (image == nullptr) return unfold_bad_arguments;
  image->width = image->height = 0;
  image->pixels = nullptr;
  if (path == nullptr) return unfold_bad_arguments;
  int32_t size = 0;
  uint8_t* data = read_whole_file(path, &size);
  if (data == nullptr) return unfold_unreadable_file;
  int result = unfold_memory(data, static_cast<size_t>(size), colour, image);
  track_free(data);
  return result;
}

void unfold_unpremultiply(UnfoldImage* image) {
  if (image == nullptr || image->pixels == nullptr) return;
  const UnpremultiplyTable& table = unpremultiply_table();
  const size_t count = size_t{image->width} * image->height;
  uint8_t* p = image->pixels;
  for (size_t i = 0; i < count; i++, p += 4) {
    const uint8_t* row = table.value[p[3]];
    p[0] = row[p[0]];
    p[1] = row[p[1]];
    p[2] = row[p[2]];
  }
}

void unfold_release(UnfoldImage* image) {
  if (image == nullptr) return;
  std::free(image->pixels);
  image->pixels = nullptr;
}

const char* unfold_error_text(int result) {
  switch (result) {
    case unfold_ok:
      return "ok";
    case unfold_bad_arguments:
      return "bad arguments";
    case unfold_not_jpeg:
      return "not a JPEG file";
    case unfold_unsupported_jpeg:
      return "not a baseline JPEG (progressive, arithmetic-coded or other unsupported kind)";
    case unfold_damaged_jpeg:
      return "damaged or truncated JPEG";
    case unfold_odd_height:
      return "odd height: not a stacked picture";
    case unfold_no_memory:
      return "out of memory";
    case unfold_unreadable_file:
      return "cannot read file";
    case unfold_too_large:
      return "too large";
    default:
      return "unknown result";
  }
}

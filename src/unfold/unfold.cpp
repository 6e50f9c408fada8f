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

int unfold_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  if (data == nullptr || width == nullptr || height == nullptr) return unfold_bad_arguments;
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return unfold_not_jpeg;
  // The markers up to the frame header, T.81 B.1.1: each is FF (any number
  // of FF fill bytes) and a code; RSTn and TEM stand alone, every other one
  // is followed by a two-byte length that counts itself.
  size_t at = 2;
  for (;;) {
    if (at >= size || data[at] != 0xFF) return unfold_damaged_jpeg;
    while (at < size && data[at] == 0xFF) at++;
    if (at >= size) return unfold_damaged_jpeg;
    const uint8_t marker = data[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // No frame header before the image data, or the image's end.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
      return unfold_damaged_jpeg;
    }
    if (size - at < 2) return unfold_damaged_jpeg;
    const size_t length = size_t{data[at]} << 8 | data[at + 1];
    if (length < 2 || size - at < length) return unfold_damaged_jpeg;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (marker != 0xC0) return unfold_unsupported_jpeg;
      // T.81 B.2.2: Lf, P, Y, X, Nf.
      if (length < 8) return unfold_damaged_jpeg;
      if (data[at + 2] != 8) return unfold_unsupported_jpeg;
      const uint32_t rows = uint32_t{data[at + 3]} << 8 | data[at + 4];
      const uint32_t columns = uint32_t{data[at + 5]} << 8 | data[at + 6];
      // Y = 0 leaves the height to a DNL marker after the scan, which the
      // decoder does not take.
      if (rows == 0 || columns == 0) return unfold_damaged_jpeg;
      if (rows % 2 != 0) return unfold_odd_height;
      *width = columns;
      *height = rows / 2;
      return unfold_ok;
    }
    at += length;
  }
}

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

namespace {

// Rebuilds count rows of RGBA from the decoder's RGB rows of both halves.
void rebuild_rows(const uint8_t* top, const uint8_t* bottom, size_t top_pitch, size_t bottom_pitch,
                  uint32_t width, uint32_t count, int colour, uint8_t* out) {
  const UnpremultiplyTable& table = unpremultiply_table();
  for (uint32_t y = 0; y < count; y++) {
    const uint8_t* t = top + y * top_pitch;
    const uint8_t* b = bottom + y * bottom_pitch;
    uint8_t* o = out + size_t{y} * width * 4;
    if (colour == unfold_straight) {
      for (uint32_t x = 0; x < width; x++) {
        uint8_t a = unfold_alpha_of(b[3 * x], b[3 * x + 1], b[3 * x + 2]);
        const uint8_t* row = table.value[a];
        o[4 * x] = row[t[3 * x]];
        o[4 * x + 1] = row[t[3 * x + 1]];
        o[4 * x + 2] = row[t[3 * x + 2]];
        o[4 * x + 3] = a;
      }
    } else {
      for (uint32_t x = 0; x < width; x++) {
        o[4 * x] = t[3 * x];
        o[4 * x + 1] = t[3 * x + 1];
        o[4 * x + 2] = t[3 * x + 2];
        o[4 * x + 3] = unfold_alpha_of(b[3 * x], b[3 * x + 1], b[3 * x + 2]);
      }
    }
  }
}

// The picture of a whole decode, handed over in groups of 8 rows.
int hand_over_whole(const UnfoldImage& image, const UnfoldRowConsumer* consumer) {
  int r = consumer->begin(consumer->user, image.width, image.height);
  if (r != 0) return unfold_stopped;
  const size_t pitch = size_t{image.width} * 4;
  for (uint32_t y = 0; y < image.height; y += 8) {
    uint32_t count = image.height - y < 8 ? image.height - y : 8;
    if (consumer->rows(consumer->user, image.pixels + y * pitch, count) != 0) return unfold_stopped;
  }
  return unfold_ok;
}

// Working rows of the streamed rebuild, freed on every path.
struct StreamBuffers {
  uint8_t* block = nullptr;
  ~StreamBuffers() { std::free(block); }
};

// A 4:4:4 stacked JPEG (pixfold's own) without holding the picture: one
// cursor decodes the upper half from the top while a second, which a first
// pass over the upper half's MCU rows carried to the middle, decodes the
// lower half, and each 8 rows are rebuilt as soon as both halves have them.
// The upper half is decoded twice; that costs less than keeping it.
int unfold_streamed(int colour, const UnfoldRowConsumer* consumer) {
  const uint32_t width = static_cast<uint32_t>(jpeg_dec_width());
  const uint32_t half = static_cast<uint32_t>(jpeg_dec_height()) / 2;
  const uint32_t mcu = static_cast<uint32_t>(jpeg_dec_mcu_height());
  if (mcu != 8) return unfold_damaged_jpeg;  // 4:4:4 frames only come here
  // One MCU row of the upper half, two of the lower (its rows straddle two
  // MCU rows when half is not a multiple of 8), 8 rebuilt rows; each at most
  // 65535 × 4 × 8 bytes.
  const size_t rgb_pitch = size_t{width} * 3;
  const size_t mcu_bytes = rgb_pitch * mcu;
  StreamBuffers buffers;
  buffers.block = static_cast<uint8_t*>(std::malloc(3 * mcu_bytes + size_t{width} * 4 * mcu));
  if (buffers.block == nullptr) return unfold_no_memory;
  uint8_t* top = buffers.block;
  uint8_t* bottom[2] = {top + mcu_bytes, top + 2 * mcu_bytes};
  uint8_t* rebuilt = top + 3 * mcu_bytes;

  JpegDecRowCursor upper;
  jpeg_dec_rows_begin(&upper);
  JpegDecRowCursor lower = upper;
  const uint32_t middle_row = half / mcu;  // the MCU row that holds row half
  for (uint32_t m = 0; m < middle_row; m++) {
    int code = jpeg_dec_rows_decode(&lower, top, rgb_pitch);
    if (code != jpeg_dec_ok) return result_of_decoder(code);
  }
  if (consumer->begin(consumer->user, width, half) != 0) return unfold_stopped;

  int lower_decoded = -1;  // the last MCU row lower has decoded
  for (uint32_t y = 0; y < half; y += mcu) {
    const uint32_t count = half - y < mcu ? half - y : mcu;
    int code = jpeg_dec_rows_decode(&upper, top, rgb_pitch);
    if (code != jpeg_dec_ok) return result_of_decoder(code);
    const uint32_t last_needed = (half + y + count - 1) / mcu;
    while (lower_decoded < static_cast<int>(last_needed)) {
      uint32_t m = static_cast<uint32_t>(lower.mcu_row);
      code = jpeg_dec_rows_decode(&lower, bottom[m & 1], rgb_pitch);
      if (code != jpeg_dec_ok) return result_of_decoder(code);
      lower_decoded = static_cast<int>(m);
    }
    // Row half + y + i of the picture sits in MCU row (half + y + i) / 8,
    // in its slot at (half + y + i) % 8; the rows of one group lie in one
    // or two MCU rows, so two slots hold them.
    for (uint32_t i = 0; i < count;) {
      uint32_t row = half + y + i;
      uint32_t m = row / mcu;
      uint32_t offset = row % mcu;
      uint32_t run = mcu - offset < count - i ? mcu - offset : count - i;
      rebuild_rows(top + i * rgb_pitch, bottom[m & 1] + offset * rgb_pitch, rgb_pitch, rgb_pitch,
                   width, run, colour, rebuilt + size_t{i} * width * 4);
      i += run;
    }
    if (consumer->rows(consumer->user, rebuilt, count) != 0) return unfold_stopped;
  }
  return unfold_ok;
}

}  // namespace

int unfold_rows(const uint8_t* data, size_t size, int colour, const UnfoldRowConsumer* consumer) {
  if (data == nullptr || consumer == nullptr || consumer->begin == nullptr ||
      consumer->rows == nullptr || (colour != unfold_straight && colour != unfold_premultiplied)) {
    return unfold_bad_arguments;
  }
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return unfold_not_jpeg;
  if (size > INT_MAX) return unfold_too_large;
  if (jpeg_dec_open_rows(data, static_cast<int>(size)) == jpeg_dec_ok &&
      jpeg_dec_height() % 2 == 0) {
    int result = unfold_streamed(colour, consumer);
    jpeg_dec_release();
    return result;
  }
  // Anything else (another sampling, grey, an odd height, a damaged
  // header) through the whole decode, which answers for every stream.
  jpeg_dec_release();
  UnfoldImage image;
  int result = unfold_memory(data, size, colour, &image);
  if (result != unfold_ok) return result;
  result = hand_over_whole(image, consumer);
  unfold_release(&image);
  return result;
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
    case unfold_stopped:
      return "stopped by the consumer";
    default:
      return "unknown result";
  }
}

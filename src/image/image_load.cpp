#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "jpeg/jpeg_dec.h"
#include "png/png.h"
#include "util/alloc.h"
#include "util/checked.h"
#include "util/file.h"

namespace {

bool png_initialised = false;
bool jpeg_initialised = false;

// Offsets of the published bitmap layout: a 14-byte file header, then the
// 40-byte information header, then the pixel bytes.
constexpr int32_t kBmpWidthOffset = 18;
constexpr int32_t kBmpHeightOffset = 22;
constexpr int32_t kBmpImageSizeOffset = 34;
constexpr int32_t kBmpPixelOffset = 54;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool starts_with(const uint8_t* data, int32_t size, const uint8_t* signature, int32_t length) {
  return size >= length && std::memcmp(data, signature, static_cast<size_t>(length)) == 0;
}

// A pixel buffer of width × height × 4 bytes, or null after printing why.
// Zero-sized images still get a block, so that every successful load owns one.
uint8_t* allocate_pixels(uint32_t width, uint32_t height) {
  uint32_t bytes;
  if (!checked_mul3_u32(width, height, 4, &bytes)) {
    if (png_may_print()) std::printf("image too large:%ux%u\n", width, height);
    return nullptr;
  }
  auto* pixels = static_cast<uint8_t*>(track_alloc(bytes > 0 ? bytes : 1));
  if (pixels == nullptr && png_may_print()) std::printf("out of memory:%ux%u\n", width, height);
  return pixels;
}

// Widens packed samples to RGBA with alpha 255: three bytes per pixel as
// R, G, B, or one grey byte as R = G = B.
void widen_to_rgba(uint8_t* rgba, const uint8_t* samples, uint32_t pixel_count, int channels) {
  if (channels == 3) {
    for (uint32_t i = 0; i < pixel_count; i++) {
      rgba[4 * i] = samples[3 * i];
      rgba[4 * i + 1] = samples[3 * i + 1];
      rgba[4 * i + 2] = samples[3 * i + 2];
      rgba[4 * i + 3] = 255;
    }
  } else {
    for (uint32_t i = 0; i < pixel_count; i++) {
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = samples[i];
      rgba[4 * i + 3] = 255;
    }
  }
}

struct Loaded {
  int32_t kind;
  uint32_t width;
  uint32_t height;
  uint8_t* pixels;
};

// The loader's consumer of decoded rows: RGBA rows are reconstructed in
// place, RGB rows in a strip of their own and widened from there.
struct PixelTarget {
  uint8_t* pixels;  // width × height × 4
  uint8_t* strip;   // 8 rows of width × 3 bytes, for RGB
  uint32_t width;
};

uint8_t* rgba_strip(void* user, uint32_t first, uint32_t) {
  auto* t = static_cast<PixelTarget*>(user);
  return t->pixels + size_t{first} * t->width * 4;
}

void rgba_rows(void*, uint32_t, uint32_t) {}

uint8_t* rgb_strip(void* user, uint32_t, uint32_t) {
  return static_cast<PixelTarget*>(user)->strip;
}

void rgb_rows(void* user, uint32_t first, uint32_t count) {
  auto* t = static_cast<PixelTarget*>(user);
  widen_to_rgba(t->pixels + size_t{first} * t->width * 4, t->strip, count * t->width, 3);
}

bool load_png(const uint8_t* data, int32_t size, Loaded* out) {
  MemorySource source = {0, size, data};
  png_stream stream;
  if (!image_png_open(&stream, &source)) return false;
  uint32_t width = stream.width;
  uint32_t height = stream.height;
  uint8_t* pixels = allocate_pixels(width, height);
  if (pixels == nullptr) return false;

  PixelTarget target = {pixels, nullptr, width};
  PngRowConsumer consumer = {rgba_strip, rgba_rows, &target};
  if (stream.color_type == 2) {
    // width × 8 × 3 fits, since width × height × 4 did or height is below 8.
    uint32_t rows = height < 8 ? height : 8;
    uint32_t strip_size = width * rows * 3;
    target.strip = static_cast<uint8_t*>(track_alloc(strip_size > 0 ? strip_size : 1));
    if (target.strip == nullptr) {
      if (png_may_print()) std::printf("out of memory:%ux%u\n", width, height);
      track_free(pixels);
      return false;
    }
    consumer = {rgb_strip, rgb_rows, &target};
  }
  int r = image_png_decode_rows(&stream, &source, &consumer, nullptr);
  if (target.strip != nullptr) track_free(target.strip);
  if (r != 0) {
    image_png_report_decode_failure(r);
    track_free(pixels);
    return false;
  }
  *out = {image_kind_png, width, height, pixels};
  return true;
}

bool load_jpeg(const uint8_t* data, int32_t size, Loaded* out) {
  if (jpeg_dec_decode(data, size) != 0) {
    std::printf("Error decoding jpeg\n");
    jpeg_dec_release();
    return false;
  }
  int width = jpeg_dec_width();
  int height = jpeg_dec_height();
  const uint8_t* samples = jpeg_dec_pixels();
  uint8_t* pixels = nullptr;
  if (width > 0 && height > 0 && samples != nullptr) {
    pixels = allocate_pixels(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  }
  if (pixels != nullptr) {
    widen_to_rgba(pixels, samples, static_cast<uint32_t>(width) * static_cast<uint32_t>(height),
                  jpeg_dec_has_color() ? 3 : 1);
    *out = {image_kind_jpeg, static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixels};
  }
  jpeg_dec_release();
  return pixels != nullptr;
}

// The bytes after the two headers are copied as they stand, with no
// conversion of byte order, row alignment or bits per pixel; at most as many
// as the image-size field names, the buffer holds and the file has.
bool load_bmp(const uint8_t* data, int32_t size, Loaded* out) {
  if (size < kBmpPixelOffset) return false;
  uint32_t width = load_le32(data + kBmpWidthOffset);
  uint32_t height = load_le32(data + kBmpHeightOffset);
  uint32_t image_size = load_le32(data + kBmpImageSizeOffset);
  uint8_t* pixels = allocate_pixels(width, height);
  if (pixels == nullptr) return false;
  uint32_t capacity = width * height * 4;
  uint32_t available = static_cast<uint32_t>(size - kBmpPixelOffset);
  uint32_t count = image_size;
  if (count > capacity) count = capacity;
  if (count > available) count = available;
  std::memcpy(pixels, data + kBmpPixelOffset, count);
  std::memset(pixels + count, 0, capacity - count);
  *out = {image_kind_bmp, width, height, pixels};
  return true;
}

}  // namespace

bool image_png_open(png_stream* stream, MemorySource* source) {
  std::memset(stream, 0, sizeof *stream);
  int r = png_open_read(stream, memory_source_read, source);
  if (r != 0) {
    if (png_may_print()) std::printf("png_open_read error:%s\n", png_error_text(r));
    return false;
  }
  if (stream->depth > 8) {
    if (png_may_print()) std::printf("korvex: %d bits per channel not supported\n", stream->depth);
    return false;
  }
  if (stream->color_type != 2 && stream->color_type != 6) {
    if (png_may_print()) std::printf("bogus color type %d\n", stream->color_type);
    return false;
  }
  return true;
}

void image_png_report_decode_failure(int code) {
  if (!png_may_print()) return;
  std::printf("%s\n", png_error_text(code));
  std::printf("png_get_data error:%s\n", png_error_text(code));
}

int image_png_decode_rows(png_stream* stream, MemorySource* source, const PngRowConsumer* consumer,
                          const ImageRestart* restart) {
  int32_t start = source->position;
  int r = png_decode_rows(stream, consumer, png_inflater_fast);
  if (r != png_fast_refused) return r;
  source->position = start;
  if (restart != nullptr) restart->function(restart->user);
  return png_decode_rows(stream, consumer, png_inflater_zlib);
}

void image_init_codecs() {
  if (!png_initialised) {
    int r = png_init(track_alloc, track_free);
    if (r != 0) {
      std::printf("png_init error:%s\n", png_error_text(r));
    } else {
      png_initialised = true;
    }
  }
  if (!jpeg_initialised) {
    jpeg_dec_init();
    jpeg_initialised = true;
  }
}

int image_load_file(Image* image, const char* path) {
  int32_t size = 0;
  uint8_t* data = read_whole_file(path, &size);
  if (data == nullptr) return -1;
  int r = image_load_memory(image, data, size);
  track_free(data);
  return r;
}

bool image_is_png(const uint8_t* data, int32_t size) {
  static const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
  return data != nullptr && starts_with(data, size, kPngSignature, 4);
}

int image_load_memory(Image* image, const uint8_t* data, int32_t size) {
  static const uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};
  static const uint8_t kBmpSignature[] = {'B', 'M'};

  image_init_codecs();
  if (data == nullptr) {
    std::printf("buf == null");
    return -1;
  }
  Loaded loaded;
  bool ok;
  if (image_is_png(data, size)) {
    ok = load_png(data, size, &loaded);
  } else if (starts_with(data, size, kJpegSignature, 3)) {
    ok = load_jpeg(data, size, &loaded);
  } else if (starts_with(data, size, kBmpSignature, 2)) {
    ok = load_bmp(data, size, &loaded);
  } else {
    ok = false;  // no known signature; the caller reports the file
  }
  if (!ok) return -1;
  image->kind = loaded.kind;
  image->width = loaded.width;
  image->height = loaded.height;
  image->pixels = loaded.pixels;
  return 0;
}

int32_t memory_source_read(void* destination, uint32_t size, uint32_t count, void* handle) {
  auto* source = static_cast<MemorySource*>(handle);
  uint64_t wanted = uint64_t{size} * count;
  int64_t left = int64_t{source->size} - source->position;
  if (left < 0) left = 0;
  const uint8_t* from = source->data + source->position;
  if (wanted <= static_cast<uint64_t>(left)) {
    if (destination != nullptr && wanted > 0) std::memcpy(destination, from, wanted);
    source->position += static_cast<int32_t>(wanted);
    return static_cast<int32_t>(wanted);
  }
  // Short: hand over what remains but keep the position, so the reader sees
  // a failed read.
  if (destination != nullptr && left > 0) std::memcpy(destination, from, static_cast<size_t>(left));
  return static_cast<int32_t>(left);
}

int image_release(Image* image) {
  track_free(image->pixels);
  image->pixels = nullptr;
  return 0;
}

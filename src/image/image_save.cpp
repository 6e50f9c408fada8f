// Saving an Image by its kind: premultiplied JPEG, or RGBA PNG. A save never
// loses a file: the bytes go to a new temporary file beside the output, which
// replaces the output only once every byte is known to be on disk.
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "jpeg/jpeg_enc.h"
#include "platform/platform.h"
#include "png/png.h"
#include "util/output_file.h"

namespace {

constexpr int kDefaultQuality = 80;
constexpr uint32_t kMaxJpegSide = 65535;

int32_t png_file_sink(const void* data, uint32_t size, uint32_t count, void* handle) {
  return static_cast<int32_t>(
      platform_fwrite_unlocked(data, size, count, static_cast<FILE*>(handle)));
}

bool write_jpeg(const Image& image, FILE* file) {
  return image_encode_jpeg(image, image_jpeg_file_sink, file);
}

bool write_png(const Image& image, FILE* file) {
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (png_open_output(&stream, png_file_sink, file) != 0) return false;
  return png_put_data(&stream, image.width, image.height, 8, 6, image.pixels) == 0;
}

}  // namespace

// The JPEG encoder hands over its scan one byte per call, so the sink takes
// the single-byte case without locking or length arithmetic. Its result is
// the count written, as fwrite's; errors stay on the stream for ferror.
int image_jpeg_file_sink(const void* data, int size, int count, void* handle) {
  auto* file = static_cast<FILE*>(handle);
  if (size == 1 && count == 1) {
    return platform_putc_unlocked(*static_cast<const uint8_t*>(data), file) == EOF ? 0 : 1;
  }
  return static_cast<int>(
      platform_fwrite_unlocked(data, static_cast<size_t>(size), static_cast<size_t>(count), file));
}

bool image_encode_jpeg(const Image& image, JpegWriteFunc sink, void* handle) {
  if (image.width > kMaxJpegSide || image.height > kMaxJpegSide) return false;
  int quality = image.quality == 0 ? kDefaultQuality : image.quality;
  int32_t byte_count = 0;
  return jpeg_encode(handle, sink, &byte_count, image.pixels, static_cast<int>(image.width),
                     static_cast<int>(image.height), 4, quality) == 1;
}

int premultiply_pixels(uint8_t* pixels, uint32_t width, uint32_t height, uint8_t divisor) {
  size_t count = size_t{width} * height;
  if (pixels == nullptr) return 0;
  if (divisor == 0) {
    std::memset(pixels, 0, count * 4);
    return 0;
  }
  if (divisor == 255) {
    // The case every save uses: a plain loop over constant division, which
    // the compiler turns into multiplications and vectorises.
    for (size_t i = 0; i < count * 4; i += 4) {
      uint32_t alpha = pixels[i + 3];
      pixels[i] = static_cast<uint8_t>(alpha * pixels[i] / 255);
      pixels[i + 1] = static_cast<uint8_t>(alpha * pixels[i + 1] / 255);
      pixels[i + 2] = static_cast<uint8_t>(alpha * pixels[i + 2] / 255);
      pixels[i + 3] = 255;
    }
    return 0;
  }
  // Smaller divisors can push a product past 255: it is clamped.
  for (size_t i = 0; i < count * 4; i += 4) {
    uint32_t alpha = pixels[i + 3];
    for (int c = 0; c < 3; c++) {
      uint32_t value = alpha * pixels[i + c] / divisor;
      pixels[i + c] = static_cast<uint8_t>(value > 255 ? 255 : value);
    }
    pixels[i + 3] = 255;
  }
  return 0;
}

int image_premultiply(Image* image, uint8_t divisor) {
  return premultiply_pixels(image->pixels, image->width, image->height, divisor);
}

int image_save_file(Image* image, const char* path) {
  image_init_codecs();
  bool is_jpeg = image->kind == image_kind_jpeg;
  bool written = false;
  if ((is_jpeg || image->kind == image_kind_png) && image->pixels != nullptr) {
    if (is_jpeg) image_premultiply(image, 255);
    // A larger buffer than stdio's default saves system calls on big images.
    OutputFile file;
    if (output_file_begin(&file, path, output_file_buffer_large)) {
      FILE* stream = output_file_stream(&file);
      bool encoded = is_jpeg ? write_jpeg(*image, stream) : write_png(*image, stream);
      written = output_file_finish(&file, path, encoded);
    }
  }
  if (!written) {
    platform_printf("can't write:%s\n", path);
    return -1;
  }
  return 0;
}

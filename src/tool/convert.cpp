/*
 * Turns one PNG into a JPEG of twice its height, colour on top and alpha as grey below. The output
 * name is settled first, then the picture is loaded, checked, stacked in memory and saved, so a
 * bad path or picture fails before the stacked buffer is allocated.
 */
#include "tool/convert.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "util/alloc.h"
#include "util/checked.h"
#include "util/path.h"

namespace {

constexpr char kOutputSuffix[] = "_png.jpg";
constexpr char kCredit[] = "pixfold";

}  // namespace

bool convert_output_name(const char* path, char* output, size_t capacity) {
  char name[kPlatformPathCapacity];
  size_t length = std::strlen(path);
  // Keeps the copy without its extension within name, terminator included.
  if (length >= sizeof name) return false;
  strip_extension(name, path);
  int written = std::snprintf(output, capacity, "%s%s", name, kOutputSuffix);
  // snprintf returns the length it needed, so a truncated name counts as failure.
  return written >= 0 && static_cast<size_t>(written) < capacity;
}

// stacked must hold width × height × 8 bytes. For a 2 × 1 picture half is 8: the second pixel's
// alpha, source byte 7, fills bytes 12..14, and byte 15 becomes 255.
void convert_build_stacked(const Image& source, uint8_t* stacked) {
  size_t half = size_t{source.width} * source.height * 4;
  std::memcpy(stacked, source.pixels, half);
  uint8_t* grey = stacked + half;
  for (size_t i = 0; i < half; i += 4) {
    uint8_t alpha = source.pixels[i + 3];
    grey[i] = grey[i + 1] = grey[i + 2] = alpha;
    grey[i + 3] = 255;
  }
}

int convert_png_file(const char* path) {
  char output[kPlatformPathCapacity];
  if (!convert_output_name(path, output, sizeof output)) {
    platform_printf("path too long:%s\n", path);
    return -1;
  }

  Image loaded = {};
  if (image_load_file(&loaded, path) != 0) {
    platform_printf("can't open:%s\n", path);
    return -1;
  }
  if (loaded.kind != image_kind_png) {
    platform_printf("%s is not png image\n", path);
    image_release(&loaded);
    return -1;
  }

  // The stacked picture must fit a JPEG frame and a 32-bit byte count.
  uint32_t stacked_height = 0;
  uint32_t stacked_bytes = 0;
  // Sides that pass can still overflow the byte count: 40000 × 20000 stacks to 40000 × 40000 × 4 =
  // 6.4 billion bytes.
  if (loaded.width > kMaxStackedSide || loaded.height > kMaxStackedSide / 2 ||
      !checked_mul_u32(loaded.height, 2, &stacked_height) ||
      !checked_mul3_u32(loaded.width, stacked_height, 4, &stacked_bytes)) {
    platform_printf("too large:%s\n", path);
    image_release(&loaded);
    return -1;
  }

  std::printf("(-------%s--------\n", kCredit);
  platform_printf(">%s\n", path);

  Image stacked = {image_kind_jpeg, 80, loaded.width, stacked_height, nullptr};
  stacked.pixels = static_cast<uint8_t*>(track_alloc(stacked_bytes > 0 ? stacked_bytes : 1));
  if (stacked.pixels == nullptr) {
    platform_printf("out of memory:%s\n", path);
    image_release(&loaded);
    return -1;
  }
  convert_build_stacked(loaded, stacked.pixels);
  int saved = image_save_file(&stacked, output);
  image_release(&loaded);
  image_release(&stacked);
  return saved == 0 ? 0 : -1;
}

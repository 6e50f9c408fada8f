// Placeholder until saving lands.
#include <cstdio>

#include "image/image.h"

int premultiply_pixels(uint8_t*, uint32_t, uint32_t, uint8_t) { return 0; }
int image_premultiply(Image*, uint8_t) { return 0; }
int image_save_file(Image*, const char* path) {
  std::printf("can't write:%s\n", path);
  return -1;
}

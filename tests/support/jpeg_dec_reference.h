// The baseline JPEG decoder as it was before its fast paths, frozen as a
// reference: the fast decoder must give the same result code and, on
// success, the same bytes for every input.
#pragma once

#include <cstdint>
#include <vector>

struct ReferenceJpegDecode {
  int status = -1;  // JpegDecResult
  int width = 0;    // the rest only when status is 0
  int height = 0;
  int has_color = 0;
  std::vector<uint8_t> pixels;  // jpeg_dec_pixels_size() bytes
};

ReferenceJpegDecode reference_jpeg_decode(const uint8_t* data, int size);

// Shared by the fuzz targets that decode JPEG: the property check, and
// spotting an input too big to be worth decoding before the decoder sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A broken property ends the run as a crash that libFuzzer keeps.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// Frames above this many pixels are skipped: a table whose codes fill the
// whole 16-bit space lets a scan complete on the 1-bits past the end of the
// input, and a 65535 × 65535 picture would then only measure patience.
constexpr uint64_t kMaxPixels = uint64_t{1} << 21;

// Walks the marker segments up to the first SOS and reports whether any SOF0
// declares a frame larger than kMaxPixels.
inline bool declares_huge_frame(const uint8_t* data, size_t size) {
  size_t i = 2;
  while (i + 4 <= size && data[i] == 0xFF) {
    uint8_t marker = data[i + 1];
    size_t length = size_t{data[i + 2]} << 8 | data[i + 3];
    if (marker == 0xC0 && i + 9 <= size) {
      uint64_t height = uint64_t{data[i + 5]} << 8 | data[i + 6];
      uint64_t width = uint64_t{data[i + 7]} << 8 | data[i + 8];
      if (width * height > kMaxPixels) return true;
    }
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return false;
}

// Inputs of more than 16 MiB or with a frame above kMaxPixels.
inline bool skip_jpeg_input(const uint8_t* data, size_t size) {
  return size > (1u << 24) || declares_huge_frame(data, size);
}

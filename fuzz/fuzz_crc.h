// Shared by the PNG fuzz targets: an input with its chunk CRCs made right,
// so that mutations inside a chunk get past the CRC check to zlib, the
// filters and the chunk rules instead of ending there.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The same bytes with every complete chunk's CRC (PNG section 5.3) made right.
inline std::vector<uint8_t> fuzz_png_with_fixed_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    uint32_t length = uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 |
                      uint32_t{data[at + 2]} << 8 | data[at + 3];
    if (length > size - at - 12) break;
    uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + at + 4, length + 4));
    uint8_t* c = out.data() + at + 8 + length;
    for (int k = 0; k < 4; k++) c[k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + size_t{length};
  }
  return out;
}

// check(data, size) on the input as it is and, where that differs, with
// its CRCs made right.
template <typename Check>
void fuzz_png_as_is_and_fixed(const uint8_t* data, size_t size, Check check) {
  check(data, size);
  if (size < 8) return;
  std::vector<uint8_t> fixed = fuzz_png_with_fixed_crcs(data, size);
  if (std::memcmp(fixed.data(), data, size) != 0) check(fixed.data(), fixed.size());
}

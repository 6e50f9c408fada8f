// Fuzzes png_optimize, pixfold-tree's lossless rewriting of the PNGs it
// keeps. Beyond "no crash, no leak, no out-of-bounds access" it checks:
//  - an optimised file is smaller than the input and holds exactly its
//    samples: both read at the input's depth (png_opt_read_picture, 8-bit
//    results widened by 257 against a 16-bit input) are equal;
//  - "not smaller" leaves the output empty;
//  - a failure is a file png_rgba_decode refuses too.
// Each input is tried as it is and with its chunk CRCs made right, so the
// fuzzer reaches past the CRC checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_crc.h"
#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_optimize_internal.h"
#include "png/png_rgba.h"

namespace {

// Larger headers would only measure the allocator and the compressor.
constexpr uint64_t kMaxPixels = uint64_t{1} << 16;

// The samples of a file at 16 bits, whatever its depth.
bool samples16(const uint8_t* data, size_t size, std::vector<uint16_t>* out) {
  PngRgbaHeader header;
  if (png_rgba_header(data, size, &header) != png_ok) return false;
  PngOptPicture picture;
  if (png_opt_read_picture(data, size, header, &picture) != png_ok) return false;
  *out = std::move(picture.samples);
  if (picture.maxval == 255) {
    for (uint16_t& s : *out) s = static_cast<uint16_t>(s * 257);
  }
  return true;
}

void check(const uint8_t* data, size_t size) {
  PngRgbaHeader header;
  if (png_rgba_header(data, size, &header) != png_ok) return;
  if (uint64_t{header.width} * header.height > kMaxPixels) return;
  std::vector<uint8_t> out;
  int r = png_optimize(data, size, {false, png_optimize_deflate_default}, &out);
  if (r < 0) {
    std::vector<uint8_t> pixels(size_t{header.width} * header.height * 4);
    if (png_rgba_decode(data, size, pixels.data()) == png_ok) std::abort();
    return;
  }
  if (r == png_optimize_not_smaller) {
    if (!out.empty()) std::abort();
    return;
  }
  if (r != png_optimize_smaller || out.size() >= size) std::abort();
  std::vector<uint16_t> before, after;
  if (!samples16(data, size, &before) || !samples16(out.data(), out.size(), &after)) std::abort();
  if (before != after) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_png_as_is_and_fixed(data, size, check);
  return 0;
}

// Fuzzes png_rgba_decode, pixfold-tree's reading of PNGs of every kind.
// Beyond "no crash, no leak, no out-of-bounds access" it checks:
//  - a header that png_rgba_header accepts has the sizes it promises, and a
//    refused one is refused by png_rgba_decode with the same code;
//  - a successful decode writes every output byte: decoding into a buffer
//    filled with 0x00 and into one filled with 0xFF gives the same pixels;
//  - a picture without alpha in its file (grey or RGB without tRNS) comes
//    out opaque;
//  - the rows one at a time (png_rgba_rows_*) give the whole decode's
//    result, and every row handed out is the whole decode's row.
// Each input is tried as it is and with its chunk CRCs made right, so the
// fuzzer reaches past the CRC checks.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_crc.h"
#include "png/png.h"
#include "png/png_rgba.h"

namespace {

// Larger headers would only measure the allocator.
constexpr uint64_t kMaxPixels = uint64_t{1} << 18;

uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The rows one at a time against the whole decode's result and pixels.
void check_rows(const uint8_t* data, size_t size, int whole_result,
                const std::vector<uint8_t>& whole) {
  PngRgbaHeader header;
  PngRgbaRows* rows = nullptr;
  int r = png_rgba_rows_open(data, size, &header, &rows);
  if (r != png_ok) {
    if (r != whole_result || rows != nullptr) std::abort();
    return;
  }
  const size_t stride = size_t{header.width} * 4;
  if (whole.size() != stride * header.height) std::abort();
  std::vector<uint8_t> row(stride);
  for (uint32_t y = 0; y < header.height && r == png_ok; y++) {
    std::memset(row.data(), 0x5A, stride);
    r = png_rgba_rows_next(rows, row.data());
    if (r == png_ok && std::memcmp(row.data(), whole.data() + y * stride, stride) != 0) {
      std::abort();
    }
  }
  if (r == png_ok) r = png_rgba_rows_finish(rows);
  png_rgba_rows_close(rows);
  if (r != whole_result) std::abort();
}

void check(const uint8_t* data, size_t size) {
  PngRgbaHeader header;
  int r = png_rgba_header(data, size, &header);
  if (r != png_ok) {
    std::vector<uint8_t> none(4);
    if (png_rgba_decode(data, size, none.data()) != r) std::abort();
    // Refused for anything but its size: the rows are refused alike.
    PngRgbaHeader any;
    if (png_rgba_header_any_size(data, size, &any) != png_ok) check_rows(data, size, r, none);
    return;
  }
  if (header.width == 0 || header.height == 0 ||
      uint64_t{header.width} * header.height * 4 >= kPngRgbaMaxBytes) {
    std::abort();
  }
  uint64_t pixels = uint64_t{header.width} * header.height;
  if (pixels > kMaxPixels) return;
  std::vector<uint8_t> zeros(pixels * 4, 0x00);
  std::vector<uint8_t> ones(pixels * 4, 0xFF);
  int a = png_rgba_decode(data, size, zeros.data());
  int b = png_rgba_decode(data, size, ones.data());
  if (a != b) std::abort();
  check_rows(data, size, a, zeros);
  if (a != png_ok) return;
  if (zeros != ones) std::abort();
  bool has_trns = false;
  for (size_t at = 8; at + 12 <= size;) {
    uint32_t length = load_be32(data + at);
    if (std::memcmp(data + at + 4, "tRNS", 4) == 0) has_trns = true;
    if (length > size - at - 12) break;
    at += 12 + size_t{length};
  }
  if ((header.color_type == 0 || header.color_type == 2) && !has_trns) {
    for (size_t i = 3; i < zeros.size(); i += 4) {
      if (zeros[i] != 255) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_png_as_is_and_fixed(data, size, check);
  return 0;
}

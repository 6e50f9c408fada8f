// Shared by the fuzz targets that hold the PNG decoder's two inflaters to
// each other: a whole picture decoded through png_decode_rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "png/png.h"

struct FuzzRowsOut {
  std::vector<uint8_t>* pixels;
  uint32_t row_length;
};

inline uint8_t* fuzz_rows_strip(void* user, uint32_t first, uint32_t) {
  auto* r = static_cast<FuzzRowsOut*>(user);
  return r->pixels->data() + size_t{first} * r->row_length;
}

inline void fuzz_rows_done(void*, uint32_t, uint32_t) {}

// Rows through png_decode_rows with the given inflater into out, which starts
// filled with 0x3C so that rows never written show. Pictures above max_pixels
// are not decoded (result 1), nor are files whose header does not open.
// png_inflater_fast_unchecked is followed by the header walk over the same
// bytes, as the streamed conversion does on a thread of its own: the
// decoding's result stands only when the walk gives png_ok.
inline int fuzz_png_decode_rows(const uint8_t* data, int32_t size, int inflater,
                                uint64_t max_pixels, std::vector<uint8_t>* out) {
  MemorySource source = {0, size, data};
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (png_open_read(&stream, memory_source_read, &source) != 0) return 1;
  if (uint64_t{stream.width} * stream.height > max_pixels) return 1;
  out->assign(size_t{stream.width} * stream.height * stream.bytes_per_pixel, 0x3C);
  FuzzRowsOut target = {out, stream.width * stream.bytes_per_pixel};
  PngRowConsumer consumer = {fuzz_rows_strip, fuzz_rows_done, &target};
  const int32_t start = source.position;
  int result = png_decode_rows(&stream, &consumer, inflater);
  if (inflater != png_inflater_fast_unchecked) return result;
  return png_fast_result_after_walk(
      result, png_check_image_data(data + start, static_cast<size_t>(size - start)));
}

// The fast pass with its walk apart must give the fast pass's answer: the
// same result (png_fast_refused included) and, when it succeeds, the same
// rows. Where the build has no fast pass there is nothing to compare.
inline bool fuzz_png_walk_apart_agrees(const uint8_t* data, int32_t size, uint64_t max_pixels,
                                       int fast_result, const std::vector<uint8_t>& fast) {
  if (!png_fast_inflater_available()) return true;
  std::vector<uint8_t> apart;
  int apart_result =
      fuzz_png_decode_rows(data, size, png_inflater_fast_unchecked, max_pixels, &apart);
  return apart_result == fast_result && (fast_result != png_ok || apart == fast);
}

// Fuzz target for the rewriting of a JPEG with optimised Huffman tables.
// Beyond "no crash, no leak, no undefined behaviour" it checks:
// - the result is one of the four codes, and a refusal leaves the output
//   as it was;
// - a rewritten stream is refused by nothing: rewriting it again gives it
//   back byte for byte (its tables already fit its scan);
// - where the project's decoder decodes the input, it decodes the rewritten
//   stream to the same size and every sample the same;
// - the running count, fed the input in growing pieces, never claims more
//   than the rewritten stream's size, and its claim never shrinks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_jpeg.h"
#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_huffman_opt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const std::vector<uint8_t> sentinel = {0xAB, 0xCD};
  std::vector<uint8_t> out = sentinel;
  int r = jpeg_optimize_huffman(data, size, &out);
  check(r >= jpeg_opt_ok && r <= jpeg_opt_no_memory);
  if (r != jpeg_opt_ok) {
    check(out == sentinel);
    return 0;
  }
  check(out.size() >= 4 && out[0] == 0xFF && out[1] == 0xD8);
  check(out[out.size() - 2] == 0xFF && out[out.size() - 1] == 0xD9);
  std::vector<uint8_t> again;
  check(jpeg_optimize_huffman(out.data(), out.size(), &again) == jpeg_opt_ok);
  check(again == out);

  JpegOptCounter* counter = nullptr;
  if (jpeg_opt_counter_open(data, size, &counter) == jpeg_opt_ok) {
    uint64_t least = 0;
    for (size_t end = 0; end <= size; end += 1 + size / 7) {
      if (jpeg_opt_counter_add(counter, data, end) != jpeg_opt_ok) break;
      const JpegOptCounter* parts[1] = {counter};
      uint64_t now = jpeg_opt_counter_least_bytes(parts, 1);
      check(now >= least && now <= out.size());
      least = now;
    }
    jpeg_opt_counter_close(counter);
  }

  // Decoding a huge frame only measures patience (see fuzz_jpeg.h).
  if (declares_huge_frame(data, size)) return 0;
  if (jpeg_dec_decode(data, static_cast<int>(size)) == jpeg_dec_ok) {
    const int width = jpeg_dec_width(), height = jpeg_dec_height();
    std::vector<uint8_t> before(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    check(jpeg_dec_decode(out.data(), static_cast<int>(out.size())) == jpeg_dec_ok);
    check(jpeg_dec_width() == width && jpeg_dec_height() == height);
    check(static_cast<size_t>(jpeg_dec_pixels_size()) == before.size());
    check(std::memcmp(jpeg_dec_pixels(), before.data(), before.size()) == 0);
  }
  jpeg_dec_release();
  return 0;
}

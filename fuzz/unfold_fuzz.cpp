// Fuzz target for the library call that rebuilds a transparent picture
// from a stacked JPEG. Beyond "no crash, no leak, no undefined behaviour" it
// checks:
// - the result is one a caller of unfold_memory can see, and a failure
//   leaves no pixels;
// - a success is half the decoded height, and every output byte is read
//   (the sanitizers catch a stray one);
// - the two colour modes agree: the same alpha, and unfold_unpremultiply of
//   the premultiplied picture gives the straight one byte for byte;
// - the straight picture keeps the rule: alpha 0 gives (0, 0, 0, 0), and
//   where C' ≤ A, premultiplying C again lands within one level of C';
// - unfold_rows, which decodes 4:4:4 pictures row by row from two places
//   in the scan, gives unfold_memory's result and, on success, its rows;
// - unfold_size, which reads the frame header alone, gives the size of
//   every picture that decodes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_jpeg.h"
#include "jpeg/jpeg_dec.h"
#include "unfold/unfold.h"

namespace {

struct Rows {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

int rows_begin(void* user, uint32_t width, uint32_t height) {
  auto* rows = static_cast<Rows*>(user);
  rows->width = width;
  rows->height = height;
  return 0;
}

int rows_take(void* user, const uint8_t* pixels, uint32_t count) {
  auto* rows = static_cast<Rows*>(user);
  check(count >= 1 && count <= 8);
  rows->pixels.insert(rows->pixels.end(), pixels, pixels + size_t{count} * rows->width * 4);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (skip_jpeg_input(data, size)) return 0;

  UnfoldImage straight = {};
  UnfoldImage premultiplied = {};
  int r = unfold_memory(data, size, unfold_straight, &straight);
  int r2 = unfold_memory(data, size, unfold_premultiplied, &premultiplied);
  check(r == r2);
  Rows rows;
  UnfoldRowConsumer consumer = {rows_begin, rows_take, &rows};
  check(unfold_rows(data, size, unfold_straight, &consumer) == r);
  if (r == unfold_ok) {
    check(rows.width == straight.width && rows.height == straight.height);
    check(rows.pixels.size() == size_t{straight.width} * straight.height * 4);
    check(std::memcmp(rows.pixels.data(), straight.pixels, rows.pixels.size()) == 0);
  }
  check(r == unfold_ok || r == unfold_not_jpeg || r == unfold_unsupported_jpeg ||
        r == unfold_damaged_jpeg || r == unfold_odd_height || r == unfold_no_memory);
  if (r != unfold_ok) {
    check(straight.pixels == nullptr && premultiplied.pixels == nullptr);
    return 0;
  }

  check(straight.width >= 1 && straight.height >= 1 && straight.pixels != nullptr);
  uint32_t width = 0, height = 0;
  check(unfold_size(data, size, &width, &height) == unfold_ok);
  check(width == straight.width && height == straight.height);
  check(premultiplied.width == straight.width && premultiplied.height == straight.height);
  check(jpeg_dec_decode(data, static_cast<int>(size)) == jpeg_dec_ok);
  check(static_cast<uint32_t>(jpeg_dec_width()) == straight.width);
  check(static_cast<uint32_t>(jpeg_dec_height()) == 2 * straight.height);
  jpeg_dec_release();

  const size_t count = size_t{straight.width} * straight.height;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* s = straight.pixels + 4 * i;
    const uint8_t* p = premultiplied.pixels + 4 * i;
    check(s[3] == p[3]);
    const int a = s[3];
    for (int c = 0; c < 3; c++) {
      if (a == 0) {
        check(s[c] == 0);
      } else if (p[c] <= a) {
        const int again = (a * s[c] + 127) / 255;
        check(again - p[c] <= 1 && p[c] - again <= 1);
      } else {
        check(s[c] == 255);  // C' above A clamps
      }
    }
  }

  unfold_unpremultiply(&premultiplied);
  check(std::memcmp(premultiplied.pixels, straight.pixels, count * 4) == 0);
  unfold_release(&straight);
  unfold_release(&premultiplied);
  return 0;
}

// The scanline filters of PNG section 9: reversed row by row for the
// decoders, and tried five ways per row for the encoder, which keeps the
// one that PNG section 12.8 suggests. Both sides share the Paeth predictor,
// in scalar form and on SSE2 lanes (png_filter.h).
#include "png/png_filter.h"

#include <cstring>
#include <type_traits>

namespace {

// The filters below take the bytes per pixel either as a run-time value or as
// a std::integral_constant; the row loop uses the constant forms for every
// pixel size the codec reads (1, 2, 3, 4, 6 and 8 bytes), so that the
// distance to the left neighbour is known to the compiler.
#if defined(__SSE2__)
// Sub for 3 and 4 bytes per pixel, several pixels per step: the pixels of
// a step are summed as a prefix in two shifted additions, the last pixel of
// the step before added to the first. Bytewise additions wrap as the
// filter's do, so the bytes are the scalar loop's; the scalar loop chains
// every byte through the one N bytes before it, through memory.
template <uint32_t N>
uint32_t sub_steps_sse2(const uint8_t* row, uint8_t* out, uint32_t length) {
  static_assert(N == 3 || N == 4);
  // Four pixels per step: 12 of the 16 bytes moved with N = 3 (the other
  // four are written again by the next step), all 16 with N = 4.
  constexpr uint32_t kStep = 4 * N;
  const __m128i keep = _mm_setr_epi32(N == 3 ? 0xFFFFFF : -1, 0, 0, 0);
  __m128i carry = _mm_setzero_si128();  // the last pixel so far, in bytes 0 .. N − 1
  uint32_t i = 0;
  for (; i + 16 <= length; i += kStep) {
    __m128i x = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), carry);
    x = _mm_add_epi8(x, _mm_slli_si128(x, N));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * N));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    carry = _mm_and_si128(_mm_srli_si128(x, 3 * N), keep);
  }
  return i;
}
#endif

template <class Bpp>
void sub_row(Bpp bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  const uint32_t n = bpp;
  uint32_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Bpp, std::integral_constant<uint32_t, 3>> ||
                std::is_same_v<Bpp, std::integral_constant<uint32_t, 4>>) {
    i = sub_steps_sse2<Bpp::value>(row, out, length);
  }
#endif
  for (; i < n && i < length; i++) out[i] = row[i];
  for (; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + out[i - n]);
}

void up_row(const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  if (prev == nullptr) {
    std::memcpy(out, row, length);
    return;
  }
  for (uint32_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

template <class Bpp>
void average_row(Bpp bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  const uint32_t n = bpp;
  uint32_t i = 0;
  if (prev == nullptr) {
    for (; i < n && i < length; i++) out[i] = row[i];
    for (; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + (out[i - n] >> 1));
    return;
  }
  for (; i < n && i < length; i++) out[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  for (; i < length; i++) {
    out[i] = static_cast<uint8_t>(row[i] + ((unsigned{out[i - n]} + prev[i]) >> 1));
  }
}

#if defined(__SSE2__)
// Paeth for 3 and 4 bytes per pixel, one pixel per step in 16-bit lanes: the
// channels of a pixel are worked on side by side while the left neighbour
// stays in a register. The same integer arithmetic and the same order of
// ties as the scalar loop, so the bytes are identical.
inline __m128i load_pixel(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  std::memcpy(&v, p, n);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <uint32_t N>
void paeth_row_sse2(const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  static_assert(N == 3 || N == 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // left and upper left are zero for the first pixel
  __m128i c = zero;
  uint32_t i = 0;
  // With 3 bytes per pixel every pixel but the last moves as 4 bytes: the
  // fourth belongs to the next pixel, which is read anyway and whose output
  // byte is written again by its own step; the extra lane is never used.
  auto step = [&](uint32_t moved) {
    // Each pixel waits for its left neighbour a; png_paeth_lanes keeps the
    // chain through a short.
    __m128i b = load_pixel(prev + i, moved);
    __m128i x = load_pixel(row + i, moved);
    __m128i predictor = png_paeth_lanes(a, b, c);
    // Bytewise add: the low byte wraps as the filter asks, the high bytes
    // of the lanes stay zero.
    a = _mm_add_epi8(x, predictor);
    c = b;
    uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
    std::memcpy(out + i, &v, moved);
  };
  for (; i + 4 <= length; i += N) step(4);
  for (; i + N <= length; i += N) step(N);
  // A length that is not a whole number of pixels (only through the
  // exported single-row functions).
  for (; i < length; i++) {
    out[i] =
        i < N
            ? static_cast<uint8_t>(row[i] + prev[i])
            : static_cast<uint8_t>(row[i] + png_paeth_predictor(out[i - N], prev[i], prev[i - N]));
  }
}

// Paeth on two rows at once, 4 bytes per pixel: each step reconstructs
// pixel x of the upper row and pixel x − 1 of the lower one, side by side
// in the eight 16-bit lanes (upper row low, lower row high). The lower
// row's neighbours are then all known: left is its own pixel of the step
// before, above is the upper row's pixel of the step before, upper left the
// upper row's pixel of two steps before (the "above" of the step before).
// One chain of dependent steps serves two rows, for about the time of one.
// The arithmetic per lane is paeth_row_sse2's, so the bytes are the same.
void paeth_rows2_sse2(const uint8_t* row0, uint8_t* out0, const uint8_t* prev0, const uint8_t* row1,
                      uint8_t* out1, uint32_t length) {
  const __m128i zero = _mm_setzero_si128();
  const uint32_t pixels = length / 4;
  __m128i a = zero;  // left: the last step's results, both rows
  __m128i c = zero;  // upper left: the last step's "above", both rows
  auto pixel = [&](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  };
  for (uint32_t x = 0; x <= pixels; x++) {
    // Upper row: pixel x (none past the end); lower row: pixel x − 1 (none
    // before the start).
    __m128i upper_x = x < pixels ? pixel(row0 + 4 * x) : zero;
    __m128i upper_b = x < pixels ? load_pixel(prev0 + 4 * x, 4) : zero;
    __m128i lower_x = x > 0 ? pixel(row1 + 4 * (x - 1)) : zero;
    __m128i xs = _mm_unpacklo_epi8(_mm_unpacklo_epi32(upper_x, lower_x), zero);
    __m128i b = _mm_unpacklo_epi64(upper_b, a);
    a = _mm_add_epi8(xs, png_paeth_lanes(a, b, c));
    c = b;
    __m128i packed = _mm_packus_epi16(a, zero);
    if (x < pixels) {
      uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(out0 + 4 * x, &v, 4);
    }
    // The lower row's lanes of the first step come out 0 (every input 0):
    // its left and upper left at pixel 0, as the filter has them.
    if (x > 0) {
      uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
      std::memcpy(out1 + 4 * (x - 1), &v, 4);
    }
  }
}
#endif

template <class Bpp>
void paeth_row(Bpp bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  const uint32_t n = bpp;
  if (prev == nullptr) {
    // With the row above all zero the predictor always picks the left byte.
    sub_row(bpp, row, out, length);
    return;
  }
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Bpp, std::integral_constant<uint32_t, 3>> ||
                std::is_same_v<Bpp, std::integral_constant<uint32_t, 4>>) {
    paeth_row_sse2<Bpp::value>(row, out, prev, length);
    return;
  }
#endif
  uint32_t i = 0;
  // Left and upper left are zero for the first pixel: the predictor is b.
  for (; i < n && i < length; i++) out[i] = static_cast<uint8_t>(row[i] + prev[i]);
  // Pixel by pixel with the channels innermost: the channels of one pixel
  // are independent, so with n known the compiler can work on them side by
  // side, while each pixel still waits for its left neighbour.
  for (; i + n <= length; i += n) {
    for (uint32_t k = 0; k < n; k++) {
      // pa = |p − a| = |b − c|, pb = |a − c|, pc = |a + b − 2c| with
      // p = a + b − c; the comparisons keep the standard's order of ties.
      int a = out[i + k - n];
      int b = prev[i + k];
      int c = prev[i + k - n];
      int pa = b - c;
      int pb = a - c;
      int pc = pa + pb;
      pa = pa < 0 ? -pa : pa;
      pb = pb < 0 ? -pb : pb;
      pc = pc < 0 ? -pc : pc;
      int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      out[i + k] = static_cast<uint8_t>(row[i + k] + predictor);
    }
  }
  // A length that is not a whole number of pixels (only through the
  // exported single-row functions).
  for (; i < length; i++) {
    out[i] = static_cast<uint8_t>(row[i] + png_paeth_predictor(out[i - n], prev[i], prev[i - n]));
  }
}

// 16-bit samples are stored most significant byte first (PNG section 7.1)
// and handed out least significant byte first. Every filter works byte by
// byte at a distance of bytes_per_pixel, which is even at depth 16, so
// swapping before reconstruction equals swapping after it.
void swap_sample_bytes(uint8_t* row, uint32_t length) {
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    uint8_t high = row[i];
    row[i] = row[i + 1];
    row[i + 1] = high;
  }
}

// Reconstructs one filtered row (filter byte first) into out; false for a
// filter type above 4, with out untouched.
template <class Bpp>
bool unfilter_row(Bpp bpp, uint8_t depth, uint8_t* raw_row, uint8_t* out, const uint8_t* prev,
                  uint32_t length) {
  uint8_t filter = raw_row[0];
  if (filter > kFilterPaeth) return false;
  // Rows of width 0 are a filter byte alone, and the consumer's strip for
  // such an image may be null.
  if (length == 0) return true;
  uint8_t* row = raw_row + 1;
  if (depth == 16) swap_sample_bytes(row, length);
  switch (filter) {
    case kFilterNone:
      std::memcpy(out, row, length);
      break;
    case kFilterSub:
      sub_row(bpp, row, out, length);
      break;
    case kFilterUp:
      up_row(row, out, prev, length);
      break;
    case kFilterAverage:
      average_row(bpp, row, out, prev, length);
      break;
    default:
      paeth_row(bpp, row, out, prev, length);
      break;
  }
  return true;
}

template <uint32_t N>
using Bytes = std::integral_constant<uint32_t, N>;

// Magnitude of a filtered byte read as a signed difference: 0x01 and 0xFF
// both count 1. PNG section 12.8 recommends the row whose sum is smallest.
inline uint32_t filtered_magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

struct FilterSums {
  uint64_t sums[kFilterCount];
};

// Filters bytes [begin, end) of a row; a, b and c are PNG section 9.2's
// left, up and upper-left bytes. The first pixel has no left neighbour
// (a = c = 0); the branch is resolved at compile time.
template <bool kFirstPixel>
inline void filter_span(const uint8_t* row, const uint8_t* prev, uint32_t bpp, uint32_t begin,
                        uint32_t end, uint8_t* const out[kFilterCount], FilterSums* s) {
  for (uint32_t i = begin; i < end; i++) {
    uint8_t a = kFirstPixel ? 0 : row[i - bpp];
    uint8_t b = prev[i];
    uint8_t c = kFirstPixel ? 0 : prev[i - bpp];
    uint8_t x = row[i];
    uint8_t f1 = static_cast<uint8_t>(x - a);
    uint8_t f2 = static_cast<uint8_t>(x - b);
    uint8_t f3 = static_cast<uint8_t>(x - ((a + b) >> 1));
    uint8_t f4 = static_cast<uint8_t>(x - png_paeth_predictor(a, b, c));
    out[1][i] = f1;
    out[2][i] = f2;
    out[3][i] = f3;
    out[4][i] = f4;
    s->sums[0] += filtered_magnitude(x);
    s->sums[1] += filtered_magnitude(f1);
    s->sums[2] += filtered_magnitude(f2);
    s->sums[3] += filtered_magnitude(f3);
    s->sums[4] += filtered_magnitude(f4);
  }
}

#if defined(__SSE2__)
// filter_span<false> 16 bytes at a time, from begin (at least bpp) while 16
// bytes remain; returns where it stopped. Every byte's neighbours are
// unfiltered input, so the steps are independent. The bytes and the sums
// (whole numbers, added in another order) are filter_span's.
uint32_t filter_span_sse2(const uint8_t* row, const uint8_t* prev, uint32_t bpp, uint32_t begin,
                          uint32_t end, uint8_t* const out[kFilterCount], FilterSums* s) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i sums[kFilterCount] = {zero, zero, zero, zero, zero};
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto store = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  // |v| of a byte read as signed (0x80 counts 128): min(v, −v) unsigned.
  auto add_magnitudes = [&](__m128i* sum, __m128i v) {
    __m128i m = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
    *sum = _mm_add_epi64(*sum, _mm_sad_epu8(m, zero));
  };
  uint32_t i = begin;
  for (; i + 16 <= end; i += 16) {
    __m128i x = load(row + i), a = load(row + i - bpp);
    __m128i b = load(prev + i), c = load(prev + i - bpp);
    __m128i f1 = _mm_sub_epi8(x, a);
    __m128i f2 = _mm_sub_epi8(x, b);
    // ⌊(a + b) / 2⌋: the rounded-up average less the odd bit.
    __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    __m128i f3 = _mm_sub_epi8(x, average);
    __m128i low = png_paeth_lanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                  _mm_unpacklo_epi8(c, zero));
    __m128i high = png_paeth_lanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                   _mm_unpackhi_epi8(c, zero));
    __m128i f4 = _mm_sub_epi8(x, _mm_packus_epi16(low, high));
    store(out[1] + i, f1);
    store(out[2] + i, f2);
    store(out[3] + i, f3);
    store(out[4] + i, f4);
    add_magnitudes(&sums[0], x);
    add_magnitudes(&sums[1], f1);
    add_magnitudes(&sums[2], f2);
    add_magnitudes(&sums[3], f3);
    add_magnitudes(&sums[4], f4);
  }
  for (int f = 0; f < kFilterCount; f++) {
    uint64_t lanes[2];
    std::memcpy(lanes, &sums[f], sizeof lanes);
    s->sums[f] += lanes[0] + lanes[1];
  }
  return i;
}
#endif

}  // namespace

bool png_unfilter_row(uint32_t bpp, uint8_t depth, uint8_t* raw_row, uint8_t* out,
                      const uint8_t* prev, uint32_t length) {
  switch (bpp) {
    case 3:
      return unfilter_row(Bytes<3>{}, depth, raw_row, out, prev, length);
    case 4:
      return unfilter_row(Bytes<4>{}, depth, raw_row, out, prev, length);
    case 1:
      return unfilter_row(Bytes<1>{}, depth, raw_row, out, prev, length);
    case 2:
      return unfilter_row(Bytes<2>{}, depth, raw_row, out, prev, length);
    case 6:
      return unfilter_row(Bytes<6>{}, depth, raw_row, out, prev, length);
    case 8:
      return unfilter_row(Bytes<8>{}, depth, raw_row, out, prev, length);
    default:
      return unfilter_row(bpp, depth, raw_row, out, prev, length);
  }
}

#if defined(__SSE2__)
void png_unfilter_paeth_rows2(const uint8_t* row0, uint8_t* out0, const uint8_t* prev0,
                              const uint8_t* row1, uint8_t* out1, uint32_t length) {
  paeth_rows2_sse2(row0, out0, prev0, row1, out1, length);
}
#endif

void png_unfilter_sub(uint32_t bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  // The pixel sizes with a vector path take it here too, as in the decoder.
  if (bpp == 3) {
    sub_row(Bytes<3>{}, row, out, length);
  } else if (bpp == 4) {
    sub_row(Bytes<4>{}, row, out, length);
  } else {
    sub_row(bpp, row, out, length);
  }
}

void png_unfilter_up(uint32_t, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                     uint32_t length) {
  up_row(row, out, prev, length);
}

void png_unfilter_average(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                          uint32_t length) {
  average_row(bpp, row, out, prev, length);
}

void png_unfilter_paeth(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                        uint32_t length) {
  // The pixel sizes with a vector path take it here too, as in the decoder.
  if (bpp == 3) {
    paeth_row(Bytes<3>{}, row, out, prev, length);
  } else if (bpp == 4) {
    paeth_row(Bytes<4>{}, row, out, prev, length);
  } else {
    paeth_row(bpp, row, out, prev, length);
  }
}

int png_filter_row(const uint8_t* row, const uint8_t* prev, uint32_t length, uint32_t bpp,
                   uint8_t* const out[5], bool vector) {
  FilterSums s = {};
  uint32_t head = bpp < length ? bpp : length;
  filter_span<true>(row, prev, bpp, 0, head, out, &s);
  uint32_t done = head;
#if defined(__SSE2__)
  if (vector) done = filter_span_sse2(row, prev, bpp, head, length, out, &s);
#else
  static_cast<void>(vector);
#endif
  filter_span<false>(row, prev, bpp, done, length, out, &s);
  std::memcpy(out[0], row, length);
  int best = 0;
  for (int f = 1; f < kFilterCount; f++) {
    if (s.sums[f] < s.sums[best]) best = f;
  }
  return best;
}

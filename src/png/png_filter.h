// The scanline filters of PNG section 9: their reversal for the decoders
// and the encoder's choice of a filter per row. Not part of the public
// interface.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Filter types of PNG section 9.2.
enum : uint8_t {
  kFilterNone = 0,
  kFilterSub = 1,
  kFilterUp = 2,
  kFilterAverage = 3,
  kFilterPaeth = 4
};
constexpr int kFilterCount = 5;  // None, Sub, Up, Average, Paeth (PNG section 9.2)

// Reconstructs one filtered row (filter byte first) into out; false for a
// filter type above 4, with out untouched. prev is the previous
// reconstructed row or null for the first row; depth 16 rows have their
// samples' bytes swapped to least significant first (raw_row is changed).
// The pixel sizes the codec reads (1, 2, 3, 4, 6 and 8 bytes) take loops
// specialised for them.
bool png_unfilter_row(uint32_t bpp, uint8_t depth, uint8_t* raw_row, uint8_t* out,
                      const uint8_t* prev, uint32_t length);

#if defined(__SSE2__)
// Two consecutive Paeth rows of 4 bytes per pixel and depth 8 in one pass:
// row0 (filter byte stripped) under prev0 into out0, then row1 under out0
// into out1. The bytes are those of two png_unfilter_paeth calls.
void png_unfilter_paeth_rows2(const uint8_t* row0, uint8_t* out0, const uint8_t* prev0,
                              const uint8_t* row1, uint8_t* out1, uint32_t length);
#endif

// Scanline reconstruction (PNG section 9.2), exposed for the tests. Each
// writes length bytes of out from the filtered row; prev is the previous
// reconstructed row or null for the first row; bpp is 1..8.
void png_unfilter_sub(uint32_t bpp, const uint8_t* row, uint8_t* out, uint32_t length);
void png_unfilter_up(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                     uint32_t length);
void png_unfilter_average(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                          uint32_t length);
void png_unfilter_paeth(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                        uint32_t length);

// Filters one row of length bytes into out[0..4] (each length bytes: None,
// Sub, Up, Average, Paeth) and returns the filter type whose output has the
// smallest sum of magnitudes (PNG section 12.8). prev is the previous row;
// for the first row, a row of zeros (PNG section 9.2). vector: 16 bytes at a
// time where the build has SSE2; the answer is the same either way.
int png_filter_row(const uint8_t* row, const uint8_t* prev, uint32_t length, uint32_t bpp,
                   uint8_t* const out[5], bool vector);

#if defined(__SSE2__)
// The Paeth predictor (PNG section 9.4) on eight 16-bit lanes of bytes,
// with png_paeth_predictor's order of ties: a where pa <= pb and pa <= pc,
// else b where pb <= pc, else c; pa = |b − c|, pb = |a − c| and
// pc = |a + b − 2c| = |a − (2c − b)|. Work that does not need a (the left
// byte, which the decoder waits for) comes first.
inline __m128i png_paeth_lanes(__m128i a, __m128i b, __m128i c) {
  __m128i pa = _mm_sub_epi16(_mm_max_epi16(b, c), _mm_min_epi16(b, c));
  __m128i e = _mm_sub_epi16(_mm_add_epi16(c, c), b);
  __m128i pb = _mm_sub_epi16(_mm_max_epi16(a, c), _mm_min_epi16(a, c));
  __m128i pc = _mm_sub_epi16(_mm_max_epi16(a, e), _mm_min_epi16(a, e));
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}
#endif

// The Paeth predictor of PNG section 9.4, ties resolved left, up, upper left.
inline uint8_t png_paeth_predictor(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

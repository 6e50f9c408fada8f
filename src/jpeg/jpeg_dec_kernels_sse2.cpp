// The decoder's kernels for SSE2, the x86 baseline (x86-64, and the i686
// builds made with SSE2 floating point): eight 32-bit lanes as two
// registers. SSE2 has no 32-bit low multiply, so mul() forms it from two
// 32 × 32 → 64-bit products, which keep the same low 32 bits.
#include "jpeg/jpeg_dec_internal.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include "jpeg/jpeg_dec_kernels.h"

namespace {

// Lane i of the eight is lane i of lo for i below 4, and lane i − 4 of hi otherwise. The helpers
// below give jpeg_dec_idct_simd.h its arithmetic on V, so they must be declared before that
// include.
struct V {
  __m128i lo, hi;
};
inline V add(V a, V b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline V sub(V a, V b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
inline __m128i mul_low(__m128i a, __m128i k) {
  __m128i even = _mm_mul_epu32(a, k);
  // _mm_mul_epu32 reads lanes 0 and 2 only, so lanes 1 and 3 are shifted down into their places; k
  // needs no shift because its lanes are all equal.
  __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), k);
  // Each shuffle gathers the low halves of two products, and the unpack interleaves them back to
  // lane order 0, 1, 2, 3.
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
inline V mul(V a, int k) {
  __m128i kk = _mm_set1_epi32(k);
  return {mul_low(a.lo, kk), mul_low(a.hi, kk)};
}
inline V bit_or(V a, V b) { return {_mm_or_si128(a.lo, b.lo), _mm_or_si128(a.hi, b.hi)}; }
template <int n>
inline V shl(V a) {
  return {_mm_slli_epi32(a.lo, n), _mm_slli_epi32(a.hi, n)};
}
template <int n>
inline V sar(V a) {
  return {_mm_srai_epi32(a.lo, n), _mm_srai_epi32(a.hi, n)};
}
template <class T>
inline T splat(int k);
template <>
inline V splat<V>(int k) {
  return {_mm_set1_epi32(k), _mm_set1_epi32(k)};
}
// Takes a where test is 0 and b elsewhere; the compare yields all-ones or all-zero lanes, which
// serve as masks since SSE2 has no blend.
inline __m128i select_half(__m128i test, __m128i a, __m128i b) {
  __m128i zero = _mm_cmpeq_epi32(test, _mm_setzero_si128());
  return _mm_or_si128(_mm_and_si128(zero, a), _mm_andnot_si128(zero, b));
}
inline V select_zero(V test, V a, V b) {
  return {select_half(test.lo, a.lo, b.lo), select_half(test.hi, a.hi, b.hi)};
}

}  // namespace

#include "jpeg/jpeg_dec_idct_simd.h"

namespace {

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

// 8 × 8 transpose: r[i] lane j becomes r[j] lane i, as four 4 × 4 blocks.
inline void transpose(V* r) {
  transpose4(r[0].lo, r[1].lo, r[2].lo, r[3].lo);
  transpose4(r[4].hi, r[5].hi, r[6].hi, r[7].hi);
  transpose4(r[0].hi, r[1].hi, r[2].hi, r[3].hi);
  transpose4(r[4].lo, r[5].lo, r[6].lo, r[7].lo);
  // The off-diagonal blocks are transposed in place but still on the wrong side, so they swap:
  // r[1] lane 6 went to r[2] lane 5 and now reaches r[6] lane 1.
  for (int i = 0; i < 4; i++) {
    __m128i t = r[i].hi;
    r[i].hi = r[i + 4].lo;
    r[i + 4].lo = t;
  }
}

void idct_block(int* coefficients, uint8_t* out, int pitch) {
  V c[8];
  __m128i* rows = reinterpret_cast<__m128i*>(coefficients);
  for (int j = 0; j < 8; j++) {
    // Aligned loads: coefficients must sit on a 16-byte boundary. Register c[j] receives column j,
    // one row per lane.
    c[j].lo = _mm_load_si128(rows + 2 * j);
    c[j].hi = _mm_load_si128(rows + 2 * j + 1);
    // Cleared at once, because the next block stores only the coefficients it codes.
    _mm_store_si128(rows + 2 * j, _mm_setzero_si128());
    _mm_store_si128(rows + 2 * j + 1, _mm_setzero_si128());
  }
  idct_simd_rows(c);
  transpose(c);
  idct_simd_columns(c);
  // Signed then unsigned saturation clamp to 0..255 exactly.
  for (int r = 0; r < 8; r++) {
    // For example, 70000 becomes 32767 and then 255, while −5 stays −5 and then becomes 0.
    __m128i words = _mm_packs_epi32(c[r].lo, c[r].hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * static_cast<ptrdiff_t>(pitch)),
                     _mm_packus_epi16(words, words));
  }
}

void convert_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb, int count) {
  kernel_convert_row(y, cb, cr, rgb, count);
}

}  // namespace

JpegDecKernels jpeg_dec_kernels_sse2() { return {idct_block, convert_row}; }

#else

JpegDecKernels jpeg_dec_kernels_sse2() { return {nullptr, nullptr}; }

#endif

// The decoder's kernels compiled for AVX2 (this file alone is built with
// -mavx2; jpeg_dec_scan.cpp calls it only when the processor has AVX2).
#include "jpeg/jpeg_dec_internal.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "jpeg/jpeg_dec_kernels.h"

namespace {

struct V {
  __m256i v;
};
inline V add(V a, V b) { return {_mm256_add_epi32(a.v, b.v)}; }
inline V sub(V a, V b) { return {_mm256_sub_epi32(a.v, b.v)}; }
inline V mul(V a, int k) { return {_mm256_mullo_epi32(a.v, _mm256_set1_epi32(k))}; }
inline V bit_or(V a, V b) { return {_mm256_or_si256(a.v, b.v)}; }
template <int n>
inline V shl(V a) {
  return {_mm256_slli_epi32(a.v, n)};
}
template <int n>
inline V sar(V a) {
  return {_mm256_srai_epi32(a.v, n)};
}
template <class T>
inline T splat(int k);
template <>
inline V splat<V>(int k) {
  return {_mm256_set1_epi32(k)};
}
inline V select_zero(V test, V a, V b) {
  __m256i zero = _mm256_cmpeq_epi32(test.v, _mm256_setzero_si256());
  return {_mm256_blendv_epi8(b.v, a.v, zero)};
}

}  // namespace

#include "jpeg/jpeg_dec_idct_simd.h"

namespace {

// 8 × 8 transpose of 32-bit lanes: r[i] lane j becomes r[j] lane i.
inline void transpose(V* r) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0].v, r[1].v), t1 = _mm256_unpackhi_epi32(r[0].v, r[1].v);
  __m256i t2 = _mm256_unpacklo_epi32(r[2].v, r[3].v), t3 = _mm256_unpackhi_epi32(r[2].v, r[3].v);
  __m256i t4 = _mm256_unpacklo_epi32(r[4].v, r[5].v), t5 = _mm256_unpackhi_epi32(r[4].v, r[5].v);
  __m256i t6 = _mm256_unpacklo_epi32(r[6].v, r[7].v), t7 = _mm256_unpackhi_epi32(r[6].v, r[7].v);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0].v = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1].v = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2].v = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3].v = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4].v = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5].v = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6].v = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7].v = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Four rows of 8 lanes to bytes, clamped to 0..255 (signed then unsigned
// saturation make exactly that clamp), 8 bytes a row at out, pitch apart.
inline void store_rows(const V* o, uint8_t* out, ptrdiff_t pitch) {
  __m256i p01 = _mm256_packs_epi32(o[0].v, o[1].v);  // per 128-bit half: o0 o1 (4 each)
  __m256i p23 = _mm256_packs_epi32(o[2].v, o[3].v);
  __m256i bytes = _mm256_packus_epi16(p01, p23);  // half 0: o0..o3 lanes 0-3; half 1: lanes 4-7
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + pitch), _mm_unpackhi_epi64(lo, lo));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * pitch), hi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * pitch), _mm_unpackhi_epi64(hi, hi));
}

void idct_block(int* coefficients, uint8_t* out, int pitch) {
  V c[8];
  __m256i* rows = reinterpret_cast<__m256i*>(coefficients);
  for (int j = 0; j < 8; j++) {
    c[j].v = _mm256_load_si256(rows + j);
    _mm256_store_si256(rows + j, _mm256_setzero_si256());
  }
  idct_simd_rows(c);
  transpose(c);
  idct_simd_columns(c);
  store_rows(c, out, pitch);
  store_rows(c + 4, out + 4 * static_cast<ptrdiff_t>(pitch), pitch);
}

// pshufb masks that interleave 16 R, 16 G and 16 B bytes into 48 bytes
// R G B R G B ...: output vector o, channel c takes byte (16o + i) / 3 of its
// input where (16o + i) % 3 is c, and zero (0x80) elsewhere.
struct InterleaveMasks {
  alignas(16) uint8_t at[3][3][16];  // [output vector][channel][byte]
};
constexpr InterleaveMasks kInterleave = [] {
  InterleaveMasks m{};
  for (int o = 0; o < 3; o++) {
    for (int c = 0; c < 3; c++) {
      for (int i = 0; i < 16; i++) {
        int j = 16 * o + i;
        m.at[o][c][i] = static_cast<uint8_t>(j % 3 == c ? j / 3 : 0x80);
      }
    }
  }
  return m;
}();

// The JFIF equations of kernel_convert_row on 16-bit lanes. Since 256 × Y
// is a whole multiple of 256, (256·Y + t + 128) >> 8 = Y + ((t + 128) >> 8)
// exactly, and each wide coefficient is split into a multiple of 256 (taken
// out of the shift the same way) and a small rest, so that no lane leaves
// 16 bits: with Cb, Cr centred on 0 (−128..127)
//   R = Y + Cr + ((103·Cr + 128) >> 8)                 359 = 256 + 103
//   G = Y − Cr + ((−88·Cb + 73·Cr + 128) >> 8)         −183 = −256 + 73
//   B = Y + 2·Cb + ((−58·Cb + 128) >> 8)               454 = 512 − 58
// The largest rest is 88·128 + 73·128 + 128 = 20736 < 2^15, and unsigned
// saturation makes the clamp to 0..255. Worked example: Y = 255, Cr = 255
// (centred 127): R = 255 + 127 + (13209 >> 8 = 51) = 433, clamped to 255,
// as (65280 + 45593 + 128) >> 8 = 433 gives.
inline __m128i convert_channel_bytes(__m256i v) {
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

void convert_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb, int count) {
  const __m256i centre = _mm256_set1_epi16(128);
  const __m256i half = _mm256_set1_epi16(128);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    __m256i b = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i))), centre);
    __m256i r = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i))), centre);
    __m256i red = _mm256_add_epi16(
        _mm256_add_epi16(luma, r),
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(103)), half),
                          8));
    __m256i green_rest = _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(-88)),
                                          _mm256_mullo_epi16(r, _mm256_set1_epi16(73)));
    __m256i green = _mm256_add_epi16(_mm256_sub_epi16(luma, r),
                                     _mm256_srai_epi16(_mm256_add_epi16(green_rest, half), 8));
    __m256i blue = _mm256_add_epi16(
        _mm256_add_epi16(luma, _mm256_add_epi16(b, b)),
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(-58)), half),
                          8));
    __m128i channel[3] = {convert_channel_bytes(red), convert_channel_bytes(green),
                          convert_channel_bytes(blue)};
    for (int o = 0; o < 3; o++) {
      __m128i out = _mm_setzero_si128();
      for (int c = 0; c < 3; c++) {
        __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.at[o][c]));
        out = _mm_or_si128(out, _mm_shuffle_epi8(channel[c], mask));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i + 16 * o), out);
    }
  }
  kernel_convert_row(y + i, cb + i, cr + i, rgb + 3 * i, count - i);
}

}  // namespace

JpegDecKernels jpeg_dec_kernels_avx2() {
  if (!__builtin_cpu_supports("avx2")) return {nullptr, nullptr};
  return {idct_block, convert_row};
}

#else

JpegDecKernels jpeg_dec_kernels_avx2() { return {nullptr, nullptr}; }

#endif

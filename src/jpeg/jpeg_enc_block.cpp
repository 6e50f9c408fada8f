// The encoder's block pipeline: an MCU row's pixels gathered into Y, Cb and
// Cr blocks (colour conversion), the AAN forward transform, quantisation,
// then the Huffman coding and bit writer of jpeg_enc_internal.h. Four-lane
// kernels everywhere, eight-lane ones on x86-64 processors with AVX2. The
// MCU loop lives in this file so that all of it is inlined into one
// function per pixel size and kernel width.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "jpeg/jpeg_enc.h"
#include "jpeg/jpeg_enc_internal.h"
#include "jpeg/jpeg_enc_tables.h"

namespace {

// ---- The forward transform, generic over a float or a vector of floats ----

// One AAN pass, in the order of operations that pins the output bytes:
// every sum, difference and product rounded to single precision.
template <typename T>
__attribute__((always_inline)) inline void fdct_1d(T& d0, T& d1, T& d2, T& d3, T& d4, T& d5, T& d6,
                                                   T& d7) {
  T t0 = d0 + d7, t7 = d0 - d7;
  T t1 = d1 + d6, t6 = d1 - d6;
  T t2 = d2 + d5, t5 = d2 - d5;
  T t3 = d3 + d4, t4 = d3 - d4;

  // Even part.
  T t10 = t0 + t3, t13 = t0 - t3;
  T t11 = t1 + t2, t12 = t1 - t2;
  d0 = t10 + t11;
  d4 = t10 - t11;
  T z1 = (t12 + t13) * 0.707106781f;
  d2 = t13 + z1;
  d6 = t13 - z1;

  // Odd part.
  t10 = t4 + t5;
  t11 = t5 + t6;
  t12 = t6 + t7;
  T z5 = (t10 - t12) * 0.382683433f;
  T z2 = t10 * 0.541196100f + z5;
  T z4 = t12 * 1.306562965f + z5;
  T z3 = t11 * 0.707106781f;
  T z11 = t7 + z3;
  T z13 = t7 - z3;
  d5 = z13 + z2;
  d3 = z13 - z2;
  d1 = z11 + z4;
  d7 = z11 - z4;
}

// Four floats as one value, so that one pass transforms four columns at
// once; 16 bytes is the vector width every x86-64 and ARMv8 processor has.
typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load4(const float* from) {
  Float4 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

inline void store4(float* to, Float4 v) { std::memcpy(to, &v, sizeof v); }

// Columns: lane i of the vector at row r, offset half is element
// (r, half + i), so one pass over eight such vectors transforms four columns.
inline void fdct_columns(float block[64]) {
  for (int half = 0; half < 8; half += 4) {
    float* b = block + half;
    Float4 r0 = load4(b), r1 = load4(b + 8), r2 = load4(b + 16), r3 = load4(b + 24);
    Float4 r4 = load4(b + 32), r5 = load4(b + 40), r6 = load4(b + 48), r7 = load4(b + 56);
    fdct_1d(r0, r1, r2, r3, r4, r5, r6, r7);
    store4(b, r0);
    store4(b + 8, r1);
    store4(b + 16, r2);
    store4(b + 24, r3);
    store4(b + 32, r4);
    store4(b + 40, r5);
    store4(b + 48, r6);
    store4(b + 56, r7);
  }
}

// Transposes the 4 × 4 floats in a, b, c, d (one row each).
inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) {
  Float4 ab_low = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  Float4 ab_high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  Float4 cd_low = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  Float4 cd_high = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_low, cd_low, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_low, cd_low, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_high, cd_high, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_high, cd_high, 2, 3, 6, 7);
}

// An 8 × 8 transpose as four 4 × 4 ones: the quadrants on the diagonal stay
// in place, the other two swap.
inline void transpose(const float from[64], float to[64]) {
  for (int quadrant = 0; quadrant < 4; quadrant++) {
    int row = quadrant / 2 * 4, column = quadrant % 2 * 4;
    const float* f = from + row * 8 + column;
    Float4 a = load4(f), b = load4(f + 8), c = load4(f + 16), d = load4(f + 24);
    transpose4(a, b, c, d);
    float* t = to + column * 8 + row;
    store4(t, a);
    store4(t + 8, b);
    store4(t + 16, c);
    store4(t + 24, d);
  }
}

// Rows first, then columns. The row pass runs as a column pass over the
// transposed block; every element sees the same operations in the same
// order as in the plain row-by-row loop, so the result is the same.
inline void fdct_2d(float block[64]) {
  float transposed[64];
  transpose(block, transposed);
  fdct_columns(transposed);
  transpose(transposed, block);
  fdct_columns(block);
}

// Rounds to the nearest integer, halves away from zero: ceil(v − 0.5) for
// negative v, floor(v + 0.5) otherwise. v ± 0.5 is rounded to single
// precision first, then truncation toward zero equals that ceiling or floor
// (the values stay far inside the int range). Adding 0.5 with v's sign is
// that same sum (for −0 too: both give 0) and needs no branch, so the loop
// over a block vectorises.
inline int32_t round_half_away(float v) { return static_cast<int32_t>(v + std::copysign(0.5f, v)); }

// ---- Gathering a block ----

typedef int32_t Int4 __attribute__((vector_size(16)));

// Eight consecutive pixels of components bytes each into one row of the Y,
// Cb and Cr blocks, four pixels per vector (T.81 leaves the colour space to
// JFIF: ITU-R BT.601 with full-range samples; only Y carries the level
// shift of 128).
template <int C>
inline void convert_row(const uint8_t* pixels, float* y, float* cb, float* cr) {
  for (int half = 0; half < 8; half += 4) {
    const uint8_t* p = pixels + half * C;
    Int4 r, g, b;
    if constexpr (C == 4 && std::endian::native == std::endian::little) {
      // Four RGBA pixels are four 32-bit words with R in the low byte.
      Int4 words;
      std::memcpy(&words, p, sizeof words);
      r = words & 0xFF;
      g = (words >> 8) & 0xFF;
      b = (words >> 16) & 0xFF;
    } else if constexpr (C == 1) {
      r = g = b = Int4{p[0], p[1], p[2], p[3]};
    } else {
      r = Int4{p[0], p[C], p[2 * C], p[3 * C]};
      g = Int4{p[1], p[C + 1], p[2 * C + 1], p[3 * C + 1]};
      b = Int4{p[2], p[C + 2], p[2 * C + 2], p[3 * C + 2]};
    }
    Float4 fr = __builtin_convertvector(r, Float4);
    Float4 fg = __builtin_convertvector(g, Float4);
    Float4 fb = __builtin_convertvector(b, Float4);
    store4(y + half, 0.299f * fr + 0.587f * fg + 0.114f * fb - 128.0f);
    store4(cb + half, -0.16874f * fr - 0.33126f * fg + 0.5f * fb);
    store4(cr + half, 0.5f * fr - 0.41869f * fg - 0.08131f * fb);
  }
}

// ---- Eight lanes, on x86-64 processors with AVX2 ----

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define JPEG_ENC_WIDE 1
// Only these functions use AVX2; jpeg_encode picks them at run time when the
// processor has it. They perform the same operations in the same order as
// the four-lane ones, so both write the same bytes.
#define JPEG_ENC_AVX2 __attribute__((target("avx2")))

typedef float Float8 __attribute__((vector_size(32)));
typedef int32_t Int8 __attribute__((vector_size(32)));

// Transposes eight rows of eight floats in place: pairs of rows interleave,
// then pairs of pairs, then the 128-bit halves swap.
JPEG_ENC_AVX2 inline void transpose8(Float8* r) {
  Float8 t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
  Float8 t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
  Float8 t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
  Float8 t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
  Float8 t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
  Float8 t5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
  Float8 t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
  Float8 t7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
  Float8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  Float8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  Float8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  Float8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  Float8 u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
  Float8 u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
  Float8 u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
  Float8 u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
  r[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
  r[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
  r[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
  r[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
  r[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
  r[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
  r[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
  r[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// fdct_2d with a whole row or column per vector, kept in registers.
JPEG_ENC_AVX2 inline void fdct_2d_wide(float block[64]) {
  Float8 r[8];
  std::memcpy(r, block, sizeof r);
  transpose8(r);
  fdct_1d(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);  // lane i: row i
  transpose8(r);
  fdct_1d(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);  // lane i: column i
  std::memcpy(block, r, sizeof r);
}

// convert_row with the eight pixels in one vector.
template <int C>
JPEG_ENC_AVX2 inline void convert_row_wide(const uint8_t* p, float* y, float* cb, float* cr) {
  Int8 r, g, b;
  if constexpr (C == 4 && std::endian::native == std::endian::little) {
    Int8 words;
    std::memcpy(&words, p, sizeof words);
    r = words & 0xFF;
    g = (words >> 8) & 0xFF;
    b = (words >> 16) & 0xFF;
  } else if constexpr (C == 1) {
    r = g = b = Int8{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
  } else {
    r = Int8{p[0], p[C], p[2 * C], p[3 * C], p[4 * C], p[5 * C], p[6 * C], p[7 * C]};
    g = Int8{p[1],         p[C + 1],     p[2 * C + 1], p[3 * C + 1],
             p[4 * C + 1], p[5 * C + 1], p[6 * C + 1], p[7 * C + 1]};
    b = Int8{p[2],         p[C + 2],     p[2 * C + 2], p[3 * C + 2],
             p[4 * C + 2], p[5 * C + 2], p[6 * C + 2], p[7 * C + 2]};
  }
  Float8 fr = __builtin_convertvector(r, Float8);
  Float8 fg = __builtin_convertvector(g, Float8);
  Float8 fb = __builtin_convertvector(b, Float8);
  Float8 vy = 0.299f * fr + 0.587f * fg + 0.114f * fb - 128.0f;
  Float8 vcb = -0.16874f * fr - 0.33126f * fg + 0.5f * fb;
  Float8 vcr = 0.5f * fr - 0.41869f * fg - 0.08131f * fb;
  std::memcpy(y, &vy, sizeof vy);
  std::memcpy(cb, &vcb, sizeof vcb);
  std::memcpy(cr, &vcr, sizeof vcr);
}
#endif

template <bool Wide>
__attribute__((always_inline)) inline void transform_block(float block[64],
                                                           const float divisors[64],
                                                           int32_t quantized[64]) {
#if JPEG_ENC_WIDE
  if constexpr (Wide) {
    fdct_2d_wide(block);
  } else {
    fdct_2d(block);
  }
#else
  fdct_2d(block);
#endif
  jpeg_enc_quantize(block, divisors, quantized);
}

template <bool Wide>
__attribute__((always_inline)) inline int32_t encode_block(ScanBits* w, float block[64],
                                                           const float divisors[64],
                                                           int32_t previous_dc,
                                                           const JpegEncBitCode* dc_codes,
                                                           const JpegEncBitCode* ac_codes) {
  int32_t quantized[64];
  transform_block<Wide>(block, divisors, quantized);
  code_block(w, quantized, previous_dc, dc_codes, ac_codes);
  return quantized[0];
}

// One MCU row: MCUs left to right, one Y, one Cb and one Cr block each.
// Blocks that reach past the right edge repeat the last column; rows holds
// the eight image rows of the MCU row, the caller repeating the last row
// below the bottom edge.
template <int C, bool Wide>
__attribute__((always_inline)) inline void mcu_row(JpegEncoder* e, const uint8_t* const rows[8]) {
  const int width = e->width;
  float y_block[64], cb_block[64], cr_block[64];
  uint8_t edge_row[8 * C];
  ScanBits w = scan_bits_of(e);
  for (int x = 0; x < width; x += 8) {
    bool inside = x + 8 <= width;
    for (int r = 0; r < 8; r++) {
      const uint8_t* from = rows[r] + static_cast<size_t>(x) * C;
      if (!inside) {
        for (int c = 0; c < 8; c++) {
          int column = x + c < width ? c : width - 1 - x;
          std::memcpy(edge_row + c * C, from + column * C, C);
        }
        from = edge_row;
      }
#if JPEG_ENC_WIDE
      if constexpr (Wide) {
        convert_row_wide<C>(from, y_block + r * 8, cb_block + r * 8, cr_block + r * 8);
        continue;
      }
#endif
      convert_row<C>(from, y_block + r * 8, cb_block + r * 8, cr_block + r * 8);
    }
    if (e->hold_first) {
      // The first MCU of a segment kept aside: its DC differences depend on
      // the blocks before the segment, so it is coded at the join.
      transform_block<Wide>(y_block, e->luma_divisors, e->first_blocks[0]);
      transform_block<Wide>(cb_block, e->chroma_divisors, e->first_blocks[1]);
      transform_block<Wide>(cr_block, e->chroma_divisors, e->first_blocks[2]);
      for (int k = 0; k < 3; k++) e->dc[k] = e->first_blocks[k][0];
      e->hold_first = false;
      e->holds_first = true;
      continue;
    }
    e->dc[0] = encode_block<Wide>(&w, y_block, e->luma_divisors, e->dc[0],
                                  jpeg_enc_luma_dc_codes.data(), jpeg_enc_luma_ac_codes.data());
    e->dc[1] = encode_block<Wide>(&w, cb_block, e->chroma_divisors, e->dc[1],
                                  jpeg_enc_chroma_dc_codes.data(), jpeg_enc_chroma_ac_codes.data());
    e->dc[2] = encode_block<Wide>(&w, cr_block, e->chroma_divisors, e->dc[2],
                                  jpeg_enc_chroma_dc_codes.data(), jpeg_enc_chroma_ac_codes.data());
  }
  keep_scan_bits(e, w);
}

template <int C>
void mcu_row_narrow(JpegEncoder* e, const uint8_t* const rows[8]) {
  mcu_row<C, false>(e, rows);
}

#if JPEG_ENC_WIDE
template <int C>
JPEG_ENC_AVX2 void mcu_row_wide(JpegEncoder* e, const uint8_t* const rows[8]) {
  mcu_row<C, true>(e, rows);
}

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

bool jpeg_enc_use_wide() {
#if JPEG_ENC_WIDE
  static const bool wide = processor_has_avx2();
  return wide;
#else
  return false;
#endif
}

// ---- The block pipeline ----

void jpeg_enc_write_bits(void* handle, JpegWriteFunc sink, uint32_t* buffer, int32_t* count,
                         JpegEncBitCode code, int32_t* byte_count) {
  int32_t pending = *count + code.length;
  uint32_t bits = *buffer | (uint32_t{code.code} << (24 - pending));
  while (pending >= 8) {
    uint8_t byte = static_cast<uint8_t>(bits >> 16);
    put(handle, sink, byte_count, &byte, 1);
    if (byte == 0xFF) {
      // T.81 F.1.2.3: a coded FF is followed by a stuffed zero byte, so that
      // no marker can appear inside the scan.
      static const uint8_t kStuffed = 0x00;
      put(handle, sink, byte_count, &kStuffed, 1);
    }
    bits <<= 8;
    pending -= 8;
  }
  *buffer = bits;
  *count = pending;
}

JpegEncBitCode jpeg_enc_magnitude_bits(int32_t value) { return magnitude_bits(value); }

void jpeg_enc_fdct_1d(float& d0, float& d1, float& d2, float& d3, float& d4, float& d5, float& d6,
                      float& d7) {
  fdct_1d(d0, d1, d2, d3, d4, d5, d6, d7);
}

void jpeg_enc_quantize(const float block[64], const float divisors[64], int32_t quantized[64]) {
  for (int i = 0; i < 64; i++) quantized[i] = round_half_away(block[i] * divisors[i]);
}

void jpeg_enc_code_block(void* handle, JpegWriteFunc sink, uint32_t* buffer, int32_t* count,
                         const int32_t quantized[64], int32_t previous_dc,
                         const JpegEncBitCode* dc_codes, const JpegEncBitCode* ac_codes,
                         int32_t* byte_count) {
  ScanBits w = scan_bits_from_window(handle, sink, byte_count, *buffer, *count);
  code_block(&w, quantized, previous_dc, dc_codes, ac_codes);
  scan_bits_to_window(&w, buffer, count);
}

int32_t jpeg_enc_block(void* handle, JpegWriteFunc sink, uint32_t* buffer, int32_t* count,
                       float block[64], const float divisors[64], int32_t previous_dc,
                       const JpegEncBitCode* dc_codes, const JpegEncBitCode* ac_codes,
                       int32_t* byte_count) {
  ScanBits w = scan_bits_from_window(handle, sink, byte_count, *buffer, *count);
  int32_t dc = encode_block<false>(&w, block, divisors, previous_dc, dc_codes, ac_codes);
  scan_bits_to_window(&w, buffer, count);
  return dc;
}

// ---- MCU rows ----

void jpeg_enc_mcu_row(JpegEncoder* e, const uint8_t* const rows[8], int components) {
#if JPEG_ENC_WIDE
  if (e->wide) {
    if (components == 1) {
      mcu_row_wide<1>(e, rows);
    } else if (components == 3) {
      mcu_row_wide<3>(e, rows);
    } else {
      mcu_row_wide<4>(e, rows);
    }
    return;
  }
#endif
  if (components == 1) {
    mcu_row_narrow<1>(e, rows);
  } else if (components == 3) {
    mcu_row_narrow<3>(e, rows);
  } else {
    mcu_row_narrow<4>(e, rows);
  }
}

// Baseline JPEG encoder: the stream layout around the scan, and the block
// pipeline that fills it (colour conversion, AAN transform, quantisation,
// Huffman coding, bit writer with byte stuffing).
#include "jpeg/jpeg_enc.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "jpeg/jpeg_enc_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- Checks on the generated tables against T.81 ----

static_assert(jpeg_enc_zigzag[0] == 0 && jpeg_enc_zigzag[1] == 1 && jpeg_enc_zigzag[2] == 5 &&
              jpeg_enc_zigzag[7] == 28 && jpeg_enc_zigzag[8] == 2 && jpeg_enc_zigzag[9] == 4 &&
              jpeg_enc_zigzag[15] == 42 && jpeg_enc_zigzag[56] == 35 && jpeg_enc_zigzag[58] == 48 &&
              jpeg_enc_zigzag[63] == 63);

constexpr bool zigzag_is_permutation() {
  bool seen[64] = {};
  for (uint8_t position : jpeg_enc_zigzag) {
    if (position >= 64 || seen[position]) return false;
    seen[position] = true;
  }
  return true;
}
static_assert(zigzag_is_permutation());

static_assert(jpeg_enc_dct_scale[0] == 2.82842708f && jpeg_enc_dct_scale[1] == 3.92314124f &&
              jpeg_enc_dct_scale[2] == 3.69551826f && jpeg_enc_dct_scale[3] == 3.32587814f &&
              jpeg_enc_dct_scale[4] == 2.82842708f && jpeg_enc_dct_scale[5] == 2.22228098f &&
              jpeg_enc_dct_scale[6] == 1.53073370f && jpeg_enc_dct_scale[7] == 0.780361295f);

// Each Annex K list names every symbol once and as many as its BITS count.
template <size_t N>
constexpr bool huffman_list_is_consistent(const uint8_t (&bits)[16], const uint8_t (&values)[N]) {
  size_t total = 0;
  for (uint8_t count : bits) total += count;
  bool seen[256] = {};
  for (uint8_t value : values) {
    if (seen[value]) return false;
    seen[value] = true;
  }
  return total == N;
}
static_assert(huffman_list_is_consistent(jpeg_enc_luma_dc_bits, jpeg_enc_luma_dc_values));
static_assert(huffman_list_is_consistent(jpeg_enc_chroma_dc_bits, jpeg_enc_chroma_dc_values));
static_assert(huffman_list_is_consistent(jpeg_enc_luma_ac_bits, jpeg_enc_luma_ac_values));
static_assert(huffman_list_is_consistent(jpeg_enc_chroma_ac_bits, jpeg_enc_chroma_ac_values));

constexpr bool code_is(const JpegEncBitCode& entry, uint16_t code, uint16_t length) {
  return entry.code == code && entry.length == length;
}
// Luminance DC category 0 is 00 and category 11 is 111111110 (Table K.3);
// chrominance DC category 0 is 00 and 11 is 11111111110 (Table K.4).
static_assert(code_is(jpeg_enc_luma_dc_codes[0], 0b00, 2));
static_assert(code_is(jpeg_enc_luma_dc_codes[11], 0b111111110, 9));
static_assert(code_is(jpeg_enc_chroma_dc_codes[0], 0b00, 2));
static_assert(code_is(jpeg_enc_chroma_dc_codes[11], 0b11111111110, 11));
// Luminance AC (Table K.5): EOB 1010, ZRL 11111111001, 0/1 00, 1/1 1100,
// F/A 1111111111111110.
static_assert(code_is(jpeg_enc_luma_ac_codes[0x00], 0b1010, 4));
static_assert(code_is(jpeg_enc_luma_ac_codes[0xF0], 0b11111111001, 11));
static_assert(code_is(jpeg_enc_luma_ac_codes[0x01], 0b00, 2));
static_assert(code_is(jpeg_enc_luma_ac_codes[0x11], 0b1100, 4));
static_assert(code_is(jpeg_enc_luma_ac_codes[0xFA], 0xFFFE, 16));
// Chrominance AC (Table K.6): EOB 00, ZRL 1111111010, 0/1 01.
static_assert(code_is(jpeg_enc_chroma_ac_codes[0x00], 0b00, 2));
static_assert(code_is(jpeg_enc_chroma_ac_codes[0xF0], 0b1111111010, 10));
static_assert(code_is(jpeg_enc_chroma_ac_codes[0x01], 0b01, 2));
static_assert(code_is(jpeg_enc_chroma_ac_codes[0xFA], 0xFFFE, 16));

// ---- Bit budget of the writer ----
// Between writes at most 7 bits are pending and no code or run of magnitude
// bits is longer than 16, so at most 23 bits are pending inside a write: the
// next byte sits in bits 23..16 of the 32-bit buffer and nothing valid is
// shifted out of it. Magnitudes stay within 11 bits: a quantiser of 1 leaves
// at most |1024| for a coefficient of 8-bit samples, and DC differences
// within 2047.
constexpr int kMaxCodeLength = 16;
constexpr int kMaxMagnitudeBits = 11;
static_assert(7 + kMaxCodeLength <= 24 && kMaxMagnitudeBits <= kMaxCodeLength);

namespace {

// The writer adds 7 one bits after the last block: they complete a pending
// partial byte, and what is left of them is dropped.
constexpr JpegEncBitCode kFillBits = {0x7F, 7};

// Widest frame a baseline SOF0 header can name.
constexpr int kMaxSide = 65535;

int fwrite_sink(const void* data, int size, int count, void* handle) {
  return static_cast<int>(std::fwrite(data, static_cast<size_t>(size), static_cast<size_t>(count),
                                      static_cast<FILE*>(handle)));
}

// The counter is a signed 32-bit count that the caller reads; a stream of
// 2 GiB or more wraps it instead of overflowing a signed integer.
inline void count_bytes(int32_t* byte_count, int bytes) {
  *byte_count =
      static_cast<int32_t>(static_cast<uint32_t>(*byte_count) + static_cast<uint32_t>(bytes));
}

inline void put(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* data,
                int size) {
  sink(data, size, 1, handle);
  count_bytes(byte_count, size);
}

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

// ---- Walking a quantised block in zig-zag order ----

// Natural index of each zig-zag position.
constexpr std::array<uint8_t, 64> make_natural_order() {
  std::array<uint8_t, 64> table{};
  for (int i = 0; i < 64; i++) table[jpeg_enc_zigzag[i]] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 64> kNaturalOrder = make_natural_order();

// Bit i set when natural coefficient i is non-zero.
inline uint64_t natural_mask(const int32_t quantized[64]) {
#if defined(__SSE2__)
  // Saturating packs keep every non-zero value non-zero: 16 coefficients
  // become 16 bytes and one movemask.
  uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    const auto* from = reinterpret_cast<const __m128i*>(quantized + i);
    __m128i low = _mm_packs_epi32(_mm_loadu_si128(from), _mm_loadu_si128(from + 1));
    __m128i high = _mm_packs_epi32(_mm_loadu_si128(from + 2), _mm_loadu_si128(from + 3));
    __m128i bytes = _mm_packs_epi16(low, high);
    int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    mask |= uint64_t{static_cast<uint16_t>(~zero)} << i;
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; i++) mask |= uint64_t{quantized[i] != 0} << i;
  return mask;
#endif
}

// The zig-zag bits of each byte of a natural-order mask: entry [row][b]
// holds, for every column c set in b, bit jpeg_enc_zigzag[row × 8 + c].
// Eight lookups reorder a whole mask (16 KiB of table).
constexpr std::array<std::array<uint64_t, 256>, 8> make_zigzag_mask_table() {
  std::array<std::array<uint64_t, 256>, 8> table{};
  for (int row = 0; row < 8; row++) {
    for (int bits = 0; bits < 256; bits++) {
      uint64_t mask = 0;
      for (int c = 0; c < 8; c++) {
        if (bits >> c & 1) mask |= uint64_t{1} << jpeg_enc_zigzag[row * 8 + c];
      }
      table[row][bits] = mask;
    }
  }
  return table;
}
constexpr std::array<std::array<uint64_t, 256>, 8> kZigzagMaskTable = make_zigzag_mask_table();

inline uint64_t zigzag_mask(uint64_t natural) {
  uint64_t mask = 0;
  for (int row = 0; row < 8; row++) mask |= kZigzagMaskTable[row][natural >> (row * 8) & 0xFF];
  return mask;
}

// The scan's bit writer: the writer of jpeg_enc_write_bits with the pending
// bits right-aligned in 64 bits instead of at the top of a 24-bit window.
// A Huffman code and its magnitude bits (at most 16 + 11) go in together,
// and whole bytes leave four at a time; the bytes and the sink calls are
// the same.
struct ScanBits {
  void* handle;
  JpegWriteFunc sink;
  int32_t* byte_count;
  uint64_t bits;    // the low `pending` bits are waiting
  int32_t pending;  // 0..31 between writes
  bool stuff;       // false for a segment kept aside: stuffing waits for the join
  uint8_t* run;     // the encoder's run buffer, or null: one sink call per byte
  uint8_t* out;     // next free byte of run
};
static_assert(31 + kMaxCodeLength + kMaxMagnitudeBits <= 64);
// The most a word of 32 bits becomes: four FF bytes, each stuffed.
constexpr int kMostBytesPerWord = 8;
static_assert(kJpegEncRunBytes > 2 * kMostBytesPerWord);

// Hands the gathered bytes to the sink in one call.
inline void flush_run(ScanBits* w) {
  if (w->run == nullptr || w->out == w->run) return;
  put(w->handle, w->sink, w->byte_count, w->run, static_cast<int>(w->out - w->run));
  w->out = w->run;
}

inline void gather(ScanBits* w, uint8_t byte) {
  *w->out++ = byte;
  // T.81 F.1.2.3: a coded FF is followed by a stuffed zero byte, so that no
  // marker can appear inside the scan.
  if (byte == 0xFF && w->stuff) *w->out++ = 0x00;
}

inline void emit_byte(ScanBits* w) {
  w->pending -= 8;
  uint8_t byte = static_cast<uint8_t>(w->bits >> w->pending);
  if (w->run != nullptr) {
    gather(w, byte);
    if (w->out - w->run > kJpegEncRunBytes - kMostBytesPerWord) flush_run(w);
    return;
  }
  put(w->handle, w->sink, w->byte_count, &byte, 1);
  if (byte == 0xFF && w->stuff) {
    static const uint8_t kStuffed = 0x00;
    put(w->handle, w->sink, w->byte_count, &kStuffed, 1);
  }
}

// The four oldest of 32 or more pending bits into the run: one store when
// none of the bytes is FF, which is nearly always.
inline void emit_word(ScanBits* w) {
  w->pending -= 32;
  uint32_t word = static_cast<uint32_t>(w->bits >> w->pending);
  // Nonzero when some byte of word is FF (a zero byte of ~word).
  bool any_ff = ((~word - 0x01010101u) & word & 0x80808080u) != 0;
  if (any_ff && w->stuff) {
    gather(w, static_cast<uint8_t>(word >> 24));
    gather(w, static_cast<uint8_t>(word >> 16));
    gather(w, static_cast<uint8_t>(word >> 8));
    gather(w, static_cast<uint8_t>(word));
  } else {
    uint32_t big_endian = __builtin_bswap32(word);
    std::memcpy(w->out, &big_endian, 4);
    w->out += 4;
  }
  if (w->out - w->run > kJpegEncRunBytes - kMostBytesPerWord) flush_run(w);
}

inline void put_bits(ScanBits* w, uint32_t code, int length) {
  w->bits = w->bits << length | code;
  w->pending += length;
  if (w->pending >= 32) {
    if (w->run != nullptr) {
      emit_word(w);
      return;
    }
    emit_byte(w);
    emit_byte(w);
    emit_byte(w);
    emit_byte(w);
  }
}

// Sends every whole byte, leaving 0..7 bits pending.
inline void flush_whole_bytes(ScanBits* w) {
  while (w->pending >= 8) emit_byte(w);
}

// From and back to the 24-bit window of jpeg_enc_write_bits, whose pending
// bits sit in bits 23 and down.
inline ScanBits scan_bits_from_window(void* handle, JpegWriteFunc sink, int32_t* byte_count,
                                      uint32_t buffer, int32_t count) {
  return {handle,         sink, byte_count, (buffer >> (24 - count)) & ((1u << count) - 1),
          count,          true, nullptr,    nullptr};
}

inline void scan_bits_to_window(ScanBits* w, uint32_t* buffer, int32_t* count) {
  flush_whole_bytes(w);
  *buffer = static_cast<uint32_t>(w->bits << (24 - w->pending)) & 0xFFFFFF;
  *count = w->pending;
}

// Huffman coding of one quantised block in natural order; see
// jpeg_enc_code_block.
inline void code_block(ScanBits* scan_bits, const int32_t quantized[64], int32_t previous_dc,
                       const JpegEncBitCode* dc_codes, const JpegEncBitCode* ac_codes) {
  // A copy whose address the sink cannot know, so that the bits stay in
  // registers across the sink calls.
  ScanBits local = *scan_bits;
  ScanBits* w = &local;
  int32_t diff = quantized[0] - previous_dc;
  if (diff == 0) {
    put_bits(w, dc_codes[0].code, dc_codes[0].length);
  } else {
    JpegEncBitCode extra = jpeg_enc_magnitude_bits(diff);
    const JpegEncBitCode& code = dc_codes[extra.length];
    put_bits(w, uint32_t{code.code} << extra.length | extra.code, code.length + extra.length);
  }

  // Bit k set when AC coefficient k (zig-zag order) is non-zero; the walk
  // then jumps from one to the next instead of testing every zero.
  uint64_t nonzero = zigzag_mask(natural_mask(quantized)) & ~uint64_t{1};
  int previous = 0;
  while (nonzero != 0) {
    int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - previous - 1;
    for (; run >= 16; run -= 16) put_bits(w, ac_codes[0xF0].code, ac_codes[0xF0].length);
    JpegEncBitCode extra = jpeg_enc_magnitude_bits(quantized[kNaturalOrder[k]]);
    const JpegEncBitCode& code = ac_codes[run * 16 + extra.length];
    put_bits(w, uint32_t{code.code} << extra.length | extra.code, code.length + extra.length);
    previous = k;
  }
  if (previous != 63) put_bits(w, ac_codes[0x00].code, ac_codes[0x00].length);
  *scan_bits = local;
}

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

inline ScanBits scan_bits_of(JpegEncoder* e) {
  uint8_t* run = e->runs ? e->run : nullptr;
  return {e->handle,  e->sink, e->byte_count, e->bits,
          e->pending, e->stuff, run,          run != nullptr ? run + e->run_used : nullptr};
}

inline void keep_scan_bits(JpegEncoder* e, const ScanBits& w) {
  e->bits = w.bits;
  e->pending = w.pending;
  e->run_used = w.run != nullptr ? static_cast<int32_t>(w.out - w.run) : 0;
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

// ---- Tables built per call ----

int jpeg_enc_quality_scale(int quality) {
  int q = quality == 0 ? 90 : quality;
  if (q <= 0) q = 1;
  if (q > 100) q = 100;
  return q < 50 ? 5000 / q : 200 - 2 * q;
}

void jpeg_enc_quant_table(const int32_t base[64], int scale, uint8_t table[64]) {
  for (int i = 0; i < 64; i++) {
    int32_t v = (base[i] * scale + 50) / 100;
    if (v <= 0) v = 1;
    if (v > 255) v = 255;
    table[jpeg_enc_zigzag[i]] = static_cast<uint8_t>(v);
  }
}

void jpeg_enc_divisors(const uint8_t table[64], float divisors[64]) {
  for (int r = 0; r < 8; r++) {
    for (int c = 0; c < 8; c++) {
      int k = r * 8 + c;
      float q = static_cast<float>(table[jpeg_enc_zigzag[k]]);
      divisors[k] = 1.0f / (q * jpeg_enc_dct_scale[r] * jpeg_enc_dct_scale[c]);
    }
  }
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

JpegEncBitCode jpeg_enc_magnitude_bits(int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int length = 32 - __builtin_clz(magnitude);
  // Negative values send value − 1 in length bits: the one's complement of
  // the magnitude.
  uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << length) - 1);
  return {static_cast<uint16_t>(bits), static_cast<uint16_t>(length)};
}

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

// ---- The stream ----

namespace {

bool use_wide() {
#if JPEG_ENC_WIDE
  static const bool wide = processor_has_avx2();
  return wide;
#else
  return false;
#endif
}

void init_encoder(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count, int width,
                  int height, int quality, bool wide) {
  std::memset(e, 0, sizeof *e);
  e->handle = handle;
  e->sink = sink != nullptr ? sink : fwrite_sink;
  e->byte_count = byte_count;
  e->width = width;
  e->height = height;
  e->wide = wide;
  e->stuff = true;
  int scale = jpeg_enc_quality_scale(quality);
  jpeg_enc_quant_table(jpeg_enc_luma_quant_base, scale, e->luma_table);
  jpeg_enc_quant_table(jpeg_enc_chroma_quant_base, scale, e->chroma_table);
  jpeg_enc_divisors(e->luma_table, e->luma_divisors);
  jpeg_enc_divisors(e->chroma_table, e->chroma_divisors);
}

void write_header(JpegEncoder* e) {
  void* handle = e->handle;
  JpegWriteFunc sink = e->sink;
  int32_t* byte_count = e->byte_count;
  const int width = e->width, height = e->height;
  // SOI; APP0 JFIF 1.01 without units (aspect 1:1) or thumbnail; DQT start.
  static const uint8_t kStart[25] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                     'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                     0x00, 0x00, 0xFF, 0xDB, 0x00, 0x84, 0x00};
  static const uint8_t kChromaTableId = 0x01;
  put(handle, sink, byte_count, kStart, sizeof kStart);
  put(handle, sink, byte_count, e->luma_table, 64);
  put(handle, sink, byte_count, &kChromaTableId, 1);
  put(handle, sink, byte_count, e->chroma_table, 64);

  // SOF0: three components sampled 1 × 1, Cb and Cr on table 1; DHT start.
  const uint8_t h1 = static_cast<uint8_t>(height >> 8), h0 = static_cast<uint8_t>(height);
  const uint8_t w1 = static_cast<uint8_t>(width >> 8), w0 = static_cast<uint8_t>(width);
  const uint8_t frame[24] = {0xFF, 0xC0, 0x00, 0x11, 0x08, h1,   h0,   w1,
                             w0,   0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01,
                             0x03, 0x11, 0x01, 0xFF, 0xC4, 0x01, 0xA2, 0x00};
  put(handle, sink, byte_count, frame, sizeof frame);
  static const uint8_t kLumaAcId = 0x10, kChromaDcId = 0x01, kChromaAcId = 0x11;
  put(handle, sink, byte_count, jpeg_enc_luma_dc_bits, 16);
  put(handle, sink, byte_count, jpeg_enc_luma_dc_values, 12);
  put(handle, sink, byte_count, &kLumaAcId, 1);
  put(handle, sink, byte_count, jpeg_enc_luma_ac_bits, 16);
  put(handle, sink, byte_count, jpeg_enc_luma_ac_values, 162);
  put(handle, sink, byte_count, &kChromaDcId, 1);
  put(handle, sink, byte_count, jpeg_enc_chroma_dc_bits, 16);
  put(handle, sink, byte_count, jpeg_enc_chroma_dc_values, 12);
  put(handle, sink, byte_count, &kChromaAcId, 1);
  put(handle, sink, byte_count, jpeg_enc_chroma_ac_bits, 16);
  put(handle, sink, byte_count, jpeg_enc_chroma_ac_values, 162);

  // SOS: all three components, Y on tables 0, Cb and Cr on tables 1;
  // spectral selection 0..63, no successive approximation.
  static const uint8_t kScan[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                    0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  put(handle, sink, byte_count, kScan, sizeof kScan);
}

// The frame header holds 16-bit sizes: a larger image cannot be described,
// and writing its low 16 bits would make a corrupt file look written.
bool size_ok(int width, int height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
}

int encode_stream(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* pixels,
                  int width, int height, int components, int quality, bool wide) {
  *byte_count = 0;
  if (pixels == nullptr || !size_ok(width, height) ||
      (components != 1 && components != 3 && components != 4)) {
    return 0;
  }
  JpegEncoder e;
  init_encoder(&e, handle, sink, byte_count, width, height, quality, wide);
  write_header(&e);
  const size_t stride = static_cast<size_t>(width) * components;
  for (int y = 0; y < height; y += 8) {
    const uint8_t* rows[8];
    for (int r = 0; r < 8; r++) {
      int row = y + r < height ? y + r : height - 1;
      rows[r] = pixels + static_cast<size_t>(row) * stride;
    }
    jpeg_enc_mcu_row(&e, rows, components);
  }
  jpeg_enc_finish(&e);
  return 1;
}

}  // namespace

int jpeg_encode(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* pixels,
                int width, int height, int components, int quality) {
  return encode_stream(handle, sink, byte_count, pixels, width, height, components, quality,
                       use_wide());
}

int jpeg_enc_encode_narrow(void* handle, JpegWriteFunc sink, int32_t* byte_count,
                           const uint8_t* pixels, int width, int height, int components,
                           int quality) {
  return encode_stream(handle, sink, byte_count, pixels, width, height, components, quality, false);
}

int jpeg_enc_begin(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count, int width,
                   int height, int quality) {
  *byte_count = 0;
  if (!size_ok(width, height)) return 0;
  init_encoder(e, handle, sink, byte_count, width, height, quality, use_wide());
  e->runs = true;
  write_header(e);
  return 1;
}

void jpeg_enc_begin_segment(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count,
                            int width, int quality) {
  *byte_count = 0;
  init_encoder(e, handle, sink, byte_count, width, 1, quality, use_wide());
  e->stuff = false;
  e->hold_first = true;
  e->runs = true;
}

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

void jpeg_enc_end_segment(JpegEncoder* e) {
  ScanBits w = scan_bits_of(e);
  flush_whole_bytes(&w);
  flush_run(&w);
  keep_scan_bits(e, w);
}

void jpeg_enc_join_segment(JpegEncoder* e, const JpegEncoder* segment, const uint8_t* bytes,
                           size_t count) {
  if (!segment->holds_first) return;
  ScanBits w = scan_bits_of(e);
  // The held MCU, with the predictors the blocks before it left...
  code_block(&w, segment->first_blocks[0], e->dc[0], jpeg_enc_luma_dc_codes.data(),
             jpeg_enc_luma_ac_codes.data());
  code_block(&w, segment->first_blocks[1], e->dc[1], jpeg_enc_chroma_dc_codes.data(),
             jpeg_enc_chroma_ac_codes.data());
  code_block(&w, segment->first_blocks[2], e->dc[2], jpeg_enc_chroma_dc_codes.data(),
             jpeg_enc_chroma_ac_codes.data());
  // ...then the segment's bits as they were coded; FF bytes among them are
  // stuffed here, where their position in the scan is known. Four bytes at
  // a time: at most 31 bits are pending, so 32 more still fit.
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t word = uint32_t{bytes[i]} << 24 | uint32_t{bytes[i + 1]} << 16 |
                    uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
    w.bits = w.bits << 32 | word;
    w.pending += 32;
    while (w.pending >= 32) {
      if (w.run != nullptr) {
        emit_word(&w);
      } else {
        for (int b = 0; b < 4; b++) emit_byte(&w);
      }
    }
  }
  for (; i < count; i++) put_bits(&w, bytes[i], 8);
  if (segment->pending > 0) {
    put_bits(&w, static_cast<uint32_t>(segment->bits) & ((1u << segment->pending) - 1),
             segment->pending);
  }
  for (int k = 0; k < 3; k++) e->dc[k] = segment->dc[k];
  keep_scan_bits(e, w);
}

void jpeg_enc_finish(JpegEncoder* e) {
  uint32_t buffer;
  int32_t count;
  ScanBits bits = scan_bits_of(e);
  scan_bits_to_window(&bits, &buffer, &count);
  flush_run(&bits);
  keep_scan_bits(e, bits);
  jpeg_enc_write_bits(e->handle, e->sink, &buffer, &count, kFillBits, e->byte_count);
  static const uint8_t kMarkerPrefix = 0xFF, kEoi = 0xD9;
  put(e->handle, e->sink, e->byte_count, &kMarkerPrefix, 1);
  put(e->handle, e->sink, e->byte_count, &kEoi, 1);
}

// Baseline JPEG decoder, second half: the entropy-coded data of the scan
// (bit reader, Huffman symbols, DC prediction, AC runs, dequantisation),
// the integer inverse DCT, restart markers, and the finishing step (2×
// upsampling, YCbCr to RGB, grey packing).
//
// The hot path keeps every output byte and result code of the plain scalar
// decoder it grew from (frozen in tests/support as the tests' reference): a
// 64-bit bit reader that takes in up to eight bytes at once while no
// marker is near (and falls back to the byte-wise top-up exactly where that
// would have read a marker), a 10-bit Huffman lookup that decodes most AC
// coefficients with one table read, the IDCT on SIMD lanes with the same
// 32-bit arithmetic, and colour conversion of each MCU row while it is hot.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_dec_internal.h"
#include "jpeg/jpeg_dec_kernels.h"

namespace {

JpegDecState& g = jpeg_dec_state_record;

// Zig-zag position → natural (row-major) index, T.81 Figure A.6. The AC
// loop refuses a run that carries the position past 63 before it reads the
// table, so entries 64..79 are never read: they are padding, clamped to 63,
// that would keep even an unchecked position (at most 62 + 16 = 78) inside.
constexpr uint8_t kNaturalOrder[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};
static_assert(kNaturalOrder[2] == 8 && kNaturalOrder[63] == 63 && kNaturalOrder[35] == 56);

// The same order with rows and columns swapped (index 8 × column + row), the
// layout the SIMD IDCT loads its first pass from.
constexpr auto kTransposedOrder = [] {
  struct Table {
    uint8_t at[64 + 16];
  } t{};
  for (int k = 0; k < 64 + 16; k++)
    t.at[k] = static_cast<uint8_t>(kNaturalOrder[k] % 8 * 8 + kNaturalOrder[k] / 8);
  return t;
}();
static_assert(kTransposedOrder.at[1] == 8 && kTransposedOrder.at[2] == 1 &&
              kTransposedOrder.at[63] == 63);

// Chen–Wang factorisation constants: 2048 × √2 × cos(kπ/16), rounded.
constexpr uint32_t kW1 = 2841;
constexpr uint32_t kW2 = 2676;
constexpr uint32_t kW3 = 2408;
constexpr uint32_t kW5 = 1609;
constexpr uint32_t kW6 = 1108;
constexpr uint32_t kW7 = 565;
constexpr uint32_t kInvSqrt2 = 181;  // 256 / √2, rounded
static_assert(kW1 - kW7 == 2276 && kW1 + kW7 == 3406 && kW3 - kW5 == 799 && kW3 + kW5 == 4017 &&
              kW2 + kW6 == 3784 && kW2 - kW6 == 1568);
// Budget: T.81 keeps 8-bit baseline coefficients within 11 bits, and the
// quantisers are 8-bit, so even a valid dequantised coefficient reaches
// 2047 × 255 < 2^19, and the row pass's W3 × (c5 + c3) on two of them passes
// 2^31. Damaged data (categories up to 15, a DC predictor summed over many
// blocks) goes much further. The IDCT therefore adds and multiplies in
// uint32_t, which wraps instead of overflowing, and reads values back as
// int32_t for the arithmetic shifts: identical results wherever int32_t
// would not have overflowed, defined behaviour everywhere.
constexpr int64_t kLargestValidCoefficient = 2047 * 255;
static_assert(kLargestValidCoefficient < (1 << 19));
static_assert(int64_t{kW3} * 2 * kLargestValidCoefficient > INT32_MAX);
inline int32_t asr(uint32_t v, int n) { return static_cast<int32_t>(v) >> n; }
inline uint32_t u(int v) { return static_cast<uint32_t>(v); }

void fail(int code) { g.status = code; }

// The bit reader's fields, copied into locals while the scan is decoded (so
// that they live in registers rather than being reloaded after every
// coefficient store) and written back when the copy goes out of scope.
struct BitReader {
  uint64_t accumulator = g.bit_accumulator;
  int count = g.bit_count;
  const uint8_t* cursor = g.cursor;
  int remaining = g.remaining;
  BitReader() = default;
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;
  ~BitReader() {
    g.bit_accumulator = accumulator;
    g.bit_count = count;
    g.cursor = cursor;
    g.remaining = remaining;
  }
};

// The held bits sit at the top of the accumulator, the next bit to read
// highest, and zeros below them: a peek is one shift, and a table index
// does not wait for the count.
inline void append_byte(BitReader& r, uint32_t b) {
  r.accumulator |= uint64_t{b} << (56 - r.count);
  r.count += 8;
}
inline void drop(BitReader& r, int n) {
  r.accumulator <<= n;
  r.count -= n;
}

// The byte-wise top-up: whole bytes enter the accumulator below the bits held
// until n bits are held. FF 00 (and FF FF) is one FF data byte (T.81
// F.1.2.3), FF D9 ends the input, FF D0..D7 stays in the stream for the
// restart check, and past the end the stream reads as 1-bits. Called with
// n ≤ 16 and fewer than n bits held, so at most n − 1 + 16 ≤ 31 bits are
// then held and no unread bit is shifted out.
[[gnu::noinline]] void fill_bits(BitReader& r, int n) {
  while (r.count < n) {
    if (r.remaining <= 0) {
      append_byte(r, 0xFF);
      continue;
    }
    uint32_t b = *r.cursor++;
    r.remaining--;
    append_byte(r, b);
    if (b != 0xFF) continue;
    if (r.remaining <= 0) {
      fail(jpeg_dec_malformed);
      continue;
    }
    uint32_t m = *r.cursor++;
    r.remaining--;
    if (m == 0x00 || m == 0xFF) continue;
    if (m == 0xD9) {
      r.remaining = 0;
    } else if (m >= 0xD0 && m <= 0xD7) {
      append_byte(r, m);
    } else {
      fail(jpeg_dec_malformed);
    }
  }
}

// The wide top-up: as many whole bytes as fit in the 64-bit accumulator,
// eight at once when none of them is FF, stopping before any FF that does
// not begin FF 00. It has no effect but taking in data bytes: every marker
// (and FF FF, and the end of the input) is left to fill_bits, which the
// caller runs only when it still holds fewer bits than the byte-wise
// reader asked for at that point, so markers are met at exactly the same
// moments, with the same outcome, as by the byte-wise reader alone.
inline void refill(BitReader& r) {
  if (r.remaining >= 8) {
    const uint8_t* p = r.cursor;
    uint64_t word = uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 |
                    uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 |
                    uint64_t{p[6]} << 8 | uint64_t{p[7]};
    // Nonzero when some byte of word is FF (a zero byte of ~word).
    uint64_t inverted = ~word;
    bool any_ff = ((inverted - 0x0101010101010101u) & word & 0x8080808080808080u) != 0;
    if (!any_ff) {
      int bytes = (64 - r.count) >> 3;
      if (bytes == 0) return;
      // The first bytes of word go just below the bits held.
      int spare = 64 - 8 * bytes;
      r.accumulator |= word >> spare << spare >> r.count;
      r.cursor += bytes;
      r.remaining -= bytes;
      r.count += 8 * bytes;
      return;
    }
  }
  while (r.count <= 56 && r.remaining > 0) {
    uint8_t b = r.cursor[0];
    int step = 1;
    if (b == 0xFF) {
      if (r.remaining < 2 || r.cursor[1] != 0x00) return;
      step = 2;
    }
    r.cursor += step;
    r.remaining -= step;
    append_byte(r, b);
  }
}

// Makes n (1..16) bits available, where the byte-wise reader topped up for
// a peek of n bits.
inline void ensure(BitReader& r, int n) {
  if (r.count < n) {
    refill(r);
    if (r.count < n) fill_bits(r, n);
  }
}

// n is 1..16.
inline int peek(BitReader& r, int n) {
  ensure(r, n);
  return static_cast<int>(r.accumulator >> (64 - n));
}

// T.81 F.2.2.1 EXTEND: the s extra bits v as a signed value.
inline int extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// Drops a code of length bits that stands for symbol, then reads the
// symbol's extra bits (its low nibble gives how many) as a signed value.
inline void take_symbol(BitReader& r, int length, int symbol, int* symbol_out, int* value) {
  drop(r, length);
  *symbol_out = symbol;
  int s = symbol & 15;
  *value = 0;
  if (s != 0) {
    int v = peek(r, s);
    drop(r, s);
    *value = extend(v, s);
  }
}

// One Huffman-coded value (category and extra bits) through the 16-bit
// lookup. False, with the status set, when no code of the table begins the
// next 16 bits.
inline bool decode_value(BitReader& r, const JpegDecLookupEntry* table, int* symbol, int* value) {
  JpegDecLookupEntry e = table[peek(r, 16)];
  if (e.code_length == 0) {
    fail(jpeg_dec_malformed);
    return false;
  }
  take_symbol(r, e.code_length, e.symbol, symbol, value);
  return true;
}

// The same through the 10-bit fast lookup first. The 16 bits are made
// available before the lookup as for the 16-bit one, so the reader tops up
// at the same points; a code and extra bits that fit in 10 bits lie within
// them.
inline bool decode_value_fast(BitReader& r, const JpegDecFastEntry* fast,
                              const JpegDecLookupEntry* table, int* symbol, int* value) {
  ensure(r, 16);
  JpegDecFastEntry e = fast[r.accumulator >> (64 - kJpegDecFastBits)];
  if (e.length & kJpegDecFastHasValue) {
    drop(r, e.length & ~kJpegDecFastHasValue);
    *symbol = e.symbol;
    *value = e.value;
    return true;
  }
  if (e.length == 0) return decode_value(r, table, symbol, value);
  take_symbol(r, e.length, e.symbol, symbol, value);
  return true;
}

inline int cf(int v) { return jpeg_dec_clamp_byte((v + 64) >> 7); }

}  // namespace

uint8_t jpeg_dec_clamp_byte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

int jpeg_dec_peek_bits(int n) {
  if (n == 0) return 0;
  BitReader r;
  return peek(r, n);
}

void jpeg_dec_drop_bits(int n) {
  BitReader r;
  if (r.count < n) fill_bits(r, n);
  drop(r, n);
}

int jpeg_dec_read_bits(int n) {
  if (n == 0) return 0;
  BitReader r;
  int v = peek(r, n);
  drop(r, n);
  return v;
}

void jpeg_dec_align_to_byte() {
  BitReader r;
  drop(r, r.count & 7);
}

int jpeg_dec_read_symbol(int table, uint8_t* symbol_out) {
  int symbol;
  int value;
  BitReader r;
  if (!decode_value(r, g.huffman_lookup[table], &symbol, &value)) return 0;
  if (symbol_out != nullptr) *symbol_out = static_cast<uint8_t>(symbol);
  return value;
}

// Row pass of the 8-point Chen–Wang IDCT: 11 fractional bits in the
// products, 3 kept (×8) for the column pass.
void jpeg_dec_idct_row_pass(int* c) {
  if ((c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) == 0) {
    int dc = static_cast<int>(u(c[0]) << 3);
    for (int i = 0; i < 8; i++) c[i] = dc;
    return;
  }
  uint32_t x0 = (u(c[0]) << 11) + 128;
  uint32_t x1 = u(c[4]) << 11;
  uint32_t x2 = u(c[6]), x3 = u(c[2]), x4 = u(c[1]), x5 = u(c[7]), x6 = u(c[5]), x7 = u(c[3]);
  uint32_t x8 = kW7 * (x4 + x5);
  x4 = x8 + (kW1 - kW7) * x4;
  x5 = x8 - (kW1 + kW7) * x5;
  x8 = kW3 * (x6 + x7);
  x6 = x8 - (kW3 - kW5) * x6;
  x7 = x8 - (kW3 + kW5) * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2);
  x2 = x1 - (kW2 + kW6) * x2;
  x3 = x1 + (kW2 - kW6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = u(asr(kInvSqrt2 * (x4 + x5) + 128, 8));
  x4 = u(asr(kInvSqrt2 * (x4 - x5) + 128, 8));
  c[0] = asr(x7 + x1, 8);
  c[1] = asr(x3 + x2, 8);
  c[2] = asr(x0 + x4, 8);
  c[3] = asr(x8 + x6, 8);
  c[4] = asr(x8 - x6, 8);
  c[5] = asr(x0 - x4, 8);
  c[6] = asr(x3 - x2, 8);
  c[7] = asr(x7 - x1, 8);
}

// Column pass: removes the remaining 3 + 11 fractional bits, adds the level
// shift of 128 (T.81 A.3.1) and writes 8 samples pitch bytes apart.
void jpeg_dec_idct_column_pass(const int* e, uint8_t* out, int pitch) {
  if ((e[8] | e[16] | e[24] | e[32] | e[40] | e[48] | e[56]) == 0) {
    uint8_t v = jpeg_dec_clamp_byte(asr(u(e[0]) + 32, 6) + 128);
    for (int i = 0; i < 8; i++) out[i * pitch] = v;
    return;
  }
  uint32_t x0 = (u(e[0]) << 8) + 8192;
  uint32_t x1 = u(e[32]) << 8;
  uint32_t x2 = u(e[48]), x3 = u(e[16]), x4 = u(e[8]), x5 = u(e[56]), x6 = u(e[40]), x7 = u(e[24]);
  uint32_t x8 = kW7 * (x4 + x5) + 4;
  x4 = u(asr(x8 + (kW1 - kW7) * x4, 3));
  x5 = u(asr(x8 - (kW1 + kW7) * x5, 3));
  x8 = kW3 * (x6 + x7) + 4;
  x6 = u(asr(x8 - (kW3 - kW5) * x6, 3));
  x7 = u(asr(x8 - (kW3 + kW5) * x7, 3));
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2) + 4;
  x2 = u(asr(x1 - (kW2 + kW6) * x2, 3));
  x3 = u(asr(x1 + (kW2 - kW6) * x3, 3));
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = u(asr(kInvSqrt2 * (x4 + x5) + 128, 8));
  x4 = u(asr(kInvSqrt2 * (x4 - x5) + 128, 8));
  out[0] = jpeg_dec_clamp_byte(asr(x7 + x1, 14) + 128);
  out[pitch] = jpeg_dec_clamp_byte(asr(x3 + x2, 14) + 128);
  out[2 * pitch] = jpeg_dec_clamp_byte(asr(x0 + x4, 14) + 128);
  out[3 * pitch] = jpeg_dec_clamp_byte(asr(x8 + x6, 14) + 128);
  out[4 * pitch] = jpeg_dec_clamp_byte(asr(x8 - x6, 14) + 128);
  out[5 * pitch] = jpeg_dec_clamp_byte(asr(x0 - x4, 14) + 128);
  out[6 * pitch] = jpeg_dec_clamp_byte(asr(x3 - x2, 14) + 128);
  out[7 * pitch] = jpeg_dec_clamp_byte(asr(x7 - x1, 14) + 128);
}

namespace {

// The entropy-coded half of a block (T.81 F.2.2): DC difference, AC runs,
// dequantisation in the zig-zag order DQT stored the table in, each
// coefficient stored at order[k]. Returns kDamaged (with the status set),
// kDcOnly when every AC coefficient is zero, or kWithAc.
enum BlockContent { kDamaged, kDcOnly, kWithAc };

BlockContent decode_coefficients(BitReader& r, JpegDecPlane* plane, int* coefficients,
                                 const uint8_t* order) {
  const uint8_t* quant = g.quant_tables[plane->quant_index];
  int symbol;
  int value;
  if (!decode_value_fast(r, g.huffman_fast[plane->dc_table], g.huffman_lookup[plane->dc_table],
                         &symbol, &value)) {
    return kDamaged;
  }
  // Damaged data can drive the predictor anywhere: wrap rather than overflow.
  plane->dc_predictor = static_cast<int>(u(plane->dc_predictor) + u(value));
  coefficients[0] = static_cast<int>(u(plane->dc_predictor) * quant[0]);
  const JpegDecFastEntry* ac_fast = g.huffman_fast[plane->ac_table];
  const JpegDecLookupEntry* ac = g.huffman_lookup[plane->ac_table];
  int any_ac = 0;
  for (int k = 0; k < 63;) {
    if (!decode_value_fast(r, ac_fast, ac, &symbol, &value)) return kDamaged;
    if (symbol == 0x00) break;  // end of block
    if ((symbol & 15) == 0 && symbol != 0xF0) {
      fail(jpeg_dec_malformed);
      return kDamaged;
    }
    k += (symbol >> 4) + 1;  // ZRL (0xF0) skips 16 and stores a zero
    if (k > 63) {
      fail(jpeg_dec_malformed);
      return kDamaged;
    }
    // |value| < 2^15 and quant < 2^8: no overflow.
    int coefficient = value * quant[k];
    coefficients[order[k]] = coefficient;
    any_ac |= coefficient;
  }
  return any_ac != 0 ? kWithAc : kDcOnly;
}

// Both scalar IDCT passes on row-major coefficients, then clears them.
void idct_block_scalar(int* coefficients, uint8_t* out, int pitch) {
  for (int r = 0; r < 8; r++) jpeg_dec_idct_row_pass(coefficients + 8 * r);
  for (int c = 0; c < 8; c++) jpeg_dec_idct_column_pass(coefficients + c, out + c, pitch);
  std::memset(coefficients, 0, 64 * sizeof *coefficients);
}

// The IDCT and colour conversion to use, and the coefficient order the IDCT
// reads, chosen once per scan.
struct Reconstruction {
  JpegDecKernels kernels;
  const uint8_t* order;
};

Reconstruction choose_reconstruction() {
  JpegDecKernelChoice choice = jpeg_dec_pick_kernels();
  return {choice.kernels, choice.idct_transposed ? kTransposedOrder.at : kNaturalOrder};
}

// One 8 × 8 block, transformed straight into the plane. A damaged block sets
// the status and leaves the plane as it was. The coefficients are all zero
// before and after.
inline void decode_block(BitReader& r, const Reconstruction& how, JpegDecPlane* plane,
                         uint8_t* out) {
  int* coefficients = g.coefficients;
  BlockContent content = decode_coefficients(r, plane, coefficients, how.order);
  if (content == kDamaged) {
    std::memset(coefficients, 0, sizeof g.coefficients);
    return;
  }
  if (content == kDcOnly) {
    // What both passes' all-zero shortcuts make of it: row 0 becomes 8 × DC,
    // the other rows stay 0, and every column then comes out flat.
    uint32_t row_value = u(coefficients[0]) << 3;
    coefficients[0] = 0;
    uint8_t flat = jpeg_dec_clamp_byte(asr(row_value + 32, 6) + 128);
    uint64_t eight = 0x0101010101010101u * flat;
    for (int y = 0; y < 8; y++)
      std::memcpy(out + static_cast<ptrdiff_t>(y) * plane->row_pitch, &eight, 8);
    return;
  }
  how.kernels.idct_block(coefficients, out, plane->row_pitch);
}

// Converts the decoded MCU row my (its samples at the top of each plane)
// to RGB rows: the row's first image row goes to out, the next pitch bytes
// further on, and so on; rows past the image's height are left alone.
void convert_mcu_row(const Reconstruction& how, int my, uint8_t* out, size_t pitch) {
  int first = my * g.mcu_height;
  int last = first + g.mcu_height < g.height ? first + g.mcu_height : g.height;
  const JpegDecPlane* p = g.planes;
  for (int y = first; y < last; y++) {
    size_t row = static_cast<size_t>(y - first);
    how.kernels.convert_row(p[0].plane + row * static_cast<size_t>(p[0].row_pitch),
                            p[1].plane + row * static_cast<size_t>(p[1].row_pitch),
                            p[2].plane + row * static_cast<size_t>(p[2].row_pitch),
                            out + row * pitch, g.width);
  }
}

// Where the restart markers stand (T.81 B.2.4.4, E.1.4).
struct RestartState {
  int countdown;  // MCUs left before the next marker; unused without restart intervals
  int expected;   // 0..7: n of the RSTn due next
};

// The MCUs of MCU row my into the planes (plane_row 1: at the row's place
// in whole planes; 0: at their top), with a restart marker RST0, RST1, ...,
// RST7, RST0, ... after every restart_interval MCUs except the image's last.
// False, with the status set, at the first damage.
bool decode_mcu_row(BitReader& r, const Reconstruction& how, int my, int plane_row,
                    RestartState* restart) {
  const bool last_row = my + 1 == g.mcu_rows;
  for (int mx = 0; mx < g.mcu_cols; mx++) {
    for (int c = 0; c < g.component_count; c++) {
      JpegDecPlane* plane = &g.planes[c];
      for (int sy = 0; sy < plane->v_factor; sy++) {
        size_t row = size_t{8} * static_cast<size_t>(plane_row * my * plane->v_factor + sy);
        uint8_t* line = plane->plane + row * static_cast<size_t>(plane->row_pitch);
        for (int sx = 0; sx < plane->h_factor; sx++) {
          decode_block(r, how, plane, line + 8 * (mx * plane->h_factor + sx));
          if (g.status != 0) return false;
        }
      }
    }
    if (last_row && mx + 1 == g.mcu_cols) break;
    if (g.restart_interval != 0 && --restart->countdown == 0) {
      drop(r, r.count & 7);  // align to a byte, as jpeg_dec_align_to_byte
      int marker = peek(r, 16);
      drop(r, 16);
      if (g.status != 0) return false;
      if ((marker & 0xFFF8) != 0xFFD0 || (marker & 7) != restart->expected) {
        fail(jpeg_dec_malformed);
        return false;
      }
      restart->expected = (restart->expected + 1) & 7;
      restart->countdown = g.restart_interval;
      for (JpegDecPlane& p : g.planes) p.dc_predictor = 0;
    }
  }
  return true;
}

}  // namespace

void jpeg_dec_decode_block(JpegDecPlane* plane, uint8_t* out) {
  BitReader r;
  decode_block(r, {{idct_block_scalar, jpeg_dec_convert_row_scalar}, kNaturalOrder}, plane, out);
}

// The MCUs of the one interleaved scan (T.81 A.2.3), MCU row by MCU row.
// Leaves the status at scan complete when all are decoded.
void jpeg_dec_decode_mcus() {
  Reconstruction how = choose_reconstruction();
  std::memset(g.coefficients, 0, sizeof g.coefficients);
  BitReader r;
  RestartState restart = {g.restart_interval, 0};
  // With per-row conversion the planes hold the current MCU row only.
  int plane_row = g.convert_per_mcu_row ? 0 : 1;
  const size_t rgb_pitch = size_t{3} * static_cast<size_t>(g.width);
  for (int my = 0; my < g.mcu_rows; my++) {
    if (!decode_mcu_row(r, how, my, plane_row, &restart)) return;
    if (g.convert_per_mcu_row) {
      convert_mcu_row(how, my, g.rgb_output + static_cast<size_t>(my) * g.mcu_height * rgb_pitch,
                      rgb_pitch);
    }
  }
  g.status = jpeg_dec_scan_complete;
}

void jpeg_dec_rows_begin(JpegDecRowCursor* rows) {
  rows->cursor = g.cursor;
  rows->remaining = g.remaining;
  rows->bit_accumulator = g.bit_accumulator;
  rows->bit_count = g.bit_count;
  for (int c = 0; c < 3; c++) rows->dc_predictors[c] = 0;
  rows->restart_countdown = g.restart_interval;
  rows->expected_restart = 0;
  rows->mcu_row = 0;
}

int jpeg_dec_rows_decode(JpegDecRowCursor* rows, uint8_t* out, size_t pitch) {
  if (g.status != 0) return g.status;
  if (!g.rows_ready || rows->mcu_row < 0 || rows->mcu_row >= g.mcu_rows) {
    return jpeg_dec_malformed;
  }
  // The cursor's position becomes the decoder's for one MCU row, and the
  // decoder's is written back to the cursor after it: two cursors over the
  // same scan never see each other.
  g.cursor = rows->cursor;
  g.remaining = rows->remaining;
  g.bit_accumulator = rows->bit_accumulator;
  g.bit_count = rows->bit_count;
  for (int c = 0; c < 3; c++) g.planes[c].dc_predictor = rows->dc_predictors[c];
  RestartState restart = {rows->restart_countdown, rows->expected_restart};
  Reconstruction how = choose_reconstruction();
  bool decoded;
  {
    BitReader r;
    decoded = decode_mcu_row(r, how, rows->mcu_row, 0, &restart);
  }
  if (!decoded) return g.status;
  convert_mcu_row(how, rows->mcu_row, out, pitch);
  rows->cursor = g.cursor;
  rows->remaining = g.remaining;
  rows->bit_accumulator = g.bit_accumulator;
  rows->bit_count = g.bit_count;
  for (int c = 0; c < 3; c++) rows->dc_predictors[c] = g.planes[c].dc_predictor;
  rows->restart_countdown = restart.countdown;
  rows->expected_restart = restart.expected;
  rows->mcu_row++;
  return jpeg_dec_ok;
}

// 2× horizontal interpolation, 7-bit taps summing to 128; the edges use
// mirrored three-tap filters. Worked example: the row 0, 128, 255 becomes
// 0, 21, 91, 165, 234, 255 (the first output is CF(−1408) = 0, the last
// CF(34037) = 266 clamped). Reads only the w samples that belong to the image.
void jpeg_dec_double_width(JpegDecPlane* plane) {
  int w = plane->plane_width;
  int h = plane->plane_height;
  size_t out_pitch = size_t{2} * static_cast<size_t>(w);
  uint8_t* doubled = static_cast<uint8_t*>(std::malloc(out_pitch * static_cast<size_t>(h)));
  if (doubled == nullptr) return fail(jpeg_dec_no_memory);
  for (int y = 0; y < h; y++) {
    const uint8_t* i =
        plane->plane + static_cast<size_t>(y) * static_cast<size_t>(plane->row_pitch);
    uint8_t* o = doubled + static_cast<size_t>(y) * out_pitch;
    o[0] = static_cast<uint8_t>(cf(139 * i[0] - 11 * i[1]));
    o[1] = static_cast<uint8_t>(cf(104 * i[0] + 27 * i[1] - 3 * i[2]));
    o[2] = static_cast<uint8_t>(cf(28 * i[0] + 109 * i[1] - 9 * i[2]));
    for (int x = 0; x + 3 < w; x++) {
      o[2 * x + 3] =
          static_cast<uint8_t>(cf(-9 * i[x] + 111 * i[x + 1] + 29 * i[x + 2] - 3 * i[x + 3]));
      o[2 * x + 4] =
          static_cast<uint8_t>(cf(-3 * i[x] + 29 * i[x + 1] + 111 * i[x + 2] - 9 * i[x + 3]));
    }
    o[2 * w - 3] = static_cast<uint8_t>(cf(28 * i[w - 1] + 109 * i[w - 2] - 9 * i[w - 3]));
    o[2 * w - 2] = static_cast<uint8_t>(cf(104 * i[w - 1] + 27 * i[w - 2] - 3 * i[w - 3]));
    o[2 * w - 1] = static_cast<uint8_t>(cf(139 * i[w - 1] - 11 * i[w - 2]));
  }
  std::free(plane->plane);
  plane->plane = doubled;
  plane->plane_width = 2 * w;
  plane->row_pitch = 2 * w;
}

// The same taps down the columns, one whole output row at a time.
void jpeg_dec_double_height(JpegDecPlane* plane) {
  int w = plane->plane_width;
  int h = plane->plane_height;
  size_t in_pitch = static_cast<size_t>(plane->row_pitch);
  size_t out_pitch = static_cast<size_t>(w);
  uint8_t* doubled = static_cast<uint8_t*>(std::malloc(out_pitch * 2 * static_cast<size_t>(h)));
  if (doubled == nullptr) return fail(jpeg_dec_no_memory);
  auto in = [&](int row) { return plane->plane + static_cast<size_t>(row) * in_pitch; };
  auto out = [&](int row) { return doubled + static_cast<size_t>(row) * out_pitch; };
  // Output row = CF(a·r0 + b·r1 + c·r2 + d·r3), over every column.
  auto taps = [w](uint8_t* o, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                  const uint8_t* r3, int a, int b, int c, int d) {
    for (int x = 0; x < w; x++)
      o[x] = static_cast<uint8_t>(cf(a * r0[x] + b * r1[x] + c * r2[x] + d * r3[x]));
  };
  taps(out(0), in(0), in(1), in(2), in(2), 139, -11, 0, 0);
  taps(out(1), in(0), in(1), in(2), in(2), 104, 27, -3, 0);
  taps(out(2), in(0), in(1), in(2), in(2), 28, 109, -9, 0);
  for (int y = 0; y + 3 < h; y++) {
    taps(out(2 * y + 3), in(y), in(y + 1), in(y + 2), in(y + 3), -9, 111, 29, -3);
    taps(out(2 * y + 4), in(y), in(y + 1), in(y + 2), in(y + 3), -3, 29, 111, -9);
  }
  taps(out(2 * h - 3), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 28, 109, -9, 0);
  taps(out(2 * h - 2), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 104, 27, -3, 0);
  taps(out(2 * h - 1), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 139, -11, 0, 0);
  std::free(plane->plane);
  plane->plane = doubled;
  plane->plane_height = 2 * h;
  plane->row_pitch = w;
}

void jpeg_dec_finish_image() {
  for (int c = 0; c < g.component_count; c++) {
    JpegDecPlane* plane = &g.planes[c];
    while (plane->plane_width < g.width || plane->plane_height < g.height) {
      if (plane->plane_width < g.width) jpeg_dec_double_width(plane);
      if (g.status != 0) return;
      if (plane->plane_height < g.height) jpeg_dec_double_height(plane);
      if (g.status != 0) return;
    }
    if (plane->plane_width < g.width || plane->plane_height < g.height) {
      return fail(jpeg_dec_internal_fault);
    }
  }
  size_t width = static_cast<size_t>(g.width);
  if (g.component_count == 3) {
    // Already converted MCU row by MCU row when no plane needed upsampling.
    if (g.convert_per_mcu_row) return;
    JpegDecKernels kernels = jpeg_dec_pick_kernels().kernels;
    const JpegDecPlane* p = g.planes;
    for (int y = 0; y < g.height; y++) {
      size_t row = static_cast<size_t>(y);
      kernels.convert_row(p[0].plane + row * static_cast<size_t>(p[0].row_pitch),
                          p[1].plane + row * static_cast<size_t>(p[1].row_pitch),
                          p[2].plane + row * static_cast<size_t>(p[2].row_pitch),
                          g.rgb_output + row * width * 3, g.width);
    }
  } else {
    // Grey: pack the rows in place. Each row moves to a lower address, so
    // going front to back never overwrites a row before it has moved.
    JpegDecPlane* p = &g.planes[0];
    if (p->plane_width != p->row_pitch) {
      for (int y = 1; y < g.height; y++) {
        std::memmove(p->plane + static_cast<size_t>(y) * width,
                     p->plane + static_cast<size_t>(y) * static_cast<size_t>(p->row_pitch), width);
      }
      p->row_pitch = p->plane_width;
    }
  }
}

void jpeg_dec_convert_row_scalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                 uint8_t* rgb, int count) {
  kernel_convert_row(y, cb, cr, rgb, count);
}

int jpeg_dec_kernel_limit = 2;

JpegDecKernelChoice jpeg_dec_pick_kernels() {
  JpegDecKernels k = {nullptr, nullptr};
  if (jpeg_dec_kernel_limit >= 2) k = jpeg_dec_kernels_avx2();
  if (k.idct_block == nullptr && jpeg_dec_kernel_limit >= 1) k = jpeg_dec_kernels_sse2();
  if (k.idct_block == nullptr) return {{idct_block_scalar, jpeg_dec_convert_row_scalar}, 0};
  return {k, 1};
}

void jpeg_dec_build_fast_table(int table) {
  const JpegDecLookupEntry* full = g.huffman_lookup[table];
  JpegDecFastEntry* fast = g.huffman_fast[table];
  constexpr int kShift = 16 - kJpegDecFastBits;
  for (int w = 0; w < 1 << kJpegDecFastBits; w++) {
    // The 16-bit entry of any window that starts with these 10 bits has
    // the same code when that code is at most 10 bits long.
    JpegDecLookupEntry e = full[w << kShift];
    JpegDecFastEntry f = {0, e.symbol, 0};
    int length = e.code_length;
    if (length != 0 && length <= kJpegDecFastBits) {
      int s = e.symbol & 15;
      f.length = static_cast<uint8_t>(length);
      if (length + s <= kJpegDecFastBits) {
        int extra = w >> (kJpegDecFastBits - length - s) & ((1 << s) - 1);
        f.value = static_cast<int16_t>(s == 0 ? 0 : extend(extra, s));
        f.length = static_cast<uint8_t>((length + s) | kJpegDecFastHasValue);
      }
    }
    fast[w] = f;
  }
}

// Baseline JPEG decoder, second half: the entropy-coded data of the scan
// (bit reader, Huffman symbols, DC prediction, AC runs, dequantisation) and
// the MCU loop with its restart markers, each block handed to the inverse
// DCT (jpeg_dec_idct.cpp) and, where no plane needs upsampling, each MCU row
// to the colour conversion; the rest of the finishing step is
// jpeg_dec_upsample.cpp's.
//
// The hot path keeps every output byte and result code of the plain scalar
// decoder it grew from (frozen in tests/support as the tests' reference): a
// 64-bit bit reader that takes in up to eight bytes at once while no
// marker is near (and falls back to the byte-wise top-up exactly where that
// would have read a marker), a 10-bit Huffman lookup that decodes most AC
// coefficients with one table read, the IDCT on SIMD lanes with the same
// 32-bit arithmetic, and colour conversion of each MCU row while it is hot.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg/jpeg_dec_internal.h"

namespace {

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

inline int32_t asr(uint32_t v, int n) { return static_cast<int32_t>(v) >> n; }
inline uint32_t u(int v) { return static_cast<uint32_t>(v); }

void fail(int code) { jpeg_dec_state().status = code; }

// The bit reader's fields, copied into locals while the scan is decoded (so
// that they live in registers rather than being reloaded after every
// coefficient store) and written back when the copy goes out of scope.
// It also carries this thread's decoder record, looked up once per reader
// rather than once per block.
struct BitReader {
  JpegDecState& g = jpeg_dec_state();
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

}  // namespace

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
  JpegDecState& g = jpeg_dec_state();
  int symbol;
  int value;
  BitReader r;
  if (!decode_value(r, g.huffman_lookup[table], &symbol, &value)) return 0;
  if (symbol_out != nullptr) *symbol_out = static_cast<uint8_t>(symbol);
  return value;
}

namespace {

// The entropy-coded half of a block (T.81 F.2.2): DC difference, AC runs,
// dequantisation in the zig-zag order DQT stored the table in, each
// coefficient stored at order[k]. Returns kDamaged (with the status set),
// kDcOnly when every AC coefficient is zero, or kWithAc.
enum BlockContent { kDamaged, kDcOnly, kWithAc };

BlockContent decode_coefficients(BitReader& r, JpegDecPlane* plane, int* coefficients,
                                 const uint8_t* order) {
  JpegDecState& g = r.g;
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
  JpegDecState& g = r.g;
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
  JpegDecState& g = jpeg_dec_state();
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
  JpegDecState& g = r.g;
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
  decode_block(r, {jpeg_dec_kernels_scalar(), kNaturalOrder}, plane, out);
}

// The MCUs of the one interleaved scan (T.81 A.2.3), MCU row by MCU row.
// Leaves the status at scan complete when all are decoded.
void jpeg_dec_decode_mcus() {
  JpegDecState& g = jpeg_dec_state();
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
  *rows = JpegDecRowCursor{};
  if (jpeg_dec_state_pointer == nullptr) return;  // never opened on this thread
  JpegDecState& g = jpeg_dec_state();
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
  if (jpeg_dec_state_pointer == nullptr) return jpeg_dec_malformed;  // as for rows not opened
  JpegDecState& g = jpeg_dec_state();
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

void jpeg_dec_build_fast_table(int table) {
  JpegDecState& g = jpeg_dec_state();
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

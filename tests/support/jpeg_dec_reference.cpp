// A frozen copy of the baseline JPEG decoder as it stood before its fast
// paths (wider bit reader, Huffman fast lookups, SIMD IDCT, fused colour
// conversion): the same marker parsing, the byte-at-a-time bit reader, the
// scalar Chen–Wang IDCT, the 2× filter and the JFIF colour equations, on a
// state record of its own. It is kept unchanged on purpose, as the oracle
// the fast decoder must match byte for byte and result code for result code;
// fix nothing here without deciding that the decoder's output changes.
#include "jpeg_dec_reference.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_dec.h"

namespace jpeg_dec_reference {
namespace {

struct JpegDecLookupEntry {
  uint8_t code_length;  // 1..16; 0 when no code of the table begins these bits
  uint8_t symbol;       // the byte the code stands for
};
struct JpegDecPlane {
  int id;            // component identifier byte from the frame header
  int h_factor;      // horizontal sampling factor, 1, 2, 4 or 8
  int v_factor;      // vertical sampling factor, 1, 2, 4 or 8
  int plane_width;   // samples per row that belong to the image
  int plane_height;  // rows that belong to the image
  int row_pitch;     // bytes from one stored row to the next
  int quant_index;   // quantisation table 0..3
  int ac_table;      // AC lookup table index, 2 or 3
  int dc_table;      // DC lookup table index, 0 or 1
  int dc_predictor;  // running DC value of the scan; wraps on damaged data
  uint8_t* plane;    // owned, malloc'd samples; whole MCUs until upsampled
};

constexpr int kJpegDecLookupSize = 1 << 16;

struct JpegDecState {
  // --- progress ---
  int status;             // sticky JpegDecResult; every step stops once it is nonzero
  const uint8_t* cursor;  // next unread input byte
  int remaining;          // input bytes left from cursor on
  int segment_left;       // bytes left in the current segment after its length field

  // --- frame ---
  int width, height;          // pixels, 1..65535 after a frame header
  int mcu_cols, mcu_rows;     // MCUs across and down
  int mcu_width, mcu_height;  // 8 × the largest sampling factor, in pixels
  int component_count;        // 1 or 3 after a frame header, 0 before
  JpegDecPlane planes[3];     // in frame-header order

  // --- tables ---
  uint8_t quant_tables[4][64];  // in the zig-zag order DQT carries them
  // 0: DC table 0, 1: DC table 1, 2: AC table 0, 3: AC table 1.
  JpegDecLookupEntry huffman_lookup[4][kJpegDecLookupSize];

  // --- scan ---
  uint32_t bit_accumulator;  // bytes enter at the low end
  int bit_count;             // unconsumed low-order bits of bit_accumulator, 0..31
  int coefficients[64];      // the block being decoded, row-major
  int restart_interval;      // MCUs per restart interval, 0..65535; 0 for none

  // --- output ---
  uint8_t* rgb_output;  // owned width × height × 3 bytes, three-component frames only
};

// Byte-level reading and the segment handlers (jpeg_dec.cpp).
unsigned jpeg_dec_be16(const uint8_t* p);
void jpeg_dec_advance(int count);
void jpeg_dec_begin_segment();
void jpeg_dec_skip_segment();
void jpeg_dec_parse_frame();
void jpeg_dec_parse_huffman();
void jpeg_dec_parse_quant();
void jpeg_dec_parse_restart();
void jpeg_dec_decode_scan();

// Entropy decoding and reconstruction (jpeg_dec_scan.cpp).
int jpeg_dec_read_bits(int n);
void jpeg_dec_align_to_byte();
void jpeg_dec_decode_block(JpegDecPlane* plane, uint8_t* out);
void jpeg_dec_decode_mcus();
void jpeg_dec_idct_row_pass(int* row);
void jpeg_dec_idct_column_pass(const int* column, uint8_t* out, int pitch);
uint8_t jpeg_dec_clamp_byte(int value);
void jpeg_dec_double_width(JpegDecPlane* plane);
void jpeg_dec_double_height(JpegDecPlane* plane);
void jpeg_dec_finish_image();

JpegDecState jpeg_dec_state_record;

JpegDecState& g_state = jpeg_dec_state_record;

// Marker codes, T.81 Table B.1.
constexpr uint8_t kMarkerSof0 = 0xC0;
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerDri = 0xDD;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp15 = 0xEF;
constexpr uint8_t kMarkerCom = 0xFE;

// A set status stops every later step; the handlers return right after.
void fail(int code) { g_state.status = code; }

bool is_power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

void free_buffers() {
  for (JpegDecPlane& plane : g_state.planes) std::free(plane.plane);
  std::free(g_state.rgb_output);
}

void jpeg_dec_release() {
  free_buffers();
  std::memset(&g_state, 0, sizeof g_state);
}

int jpeg_dec_width() { return g_state.width; }
int jpeg_dec_height() { return g_state.height; }
int jpeg_dec_has_color() { return g_state.component_count == 1 ? 0 : 1; }

uint8_t* jpeg_dec_pixels() {
  return g_state.component_count == 1 ? g_state.planes[0].plane : g_state.rgb_output;
}

int jpeg_dec_pixels_size() {
  // The frame header refuses frames whose output would not fit an int, so
  // after a successful decode this never saturates.
  int64_t size = int64_t{g_state.width} * g_state.height * g_state.component_count;
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

unsigned jpeg_dec_be16(const uint8_t* p) { return unsigned{p[0]} << 8 | p[1]; }

void jpeg_dec_advance(int count) {
  // The cursor never moves past the end of the input, even when a count
  // would take it there; the status then stops the decode.
  int step = count <= g_state.remaining ? count : (g_state.remaining > 0 ? g_state.remaining : 0);
  g_state.cursor += step;
  g_state.remaining -= count;
  g_state.segment_left -= count;
  if (g_state.remaining < 0) fail(jpeg_dec_malformed);
}

void jpeg_dec_begin_segment() {
  if (g_state.remaining < 2) return fail(jpeg_dec_malformed);
  int length = static_cast<int>(jpeg_dec_be16(g_state.cursor));
  if (length < 2 || length > g_state.remaining) return fail(jpeg_dec_malformed);
  g_state.segment_left = length;
  jpeg_dec_advance(2);
}

void jpeg_dec_skip_segment() {
  jpeg_dec_begin_segment();
  if (g_state.status != 0) return;
  jpeg_dec_advance(g_state.segment_left);
}

// SOF0, T.81 B.2.2: P, Y, X, Nf, then Nf × (C, H|V, Tq).
void jpeg_dec_parse_frame() {
  JpegDecState& s = g_state;
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 9) return fail(jpeg_dec_malformed);
  const uint8_t* p = s.cursor;
  if (p[0] != 8) return fail(jpeg_dec_unsupported_feature);
  s.height = static_cast<int>(jpeg_dec_be16(p + 1));
  s.width = static_cast<int>(jpeg_dec_be16(p + 3));
  s.component_count = p[5];
  jpeg_dec_advance(6);
  if (s.component_count != 1 && s.component_count != 3) {
    return fail(jpeg_dec_unsupported_feature);
  }
  if (s.segment_left < 3 * s.component_count) return fail(jpeg_dec_malformed);

  int h_max = 0;
  int v_max = 0;
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    p = s.cursor;
    plane.id = p[0];
    plane.h_factor = p[1] >> 4;
    plane.v_factor = p[1] & 15;
    if (plane.h_factor == 0) return fail(jpeg_dec_malformed);
    if (!is_power_of_two(plane.h_factor)) return fail(jpeg_dec_unsupported_feature);
    if (plane.v_factor == 0) return fail(jpeg_dec_malformed);
    if (!is_power_of_two(plane.v_factor)) return fail(jpeg_dec_unsupported_feature);
    plane.quant_index = p[2];
    if (plane.quant_index > 3) return fail(jpeg_dec_malformed);
    jpeg_dec_advance(3);
    if (plane.h_factor > h_max) h_max = plane.h_factor;
    if (plane.v_factor > v_max) v_max = plane.v_factor;
  }
  if (s.component_count == 1) {
    // A lone component is one block per MCU whatever its factors say
    // (T.81 A.2.2: a non-interleaved scan).
    s.planes[0].h_factor = s.planes[0].v_factor = 1;
    h_max = v_max = 1;
  }

  // A zero height would be given later by DNL, which baseline streams here
  // never carry; either zero leaves planes without samples while the scan
  // always decodes at least one MCU. Refused before anything is allocated.
  if (s.width == 0 || s.height == 0) return fail(jpeg_dec_unsupported_feature);
  // The output's byte count must be expressible as jpeg_dec_pixels_size.
  if (int64_t{s.width} * s.height * s.component_count > INT_MAX) {
    return fail(jpeg_dec_no_memory);
  }

  s.mcu_width = 8 * h_max;
  s.mcu_height = 8 * v_max;
  s.mcu_cols = (s.width + s.mcu_width - 1) / s.mcu_width;
  s.mcu_rows = (s.height + s.mcu_height - 1) / s.mcu_height;
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    plane.plane_width = (s.width * plane.h_factor + h_max - 1) / h_max;
    plane.plane_height = (s.height * plane.v_factor + v_max - 1) / v_max;
    plane.row_pitch = 8 * plane.h_factor * s.mcu_cols;
    // The 2× filter of the finishing step reads three neighbours.
    if ((plane.plane_width < 3 && plane.h_factor != h_max) ||
        (plane.plane_height < 3 && plane.v_factor != v_max)) {
      return fail(jpeg_dec_unsupported_feature);
    }
    std::free(plane.plane);
    plane.plane = nullptr;
    // Whole MCUs: block decoding writes every byte, so no clearing.
    // At most 65,536 × 65,536 bytes: 64-bit arithmetic.
    uint64_t rows =
        uint64_t{8} * static_cast<uint64_t>(plane.v_factor) * static_cast<uint64_t>(s.mcu_rows);
    uint64_t bytes = static_cast<uint64_t>(plane.row_pitch) * rows;
    if (bytes > SIZE_MAX) return fail(jpeg_dec_no_memory);
    plane.plane = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (plane.plane == nullptr) return fail(jpeg_dec_no_memory);
  }
  if (s.component_count == 3) {
    std::free(s.rgb_output);
    s.rgb_output = nullptr;
    uint64_t bytes = uint64_t{3} * static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
    if (bytes > SIZE_MAX) return fail(jpeg_dec_no_memory);
    s.rgb_output = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (s.rgb_output == nullptr) return fail(jpeg_dec_no_memory);
  }
  jpeg_dec_advance(s.segment_left);
}

// DHT, T.81 B.2.4.2: per table Tc|Th, 16 code counts, then the symbols.
// Codes are assigned canonically (T.81 Annex C) and seen through a 16-bit
// window: a code of length L owns 2^(16−L) consecutive entries, so one read
// of the next 16 bits finds any code.
void jpeg_dec_parse_huffman() {
  JpegDecState& s = g_state;
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  while (s.segment_left >= 17) {
    unsigned b = s.cursor[0];
    if (b & 0xEC) return fail(jpeg_dec_malformed);
    if (b & 0x02) return fail(jpeg_dec_unsupported_feature);
    uint8_t counts[16];
    std::memcpy(counts, s.cursor + 1, sizeof counts);
    jpeg_dec_advance(17);
    JpegDecLookupEntry* table = s.huffman_lookup[2 * (b >> 4 & 1) + (b & 1)];
    int unassigned = kJpegDecLookupSize;
    int next = 0;
    for (int length = 1; length <= 16; length++) {
      int n = counts[length - 1];
      if (n == 0) continue;
      if (s.segment_left < n) return fail(jpeg_dec_malformed);
      int span = 1 << (16 - length);
      unassigned -= n * span;
      if (unassigned < 0) return fail(jpeg_dec_malformed);
      for (int i = 0; i < n; i++) {
        uint8_t symbol = s.cursor[i];
        for (int j = 0; j < span; j++) table[next + j] = {static_cast<uint8_t>(length), symbol};
        next += span;
      }
      jpeg_dec_advance(n);
    }
    // Unassigned windows: no code begins there.
    for (; next < kJpegDecLookupSize; next++) table[next].code_length = 0;
  }
  if (s.segment_left != 0) return fail(jpeg_dec_malformed);
}

// DQT, T.81 B.2.4.1: per table Pq|Tq and 64 entries in zig-zag order.
void jpeg_dec_parse_quant() {
  JpegDecState& s = g_state;
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  while (s.segment_left >= 65) {
    unsigned b = s.cursor[0];
    if (b > 3) return fail(jpeg_dec_malformed);  // 16-bit entries or Tq above 3
    std::memcpy(s.quant_tables[b], s.cursor + 1, 64);
    jpeg_dec_advance(65);
  }
  if (s.segment_left != 0) return fail(jpeg_dec_malformed);
}

// DRI, T.81 B.2.4.4.
void jpeg_dec_parse_restart() {
  JpegDecState& s = g_state;
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 2) return fail(jpeg_dec_malformed);
  s.restart_interval = static_cast<int>(jpeg_dec_be16(s.cursor));
  jpeg_dec_advance(s.segment_left);
}

// SOS, T.81 B.2.3: Ns, Ns × (Cs, Td|Ta), Ss, Se, Ah|Al; then the MCUs.
void jpeg_dec_decode_scan() {
  JpegDecState& s = g_state;
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 2 * s.component_count + 4) return fail(jpeg_dec_malformed);
  int scan_components = s.cursor[0];
  if (scan_components != s.component_count) return fail(jpeg_dec_unsupported_feature);
  // Before any frame header only an empty component list gets here; it is
  // invalid in T.81 and would leave a "successful" decode without an image.
  if (scan_components == 0) return fail(jpeg_dec_malformed);
  jpeg_dec_advance(1);
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    if (s.cursor[0] != plane.id) return fail(jpeg_dec_malformed);
    unsigned tables = s.cursor[1];
    if (tables & 0xEE) return fail(jpeg_dec_malformed);
    plane.dc_table = static_cast<int>(tables >> 4);
    plane.ac_table = 2 + static_cast<int>(tables & 1);
    jpeg_dec_advance(2);
  }
  if (s.cursor[0] != 0 || s.cursor[1] != 63 || s.cursor[2] != 0) {
    return fail(jpeg_dec_unsupported_feature);
  }
  jpeg_dec_advance(s.segment_left);
  if (s.status != 0) return;
  jpeg_dec_decode_mcus();
}

int jpeg_dec_decode(const uint8_t* data, int size) {
  JpegDecState& s = g_state;
  jpeg_dec_release();
  s.cursor = data;
  s.remaining = size;
  if (data == nullptr || s.remaining < 2 || data[0] != 0xFF || data[1] != kMarkerSoi) {
    s.cursor = nullptr;
    s.remaining = 0;
    return jpeg_dec_no_soi;
  }
  jpeg_dec_advance(2);
  while (s.status == 0) {
    if (s.remaining < 2 || s.cursor[0] != 0xFF) {
      fail(jpeg_dec_malformed);
      break;
    }
    uint8_t marker = s.cursor[1];
    jpeg_dec_advance(2);
    if (marker == kMarkerSof0) {
      jpeg_dec_parse_frame();
    } else if (marker == kMarkerDht) {
      jpeg_dec_parse_huffman();
    } else if (marker == kMarkerDqt) {
      jpeg_dec_parse_quant();
    } else if (marker == kMarkerDri) {
      jpeg_dec_parse_restart();
    } else if (marker == kMarkerSos) {
      jpeg_dec_decode_scan();
    } else if (marker == kMarkerCom || (marker >= kMarkerApp0 && marker <= kMarkerApp15)) {
      jpeg_dec_skip_segment();
    } else {
      // Other frame types (progressive, lossless, arithmetic, ...), fill
      // bytes, RSTn, a second SOI, EOI before the scan.
      fail(jpeg_dec_unsupported_feature);
    }
  }
  if (s.status == jpeg_dec_scan_complete) {
    s.status = jpeg_dec_ok;
    jpeg_dec_finish_image();
  }
  return s.status;
}

JpegDecState& g = jpeg_dec_state_record;

// Zig-zag position → natural (row-major) index, T.81 Figure A.6. Run lengths
// can carry the position up to 63 + 16 before the range check refuses the
// block; the spare entries keep even that read inside the table.
constexpr uint8_t kNaturalOrder[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};
static_assert(kNaturalOrder[2] == 8 && kNaturalOrder[63] == 63 && kNaturalOrder[35] == 56);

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

void fail_scan(int code) { g.status = code; }

// The bit reader's fields, copied into locals while a block is decoded (so
// that they live in registers rather than being reloaded after every
// coefficient store) and written back when the copy goes out of scope.
struct BitReader {
  uint32_t accumulator = g.bit_accumulator;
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

// The bit reader's top-up: whole bytes enter the accumulator at its low end
// until n bits are held. FF 00 (and FF FF) is one FF data byte (T.81
// F.1.2.3), FF D9 ends the input, FF D0..D7 stays in the stream for the
// restart check, and past the end the stream reads as 1-bits. At most
// n − 1 + 16 ≤ 31 bits are then held, so no unread bit is shifted out.
[[gnu::noinline]] void fill_bits(BitReader& r, int n) {
  while (r.count < n) {
    if (r.remaining <= 0) {
      r.accumulator = r.accumulator << 8 | 0xFF;
      r.count += 8;
      continue;
    }
    uint32_t b = *r.cursor++;
    r.remaining--;
    r.accumulator = r.accumulator << 8 | b;
    r.count += 8;
    if (b != 0xFF) continue;
    if (r.remaining <= 0) {
      fail_scan(jpeg_dec_malformed);
      continue;
    }
    uint32_t m = *r.cursor++;
    r.remaining--;
    if (m == 0x00 || m == 0xFF) continue;
    if (m == 0xD9) {
      r.remaining = 0;
    } else if (m >= 0xD0 && m <= 0xD7) {
      r.accumulator = r.accumulator << 8 | m;
      r.count += 8;
    } else {
      fail_scan(jpeg_dec_malformed);
    }
  }
}

// n is 1..16.
inline int peek(BitReader& r, int n) {
  if (r.count < n) fill_bits(r, n);
  return static_cast<int>(r.accumulator >> (r.count - n) & ((1u << n) - 1));
}

// T.81 F.2.2.1 EXTEND: the s extra bits v as a signed value.
inline int extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// One Huffman-coded value (category and extra bits). False, with the status
// set, when no code of the table begins the next 16 bits.
inline bool decode_value(BitReader& r, const JpegDecLookupEntry* table, int* symbol, int* value) {
  JpegDecLookupEntry e = table[peek(r, 16)];
  if (e.code_length == 0) {
    fail_scan(jpeg_dec_malformed);
    return false;
  }
  r.count -= e.code_length;
  *symbol = e.symbol;
  int s = e.symbol & 15;
  *value = 0;
  if (s != 0) {
    int v = peek(r, s);
    r.count -= s;
    *value = extend(v, s);
  }
  return true;
}

inline int cf(int v) { return jpeg_dec_clamp_byte((v + 64) >> 7); }

uint8_t jpeg_dec_clamp_byte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

int jpeg_dec_read_bits(int n) {
  if (n == 0) return 0;
  BitReader r;
  int v = peek(r, n);
  r.count -= n;
  return v;
}

void jpeg_dec_align_to_byte() { g.bit_count &= ~7; }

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

// The entropy-coded half of a block (T.81 F.2.2): DC difference, AC runs,
// dequantisation in the zig-zag order DQT stored the table in. Returns
// kDamaged (with the status set), kDcOnly when every AC coefficient is zero,
// or kWithAc.
enum BlockContent { kDamaged, kDcOnly, kWithAc };

BlockContent decode_coefficients(JpegDecPlane* plane, int* coefficients) {
  BitReader r;
  const uint8_t* quant = g.quant_tables[plane->quant_index];
  int symbol;
  int value;
  if (!decode_value(r, g.huffman_lookup[plane->dc_table], &symbol, &value)) return kDamaged;
  // Damaged data can drive the predictor anywhere: wrap rather than overflow.
  plane->dc_predictor = static_cast<int>(u(plane->dc_predictor) + u(value));
  coefficients[0] = static_cast<int>(u(plane->dc_predictor) * quant[0]);
  const JpegDecLookupEntry* ac = g.huffman_lookup[plane->ac_table];
  int any_ac = 0;
  for (int k = 0; k < 63;) {
    if (!decode_value(r, ac, &symbol, &value)) return kDamaged;
    if (symbol == 0x00) break;  // end of block
    if ((symbol & 15) == 0 && symbol != 0xF0) {
      fail_scan(jpeg_dec_malformed);
      return kDamaged;
    }
    k += (symbol >> 4) + 1;  // ZRL (0xF0) skips 16 and stores a zero
    if (k > 63) {
      fail_scan(jpeg_dec_malformed);
      return kDamaged;
    }
    // |value| < 2^15 and quant < 2^8: no overflow.
    int coefficient = value * quant[k];
    coefficients[kNaturalOrder[k]] = coefficient;
    any_ac |= coefficient;
  }
  return any_ac != 0 ? kWithAc : kDcOnly;
}

// One 8 × 8 block, transformed straight into the plane. A damaged block sets
// the status and leaves the plane as it was.
void jpeg_dec_decode_block(JpegDecPlane* plane, uint8_t* out) {
  int* coefficients = g.coefficients;
  // Plain vector stores rather than a string instruction, whose start-up
  // cost shows at 256 bytes per block.
  for (int i = 0; i < 64; i += 8) {
    int zero[8] = {};
    std::memcpy(coefficients + i, zero, sizeof zero);
  }
  BlockContent content = decode_coefficients(plane, coefficients);
  if (content == kDamaged) return;
  if (content == kDcOnly) {
    // What both passes' all-zero shortcuts make of it: row 0 becomes 8 × DC,
    // the other rows stay 0, and every column then comes out flat.
    uint32_t row_value = u(coefficients[0]) << 3;
    uint8_t flat = jpeg_dec_clamp_byte(asr(row_value + 32, 6) + 128);
    for (int y = 0; y < 8; y++)
      std::memset(out + static_cast<ptrdiff_t>(y) * plane->row_pitch, flat, 8);
    return;
  }
  for (int r = 0; r < 8; r++) jpeg_dec_idct_row_pass(coefficients + 8 * r);
  for (int c = 0; c < 8; c++)
    jpeg_dec_idct_column_pass(coefficients + c, out + c, plane->row_pitch);
}

// The MCUs of the one interleaved scan (T.81 A.2.3), with a restart marker
// RST0, RST1, ..., RST7, RST0, ... after every restart_interval MCUs except
// the last. Leaves the status at scan complete when all are decoded.
void jpeg_dec_decode_mcus() {
  int countdown = g.restart_interval;
  int expected_restart = 0;
  int mx = 0;
  int my = 0;
  for (;;) {
    for (int c = 0; c < g.component_count; c++) {
      JpegDecPlane* plane = &g.planes[c];
      for (int sy = 0; sy < plane->v_factor; sy++) {
        size_t row = size_t{8} * static_cast<size_t>(my * plane->v_factor + sy);
        uint8_t* line = plane->plane + row * static_cast<size_t>(plane->row_pitch);
        for (int sx = 0; sx < plane->h_factor; sx++) {
          jpeg_dec_decode_block(plane, line + 8 * (mx * plane->h_factor + sx));
          if (g.status != 0) return;
        }
      }
    }
    if (++mx == g.mcu_cols) {
      mx = 0;
      if (++my == g.mcu_rows) {
        g.status = jpeg_dec_scan_complete;
        return;
      }
    }
    if (g.restart_interval != 0 && --countdown == 0) {
      jpeg_dec_align_to_byte();
      int marker = jpeg_dec_read_bits(16);
      if (g.status != 0) return;
      if ((marker & 0xFFF8) != 0xFFD0 || (marker & 7) != expected_restart) {
        return fail_scan(jpeg_dec_malformed);
      }
      expected_restart = (expected_restart + 1) & 7;
      countdown = g.restart_interval;
      for (JpegDecPlane& p : g.planes) p.dc_predictor = 0;
    }
  }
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
  if (doubled == nullptr) return fail_scan(jpeg_dec_no_memory);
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
  if (doubled == nullptr) return fail_scan(jpeg_dec_no_memory);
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
      return fail_scan(jpeg_dec_internal_fault);
    }
  }
  size_t width = static_cast<size_t>(g.width);
  if (g.component_count == 3) {
    // JFIF (ITU-T T.871) YCbCr → RGB: 1.402, 0.344136, 0.714136 and 1.772 in
    // 8-bit fixed point with rounding; the planes are Y, Cb, Cr in frame order.
    // Converted in runs of kRun pixels into three separate arrays, a loop
    // the compiler vectorises, then interleaved.
    constexpr size_t kRun = 256;
    const JpegDecPlane* p = g.planes;
    for (int y = 0; y < g.height; y++) {
      const uint8_t* ys = p[0].plane + static_cast<size_t>(y) * static_cast<size_t>(p[0].row_pitch);
      const uint8_t* cbs =
          p[1].plane + static_cast<size_t>(y) * static_cast<size_t>(p[1].row_pitch);
      const uint8_t* crs =
          p[2].plane + static_cast<size_t>(y) * static_cast<size_t>(p[2].row_pitch);
      uint8_t* o = g.rgb_output + static_cast<size_t>(y) * width * 3;
      for (size_t start = 0; start < width; start += kRun) {
        size_t n = width - start < kRun ? width - start : kRun;
        uint8_t red[kRun], green[kRun], blue[kRun];
        for (size_t i = 0; i < n; i++) {
          int luma = 256 * ys[start + i] + 128;
          int cb = cbs[start + i] - 128;
          int cr = crs[start + i] - 128;
          red[i] = jpeg_dec_clamp_byte((luma + 359 * cr) >> 8);
          green[i] = jpeg_dec_clamp_byte((luma - 88 * cb - 183 * cr) >> 8);
          blue[i] = jpeg_dec_clamp_byte((luma + 454 * cb) >> 8);
        }
        uint8_t* out = o + 3 * start;
        for (size_t i = 0; i < n; i++) {
          out[3 * i] = red[i];
          out[3 * i + 1] = green[i];
          out[3 * i + 2] = blue[i];
        }
      }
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

ReferenceJpegDecode decode_frozen(const uint8_t* data, int size) {
  ReferenceJpegDecode result;
  result.status = jpeg_dec_decode(data, size);
  if (result.status == 0) {
    result.width = jpeg_dec_width();
    result.height = jpeg_dec_height();
    result.has_color = jpeg_dec_has_color();
    const uint8_t* pixels = jpeg_dec_pixels();
    if (pixels != nullptr) result.pixels.assign(pixels, pixels + jpeg_dec_pixels_size());
  }
  jpeg_dec_release();
  return result;
}

}  // namespace
}  // namespace jpeg_dec_reference

ReferenceJpegDecode reference_jpeg_decode(const uint8_t* data, int size) {
  return jpeg_dec_reference::decode_frozen(data, size);
}

// Baseline JPEG encoder: the stream around the scan. Its markers (SOI, APP0
// JFIF, DQT, SOF0, DHT and SOS before the scan, EOI after it), the
// quantisation tables of the quality, and the calls that write a whole
// stream (jpeg_encode) or begin and finish one coded MCU row by MCU row.
// The blocks are coded in jpeg_enc_block.cpp, segments joined in
// jpeg_enc_segment.cpp.
#include "jpeg/jpeg_enc.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "jpeg/jpeg_enc_internal.h"
#include "jpeg/jpeg_enc_tables.h"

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

// ---- The stream ----

void jpeg_enc_init(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count, int width,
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

namespace {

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
  jpeg_enc_init(&e, handle, sink, byte_count, width, height, quality, wide);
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
                       jpeg_enc_use_wide());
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
  jpeg_enc_init(e, handle, sink, byte_count, width, height, quality, jpeg_enc_use_wide());
  e->runs = true;
  write_header(e);
  return 1;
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

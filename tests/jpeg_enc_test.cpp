// The JPEG encoder: whole streams byte for byte, its tables against
// libjpeg-turbo's defaults and T.81, the coder's bits against the Annex K
// codes, and its output decoded by libjpeg-turbo.
#include "jpeg/jpeg_enc.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/jpeg_enc_tables.h"
#include "jpeg_oracle.h"

// libjpeg's zig-zag table: natural index of each zig-zag position.
extern "C" const int jpeg_natural_order[];

namespace {

// ---- A sink that keeps every call ----

struct Recording {
  // Bytes of successive sink calls joined in order, so a test can compare the whole stream with
  // one vector.
  std::vector<uint8_t> bytes;
  std::vector<int> calls;  // bytes per sink call
  bool bad_count = false;  // a call with an element count other than 1
};

// Takes its parameters in fwrite's order, with the handle last, and returns count as fwrite does
// on full success. The element count is checked separately because size * count alone could not
// tell one element of 64 bytes from 64 elements of one byte.
int record_sink(const void* data, int size, int count, void* handle) {
  auto* recording = static_cast<Recording*>(handle);
  if (count != 1) recording->bad_count = true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  recording->bytes.insert(recording->bytes.end(), bytes, bytes + size * count);
  recording->calls.push_back(size * count);
  return count;
}

// What one encoder run left behind. Both numbers start at -1, which is neither the 1 of a
// successful encode nor the 0 of a refused one.
struct Encoded {
  int result = -1;
  int32_t counter = -1;
  Recording recording;
};

// jpeg_encode, or with narrow its four-lane kernels whatever the processor.
Encoded encode(const std::vector<uint8_t>& pixels, int width, int height, int components,
               int quality, bool narrow = false) {
  Encoded out;
  // A non-zero start shows that the encoder sets the counter itself: the stream tests expect
  // exactly the stream's length afterwards, not 12345 more than that.
  out.counter = 12345;
  // Both entry points share one signature, so a single pointer picks the kernels and the call
  // below stays the same for either.
  auto* entry = narrow ? jpeg_enc_encode_narrow : jpeg_encode;
  out.result = entry(&out.recording, record_sink, &out.counter, pixels.data(), width, height,
                     components, quality);
  return out;
}

// width × height pixels of components bytes, all of one RGB colour; a
// fourth byte, never read, is set to an arbitrary value.
std::vector<uint8_t> solid(int width, int height, int components, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; i++) {
    // Grey pixels take r alone; g and b are ignored.
    if (components == 1) {
      pixels.push_back(r);
      continue;
    }
    pixels.insert(pixels.end(), {r, g, b});
    // Changes from pixel to pixel and wraps modulo 256, so the filler is not a constant that could
    // pass unnoticed if it leaked into the colours.
    if (components == 4) pixels.push_back(static_cast<uint8_t>(0x5A + i));
  }
  return pixels;
}

// ---- libjpeg-turbo's defaults, the oracle for the tables ----

struct LibjpegTables {
  uint8_t luma_quant[64];  // zig-zag order, as a DQT carries it
  uint8_t chroma_quant[64];
  std::vector<uint8_t> huffman[4];  // BITS then HUFFVAL: luma DC, luma AC, chroma DC, chroma AC
};

// Rebuilds the part of a DHT segment that follows the class and id byte. libjpeg leaves bits[0]
// unused, so the 16 code-length counts sit at indices 1 to 16, and their sum tells how many
// huffval entries are in use: 12 for a default DC table, giving 28 bytes, and 162 for an AC table,
// giving 178.
std::vector<uint8_t> huffman_payload(const JHUFF_TBL* table) {
  std::vector<uint8_t> payload(table->bits + 1, table->bits + 17);
  int count = 0;
  for (int i = 1; i <= 16; i++) count += table->bits[i];
  payload.insert(payload.end(), table->huffval, table->huffval + count);
  return payload;
}

// Sets up a compressor only to read its tables; no image is ever started, so it needs no
// destination. The error manager has to be in place before jpeg_create_compress, and the input
// colour space before jpeg_set_defaults, which reads it.
LibjpegTables libjpeg_tables(int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantisers to the baseline range of 1 to 255, so the casts to uint8_t below
  // lose nothing.
  jpeg_set_quality(&cinfo, quality, TRUE);
  LibjpegTables tables;
  // quantval is in natural order; going through jpeg_natural_order puts the copies in the zig-zag
  // order of a DQT segment. Table 0 is luma and table 1 chroma.
  for (int k = 0; k < 64; k++) {
    tables.luma_quant[k] =
        static_cast<uint8_t>(cinfo.quant_tbl_ptrs[0]->quantval[jpeg_natural_order[k]]);
    tables.chroma_quant[k] =
        static_cast<uint8_t>(cinfo.quant_tbl_ptrs[1]->quantval[jpeg_natural_order[k]]);
  }
  tables.huffman[0] = huffman_payload(cinfo.dc_huff_tbl_ptrs[0]);
  tables.huffman[1] = huffman_payload(cinfo.ac_huff_tbl_ptrs[0]);
  tables.huffman[2] = huffman_payload(cinfo.dc_huff_tbl_ptrs[1]);
  tables.huffman[3] = huffman_payload(cinfo.ac_huff_tbl_ptrs[1]);
  // Frees the tables that cinfo points to, so the copies above must be finished first.
  jpeg_destroy_compress(&cinfo);
  return tables;
}

void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// The 607 bytes before the scan, assembled from the JFIF and T.81 layout
// with libjpeg-turbo's tables of that quality.
std::vector<uint8_t> expected_header(int width, int height, int quality) {
  LibjpegTables tables = libjpeg_tables(quality);
  // SOI, then an APP0 segment of 16 bytes (JFIF 1.01, no density unit, 1:1, no thumbnail), then
  // the DQT marker. Its length 0x84 is 132: two length bytes plus two tables of 1 + 64 bytes. The
  // last 0x00 is the first table's precision and id.
  std::vector<uint8_t> header = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                 'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x84, 0x00};
  header.insert(header.end(), tables.luma_quant, tables.luma_quant + 64);
  header.push_back(0x01);
  header.insert(header.end(), tables.chroma_quant, tables.chroma_quant + 64);
  // JPEG stores sizes with the high byte first, and SOF0 puts height before width. A width of 300
  // is 0x012C and becomes 01 2C.
  const uint8_t h1 = static_cast<uint8_t>(height >> 8), h0 = static_cast<uint8_t>(height);
  const uint8_t w1 = static_cast<uint8_t>(width >> 8), w0 = static_cast<uint8_t>(width);
  // SOF0 with 8-bit samples and three components, each sampled 1x1; the first uses quantiser table
  // 0, the other two table 1. One DHT segment then holds all four Huffman tables: its length
  // 0x01A2 is 418 = 2 + 4 id bytes + 2 * 28 + 2 * 178. The final 0x00 is the id of luma DC.
  append(&header, {0xFF, 0xC0, 0x00, 0x11, 0x08, h1,   h0,   w1,   w0,   0x03, 0x01, 0x11,
                   0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xC4, 0x01, 0xA2, 0x00});
  append(&header, tables.huffman[0]);
  // Each id byte has the class in its high half (0 for DC, 1 for AC) and the table number in its
  // low half, so 0x10 is luma AC, 0x01 chroma DC and 0x11 chroma AC.
  header.push_back(0x10);
  append(&header, tables.huffman[1]);
  header.push_back(0x01);
  append(&header, tables.huffman[2]);
  header.push_back(0x11);
  append(&header, tables.huffman[3]);
  append(&header,
         {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  return header;
}

// Sizes of the sink calls that carry the header, in order; they add up to 607. BITS and HUFFVAL go
// out in separate calls, hence the pairs 16, 12 and 16, 162, with the one-byte table ids between
// them.
const std::vector<int> kHeaderCalls = {25,  64, 1,  64, 24, 16, 12,  1, 16,
                                       162, 1,  16, 12, 1,  16, 162, 14};
// Offset of the first scan byte. Tests use it to cut a stream into header and scan, so it must
// stay the sum of kHeaderCalls.
constexpr size_t kHeaderSize = 607;

// ---- Whole streams ----

struct StreamCase {
  const char* name;
  int width;
  int height;
  // Channel counts to encode this picture with. A coloured case leaves out 1, because a single
  // grey channel cannot carry its colour.
  std::vector<int> component_counts;
  // Pixel (x, y) as R, G, B (equal for the grey cases).
  uint8_t (*red)(int x, int y);
  uint8_t (*green)(int x, int y);
  uint8_t (*blue)(int x, int y);
  // Entropy-coded bytes at quality 80, stuffed zeros and final fill bits included, without the EOI
  // marker.
  std::vector<uint8_t> scan;
};

uint8_t v0(int, int) { return 0; }
uint8_t v128(int, int) { return 128; }
uint8_t v255(int, int) { return 255; }
// A vertical edge through the middle of an 8x8 block, which gives the block non-zero AC
// coefficients.
uint8_t stripes(int x, int) { return x < 4 ? 0 : 15; }

std::vector<uint8_t> make_pixels(const StreamCase& c, int components) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < c.height; y++) {
    for (int x = 0; x < c.width; x++) {
      pixels.push_back(c.red(x, y));
      if (components == 1) continue;
      pixels.push_back(c.green(x, y));
      pixels.push_back(c.blue(x, y));
      // Differs between neighbouring pixels, while the expected stream is the same for 3 and 4
      // components; the encoder therefore has to skip this byte.
      if (components == 4) pixels.push_back(static_cast<uint8_t>(x * 37 + y));
    }
  }
  return pixels;
}

// The scans can be checked by hand. White gives a luma DC of 127 * 8 = 1016, and divided by the
// quantiser 6 that rounds to 169: category 8, code 111110, then 10101001, then EOB 1010. Each
// empty chroma block adds 00 00. These 26 bits and six 1 bits of fill make FA A6 80 3F.
TEST(JpegEncStream, EveryByteAndSinkCallOfTheKnownStreams) {
  // clang-format off
  const StreamCase cases[] = {
      {"grey 128, 8x8", 8, 8, {1, 3, 4}, v128, v128, v128, {0x28, 0x03}},
      {"white, 8x8", 8, 8, {1, 3, 4}, v255, v255, v255, {0xFA, 0xA6, 0x80, 0x3F}},
      {"white, 1x1", 1, 1, {1, 3, 4}, v255, v255, v255, {0xFA, 0xA6, 0x80, 0x3F}},
      {"black, 8x8", 8, 8, {1, 3, 4}, v0, v0, v0, {0xF9, 0x52, 0x80, 0x3F}},
      {"red, 1x1", 1, 1, {3, 4}, v255, v0, v0, {0xF3, 0xAA, 0xF8, 0xE3, 0xFA, 0x48}},
      // One stuffed zero byte.
      {"stripes", 8, 8, {1}, stripes, stripes, stripes,
       {0xF9, 0x7A, 0xC7, 0xF8, 0xFF, 0x00, 0x0A, 0x00}},
  };
  // clang-format on
  for (const StreamCase& c : cases) {
    std::vector<uint8_t> expected = expected_header(c.width, c.height, 80);
    ASSERT_EQ(expected.size(), kHeaderSize);
    append(&expected, c.scan);
    append(&expected, {0xFF, 0xD9});
    std::vector<int> expected_calls = kHeaderCalls;
    // The scan reaches the sink one byte per call, a stuffed zero being a call of its own, and the
    // two EOI bytes do too; hence size + 2 calls of one byte.
    expected_calls.insert(expected_calls.end(), c.scan.size() + 2, 1);
    for (int components : c.component_counts) {
      // Both kernel widths must give identical bytes, so they share one expectation.
      for (bool narrow : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", components " + std::to_string(components) +
                     (narrow ? ", four lanes" : ""));
        Encoded out = encode(make_pixels(c, components), c.width, c.height, components, 80, narrow);
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.recording.bytes, expected);
        EXPECT_EQ(out.recording.calls, expected_calls);
        EXPECT_FALSE(out.recording.bad_count);
        EXPECT_EQ(out.counter, static_cast<int32_t>(expected.size()));
      }
    }
  }
}

// 300 needs both bytes of a size field, and using it once as width and once as height shows up a
// swap of the two. 65535 is the largest size the 16-bit fields hold and must still be accepted.
TEST(JpegEncStream, SizesAreWrittenBigEndian) {
  const int sizes[][2] = {{1, 1}, {300, 2}, {2, 300}, {65535, 1}, {1, 65535}};
  for (const auto& size : sizes) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size[0]) * size[1], 90);
    Encoded out = encode(pixels, size[0], size[1], 1, 80);
    ASSERT_EQ(out.result, 1);
    std::vector<uint8_t> header(out.recording.bytes.begin(),
                                out.recording.bytes.begin() + kHeaderSize);
    EXPECT_EQ(header, expected_header(size[0], size[1], 80)) << size[0] << "x" << size[1];
  }
}

// With a null sink the first argument is taken as a FILE*. The same pixels go through record_sink
// first, and the file must hold the same bytes.
TEST(JpegEncStream, NullSinkWritesThroughFwrite) {
  std::vector<uint8_t> pixels = solid(3, 2, 3, 10, 200, 30);
  Encoded recorded = encode(pixels, 3, 2, 3, 75);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  int32_t counter = -7;
  EXPECT_EQ(jpeg_encode(file, nullptr, &counter, pixels.data(), 3, 2, 3, 75), 1);
  // The file position after encoding is the number of bytes written, since the temporary file
  // started out empty.
  long size = std::ftell(file);
  std::vector<uint8_t> written(static_cast<size_t>(size));
  // C requires a repositioning call between writing to a stream and reading from it; this one also
  // returns to the first byte.
  std::rewind(file);
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
  std::fclose(file);
  EXPECT_EQ(written, recorded.recording.bytes);
  EXPECT_EQ(counter, size);
}

// Each case spoils one argument. A refusal returns 0, makes no sink call and still sets the
// counter to 0, which the start value 999 makes visible.
TEST(JpegEncStream, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* name;
    bool null_pixels;
    int width;
    int height;
    int components;
  };
  const Case cases[] = {
      {"null pixels", true, 8, 8, 3},       {"width 0", false, 0, 8, 3},
      {"height 0", false, 8, 0, 3},         {"width -1", false, -1, 8, 3},
      {"height -8", false, 8, -8, 3},       {"width 65536", false, 65536, 1, 1},
      {"height 65536", false, 1, 65536, 1}, {"width INT_MAX", false, INT_MAX, 1, 1},
      {"components 0", false, 8, 8, 0},     {"components 2", false, 8, 8, 2},
      {"components 5", false, 8, 8, 5},     {"components -3", false, 8, 8, -3},
  };
  // Room for 8x8 pixels of four bytes and no more. The oversized cases claim far more, so they
  // have to be refused before pixels are read.
  std::vector<uint8_t> pixels(8 * 8 * 4, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording recording;
    int32_t counter = 999;
    int result =
        jpeg_encode(&recording, record_sink, &counter, c.null_pixels ? nullptr : pixels.data(),
                    c.width, c.height, c.components, 80);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(recording.calls.empty());
  }
}

// A block that reaches past the right or bottom edge repeats the last column
// and row: the scan equals that of the image padded that way to whole blocks.
TEST(JpegEncStream, EdgeBlocksRepeatTheLastRowAndColumn) {
  const int sizes[][2] = {{1, 1}, {9, 9}, {13, 5}, {17, 8}, {8, 17}, {23, 30}};
  for (const auto& size : sizes) {
    int width = size[0], height = size[1];
    // Rounds up to a multiple of 8: 13 becomes 20 / 8 * 8 = 16, while 8 stays 8.
    int padded_width = (width + 7) / 8 * 8, padded_height = (height + 7) / 8 * 8;
    std::vector<uint8_t> pixels, padded;
    for (int y = 0; y < height; y++) {
      for (int x = 0; x < width; x++) {
        pixels.insert(pixels.end(),
                      {static_cast<uint8_t>(x * 29 + y * 7), static_cast<uint8_t>(x * y * 13),
                       static_cast<uint8_t>(y * 31 ^ x)});
      }
    }
    for (int y = 0; y < padded_height; y++) {
      for (int x = 0; x < padded_width; x++) {
        // Byte offset of the nearest pixel inside the image. In the 13x5 picture the padded pixel
        // (15, 7) maps to (12, 4), the last one: (4 * 13 + 12) * 3 = 192.
        size_t from =
            (static_cast<size_t>(std::min(y, height - 1)) * width + std::min(x, width - 1)) * 3;
        padded.insert(padded.end(), pixels.begin() + static_cast<long>(from),
                      pixels.begin() + static_cast<long>(from) + 3);
      }
    }
    Encoded small = encode(pixels, width, height, 3, 80);
    Encoded big = encode(padded, padded_width, padded_height, 3, 80);
    ASSERT_EQ(small.result, 1);
    // The headers differ in their size fields, so only what follows them is compared.
    std::vector<uint8_t> small_scan(small.recording.bytes.begin() + kHeaderSize,
                                    small.recording.bytes.end());
    std::vector<uint8_t> big_scan(big.recording.bytes.begin() + kHeaderSize,
                                  big.recording.bytes.end());
    EXPECT_EQ(small_scan, big_scan) << width << "x" << height;
  }
}

// ---- Tables ----

TEST(JpegEncTables, ZigzagMatchesLibjpeg) {
  // The two tables are inverses: libjpeg's gives the natural index of a zig-zag position, ours the
  // zig-zag position of a natural index. Position 2 is natural index 8, so jpeg_enc_zigzag[8] must
  // be 2.
  for (int k = 0; k < 64; k++) EXPECT_EQ(jpeg_enc_zigzag[jpeg_natural_order[k]], k) << k;
}

TEST(JpegEncTables, HuffmanListsAreTheAnnexKTables) {
  // Quality scales only the quantisers, so any value gives the same Huffman tables.
  LibjpegTables tables = libjpeg_tables(75);
  auto ours = [](const uint8_t* bits, const uint8_t* values, size_t count) {
    std::vector<uint8_t> payload(bits, bits + 16);
    payload.insert(payload.end(), values, values + count);
    return payload;
  };
  EXPECT_EQ(ours(jpeg_enc_luma_dc_bits, jpeg_enc_luma_dc_values, 12), tables.huffman[0]);
  EXPECT_EQ(ours(jpeg_enc_luma_ac_bits, jpeg_enc_luma_ac_values, 162), tables.huffman[1]);
  EXPECT_EQ(ours(jpeg_enc_chroma_dc_bits, jpeg_enc_chroma_dc_values, 12), tables.huffman[2]);
  EXPECT_EQ(ours(jpeg_enc_chroma_ac_bits, jpeg_enc_chroma_ac_values, 162), tables.huffman[3]);
}

// From 50 up the scale is 200 - 2 * quality, below that 5000 / quality, with quality held to
// 1..100; 0 is a special case with scale 20, the same as quality 90. An entry is (base * scale +
// 50) / 100, held to 1..255: base 16 at scale 40 gives 690 / 100 = 6. Qualities 50 and 49 sit on
// either side of the formula change, and in the entries listed only chroma 47 and 26 move, to 48
// and 27.
TEST(JpegEncTables, QualityMapping) {
  struct Case {
    int quality;
    int scale;
    std::vector<uint8_t> luma_start;  // zig-zag order
    std::vector<uint8_t> chroma_start;
  };
  const std::vector<uint8_t> ones(8, 1), max(8, 255);
  const Case cases[] = {
      {0, 20, {3, 2, 2, 3, 2, 2, 3, 3}, {3, 4, 4, 5, 4, 5, 9, 5}},
      {80, 40, {6, 4, 5, 6, 5, 4, 6, 6}, {7, 7, 7, 10, 8, 10, 19, 10}},
      {50, 100, {16, 11, 12, 14, 12, 10, 16, 14}, {17, 18, 18, 24, 21, 24, 47, 26}},
      {49, 102, {16, 11, 12, 14, 12, 10, 16, 14}, {17, 18, 18, 24, 21, 24, 48, 27}},
      {100, 0, ones, ones},
      {101, 0, ones, ones},
      {INT_MAX, 0, ones, ones},
      {1, 5000, max, max},
      {-5, 5000, max, max},
      {INT_MIN, 5000, max, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    int scale = jpeg_enc_quality_scale(c.quality);
    EXPECT_EQ(scale, c.scale);
    uint8_t luma[64], chroma[64];
    jpeg_enc_quant_table(jpeg_enc_luma_quant_base, scale, luma);
    jpeg_enc_quant_table(jpeg_enc_chroma_quant_base, scale, chroma);
    EXPECT_EQ(std::vector<uint8_t>(luma, luma + 8), c.luma_start);
    EXPECT_EQ(std::vector<uint8_t>(chroma, chroma + 8), c.chroma_start);
    // At these two scales every entry is clamped, to 1 or to 255, so the whole table can be
    // checked and not just its first eight entries.
    if (c.scale == 0 || c.scale == 5000) {
      uint8_t all = c.scale == 0 ? 1 : 255;
      EXPECT_EQ(std::vector<uint8_t>(luma, luma + 64), std::vector<uint8_t>(64, all));
      EXPECT_EQ(std::vector<uint8_t>(chroma, chroma + 64), std::vector<uint8_t>(64, all));
    }
    // The stream carries the same tables.
    Encoded out = encode(solid(1, 1, 3, 1, 2, 3), 1, 1, 3, c.quality);
    ASSERT_EQ(out.result, 1);
    // The first DQT table starts right after the 25-byte opening piece. The second one's id byte
    // follows its 64 entries, so the chroma entries begin at offset 65 from here.
    const uint8_t* dqt = out.recording.bytes.data() + 25;
    EXPECT_EQ(std::vector<uint8_t>(dqt, dqt + 64), std::vector<uint8_t>(luma, luma + 64));
    EXPECT_EQ(std::vector<uint8_t>(dqt + 65, dqt + 129), std::vector<uint8_t>(chroma, chroma + 64));
  }
}

// Stays within 1 to 100, the range in which both sides are meant to agree; libjpeg has no special
// meaning for 0.
TEST(JpegEncTables, EveryQualityMatchesLibjpeg) {
  for (int quality = 1; quality <= 100; quality++) {
    LibjpegTables tables = libjpeg_tables(quality);
    uint8_t luma[64], chroma[64];
    int scale = jpeg_enc_quality_scale(quality);
    jpeg_enc_quant_table(jpeg_enc_luma_quant_base, scale, luma);
    jpeg_enc_quant_table(jpeg_enc_chroma_quant_base, scale, chroma);
    EXPECT_EQ(0, std::memcmp(luma, tables.luma_quant, 64)) << quality;
    EXPECT_EQ(0, std::memcmp(chroma, tables.chroma_quant, 64)) << quality;
  }
}

TEST(JpegEncTables, DctScaleAndDivisors) {
  // One factor per frequency. A coefficient's total scale is the product of its row and column
  // factors, so for DC it is 2.828 * 2.828 = 8.
  const float expected[8] = {2.82842708f, 3.92314124f, 3.69551826f, 3.32587814f,
                             2.82842708f, 2.22228098f, 1.53073370f, 0.780361295f};
  for (int k = 0; k < 8; k++) EXPECT_EQ(jpeg_enc_dct_scale[k], expected[k]) << k;
  uint8_t table[64];
  // Scale 100 leaves the base table unchanged, which is where the quantisers 16, 11 and 99 below
  // come from.
  jpeg_enc_quant_table(jpeg_enc_luma_quant_base, 100, table);
  float divisors[64];
  jpeg_enc_divisors(table, divisors);
  // Natural (0, 0): 1 / (16 · 8); (0, 1): quantiser 11; (7, 7): quantiser 99.
  EXPECT_FLOAT_EQ(divisors[0], 1.0f / (16.0f * 8.0f));
  EXPECT_FLOAT_EQ(divisors[1], 1.0f / (11.0f * expected[0] * expected[1]));
  EXPECT_FLOAT_EQ(divisors[63], 1.0f / (99.0f * expected[7] * expected[7]));
}

// ---- The coder's bits ----

TEST(JpegEncBits, MagnitudeBits) {
  struct Case {
    int32_t value;
    uint16_t bits;
    uint16_t length;
  };
  const Case cases[] = {{1, 1, 1},        {-1, 0, 1},     {2, 2, 2},        {3, 3, 2},
                        {-2, 1, 2},       {-3, 0, 2},     {4, 4, 3},        {-7, 0, 3},
                        {255, 255, 8},    {-256, 255, 9}, {1023, 1023, 10}, {-1024, 1023, 11},
                        {2047, 2047, 11}, {-2047, 0, 11}};
  for (const Case& c : cases) {
    JpegEncBitCode code = jpeg_enc_magnitude_bits(c.value);
    EXPECT_EQ(code.code, c.bits) << c.value;
    EXPECT_EQ(code.length, c.length) << c.value;
  }
}

TEST(JpegEncBits, WriterStuffsFfAndFillsTheLastByte) {
  Recording recording;
  uint32_t buffer = 0;
  int32_t count = 0, counter = 0;
  // Consecutive calls share buffer and count, so bits that do not complete a byte wait there for
  // the next call.
  auto write = [&](uint16_t code, uint16_t length) {
    jpeg_enc_write_bits(&recording, record_sink, &buffer, &count, {code, length}, &counter);
  };
  write(0b11, 2);
  write(0b111111, 6);  // FF completed: FF 00
  EXPECT_EQ(recording.bytes, (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(counter, 2);
  write(0x7F, 7);  // nothing pending: the fill emits nothing
  EXPECT_EQ(counter, 2);
  // Drops the seven 1 bits that the fill above left pending; otherwise they would lead the next
  // byte.
  buffer = 0;
  count = 0;
  write(0b101, 3);
  write(0b1100110011001, 13);  // 10111001 10011001
  write(0b0, 1);
  write(0x7F, 7);  // 0 then seven 1 bits
  EXPECT_EQ(recording.bytes, (std::vector<uint8_t>{0xFF, 0x00, 0xB9, 0x99, 0x7F}));
  // Five calls of one byte, the stuffed 00 among them.
  EXPECT_EQ(recording.calls, std::vector<int>(5, 1));
  EXPECT_EQ(counter, 5);
}

// Packs a string of '0' and '1' the way the scan does: with FF 00 stuffing
// and the last byte filled with 1 bits.
std::vector<uint8_t> pack(const std::string& bits) {
  // Input that already ends on a byte boundary gets no padding, just as seven fill bits complete
  // no byte when nothing is pending.
  std::string padded = bits;
  while (padded.size() % 8 != 0) padded += '1';
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < padded.size(); i += 8) {
    uint8_t byte = static_cast<uint8_t>(std::stoi(padded.substr(i, 8), nullptr, 2));
    bytes.push_back(byte);
    // Without this the decoder would take FF and the byte after it for a marker. The counter
    // includes the stuffed byte as well.
    if (byte == 0xFF) bytes.push_back(0x00);
  }
  return bytes;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += text;
  return out;
}

// Codes from T.81 Tables K.3 to K.6.
TEST(JpegEncBits, BlockCodingUsesDcDifferencesRunsZrlAndEob) {
  // DC is coded as the difference from previous_dc: 5 after 2 is +3, category 2 (011) with bits
  // 11. An AC code combines the count of zeros before a coefficient with its category. A run of 16
  // or more first spends a ZRL, so a value at index 17 needs ZRL and then run 0, and one at index
  // 18 ZRL and then run 1.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int32_t>> coefficients;  // zig-zag index, value
    int32_t previous_dc;
    bool chroma;
    std::string bits;
    std::string pending = "";  // bits already in the writer
  };
  // Luma codes only; the chroma cases spell out their own, 00 for EOB and 1111111010 for ZRL.
  const std::string kEob = "1010", kZrl = "11111111001";
  // With 63 coefficients of 1 the block runs up to its last index, so no EOB may follow. Each
  // costs 001: code 00 for run 0, category 1, and the bit 1.
  std::vector<std::pair<int, int32_t>> all_ac;
  for (int k = 1; k < 64; k++) all_ac.push_back({k, 1});
  // clang-format off
  const Case cases[] = {
      {"empty", {}, 0, false, "00" + kEob},
      {"DC +3 from 2", {{0, 5}}, 2, false, "011" "11" + kEob},
      {"DC -1 from 0", {{0, -1}}, 0, false, "010" "0" + kEob},
      {"DC unchanged", {{0, 40}}, 40, false, "00" + kEob},
      {"AC 0/1 then 0/2", {{1, -1}, {2, 3}}, 0, false, "00" "00" "0" "01" "11" + kEob},
      {"run of 1", {{2, 1}}, 0, false, "00" "1100" "1" + kEob},
      {"16 zeros", {{17, 1}}, 0, false, "00" + kZrl + "00" "1" + kEob},
      {"17 zeros", {{18, 1}}, 0, false, "00" + kZrl + "1100" "1" + kEob},
      {"last coefficient 63 ends without EOB", all_ac, 0, false, "00" + repeat("001", 63)},
      {"chroma empty", {}, 0, true, "00" "00"},
      {"chroma 0/1", {{1, 1}}, 0, true, "00" "01" "1" "00"},
      {"chroma 16 zeros", {{17, -1}}, 0, true, "00" "1111111010" "01" "0" "00"},
      {"after 7 pending bits", {{0, 3}, {1, 1}}, 0, false, "011" "11" "00" "1" + kEob, "1111111"},
      {"after 1 pending bit", {{2, 1}}, 0, false, "00" "1100" "1" + kEob, "0"},
      {"FF across the pending bits", {{0, 40}}, 0, false, "1110" "101000" + kEob, "1111111"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t quantized[64] = {};  // natural order
    // Cases name zig-zag positions, while jpeg_enc_code_block takes natural order and does the
    // reordering itself.
    for (auto [index, value] : c.coefficients) quantized[jpeg_natural_order[index]] = value;
    Recording recording;
    uint32_t buffer = 0;
    int32_t count = 0, counter = 0;
    // Feeding the pending bits through the real writer leaves buffer and count as an earlier block
    // would. At most seven are used, so no byte comes out before the block is coded.
    for (char bit : c.pending) {
      jpeg_enc_write_bits(&recording, record_sink, &buffer, &count,
                          {static_cast<uint16_t>(bit - '0'), 1}, &counter);
    }
    jpeg_enc_code_block(&recording, record_sink, &buffer, &count, quantized, c.previous_dc,
                        c.chroma ? jpeg_enc_chroma_dc_codes.data() : jpeg_enc_luma_dc_codes.data(),
                        c.chroma ? jpeg_enc_chroma_ac_codes.data() : jpeg_enc_luma_ac_codes.data(),
                        &counter);
    // Pushes out the last partial byte with 1 bits. If the block ended on a byte boundary, these
    // bits stay in the buffer and nothing is added.
    jpeg_enc_write_bits(&recording, record_sink, &buffer, &count, {0x7F, 7}, &counter);
    EXPECT_EQ(recording.bytes, pack(c.pending + c.bits));
    EXPECT_EQ(counter, static_cast<int32_t>(recording.bytes.size()));
  }
}

// The transform of a constant block has only a DC term.
TEST(JpegEncBits, TransformAndQuantisationOfAFlatBlock) {
  float block[64];
  for (float& v : block) v = 10.0f;
  uint8_t table[64];
  jpeg_enc_quant_table(jpeg_enc_luma_quant_base, 0, table);  // all ones
  float divisors[64];
  jpeg_enc_divisors(table, divisors);
  Recording recording;
  uint32_t buffer = 0;
  int32_t count = 0, counter = 0;
  // Transforms block in place, which is why its coefficients can be inspected below, and returns
  // the quantised DC, the value the next block's difference is taken from.
  int32_t dc =
      jpeg_enc_block(&recording, record_sink, &buffer, &count, block, divisors, 0,
                     jpeg_enc_luma_dc_codes.data(), jpeg_enc_luma_ac_codes.data(), &counter);
  // DC: the sum of the 64 samples, 640, whose scale 8 the divisor removes.
  EXPECT_FLOAT_EQ(block[0], 640.0f);
  EXPECT_EQ(dc, 80);
  // The transform runs in floating point, so the AC terms are only required to be close to zero.
  for (int i = 1; i < 64; i++) EXPECT_NEAR(block[i], 0.0f, 1e-3f) << i;
  // DC 80 is category 7 (11110) with bits 1010000, then EOB.
  jpeg_enc_write_bits(&recording, record_sink, &buffer, &count, {0x7F, 7}, &counter);
  // 5 + 7 + 4 bits fill exactly two bytes, F5 0A, so the fill above adds nothing.
  EXPECT_EQ(recording.bytes, pack("11110"
                                  "1010000"
                                  "1010"));
}

// ---- Decoded by libjpeg-turbo ----

// Gradients, noise and hard edges in one picture.
std::vector<uint8_t> varied(int width, int height, int components) {
  std::vector<uint8_t> pixels;
  // A fixed seed makes the picture the same on each run. It advances once per pixel whatever the
  // component count, so the 3 and 4 component pictures have the same colours.
  uint32_t seed = 12345;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, shifted to -8 to 7.
      int noise = static_cast<int>(seed >> 28) - 8;
      // Cells of 11x7 pixels do not line up with the 8x8 blocks, so hard edges fall inside blocks
      // at varying positions.
      bool edge = (x / 11 + y / 7) % 3 == 0;
      // The max keeps a picture one pixel wide from dividing by zero; g does the same for height.
      // Noise can take r to -8 or 262, hence the clamp below.
      int r = x * 255 / std::max(1, width - 1) + noise;
      int g = edge ? 230 : y * 200 / std::max(1, height - 1);
      int b = (x + y) % 32 < 16 ? 40 + noise : 180;
      uint8_t rgb[3] = {static_cast<uint8_t>(std::clamp(r, 0, 255)), static_cast<uint8_t>(g),
                        static_cast<uint8_t>(std::clamp(b, 0, 255))};
      // Grey uses the green channel, which has the gradient and the edges but no noise term.
      if (components == 1) {
        pixels.push_back(rgb[1]);
        continue;
      }
      pixels.insert(pixels.end(), rgb, rgb + 3);
      if (components == 4) pixels.push_back(static_cast<uint8_t>(seed >> 8));
    }
  }
  return pixels;
}

std::vector<uint8_t> drop_fourth(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < rgba.size(); i += 4)
    rgb.insert(rgb.end(), rgba.begin() + static_cast<long>(i),
               rgba.begin() + static_cast<long>(i) + 3);
  return rgb;
}

TEST(JpegEncDecoded, LibjpegReadsABaselineFrameCloseToTheInput) {
  // At quality 80 the noisy pictures decode at 28 to 35 dB in colour and 34
  // to 36 dB in grey, within 0.02 dB of libjpeg-turbo's own 4:4:4 encoding
  // of the same pixels. A wrong table, transform or colour conversion falls
  // far below.
  const int sizes[][2] = {{1, 1}, {7, 5}, {33, 17}, {64, 48}, {129, 67}};
  for (const auto& size : sizes) {
    int width = size[0], height = size[1];
    for (int components : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", components " +
                   std::to_string(components));
      std::vector<uint8_t> pixels = varied(width, height, components);
      Encoded out = encode(pixels, width, height, components, 80);
      ASSERT_EQ(out.result, 1);
      // Both kernels round every value the same way.
      EXPECT_EQ(encode(pixels, width, height, components, 80, true).recording.bytes,
                out.recording.bytes);
      std::vector<uint8_t> decoded;
      OracleJpegInfo info;
      std::string error;
      // Grey input is decoded back to one channel for the comparison, although the file itself has
      // three components, as checked below.
      int out_components = components == 1 ? 1 : 3;
      ASSERT_TRUE(oracle_jpeg_decode(out.recording.bytes, out_components, &decoded, &info, &error))
          << error;
      EXPECT_EQ(info.width, width);
      EXPECT_EQ(info.height, height);
      EXPECT_EQ(info.components, 3);
      EXPECT_FALSE(info.progressive);
      EXPECT_FALSE(info.arithmetic);
      EXPECT_EQ(info.data_precision, 8);
      // Sampling factors of 1 throughout mean 4:4:4: chroma is stored at full resolution.
      for (int c = 0; c < 3; c++) {
        EXPECT_EQ(info.h_samp[c], 1);
        EXPECT_EQ(info.v_samp[c], 1);
      }
      std::vector<uint8_t> reference = components == 4 ? drop_fourth(pixels) : pixels;
      double ours = psnr(reference, decoded);
      // The comparison with libjpeg-turbo runs for 64x48 and 129x67 only; the smaller pictures
      // have to meet just the fixed limits below.
      if (width * height >= 64 * 48) {
        OracleJpegOptions options;
        options.quality = 80;
        std::vector<uint8_t> rgb = components == 4 ? reference : pixels;
        std::vector<uint8_t> peer_stream =
            oracle_jpeg_encode(rgb.data(), width, height, out_components, options);
        std::vector<uint8_t> peer_decoded;
        ASSERT_TRUE(
            oracle_jpeg_decode(peer_stream, out_components, &peer_decoded, nullptr, &error));
        double peer = psnr(rgb, peer_decoded);
        // Half a decibel of slack covers rounding differences between the two encoders.
        EXPECT_GT(ours, peer - 0.5) << "peer " << peer;
      }
      EXPECT_GT(ours, components == 1 ? 33.0 : 27.0);
    }
  }
}

// All quantisers are 1 at this quality, so what remains is mostly rounding in the colour
// conversion and the coefficients. With a peak of 255, 40 dB corresponds to an RMS error of 2.55.
TEST(JpegEncDecoded, QualityHundredIsNearlyLossless) {
  std::vector<uint8_t> pixels = varied(40, 24, 3);
  Encoded out = encode(pixels, 40, 24, 3, 100);
  std::vector<uint8_t> decoded;
  OracleJpegInfo info;
  std::string error;
  ASSERT_TRUE(oracle_jpeg_decode(out.recording.bytes, 3, &decoded, &info, &error)) << error;
  EXPECT_GT(psnr(pixels, decoded), 40.0);
}

}  // namespace

// The libpng fixture writer must do what it is asked before the codec is
// judged by its files.
#include "png_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Element i is the low byte of i * seed + i / 8, so with seed 7 element 9 is 63 + 1 = 64. The i /
// 8 term keeps the data from repeating every 256 bytes: 256 elements on, the product's low byte is
// the same but the sum has grown by 32.
std::vector<uint8_t> bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * seed + (i >> 3));
  return out;
}

TEST(PngOracle, RoundTripsEveryFormat) {
  struct Case {
    int color_type;
    int depth;
    size_t row_bytes;        // for width 5
    // Five 2-bit samples take 10 bits, so the second byte of a row holds one sample in its top two
    // bits (0xC0). Five 1-bit samples fill the top five bits of a single byte (0xF8).
    uint8_t last_byte_mask;  // bits of a row's last byte that hold samples
  };
  const Case cases[] = {{0, 8, 5, 0xFF},   {2, 8, 15, 0xFF},  {4, 8, 10, 0xFF},  {6, 8, 20, 0xFF},
                        {0, 16, 10, 0xFF}, {2, 16, 30, 0xFF}, {6, 16, 40, 0xFF}, {3, 8, 5, 0xFF},
                        {3, 2, 2, 0xC0},   {0, 1, 1, 0xF8}};
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels = bytes(c.row_bytes * 4, 7);
    // Padding bits carry no sample, and the decoded pixels are compared byte for byte, so they are
    // cleared first. With 2-byte rows this touches bytes 1, 3, 5 and 7.
    for (size_t y = 1; y <= 4; y++) pixels[y * c.row_bytes - 1] &= c.last_byte_mask;
    for (bool interlace : {false, true}) {
      OraclePngOptions options;
      options.interlace = interlace;
      std::vector<uint8_t> file =
          oracle_png_encode(pixels.data(), 5, 4, c.color_type, c.depth, options);
      OraclePngImage image;
      std::string error;
      std::string name = "colour type " + std::to_string(c.color_type) + " depth " +
                         std::to_string(c.depth) + (interlace ? " interlaced" : "");
      ASSERT_TRUE(oracle_png_decode(file, &image, &error)) << name << ": " << error;
      EXPECT_EQ(image.color_type, c.color_type) << name;
      EXPECT_EQ(image.depth, c.depth) << name;
      EXPECT_EQ(image.interlace, interlace ? 1 : 0) << name;
      EXPECT_EQ(image.pixels, pixels) << name;
    }
  }
}

TEST(PngOracle, ArrangesChunksAsAsked) {
  std::vector<uint8_t> pixels = bytes(40 * 30 * 4, 13);
  OraclePngOptions options;
  options.idat_sizes = {3, 50};
  options.before_idat = {{"gAMA", {0, 1, 2, 3}}};
  options.between_idat = {{"zzZz", {9}}};
  options.after_idat = {{"tEXt", {'k', 0, 'v'}}};
  std::vector<uint8_t> file = oracle_png_encode(pixels.data(), 40, 30, 6, 8, options);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(file, &chunks));
  // The layout asked for needs eight chunks with three IDATs. A ninth means a fourth IDAT, so the
  // third, at index 5, is a full one and not the remainder. Its 3 bytes show the size list
  // starting over.
  ASSERT_GT(chunks.size(), 8u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "gAMA");
  EXPECT_EQ(chunks[2].type, "IDAT");
  EXPECT_EQ(chunks[2].data.size(), 3u);
  EXPECT_EQ(chunks[3].type, "zzZz");
  EXPECT_EQ(chunks[4].type, "IDAT");
  EXPECT_EQ(chunks[4].data.size(), 50u);
  EXPECT_EQ(chunks[5].data.size(), 3u);
  EXPECT_EQ(chunks[chunks.size() - 2].type, "tEXt");
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_EQ(oracle_png_join(chunks), file);  // every CRC already right

  // The image data, put back together, are what libpng wrote.
  std::vector<uint8_t> raw;
  ASSERT_TRUE(oracle_png_inflate(file, &raw));
  // Each of the 30 rows is a filter byte and 160 bytes of RGBA, 4830 bytes in all.
  EXPECT_EQ(raw.size(), 30u * (1 + 40 * 4));
}

}  // namespace

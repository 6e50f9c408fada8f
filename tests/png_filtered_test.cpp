// png_write_filtered: the PNG that pixfold-unfold writes. libpng must read
// back every byte; rows carry the filter the heuristic picks; the zlib level
// reaches the stream; failures stop before or at the first bad write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "png/png.h"
#include "png/png_internal.h"
#include "png_oracle.h"

namespace {

// A sink that keeps what it is given, accepting at most limit bytes in all.
struct Sink {
  std::vector<uint8_t> bytes;
  size_t limit = SIZE_MAX;
};

int32_t sink_write(const void* data, uint32_t size, uint32_t count, void* handle) {
  auto* sink = static_cast<Sink*>(handle);
  size_t n = size_t{size} * count;
  size_t room = sink->limit - sink->bytes.size();
  if (n > room) n = room;
  sink->bytes.insert(sink->bytes.end(), static_cast<const uint8_t*>(data),
                     static_cast<const uint8_t*>(data) + n);
  return static_cast<int32_t>(n / size);
}

int write(Sink* sink, uint32_t width, uint32_t height, uint8_t color_type, const uint8_t* pixels,
          int level) {
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(png_open_output(&stream, sink_write, sink), 0);
  return png_write_filtered(&stream, width, height, color_type, pixels, level);
}

enum class Picture { noise, gradient, sprite };

// Pictures whose best filters differ: noise (nothing predicts it), a smooth
// gradient (Sub, Up, Paeth win), and a sprite-like picture with transparent
// margins (long runs of zeros).
std::vector<uint8_t> make_picture(Picture kind, uint32_t width, uint32_t height, int channels) {
  std::vector<uint8_t> p(size_t{width} * height * channels);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      for (int c = 0; c < channels; c++) {
        size_t i = (size_t{y} * width + x) * channels + c;
        state = state * 1103515245u + 12345u;
        switch (kind) {
          case Picture::noise:
            p[i] = static_cast<uint8_t>(state >> 24);
            break;
          case Picture::gradient:
            p[i] = static_cast<uint8_t>(x * 3 + y * 5 + c * 40);
            break;
          case Picture::sprite: {
            bool inside = x > width / 4 && x < width * 3 / 4 && y > height / 4;
            p[i] = inside ? static_cast<uint8_t>(x ^ y ^ (c * 77)) : 0;
            break;
          }
        }
      }
    }
  }
  return p;
}

struct RoundTripCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint8_t color_type;
  int channels;
  Picture picture;
  int level;
};

TEST(PngWriteFiltered, LibpngReadsBackEveryByte) {
  const RoundTripCase cases[] = {
      {"1x1 RGBA", 1, 1, 6, 4, Picture::noise, 5},
      {"1 column", 1, 33, 6, 4, Picture::gradient, 5},
      {"1 row", 41, 1, 6, 4, Picture::gradient, 5},
      {"RGBA noise level 0", 37, 19, 6, 4, Picture::noise, 0},
      {"RGBA noise level 9", 37, 19, 6, 4, Picture::noise, 9},
      {"RGBA gradient", 64, 48, 6, 4, Picture::gradient, 1},
      {"RGBA sprite", 100, 70, 6, 4, Picture::sprite, 6},
      {"RGB gradient", 50, 30, 2, 3, Picture::gradient, 5},
      {"grey", 31, 17, 0, 1, Picture::gradient, 5},
      {"grey + alpha", 29, 23, 4, 2, Picture::sprite, 5},
      // More than one 256 KiB IDAT chunk of level-0 output.
      {"several IDAT chunks", 400, 300, 6, 4, Picture::noise, 0},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = make_picture(c.picture, c.width, c.height, c.channels);
    Sink sink;
    ASSERT_EQ(write(&sink, c.width, c.height, c.color_type, pixels.data(), c.level), 0);

    OraclePngImage image;
    std::string error;
    ASSERT_TRUE(oracle_png_decode(sink.bytes, &image, &error)) << error;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.color_type, c.color_type);
    EXPECT_EQ(image.depth, 8);
    EXPECT_EQ(image.interlace, 0);
    EXPECT_EQ(image.pixels, pixels);

    std::vector<OraclePngChunk> chunks;
    ASSERT_TRUE(oracle_png_split(sink.bytes, &chunks));
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (size_t i = 1; i + 1 < chunks.size(); i++) {
      EXPECT_EQ(chunks[i].type, "IDAT");
      EXPECT_LE(chunks[i].data.size(), 256u * 1024u);
    }
    if (std::string(c.name) == "several IDAT chunks") {
      EXPECT_GT(chunks.size(), 3u);
    }
  }
}

// The zlib header's FLEVEL field (RFC 1950 section 2.2) tells which level
// wrote the stream: 0 for levels 0 and 1, 1 for 2..5, 2 for 6, 3 for 7..9.
TEST(PngWriteFiltered, LevelReachesTheZlibStream) {
  const int flevel_of_level[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
  std::vector<uint8_t> pixels = make_picture(Picture::sprite, 40, 40, 4);
  size_t size_at_0 = 0;
  size_t size_at_9 = 0;
  for (int level = 0; level <= 9; level++) {
    SCOPED_TRACE(level);
    Sink sink;
    ASSERT_EQ(write(&sink, 40, 40, 6, pixels.data(), level), 0);
    std::vector<OraclePngChunk> chunks;
    ASSERT_TRUE(oracle_png_split(sink.bytes, &chunks));
    ASSERT_EQ(chunks[1].type, "IDAT");
    ASSERT_GE(chunks[1].data.size(), 2u);
    EXPECT_EQ(chunks[1].data[0], 0x78);  // deflate, 32 KiB window
    EXPECT_EQ(chunks[1].data[1] >> 6, flevel_of_level[level]);
    if (level == 0) size_at_0 = sink.bytes.size();
    if (level == 9) size_at_9 = sink.bytes.size();
  }
  EXPECT_LT(size_at_9, size_at_0 / 2) << "level 0 stores, level 9 compresses";
}

TEST(PngWriteFiltered, RowsCarryTheFilterWithTheSmallestSum) {
  // Every row equal, values rising along it: row 0 has nothing above, so
  // Sub (1) leaves the smallest differences (Paeth ties it and loses on
  // order); below, Up (2) leaves all zeros (Paeth ties again).
  const uint32_t width = 16;
  const uint32_t height = 5;
  std::vector<uint8_t> pixels(width * height * 4);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t i = 0; i < width * 4; i++) pixels[y * width * 4 + i] = static_cast<uint8_t>(i);
  }
  Sink sink;
  ASSERT_EQ(write(&sink, width, height, 6, pixels.data(), 5), 0);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(oracle_png_inflate(sink.bytes, &raw));
  ASSERT_EQ(raw.size(), height * (1 + width * 4));
  std::vector<int> filters;
  for (uint32_t y = 0; y < height; y++) filters.push_back(raw[y * (1 + width * 4)]);
  EXPECT_EQ(filters, (std::vector<int>{1, 2, 2, 2, 2}));

  // Pixels alternating 0 and 255 under a row of 128s: as signed bytes the
  // row itself sums 32 (255 reads as -1), every prediction more, so the row
  // keeps filter None.
  std::vector<uint8_t> zigzag(width * 2 * 4);
  for (uint32_t i = 0; i < width * 4; i++) zigzag[i] = 128;
  for (uint32_t i = 0; i < width * 4; i++) zigzag[width * 4 + i] = (i / 4) % 2 ? 255 : 0;
  Sink second;
  ASSERT_EQ(write(&second, width, 2, 6, zigzag.data(), 5), 0);
  ASSERT_TRUE(oracle_png_inflate(second.bytes, &raw));
  EXPECT_EQ(raw[1 + width * 4], 0);
}

struct RefusedCase {
  const char* name;
  uint32_t width;
  uint8_t color_type;
  bool pixels;
  bool sink;
  int level;
  int result;
};

TEST(PngWriteFiltered, RefusedArgumentsWriteNothing) {
  const RefusedCase cases[] = {
      {"level -1", 4, 6, true, true, -1, png_bad_arguments},
      {"level 10", 4, 6, true, true, 10, png_bad_arguments},
      {"palette", 4, 3, true, true, 5, png_unsupported},
      {"colour type 1", 4, 1, true, true, 5, png_unsupported},
      {"row beyond 32 bits", 0x40000000, 6, true, true, 5, png_unsupported},
      {"no pixels", 4, 6, false, true, 5, png_bad_arguments},
      {"no sink", 4, 6, true, false, 5, png_bad_arguments},
  };
  std::vector<uint8_t> pixels(4 * 4 * 4, 9);
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    png_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (c.sink) {
      ASSERT_EQ(png_open_output(&stream, sink_write, &sink), 0);
    }
    EXPECT_EQ(png_write_filtered(&stream, c.width, 4, c.color_type,
                                 c.pixels ? pixels.data() : nullptr, c.level),
              c.result);
    EXPECT_TRUE(sink.bytes.empty());
  }
}

TEST(PngWriteFiltered, ShortWriteStopsAtOnce) {
  std::vector<uint8_t> pixels = make_picture(Picture::noise, 300, 300, 4);
  Sink whole;
  ASSERT_EQ(write(&whole, 300, 300, 6, pixels.data(), 0), 0);
  // Cuts inside the header, inside the first IDAT chunk and inside the last
  // chunk: each fails with -1 and nothing is written after the cut.
  for (size_t limit : {size_t{10}, size_t{1000}, whole.bytes.size() - 5}) {
    SCOPED_TRACE(limit);
    Sink sink;
    sink.limit = limit;
    EXPECT_EQ(write(&sink, 300, 300, 6, pixels.data(), 0), png_file_error);
    EXPECT_EQ(sink.bytes.size(), limit);
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.bytes.begin()));
  }
}

class PngWriteFilteredAllocation : public CountingAllocatorTest {};

TEST_F(PngWriteFilteredAllocation, FailedAllocationWritesNothingAndFreesAll) {
  std::vector<uint8_t> pixels = make_picture(Picture::gradient, 8, 8, 4);
  // The filtered rows, the IDAT chunk, the compressor and its output.
  for (int fail_at = 0; fail_at < 4; fail_at++) {
    SCOPED_TRACE(fail_at);
    counting::allocations = counting::frees = 0;
    counting::fail_at = fail_at;
    Sink sink;
    EXPECT_EQ(write(&sink, 8, 8, 6, pixels.data(), 5), png_no_memory);
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(counting::allocations, counting::frees);
  }
  counting::fail_at = -1;
  counting::allocations = counting::frees = 0;
  Sink sink;
  EXPECT_EQ(write(&sink, 8, 8, 6, pixels.data(), 5), 0);
  EXPECT_EQ(counting::allocations, 4);
  EXPECT_EQ(counting::frees, 4);
}

}  // namespace

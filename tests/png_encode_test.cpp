// png_put_data: exact file layout, round trips through libpng and the
// decoder, and what happens when a write, an allocation or a size fails.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "image/image.h"
#include "png/png.h"
#include "png/png_filter.h"
#include "png/png_internal.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

// A sink that records each write, accepting at most limit bytes of the
// write numbered fail_write (and everything of the others).
struct Sink {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> writes;
  int fail_write = -1;
  uint32_t limit = 0;
};

int32_t sink_write(const void* data, uint32_t size, uint32_t count, void* handle) {
  auto* sink = static_cast<Sink*>(handle);
  uint32_t n = size * count;
  if (static_cast<int>(sink->writes.size()) == sink->fail_write && n > sink->limit) n = sink->limit;
  sink->writes.push_back(size * count);
  sink->bytes.insert(sink->bytes.end(), static_cast<const uint8_t*>(data),
                     static_cast<const uint8_t*>(data) + n);
  return static_cast<int32_t>(n / size);
}

int put(Sink* sink, uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type,
        const uint8_t* pixels) {
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(png_open_output(&stream, sink_write, sink), 0);
  return png_put_data(&stream, width, height, depth, color_type, pixels);
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>((i * seed) ^ (i >> 7));
  return bytes;
}

uint32_t crc_of(const uint8_t* bytes, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(size)));
}

TEST(PngPutData, LayoutOfTheFile) {
  const uint32_t width = 3;
  const uint32_t height = 2;
  std::vector<uint8_t> pixels = pattern(width * height * 4, 7);
  Sink sink;
  ASSERT_EQ(put(&sink, width, height, 8, 6, pixels.data()), 0);
  const std::vector<uint8_t>& f = sink.bytes;
  ASSERT_GE(f.size(), 57u);
  const uint32_t n = png_load_u32(&f[33]);
  ASSERT_EQ(f.size(), 57u + n);

  const std::vector<uint8_t> head = {137, 80,  78,  71,  13, 10, 26, 10,  // signature
                                     0,   0,   0,   13,                   // header length
                                     'I', 'H', 'D', 'R', 0,  0,  0,  3,   // width
                                     0,   0,   0,   2,                    // height
                                     8,   6,   0,   0,   0};  // depth, colour type, methods
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 29), head);
  EXPECT_EQ(png_load_u32(&f[29]), crc_of(&f[12], 17));
  EXPECT_EQ(std::string(f.begin() + 37, f.begin() + 41), "IDAT");
  EXPECT_EQ(f[41], 0x78);  // zlib header at the default level
  EXPECT_EQ(f[42], 0x9C);
  EXPECT_EQ(png_load_u32(&f[41 + n]), crc_of(&f[37], 4 + n));
  const std::vector<uint8_t> tail = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 12, f.end()), tail);

  // The zlib stream holds every row with filter type None.
  std::vector<uint8_t> raw(height * (1 + width * 4) + 1);
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, &f[41], n), Z_OK);
  std::vector<uint8_t> expected;
  for (uint32_t y = 0; y < height; y++) {
    expected.push_back(0);
    expected.insert(expected.end(), pixels.begin() + y * width * 4,
                    pixels.begin() + (y + 1) * width * 4);
  }
  raw.resize(raw_size);
  EXPECT_EQ(raw, expected);

  // Nine writes: signature, length, header, CRC, length, IDAT chunk, IEND.
  EXPECT_EQ(sink.writes, (std::vector<uint32_t>{8, 4, 17, 4, 4, n + 8, 4, 4, 4}));
}

TEST(PngPutData, RoundTrips) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t color_type;
  };
  const Case cases[] = {
      {1, 1, 8, 6},     {17, 5, 8, 6},         {17, 5, 8, 2}, {4, 9, 8, 0}, {9, 4, 8, 4},
      {301, 203, 8, 6}, {7, 3, 16, 6},         {5, 5, 16, 2}, {0, 0, 8, 6}, {5, 0, 8, 6},
      {0, 3, 8, 2},     {0x40000000, 0, 8, 6},  // too wide for a row of 32-bit size, but there is
                                                // no row
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " +
                       std::to_string(c.depth) + " colour type " + std::to_string(c.color_type);
    png_stream probe{};
    probe.depth = c.depth;
    probe.color_type = c.color_type;
    size_t size = size_t{c.width} * c.height * png_bytes_per_pixel(&probe);
    std::vector<uint8_t> pixels = pattern(size, c.width + 13);
    Sink sink;
    ASSERT_EQ(put(&sink, c.width, c.height, c.depth, c.color_type, pixels.data()), 0) << name;

    if (c.width > 0 && c.height > 0) {  // libpng refuses empty images
      OraclePngImage image;
      std::string error;
      ASSERT_TRUE(oracle_png_decode(sink.bytes, &image, &error)) << name << ": " << error;
      EXPECT_EQ(image.pixels, pixels) << name;
    }

    png_stream in;
    std::memset(&in, 0, sizeof in);
    MemorySource source = {0, static_cast<int32_t>(sink.bytes.size()), sink.bytes.data()};
    ASSERT_EQ(png_open_read(&in, memory_source_read, &source), 0) << name;
    std::vector<uint8_t> decoded(size, 0xEE);
    ASSERT_EQ(png_get_data(&in, decoded.data()), 0) << name;
    // 16-bit samples come back least significant byte first.
    if (c.depth == 16) {
      for (size_t i = 0; i + 1 < size; i += 2) std::swap(decoded[i], decoded[i + 1]);
    }
    EXPECT_EQ(decoded, pixels) << name;
  }
}

TEST(PngPutData, StopsAtTheFirstShortWrite) {
  uint8_t pixels[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int failing = 0; failing < 9; failing++) {
    for (uint32_t limit : {0u, 1u, 3u}) {
      Sink sink;
      sink.fail_write = failing;
      sink.limit = limit;
      EXPECT_EQ(put(&sink, 2, 2, 8, 6, pixels), png_file_error) << failing;
      EXPECT_EQ(static_cast<int>(sink.writes.size()), failing + 1) << failing;
    }
  }
}

using counting::allocations;
using counting::fail_at;
using counting::frees;

class PngPutDataAllocation : public CountingAllocatorTest {};

TEST_F(PngPutDataAllocation, FailedAllocationWritesNothing) {
  uint8_t pixels[4] = {1, 2, 3, 4};
  for (int n = 0; n < 2; n++) {  // filtered image, chunk image
    allocations = frees = 0;
    fail_at = n;
    Sink sink;
    EXPECT_EQ(put(&sink, 1, 1, 8, 6, pixels), png_no_memory) << n;
    EXPECT_TRUE(sink.writes.empty()) << n;
    EXPECT_EQ(frees, allocations) << n;
  }
  allocations = frees = 0;
  fail_at = -1;
  Sink sink;
  EXPECT_EQ(put(&sink, 1, 1, 8, 6, pixels), 0);
  EXPECT_EQ(allocations, 2);
  EXPECT_EQ(frees, 2);
}

TEST_F(PngPutDataAllocation, RefusedArgumentsWriteAndAllocateNothing) {
  uint8_t pixel[8] = {};
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t color_type;
    const uint8_t* pixels;
    int result;
  };
  const Case cases[] = {
      {"row length beyond 32 bits", 0x40000000, 1, 8, 6, pixel, png_unsupported},
      {"rows beyond 32 bits", 0x100000, 0x1000, 8, 6, pixel, png_unsupported},
      {"filter bytes beyond 32 bits", 0xFFFFFFFF, 1, 8, 0, pixel, png_unsupported},
      {"compress bound beyond 32 bits", 0x3FFFFFFF, 1, 8, 6, pixel, png_unsupported},
      {"unknown colour type", 1, 1, 8, 1, pixel, png_unsupported},
      {"no pixels", 1, 1, 8, 6, nullptr, png_bad_arguments},
  };
  for (const Case& c : cases) {
    Sink sink;
    EXPECT_EQ(put(&sink, c.width, c.height, c.depth, c.color_type, c.pixels), c.result) << c.name;
    EXPECT_TRUE(sink.writes.empty()) << c.name;
  }
  EXPECT_EQ(allocations, 0);
}

}  // namespace

namespace {

// The writer's filter choice 16 bytes at a time against the byte-by-byte
// loop: the same five filtered rows and the same choice, for every pixel
// size, lengths around the vector width, the first row (no row above) and
// the others, over random bytes and over the extremes where the Paeth
// predictor ties and the magnitudes wrap.
TEST(PngFilterRow, VectorStepsGiveTheLoopsAnswer) {
  const uint8_t extremes[] = {0, 1, 127, 128, 129, 254, 255};
  uint32_t state = 2024;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  int choices[5] = {};
  for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (uint32_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4096u + 12u}) {
      if (length % bpp != 0) continue;
      for (int kind = 0; kind < 3; kind++) {
        std::vector<uint8_t> row(length), prev(length, 0);
        for (uint32_t i = 0; i < length; i++) {
          row[i] = kind == 0 ? static_cast<uint8_t>(next()) : extremes[next() % 7];
          // Smooth rows (kind 2) make the filters other than None win.
          if (kind == 2) row[i] = static_cast<uint8_t>(i / bpp + (next() & 3));
        }
        for (bool first : {true, false}) {
          if (!first) {
            for (uint32_t i = 0; i < length; i++) {
              prev[i] = kind == 2 ? static_cast<uint8_t>(row[i] + (next() & 1))
                                  : static_cast<uint8_t>(next());
            }
          }
          std::vector<uint8_t> want(5 * length, 0xEE), got(5 * length, 0x11);
          uint8_t* want_rows[5];
          uint8_t* got_rows[5];
          for (int f = 0; f < 5; f++) {
            want_rows[f] = want.data() + f * length;
            got_rows[f] = got.data() + f * length;
          }
          int loop = png_filter_row(row.data(), prev.data(), length, bpp, want_rows, false);
          int vector = png_filter_row(row.data(), prev.data(), length, bpp, got_rows, true);
          EXPECT_EQ(vector, loop) << "bpp " << bpp << " length " << length << " kind " << kind;
          EXPECT_TRUE(got == want) << "bpp " << bpp << " length " << length << " kind " << kind;
          choices[loop]++;
        }
      }
    }
  }
  // The fixtures reach more than one choice, so a wrong sum would show.
  EXPECT_GT(
      (choices[0] > 0) + (choices[1] > 0) + (choices[2] > 0) + (choices[3] > 0) + (choices[4] > 0),
      2);
}

}  // namespace

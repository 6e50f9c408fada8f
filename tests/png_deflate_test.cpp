// PngRowWriter and its compressors: every kind's PNG reads back to the very
// pixels with libpng whatever the batches of rows; the zlib kind writes
// png_write_filtered's bytes; the pieces kind joins its pieces into one
// valid stream across many piece boundaries (pieces smaller and larger than
// the 32 KiB window) and writes the same bytes on one thread as on two.
#include "png/png_deflate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "png/png.h"
#include "png_oracle.h"

namespace {

int32_t append_write(const void* data, uint32_t size, uint32_t count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size_t{size} * count);
  return static_cast<int32_t>(count);
}

// A sprite-like RGBA picture: transparent margins (long zero runs, long
// matches) around noisy and smooth parts (literals, short matches).
std::vector<uint8_t> sprite(uint32_t width, uint32_t height) {
  std::vector<uint8_t> p(size_t{width} * height * 4);
  uint32_t state = 99;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      state = state * 1103515245u + 12345u;
      uint8_t* q = &p[(size_t{y} * width + x) * 4];
      bool inside = x > width / 5 && x < width * 4 / 5 && (y / 16) % 3 != 0;
      bool noisy = (x / 8 + y / 8) % 2 == 0;
      for (int c = 0; c < 4; c++) {
        q[c] = !inside ? 0
               : noisy ? static_cast<uint8_t>(state >> (8 * c))
                       : static_cast<uint8_t>(x * 2 + y + 50 * c);
      }
    }
  }
  return p;
}

// The PNG of pixels through a PngRowWriter, rows handed over in batches of
// the sizes in batches (cycled).
std::vector<uint8_t> write_rows(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                int kind, int level, const std::vector<uint32_t>& batches) {
  std::vector<uint8_t> out;
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(png_open_output(&stream, append_write, &out), 0);
  PngRowWriter writer;
  EXPECT_EQ(png_rows_begin(&writer, &stream, width, height, 6, kind, level), 0);
  uint32_t y = 0;
  for (size_t b = 0; y < height; b++) {
    uint32_t count = batches[b % batches.size()];
    if (count > height - y) count = height - y;
    EXPECT_EQ(png_rows_write(&writer, pixels.data() + size_t{y} * width * 4, count), 0);
    y += count;
  }
  EXPECT_EQ(png_rows_finish(&writer), 0);
  return out;
}

void expect_pixels(const std::vector<uint8_t>& png, const std::vector<uint8_t>& pixels,
                   uint32_t width, uint32_t height) {
  OraclePngImage image;
  std::string error;
  ASSERT_TRUE(oracle_png_decode(png, &image, &error)) << error;
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.pixels, pixels);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(png, &chunks));
  for (size_t i = 1; i + 1 < chunks.size(); i++) {
    EXPECT_EQ(chunks[i].type, "IDAT");
    // Every chunk but the last is full.
    if (i + 2 < chunks.size()) {
      EXPECT_EQ(chunks[i].data.size(), 256u * 1024u);
    }
  }
}

// Restores the pieces compressor's settings when a test ends.
struct PieceSettings {
  uint32_t size = png_deflate_piece_size;
  int threads = png_deflate_thread_limit;
  ~PieceSettings() {
    png_deflate_piece_size = size;
    png_deflate_thread_limit = threads;
  }
};

TEST(PngRowWriter, EveryKindReadsBackToThePixels) {
  PieceSettings restore;
  struct Case {
    const char* name;
    uint32_t width, height;
    int kind, level;
    uint32_t piece_size;
  };
  const Case cases[] = {
      {"zlib 6", 61, 47, png_deflate_zlib, 6, 0},
      {"zlib 0, several chunks", 400, 300, png_deflate_zlib, 0, 0},
      {"igzip 0", 61, 47, png_deflate_isal, 0, 0},
      {"igzip 1", 300, 250, png_deflate_isal, 1, 0},
      {"igzip 3", 61, 47, png_deflate_isal, 3, 0},
      {"pieces 6, one piece", 61, 47, png_deflate_zlib_pieces, 6, 0},
      // Pieces shorter than the window: each dictionary gathers the ends of
      // several earlier pieces.
      {"pieces 6, 1000-byte pieces", 150, 120, png_deflate_zlib_pieces, 6, 1000},
      {"pieces 1, 40000-byte pieces", 300, 250, png_deflate_zlib_pieces, 1, 40000},
      {"pieces 9, 70000-byte pieces", 300, 250, png_deflate_zlib_pieces, 9, 70000},
      {"pieces 0, several chunks", 400, 300, png_deflate_zlib_pieces, 0, 100000},
      // The data end exactly at a piece's end: the last piece is empty.
      {"pieces 2, data end with a piece", 25, 40, png_deflate_zlib_pieces, 2, 101 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!png_deflate_available(c.kind, c.level)) {
      EXPECT_EQ(c.kind, png_deflate_isal) << "only ISA-L may be missing from a build";
      continue;
    }
    png_deflate_piece_size = c.piece_size != 0 ? c.piece_size : restore.size;
    std::vector<uint8_t> pixels = sprite(c.width, c.height);
    std::vector<uint8_t> png = write_rows(pixels, c.width, c.height, c.kind, c.level, {1, 8, 3});
    expect_pixels(png, pixels, c.width, c.height);
  }
}

TEST(PngRowWriter, ZlibKindWritesPngWriteFilteredBytes) {
  const uint32_t width = 90, height = 70;
  std::vector<uint8_t> pixels = sprite(width, height);
  for (int level : {0, 1, 5, 9}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> whole;
    png_stream stream;
    std::memset(&stream, 0, sizeof stream);
    ASSERT_EQ(png_open_output(&stream, append_write, &whole), 0);
    ASSERT_EQ(png_write_filtered(&stream, width, height, 6, pixels.data(), level), 0);
    for (const std::vector<uint32_t>& batches :
         {std::vector<uint32_t>{1}, std::vector<uint32_t>{8}, std::vector<uint32_t>{height}}) {
      EXPECT_EQ(write_rows(pixels, width, height, png_deflate_zlib, level, batches), whole);
    }
  }
}

TEST(PngRowWriter, PiecesGiveTheSameBytesOnOneThreadAsOnTwo) {
  PieceSettings restore;
  const uint32_t width = 200, height = 160;
  std::vector<uint8_t> pixels = sprite(width, height);
  for (uint32_t piece : {3000u, 50000u}) {
    SCOPED_TRACE(piece);
    png_deflate_piece_size = piece;
    png_deflate_thread_limit = 2;
    std::vector<uint8_t> two = write_rows(pixels, width, height, png_deflate_zlib_pieces, 6, {8});
    png_deflate_thread_limit = 1;
    std::vector<uint8_t> one = write_rows(pixels, width, height, png_deflate_zlib_pieces, 6, {5});
    EXPECT_EQ(one, two);
    expect_pixels(one, pixels, width, height);
  }
}

TEST(PngRowWriter, RefusedSettingsAndMisuse) {
  std::vector<uint8_t> out;
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  ASSERT_EQ(png_open_output(&stream, append_write, &out), 0);
  PngRowWriter writer;
  EXPECT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, png_deflate_zlib, 10), png_bad_arguments);
  EXPECT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, png_deflate_zlib_pieces, -1),
            png_bad_arguments);
  EXPECT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, png_deflate_isal, 4), png_bad_arguments);
  EXPECT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, 7, 1), png_bad_arguments);
  EXPECT_EQ(png_rows_begin(&writer, &stream, 4, 4, 3, png_deflate_zlib, 6), png_unsupported);
  EXPECT_TRUE(out.empty());

  // Rows missing at the end, or too many: refused, and the writer is freed.
  std::vector<uint8_t> rows(4 * 4 * 4, 7);
  ASSERT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, png_deflate_zlib_pieces, 6), png_ok);
  EXPECT_EQ(png_rows_write(&writer, rows.data(), 3), png_ok);
  EXPECT_EQ(png_rows_finish(&writer), png_bad_arguments);
  ASSERT_EQ(png_rows_begin(&writer, &stream, 4, 4, 6, png_deflate_zlib, 6), png_ok);
  EXPECT_EQ(png_rows_write(&writer, rows.data(), 5), png_bad_arguments);
  EXPECT_EQ(png_rows_write(&writer, rows.data(), 1), png_bad_arguments);
  png_rows_abort(&writer);
}

}  // namespace

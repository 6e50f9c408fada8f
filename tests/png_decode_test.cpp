// png_get_data against libpng: filters, IDAT splits, extra chunks, sizes,
// PngSuite, and every failure it reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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

struct Decoded {
  int open_result = 0;
  int result = 0;
  png_stream stream;
  std::vector<uint8_t> pixels;
  std::string printed;
};

// Opens and decodes a file held in memory; the output buffer is exactly
// height × width × bytes_per_pixel bytes and pre-filled with fill.
Decoded codec_decode(const std::vector<uint8_t>& file, uint8_t fill = 0xEE) {
  Decoded d;
  std::memset(&d.stream, 0, sizeof d.stream);
  MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
  StdoutCapture capture;
  d.open_result = png_open_read(&d.stream, memory_source_read, &source);
  if (d.open_result == 0) {
    d.pixels.assign(size_t{d.stream.width} * d.stream.height * d.stream.bytes_per_pixel, fill);
    d.result = png_get_data(&d.stream, d.pixels.data());
  }
  d.printed = capture.finish();
  return d;
}

int channels_of(int color_type) {
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  return kChannels[color_type];
}

// Smooth gradients with noise, so that every filter has work to do and
// sums wrap around modulo 256.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height, int bytes_per_pixel, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t{width} * height * bytes_per_pixel);
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      for (int k = 0; k < bytes_per_pixel; k++) {
        state = state * 1103515245u + 12345u;
        size_t i = (size_t{y} * width + x) * bytes_per_pixel + k;
        pixels[i] = static_cast<uint8_t>(x * (3 + k) + y * 5 + ((state >> 16) & 0x1F));
      }
    }
  }
  return pixels;
}

// The codec hands out 16-bit samples least significant byte first; libpng
// and the file keep them most significant byte first.
std::vector<uint8_t> swap16(std::vector<uint8_t> bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

void expect_matches_libpng(const std::vector<uint8_t>& file, const std::string& name) {
  OraclePngImage expected;
  std::string error;
  ASSERT_TRUE(oracle_png_decode(file, &expected, &error)) << name << ": " << error;
  Decoded d = codec_decode(file);
  ASSERT_EQ(d.open_result, 0) << name;
  ASSERT_EQ(d.result, 0) << name;
  EXPECT_EQ(d.printed, "") << name;
  EXPECT_EQ(d.stream.width, expected.width) << name;
  EXPECT_EQ(d.stream.height, expected.height) << name;
  std::vector<uint8_t> want = expected.depth == 16 ? swap16(expected.pixels) : expected.pixels;
  EXPECT_TRUE(d.pixels == want) << name;
}

std::vector<uint8_t> encode(uint32_t width, uint32_t height, int color_type, int depth,
                            const OraclePngOptions& options = {}, uint32_t seed = 1) {
  int bytes_per_pixel = channels_of(color_type) * depth / 8;
  std::vector<uint8_t> pixels = pattern(width, height, bytes_per_pixel, seed);
  return oracle_png_encode(pixels.data(), width, height, color_type, depth, options);
}

// ---------------------------------------------------------------------------
// Reconstruction against libpng

TEST(PngDecode, EveryFilterEveryPixelSize) {
  struct Format {
    int color_type;
    int depth;
  };
  const Format formats[] = {{0, 8}, {2, 8}, {4, 8}, {6, 8}, {0, 16}, {2, 16}, {4, 16}, {6, 16}};
  const std::vector<std::vector<int>> filter_plans = {{0}, {1}, {2}, {3}, {4}, {4, 3, 2, 1, 0}};
  for (const Format& f : formats) {
    for (const std::vector<int>& plan : filter_plans) {
      OraclePngOptions options;
      options.row_filters = plan;
      std::vector<uint8_t> file = encode(13, 9, f.color_type, f.depth, options);
      std::string name = "colour type " + std::to_string(f.color_type) + " depth " +
                         std::to_string(f.depth) + " first filter " + std::to_string(plan[0]);
      // The fixture really carries the requested filter bytes, first row
      // (with no row above) included.
      std::vector<uint8_t> raw;
      ASSERT_TRUE(oracle_png_inflate(file, &raw)) << name;
      size_t stride = raw.size() / 9;
      for (size_t y = 0; y < 9; y++) {
        ASSERT_EQ(raw[y * stride], plan[y % plan.size()]) << name << " row " << y;
      }
      expect_matches_libpng(file, name);
    }
  }
}

TEST(PngDecode, WidthsOneToSeventeen) {
  for (int color_type : {2, 6}) {
    for (uint32_t width = 1; width <= 17; width++) {
      OraclePngOptions options;
      options.row_filters = {0, 1, 2, 3, 4, 4, 3};
      std::vector<uint8_t> file = encode(width, 7, color_type, 8, options, width);
      expect_matches_libpng(
          file, "colour type " + std::to_string(color_type) + " width " + std::to_string(width));
    }
  }
}

// Paeth rows of RGB and RGBA pictures whose bytes come from the extremes
// and their neighbours (0, 1, 127, 128, 254, 255) or from the whole range:
// every tie and every wrap of the predictor's sums, judged by libpng.
TEST(PngDecode, PaethTiesAndExtremesMatchLibpng) {
  const uint8_t extremes[] = {0, 1, 127, 128, 254, 255};
  for (int color_type : {2, 6}) {
    for (bool whole_range : {false, true}) {
      const uint32_t width = 67;
      const uint32_t height = 23;
      int bytes_per_pixel = channels_of(color_type);
      std::vector<uint8_t> pixels(size_t{width} * height * bytes_per_pixel);
      uint32_t state = 12345u + static_cast<uint32_t>(color_type);
      for (uint8_t& v : pixels) {
        state = state * 1664525u + 1013904223u;
        v = whole_range ? static_cast<uint8_t>(state >> 24) : extremes[(state >> 24) % 6];
      }
      OraclePngOptions options;
      options.row_filters = {4};
      std::vector<uint8_t> file =
          oracle_png_encode(pixels.data(), width, height, color_type, 8, options);
      expect_matches_libpng(file, "colour type " + std::to_string(color_type) +
                                      (whole_range ? " whole range" : " extremes"));
    }
  }
}

TEST(PngDecode, ImageDataSplitOverManyChunks) {
  const std::vector<std::vector<uint32_t>> splits = {
      {1}, {2, 3}, {7, 1, 13, 4096}, {65536}, {1, 1, 1, 1, 1, 1, 1, 1, 900}};
  for (const std::vector<uint32_t>& split : splits) {
    OraclePngOptions options;
    options.idat_sizes = split;
    std::vector<uint8_t> file = encode(61, 40, 6, 8, options);
    std::vector<OraclePngChunk> chunks;
    ASSERT_TRUE(oracle_png_split(file, &chunks));
    size_t idat_count = std::count_if(chunks.begin(), chunks.end(),
                                      [](const OraclePngChunk& c) { return c.type == "IDAT"; });
    EXPECT_GT(idat_count, split[0] < 1000 ? 2u : 0u) << split[0];
    expect_matches_libpng(file, "split starting " + std::to_string(split[0]));
  }
}

TEST(PngDecode, SkipsOtherChunksWithoutCheckingTheirCrc) {
  OraclePngOptions options;
  options.idat_sizes = {100};
  options.before_idat = {
      {"gAMA", {0, 0, 0xB1, 0x8F}}, {"PLTE", {1, 2, 3}}, {"tEXt", {'k', 0, 'v'}}};
  options.between_idat = {{"zzZz", std::vector<uint8_t>(300, 7)}, {"vpAg", {}}};
  options.after_idat = {{"tIME", {7, 0xE7, 1, 2, 3, 4, 5}}, {"IHDR", std::vector<uint8_t>(13, 1)}};
  std::vector<uint8_t> plain = encode(33, 21, 2, 8);
  expect_matches_libpng(plain, "without extra chunks");
  Decoded clean = codec_decode(plain);
  std::vector<uint8_t> file = encode(33, 21, 2, 8, options);

  // Damage the CRC of every chunk that is neither IHDR (the first), IDAT nor
  // IEND: the pixels stay the same.
  std::vector<uint8_t> damaged = file;
  size_t pos = 8;
  bool first = true;
  int damaged_count = 0;
  while (pos < damaged.size()) {
    uint32_t length = png_load_u32(&damaged[pos]);
    std::string type(reinterpret_cast<const char*>(&damaged[pos + 4]), 4);
    if (!first && type != "IDAT" && type != "IEND") {
      damaged[pos + 8 + length] ^= 0x5A;
      damaged_count++;
    }
    first = false;
    pos += 12 + size_t{length};
  }
  EXPECT_EQ(damaged_count, 7);
  Decoded d = codec_decode(damaged);
  EXPECT_EQ(d.result, 0);
  EXPECT_TRUE(d.pixels == clean.pixels);
}

TEST(PngDecode, LargeImages) {
  expect_matches_libpng(encode(1531, 1017, 6, 8, {}, 3), "large RGBA");
  expect_matches_libpng(encode(2048, 601, 2, 8, {}, 4), "large RGB");
}

TEST(PngDecode, SixteenBitSamplesArriveLeastSignificantByteFirst) {
  std::vector<uint8_t> sample = {0x12, 0x34};
  std::vector<uint8_t> file = oracle_png_encode(sample.data(), 1, 1, 0, 16);
  Decoded d = codec_decode(file);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, (std::vector<uint8_t>{0x34, 0x12}));
}

std::vector<std::string> pngsuite_files() {
  std::vector<std::string> names;
  DIR* dir = opendir(pngsuite_dir().c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Every PngSuite file that the codec reads (non-interlaced, colour type 0,
// 2, 4 or 6, depth 8 or 16) decodes exactly as libpng decodes it; the
// corrupted x* files are covered by the loader's tests.
TEST(PngDecode, PngSuiteAgainstLibpng) {
  ASSERT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  int compared = 0;
  for (const std::string& name : pngsuite_files()) {
    if (name[0] == 'x') continue;
    std::vector<uint8_t> file = read_file(pngsuite_dir() + "/" + name);
    OraclePngImage info;
    std::string error;
    ASSERT_TRUE(oracle_png_decode(file, &info, &error)) << name << ": " << error;
    bool readable =
        info.interlace == 0 && (info.depth == 8 || info.depth == 16) && info.color_type != 3;
    if (!readable) continue;
    expect_matches_libpng(file, name);
    compared++;
  }
  EXPECT_GT(compared, 60);
}

// ---------------------------------------------------------------------------
// Failures

// A small RGB file of signature, header, two IDAT chunks and IEND, cut
// after every possible length: each gives the code of the first read that
// comes up short. The memory source delivers nothing on a short read.
TEST(PngDecode, TruncationAtEveryOffset) {
  OraclePngOptions options;
  options.idat_sizes = {20, 1000};
  std::vector<uint8_t> file = encode(4, 3, 2, 8, options);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(file, &chunks));
  ASSERT_EQ(chunks.size(), 4u);  // IHDR, IDAT, IDAT, IEND
  const size_t idat1 = 33;
  const size_t idat2 = idat1 + 12 + chunks[1].data.size();
  const size_t iend = idat2 + 12 + chunks[2].data.size();
  ASSERT_EQ(iend + 12, file.size());
  Decoded whole = codec_decode(file);
  ASSERT_EQ(whole.result, 0);

  auto expected_code = [&](size_t cut) {
    if (cut < 8) return png_end_of_file;
    if (cut < 12) return png_crc_error;    // header length unreadable
    if (cut < 29) return png_end_of_file;  // header type and data
    if (cut < 33) return png_crc_error;    // header CRC unreadable
    for (size_t at : {idat1, idat2}) {
      size_t length = png_load_u32(&file[at]);
      if (cut < at + 8) return png_file_error;           // length or type
      if (cut < at + 8 + length) return png_file_error;  // data
      if (cut < at + 12 + length) return png_crc_error;  // CRC
    }
    if (cut < iend + 8) return png_file_error;
    return png_ok;  // IEND's CRC is never read
  };
  for (size_t cut = 0; cut <= file.size(); cut++) {
    std::vector<uint8_t> part(file.begin(), file.begin() + cut);
    Decoded d = codec_decode(part);
    int got = d.open_result != 0 ? d.open_result : d.result;
    EXPECT_EQ(got, expected_code(cut)) << "cut at " << cut;
    if (got == 0) {
      EXPECT_TRUE(d.pixels == whole.pixels);
    }
  }
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out(compressBound(raw.size()));
  uLongf size = out.size();
  EXPECT_EQ(compress(out.data(), &size, raw.data(), raw.size()), Z_OK);
  out.resize(size);
  return out;
}

// Filtered rows of a 3 × 4 RGB image: filter byte f, then 9 sample bytes.
std::vector<uint8_t> raw_rows(const std::vector<int>& filters) {
  std::vector<uint8_t> raw;
  for (size_t y = 0; y < filters.size(); y++) {
    raw.push_back(static_cast<uint8_t>(filters[y]));
    for (int i = 0; i < 9; i++) raw.push_back(static_cast<uint8_t>(y * 40 + i * 3));
  }
  return raw;
}

std::vector<OraclePngChunk> chunks_of(const std::vector<uint8_t>& file) {
  std::vector<OraclePngChunk> chunks;
  EXPECT_TRUE(oracle_png_split(file, &chunks));
  return chunks;
}

TEST(PngDecode, FailureTable) {
  const std::vector<uint8_t> raw = raw_rows({0, 1, 2, 3});
  const std::vector<uint8_t> z = zlib_compress(raw);
  const std::vector<uint8_t> good = oracle_png_from_zlib(3, 4, 2, 8, z);
  const std::vector<OraclePngChunk> base = chunks_of(good);  // IHDR, IDAT, IEND
  const OraclePngChunk& ihdr = base[0];
  const OraclePngChunk iend = {"IEND", {}};
  const std::vector<uint8_t> z_first(z.begin(), z.begin() + 10);
  const std::vector<uint8_t> z_rest(z.begin() + 10, z.end());

  std::vector<uint8_t> bad_idat_crc = good;
  bad_idat_crc[33 + 8 + z.size()] ^= 1;
  std::vector<uint8_t> with_tail = z;
  with_tail.push_back(0);
  std::vector<uint8_t> bad_zlib_header = z;
  bad_zlib_header[1] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int result;
    const char* printed;
  };
  const Case cases[] = {
      {"intact", good, png_ok, ""},
      {"damaged IDAT CRC", bad_idat_crc, png_crc_error, ""},
      {"missing IEND", oracle_png_join({ihdr, base[1]}), png_file_error, ""},
      {"empty IDAT before the end of the zlib stream",
       oracle_png_join({ihdr, {"IDAT", z_first}, {"IDAT", {}}, {"IDAT", z_rest}, iend}),
       png_zlib_error, ""},
      {"empty IDAT after the end of the zlib stream",
       oracle_png_join({ihdr, {"IDAT", z}, {"IDAT", {}}, iend}), png_ok, ""},
      {"extra byte after the zlib stream in the same chunk",
       oracle_png_from_zlib(3, 4, 2, 8, with_tail), png_zlib_error, ""},
      {"extra chunk of data after the zlib stream",
       oracle_png_join({ihdr, {"IDAT", z}, {"IDAT", {1, 2, 3}}, iend}), png_zlib_error, ""},
      {"no IDAT at all", oracle_png_join({ihdr, iend}), png_zlib_error, ""},
      {"zlib stream ends one row early",
       oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({0, 1, 2}))), png_zlib_error, ""},
      {"zlib stream cut before its end", oracle_png_from_zlib(3, 4, 2, 8, z_first), png_zlib_error,
       ""},
      {"more data than the image holds",
       oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({0, 1, 2, 3, 4}))), png_zlib_error,
       ""},
      {"damaged zlib header", oracle_png_from_zlib(3, 4, 2, 8, bad_zlib_header), png_zlib_error,
       "incorrect header check\n"},
      {"filter type 5", oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({0, 1, 5, 0}))),
       png_bad_filter, ""},
      {"filter type 255", oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({255, 0, 0, 0}))),
       png_bad_filter, ""},
      {"no pixel bytes and no IDAT",
       oracle_png_join({chunks_of(oracle_png_from_zlib(0, 0, 6, 8, {}))[0], iend}), png_ok, ""},
      {"only filter bytes and no IDAT",
       oracle_png_join({chunks_of(oracle_png_from_zlib(0, 3, 6, 8, {}))[0], iend}), png_zlib_error,
       ""},
  };
  for (const Case& c : cases) {
    Decoded d = codec_decode(c.file, 0xEE);
    ASSERT_EQ(d.open_result, 0) << c.name;
    EXPECT_EQ(d.result, c.result) << c.name;
    EXPECT_EQ(d.printed, c.printed) << c.name;
    EXPECT_EQ(d.stream.raw_data, nullptr) << c.name;
    EXPECT_EQ(d.stream.chunk_buffer, nullptr) << c.name;
    EXPECT_EQ(d.stream.zstream, nullptr) << c.name;
  }
}

TEST(PngDecode, BadFilterLeavesTheRowsAboveInPlace) {
  std::vector<uint8_t> good =
      oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({0, 1, 2, 3})));
  std::vector<uint8_t> bad =
      oracle_png_from_zlib(3, 4, 2, 8, zlib_compress(raw_rows({0, 1, 5, 3})));
  Decoded expected = codec_decode(good);
  Decoded d = codec_decode(bad, 0xEE);
  ASSERT_EQ(d.result, png_bad_filter);
  EXPECT_TRUE(std::equal(d.pixels.begin(), d.pixels.begin() + 18, expected.pixels.begin()));
  EXPECT_TRUE(
      std::all_of(d.pixels.begin() + 18, d.pixels.end(), [](uint8_t b) { return b == 0xEE; }));
}

using counting::allocations;
using counting::fail_at;
using counting::frees;

class PngDecodeAllocation : public CountingAllocatorTest {};

TEST_F(PngDecodeAllocation, EveryAllocationFailureGivesNoMemoryAndFreesTheRest) {
  std::vector<uint8_t> file = encode(5, 5, 6, 8);
  // raw data, zlib record, chunk buffer
  for (int n = 0; n < 3; n++) {
    allocations = frees = 0;
    fail_at = n;
    Decoded d = codec_decode(file);
    EXPECT_EQ(d.result, png_no_memory) << n;
    EXPECT_EQ(allocations, n);
    EXPECT_EQ(frees, n);
  }
  allocations = frees = 0;
  fail_at = 3;
  EXPECT_EQ(codec_decode(file).result, 0);
  EXPECT_EQ(allocations, 3);
  EXPECT_EQ(frees, 3);
}

TEST_F(PngDecodeAllocation, EqualChunksShareOneBuffer) {
  OraclePngOptions options;
  options.idat_sizes = {10};
  std::vector<uint8_t> file = encode(20, 20, 6, 8, options);
  ASSERT_GT(chunks_of(file).size(), 10u);
  EXPECT_EQ(codec_decode(file).result, 0);
  EXPECT_EQ(allocations, 3);  // raw data, zlib record, one chunk buffer
  EXPECT_EQ(frees, 3);
}

// Sizes beyond 32 bits are refused before any chunk is read or anything
// allocated: width × bytes per pixel, × height, and + height (filter bytes).
TEST_F(PngDecodeAllocation, SizesBeyondThirtyTwoBitsAreRefused) {
  struct Case {
    uint32_t width;
    uint32_t height;
    int color_type;
  };
  const Case cases[] = {
      {0x40000000, 1, 6},     // width × 4 overflows
      {0x10000, 0x10000, 0},  // × height overflows
      {0xFFFFFFFF, 1, 0},     // the samples fit, the filter byte does not
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = oracle_png_from_zlib(c.width, c.height, c.color_type, 8, {});
    png_stream stream;
    std::memset(&stream, 0, sizeof stream);
    MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
    ASSERT_EQ(png_open_read(&stream, memory_source_read, &source), 0);
    uint8_t unused[1];
    EXPECT_EQ(png_get_data(&stream, unused), png_unsupported) << c.width << "x" << c.height;
    EXPECT_EQ(source.position, 33) << "read on after the header";
  }
  EXPECT_EQ(allocations, 0);
}

// A chunk length near 2^32 skips to the end of the input rather than
// wrapping around to a skip of length + 4 − 2^32 bytes, which here would land
// exactly on a valid IDAT chunk. Through a FILE, so that the skip moves.
TEST(PngDecode, HugeChunkSkipDoesNotWrapAround) {
  TempDir dir;
  std::vector<uint8_t> good = encode(3, 3, 2, 8);
  std::vector<OraclePngChunk> chunks = chunks_of(good);  // IHDR, IDAT, IEND
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<uint8_t> tail = oracle_png_join({chunks[1], chunks[2]});
  tail.erase(tail.begin(), tail.begin() + 8);  // the IDAT and IEND chunks alone
  for (uint32_t length : {0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
    std::vector<uint8_t> file(good.begin(), good.begin() + 33);  // signature and header
    for (int shift = 24; shift >= 0; shift -= 8)
      file.push_back(static_cast<uint8_t>(length >> shift));
    file.insert(file.end(), {'z', 'z', 'Z', 'z'});
    file.resize(file.size() + (length + 4u), 0);  // what a wrapped skip would pass over
    file.insert(file.end(), tail.begin(), tail.end());
    write_file(dir.file("f.png"), file);
    png_stream stream;
    std::memset(&stream, 0, sizeof stream);
    ASSERT_EQ(png_open_read_path(&stream, dir.file("f.png").c_str()), 0);
    std::vector<uint8_t> pixels(27);
    EXPECT_EQ(png_get_data(&stream, pixels.data()), png_file_error) << length;
    EXPECT_EQ(png_close_handle(&stream), 0);
  }
}

// Images of no pixel bytes: no rows (however wide), or rows of width 0 that
// are a filter byte alone.
TEST(PngDecode, ImagesWithoutPixelBytes) {
  struct Case {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> raw;
    int result;
  };
  const Case cases[] = {
      {0, 0, {}, png_ok},
      {5, 0, {}, png_ok},
      {0x80000000, 0, {}, png_ok},  // width × 4 is beyond 32 bits, but there is no row
      {0, 3, {0, 1, 4}, png_ok},
      {0, 3, {0, 5, 0}, png_bad_filter},
      {0, 3, {0, 0}, png_zlib_error},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = oracle_png_from_zlib(c.width, c.height, 6, 8, zlib_compress(c.raw));
    png_stream stream;
    std::memset(&stream, 0, sizeof stream);
    MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
    ASSERT_EQ(png_open_read(&stream, memory_source_read, &source), 0);
    EXPECT_EQ(png_get_data(&stream, nullptr), c.result) << c.width << "x" << c.height;
  }
}

// ---------------------------------------------------------------------------
// Reconstruction pieces

// The Paeth predictor of PNG section 9.4, worked by hand: p = a + b − c,
// then the nearest of a, b, c with ties going to a, then b.
TEST(PngPaeth, GoldenTable) {
  struct Case {
    uint8_t a, b, c, expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0},       {1, 2, 3, 1},  // p 0: pa 1, pb 2, pc 3
      {3, 2, 1, 3},                      // p 4: pa 1, pb 2, pc 3
      {10, 20, 15, 15},                  // p 15: pa 5, pb 5, pc 0
      {10, 20, 5, 20},                   // p 25: pa 15, pb 5, pc 20
      {10, 20, 0, 20},                   // p 30: pa 20, pb 10, pc 30
      {10, 10, 0, 10},                   // p 20: pa 10 = pb 10 < pc 20, a wins the tie
      {255, 0, 170, 0},                  // p 85: pa 170 > pb 85 = pc 85, b wins the tie
      {255, 255, 0, 255},                // p 510: pa 255 = pb 255
      {0, 255, 255, 0},                  // p 0: pa 0
      {200, 0, 255, 0},                  // p −55: pa 255, pb 55, pc 310
  };
  for (const Case& c : cases) {
    EXPECT_EQ(png_paeth_predictor(c.a, c.b, c.c), c.expected)
        << int{c.a} << " " << int{c.b} << " " << int{c.c};
  }
}

// The exported row filters with every pixel size against a direct reading
// of PNG section 9.2, first row (no previous row) included.
// Lengths that are not whole pixels (23, 2) reach the tail of the vector
// Paeth path for 3 and 4 bytes per pixel; longer rows (several 16-byte
// steps of the vector Sub path, and its scalar tail) the carry from step to
// step.
TEST(PngUnfilter, RowsMatchTheDefinition) {
  for (uint32_t length : {24u, 23u, 2u, 16u, 15u, 99u, 100u, 301u}) {
    std::vector<uint8_t> row(length);
    std::vector<uint8_t> prev(length);
    for (uint32_t i = 0; i < length; i++) {
      row[i] = static_cast<uint8_t>(i * 37 + 200);
      prev[i] = static_cast<uint8_t>(i * 91 + 13);
    }
    for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
      for (bool has_prev : {false, true}) {
        const uint8_t* p = has_prev ? prev.data() : nullptr;
        for (int filter = 1; filter <= 4; filter++) {
          std::vector<uint8_t> want(length);
          for (uint32_t i = 0; i < length; i++) {
            int a = i >= bpp ? want[i - bpp] : 0;
            int b = has_prev ? prev[i] : 0;
            int c = has_prev && i >= bpp ? prev[i - bpp] : 0;
            int predictor = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                                          : png_paeth_predictor(a, b, c);
            want[i] = static_cast<uint8_t>(row[i] + predictor);
          }
          std::vector<uint8_t> got(length, 0xEE);
          switch (filter) {
            case 1:
              png_unfilter_sub(bpp, row.data(), got.data(), length);
              break;
            case 2:
              png_unfilter_up(bpp, row.data(), got.data(), p, length);
              break;
            case 3:
              png_unfilter_average(bpp, row.data(), got.data(), p, length);
              break;
            case 4:
              png_unfilter_paeth(bpp, row.data(), got.data(), p, length);
              break;
          }
          EXPECT_EQ(got, want) << "filter " << filter << " bpp " << bpp << " prev " << has_prev
                               << " length " << length;
        }
      }
    }
  }
}

}  // namespace

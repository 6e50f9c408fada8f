// The streamed conversion against the conversion through Image records
// (image_load_memory, convert_build_stacked, image_save_file): the same
// bytes for every size, colour type, filter and IDAT split, on one thread
// and on two. The fast inflater against zlib on damaged streams: the same
// codes and printed lines. Segments of the JPEG scan joined against the
// scan coded in one pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "deflate_writer.h"
#include "image/image.h"
#include "jpeg/jpeg_enc.h"
#include "png/png.h"
#include "png_oracle.h"
#include "test_util.h"
#include "util/alloc.h"

namespace {

// Photo-like samples with noise (so the scan has FF bytes to stuff, also
// where the segments join), and alpha that runs through all values.
std::vector<uint8_t> noisy_pixels(uint32_t width, uint32_t height, int channels, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t{width} * height * channels);
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      state = state * 1664525u + 1013904223u;
      uint8_t* p = &pixels[(size_t{y} * width + x) * channels];
      p[0] = static_cast<uint8_t>(x * 255 / (width + 1) + (state >> 28));
      p[1] = static_cast<uint8_t>((state >> 8) & 0xFF);
      p[2] = static_cast<uint8_t>(y * 7 + x * 3);
      if (channels == 4) p[3] = static_cast<uint8_t>((x + y) % 3 == 0 ? 255 : (state >> 16));
    }
  }
  return pixels;
}

// The reference: the whole picture, the whole stacked picture, the save.
std::vector<uint8_t> convert_through_images(const std::vector<uint8_t>& png,
                                            const std::string& output) {
  Image loaded = {};
  if (image_load_memory(&loaded, png.data(), static_cast<int32_t>(png.size())) != 0) return {};
  Image stacked = {image_kind_jpeg, 80, loaded.width, loaded.height * 2, nullptr};
  stacked.pixels = static_cast<uint8_t*>(track_alloc(loaded.width * loaded.height * 8));
  convert_build_stacked(loaded, stacked.pixels);
  int saved = image_save_file(&stacked, output.c_str());
  image_release(&loaded);
  image_release(&stacked);
  return saved == 0 ? read_file(output) : std::vector<uint8_t>{};
}

std::vector<uint8_t> convert_streamed(const std::string& input, ConvertThreads threads) {
  convert_set_threads(threads);
  StdoutCapture capture;
  int r = convert_png_file(input.c_str());
  std::string printed = capture.finish();
  convert_set_threads(convert_threads_auto);
  EXPECT_EQ(r, 0) << printed;
  EXPECT_EQ(printed, "(-------pixfold--------\n>" + input + "\n");
  std::string output = input.substr(0, input.size() - 4) + "_png.jpg";
  return read_file(output);
}

struct SizeCase {
  uint32_t width;
  uint32_t height;
};

// 1 × 1; widths and heights on both sides of the 8-pixel block edge; heights
// whose middle MCU row mixes colour and alpha rows (H mod 8 = 1 .. 7), and
// heights below 8 where the alpha half is shorter than that row; a picture
// large enough to be decoded on its own thread by default.
const SizeCase kSizes[] = {{1, 1},  {1, 9},   {9, 1},   {2, 3},   {7, 7},   {8, 8},
                           {8, 9},  {9, 8},   {16, 15}, {17, 13}, {33, 2},  {15, 4},
                           {5, 20}, {24, 17}, {40, 23}, {64, 64}, {3, 300}, {260, 257}};

TEST(ConvertStream, SameBytesAsTheConversionThroughImages) {
  TempDir dir;
  for (int color_type : {6, 2}) {
    for (const SizeCase& size : kSizes) {
      int channels = color_type == 6 ? 4 : 3;
      std::vector<uint8_t> pixels = noisy_pixels(size.width, size.height, channels, size.width);
      OraclePngOptions options;
      options.row_filters = {0, 1, 2, 3, 4};  // every filter, cycled over the rows
      options.idat_sizes = {97, 1, 4000};     // chunks that end mid-row
      std::vector<uint8_t> png =
          oracle_png_encode(pixels.data(), size.width, size.height, color_type, 8, options);
      ASSERT_FALSE(png.empty());
      char name_text[64];
      std::snprintf(name_text, sizeof name_text, "p%ux%uc%d", size.width, size.height, color_type);
      const std::string name = name_text;
      std::vector<uint8_t> expected = convert_through_images(png, dir.file(name + "_ref.jpg"));
      ASSERT_FALSE(expected.empty()) << name;
      write_file(dir.file(name + ".png"), png);
      for (ConvertThreads threads :
           {convert_threads_never, convert_threads_always, convert_threads_auto}) {
        EXPECT_EQ(convert_streamed(dir.file(name + ".png"), threads), expected)
            << name << " threads mode " << threads;
      }
    }
  }
}

// ---- The fast inflater against zlib ----

struct Capture {
  int result;
  std::string printed;
  std::vector<uint8_t> pixels;
};

// png_get_data (zlib alone) and the lines the loader adds for its failure.
Capture zlib_outcome(const std::vector<uint8_t>& file) {
  MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  Capture c = {};
  StdoutCapture capture;
  c.result = png_open_read(&stream, memory_source_read, &source);
  if (c.result == 0) {
    c.pixels.assign(size_t{stream.width} * stream.height * 4, 0);
    c.result = png_get_data(&stream, c.pixels.data());
  }
  c.printed = capture.finish();
  if (c.result != 0) {
    const char* text = png_error_text(c.result);
    c.printed.append(text).append("\npng_get_data error:").append(text).append("\n");
  }
  return c;
}

Capture loader_outcome(const std::vector<uint8_t>& file) {
  Image image = {};
  Capture c = {};
  StdoutCapture capture;
  c.result = image_load_memory(&image, file.data(), static_cast<int32_t>(file.size()));
  c.printed = capture.finish();
  if (c.result == 0) {
    c.pixels.assign(image.pixels, image.pixels + size_t{image.width} * image.height * 4);
    image_release(&image);
  }
  return c;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> out(size);
  compress(out.data(), &size, raw.data(), raw.size());
  out.resize(size);
  return out;
}

void fix_crc(std::vector<uint8_t>* file, size_t chunk) {
  uint32_t length = uint32_t{(*file)[chunk]} << 24 | uint32_t{(*file)[chunk + 1]} << 16 |
                    uint32_t{(*file)[chunk + 2]} << 8 | (*file)[chunk + 3];
  uint32_t crc = static_cast<uint32_t>(crc32(0, &(*file)[chunk + 4], length + 4));
  for (int k = 0; k < 4; k++)
    (*file)[chunk + 8 + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

TEST(ConvertStream, FastInflaterGivesZlibsOutcomes) {
  const uint32_t width = 40, height = 30;
  std::vector<uint8_t> pixels = noisy_pixels(width, height, 4, 7);
  std::vector<uint8_t> good = oracle_png_encode(pixels.data(), width, height, 6, 8);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(good, &chunks));
  std::vector<uint8_t> raw;
  ASSERT_TRUE(oracle_png_inflate(good, &raw));
  std::vector<uint8_t> zdata = zlib_compress(raw);

  struct Damage {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Damage> cases;
  cases.push_back({"intact", good});
  for (size_t cut : {size_t{40}, good.size() / 2, good.size() - 13, good.size() - 1}) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut)});
  }
  // A flipped bit inside the IDAT data at several places, CRC made right so
  // that the inflaters see it.
  const size_t idat = 33;  // the first chunk after the header
  for (size_t offset : {size_t{8}, size_t{9}, size_t{10}, size_t{200}, size_t{700}}) {
    std::vector<uint8_t> file = oracle_png_from_zlib(width, height, 6, 8, zdata);
    if (8 + offset >= zdata.size()) continue;
    file[idat + 8 + offset] ^= 0x10;
    fix_crc(&file, idat);
    cases.push_back({"flipped bit", file});
  }
  {
    std::vector<uint8_t> bad_check = zdata;
    bad_check.back() ^= 1;  // Adler-32
    cases.push_back({"bad check value", oracle_png_from_zlib(width, height, 6, 8, bad_check)});
    std::vector<uint8_t> longer = zdata;
    longer.push_back(0);  // a byte after the end of the zlib stream
    cases.push_back({"trailing byte", oracle_png_from_zlib(width, height, 6, 8, longer)});
    std::vector<uint8_t> header = zdata;
    header[1] ^= 1;  // header check
    cases.push_back({"bad header check", oracle_png_from_zlib(width, height, 6, 8, header)});
    std::vector<uint8_t> short_raw(raw.begin(), raw.end() - 5);
    cases.push_back(
        {"too few rows", oracle_png_from_zlib(width, height, 6, 8, zlib_compress(short_raw))});
    std::vector<uint8_t> long_raw = raw;
    long_raw.insert(long_raw.end(), 9, 0);
    cases.push_back(
        {"too many bytes", oracle_png_from_zlib(width, height, 6, 8, zlib_compress(long_raw))});
    std::vector<uint8_t> bad_filter = raw;
    bad_filter[(width * 4 + 1) * 7] = 5;  // row 7
    cases.push_back(
        {"filter type 5", oracle_png_from_zlib(width, height, 6, 8, zlib_compress(bad_filter))});
  }
  {
    // An empty IDAT before the end of the stream, and one after it.
    OraclePngOptions early;
    early.idat_sizes = {100, 0};
    cases.push_back(
        {"empty IDAT inside", oracle_png_encode(pixels.data(), width, height, 6, 8, early)});
    std::vector<OraclePngChunk> late = chunks;
    late.insert(late.end() - 1, OraclePngChunk{"IDAT", {}});
    cases.push_back({"empty IDAT after", oracle_png_join(late)});
    std::vector<OraclePngChunk> extra = chunks;
    extra.insert(extra.end() - 1, OraclePngChunk{"IDAT", {1, 2, 3}});
    cases.push_back({"IDAT after the end", oracle_png_join(extra)});
    std::vector<OraclePngChunk> no_end(chunks.begin(), chunks.end() - 1);
    cases.push_back({"no IEND", oracle_png_join(no_end)});
  }
  for (const Damage& d : cases) {
    Capture expected = zlib_outcome(d.file);
    Capture got = loader_outcome(d.file);
    EXPECT_EQ(got.printed, expected.printed) << d.name;
    EXPECT_EQ(got.result == 0, expected.result == 0) << d.name;
    if (expected.result == 0) {
      EXPECT_EQ(got.pixels, expected.pixels) << d.name;
    }
  }
  // The cases reach zlib's messages, not only the codec's codes.
  Capture flipped = zlib_outcome(cases[5].file);
  EXPECT_NE(flipped.result, 0);
}

// A picture large enough for the decoding thread, whose deflate stream has
// an incomplete literal/length code that ISA-L decodes and zlib refuses
// ("invalid literal/lengths set"). With threads the walk over the block
// headers runs on a thread of its own; its verdict must reach the
// conversion as the inline walk's does: the same lines, the same failure,
// no output, on one thread and on more.
TEST(ConvertStream, HeaderWalkApartRefusesWhatZlibRefuses) {
  const uint32_t width = 256, height = 256;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; y++) {
    raw.push_back(0);
    for (uint32_t x = 0; x < width * 3; x++) raw.push_back(static_cast<uint8_t>((x ^ y) & 127));
  }
  // Literals 0..127 and end-of-block, 8 bits each: 129 of 256 codes used.
  // No distance codes at all (allowed: the block has no matches).
  std::vector<uint8_t> lit(257, 0), dist = {0};
  for (uint32_t i = 0; i < 128; i++) lit[i] = 8;
  lit[256] = 8;
  std::vector<uint8_t> code_lengths(19, 0);
  code_lengths[0] = code_lengths[8] = 1;
  for (bool complete : {false, true}) {
    if (complete) {
      // The control: 255 codes of 8 bits and 2 of 9 (255/256 + 2/512 = 1).
      lit.assign(257, 8);
      lit[255] = lit[256] = 9;
      code_lengths.assign(19, 0);
      code_lengths[0] = 1;
      code_lengths[8] = code_lengths[9] = 2;
    }
    deflate_writer::Bits bits;
    deflate_writer::put_dynamic_header(&bits, true, 257, 1, 19, code_lengths,
                                       deflate_writer::plain_ops(lit, dist));
    deflate_writer::Code lc(lit);
    for (uint8_t b : raw) lc.put(&bits, b);
    lc.put(&bits, 256);
    std::vector<uint8_t> z = deflate_writer::zlib_wrap(bits.finish(), raw);
    std::vector<uint8_t> file = deflate_writer::png_file(width, height, 2, {z});
    ASSERT_EQ(deflate_writer::zlib_inflate(z, raw.size()).accepted, complete);

    TempDir dir;
    const std::string input = dir.file("walk.png");
    const std::string output = dir.file("walk_png.jpg");
    write_file(input, file);
    std::vector<std::string> lines;
    std::vector<std::vector<uint8_t>> outputs;
    for (ConvertThreads threads :
         {convert_threads_never, convert_threads_always, convert_threads_auto}) {
      std::remove(output.c_str());
      convert_set_threads(threads);
      StdoutCapture capture;
      int r = convert_png_file(input.c_str());
      lines.push_back(capture.finish() + "result " + std::to_string(r));
      convert_set_threads(convert_threads_auto);
      outputs.push_back(read_file(output));
    }
    EXPECT_EQ(lines[0].find("invalid literal/lengths set") != std::string::npos, !complete)
        << lines[0];
    EXPECT_EQ(outputs[0].empty(), !complete);
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_EQ(lines[i], lines[0]) << "complete " << complete << ", threads mode " << i;
      EXPECT_TRUE(outputs[i] == outputs[0]) << "complete " << complete << ", threads mode " << i;
    }
  }
}

// ---- Segments of the scan ----

int memory_sink(const void* data, int size, int count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size * count);
  return count;
}

// The first split MCU rows coded into the stream, the rest as a segment
// joined afterwards: the stream jpeg_encode writes in one pass.
TEST(ConvertStream, JoinedSegmentEqualsOnePass) {
  struct Case {
    int width, height, split;  // split: MCU rows before the segment
  };
  // The last: both parts far longer than the encoders' 4 KiB runs of scan
  // bytes, so runs are handed over mid-row and the join crosses them.
  const Case cases[] = {{8, 16, 1},   {13, 40, 2}, {64, 64, 4},   {9, 9, 1},
                        {100, 37, 3}, {3, 80, 9},  {301, 203, 12}};
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels = noisy_pixels(c.width, c.height, 4, c.width * 31 + c.split);
    std::vector<uint8_t> expected;
    int32_t count = 0;
    ASSERT_EQ(jpeg_encode(&expected, memory_sink, &count, pixels.data(), c.width, c.height, 4, 80),
              1);

    std::vector<uint8_t> joined, segment_bytes;
    JpegEncoder main, segment;
    int32_t main_count = 0, segment_count = 0;
    ASSERT_EQ(jpeg_enc_begin(&main, &joined, memory_sink, &main_count, c.width, c.height, 80), 1);
    jpeg_enc_begin_segment(&segment, &segment_bytes, memory_sink, &segment_count, c.width, 80);
    const int mcu_rows = (c.height + 7) / 8;
    for (int m = 0; m < mcu_rows; m++) {
      const uint8_t* rows[8];
      for (int r = 0; r < 8; r++) {
        int row = m * 8 + r < c.height ? m * 8 + r : c.height - 1;
        rows[r] = pixels.data() + size_t(row) * c.width * 4;
      }
      jpeg_enc_mcu_row(m < c.split ? &main : &segment, rows, 4);
    }
    jpeg_enc_end_segment(&segment);
    jpeg_enc_join_segment(&main, &segment, segment_bytes.data(), segment_bytes.size());
    jpeg_enc_finish(&main);
    EXPECT_EQ(joined, expected) << c.width << "x" << c.height << " split " << c.split;
    EXPECT_EQ(main_count, static_cast<int32_t>(expected.size()));
  }
}

// ---- Rows through a consumer ----

struct Recorder {
  std::vector<uint8_t> pixels;
  uint32_t row_length;
  std::vector<std::pair<uint32_t, uint32_t>> strips;
};

uint8_t* record_strip(void* user, uint32_t first, uint32_t) {
  auto* r = static_cast<Recorder*>(user);
  return r->pixels.data() + size_t{first} * r->row_length;
}

void record_rows(void* user, uint32_t first, uint32_t count) {
  static_cast<Recorder*>(user)->strips.push_back({first, count});
}

// Both inflaters hand over every row once, in order, in strips that never
// cross a multiple of 8 rows, whatever the IDAT split; the rows are libpng's.
TEST(ConvertStream, RowsArriveInOrderInGroupsOfEight) {
  const uint32_t width = 23, height = 45;
  std::vector<uint8_t> pixels = noisy_pixels(width, height, 3, 99);
  for (std::vector<uint32_t> split : {std::vector<uint32_t>{}, {1}, {50, 3}, {5000}}) {
    OraclePngOptions options;
    options.idat_sizes = split;
    std::vector<uint8_t> file = oracle_png_encode(pixels.data(), width, height, 2, 8, options);
    for (int inflater : {png_inflater_zlib, png_inflater_fast}) {
      MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
      png_stream stream;
      std::memset(&stream, 0, sizeof stream);
      ASSERT_EQ(png_open_read(&stream, memory_source_read, &source), 0);
      Recorder recorder = {std::vector<uint8_t>(pixels.size()), width * 3, {}};
      PngRowConsumer consumer = {record_strip, record_rows, &recorder};
      ASSERT_EQ(png_decode_rows(&stream, &consumer, inflater), 0);
      EXPECT_EQ(recorder.pixels, pixels);
      uint32_t next = 0;
      for (auto [first, count] : recorder.strips) {
        EXPECT_EQ(first, next);
        EXPECT_GE(count, 1u);
        EXPECT_LE(first % 8 + count, 8u);
        next = first + count;
      }
      EXPECT_EQ(next, height);
    }
  }
}

}  // namespace

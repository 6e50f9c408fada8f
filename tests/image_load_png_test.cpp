// The loader's PNG branch: what every kind of PngSuite file and every
// generated fixture prints and yields, and the pixels against libpng.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

// PNG bytes from PngSuite, from the oracle's encoder or from edited chunks pass through load,
// which captures what image_load_memory prints and returns. Files that should load go to
// expect_loads_like_libpng, which compares the pixels and releases them. Refused files must give
// -1, the exact printed text and, by expect_unchanged, a record still holding the values load put
// there. The texts are compared whole, so a changed message or a changed order of the loader's
// checks shows up here.
const std::string kUnsupported =
    "png_open_read error:The PNG is unsupported by korvex, too bad for you!\n";
const std::string kNoHeader =
    "png_open_read error:No PNG header found. Are you sure this is a PNG?\n";

// The same text is expected twice, first on a line alone and then behind the prefix. Failures of
// png_open_read show the prefixed line only.
std::string get_data_error(const std::string& text) {
  return text + "\npng_get_data error:" + text + "\n";
}

// After a result of 0 the image owns its pixels and the caller must release it. After a failure
// there is nothing to release.
struct Load {
  int result;
  std::string printed;
  Image image;
};

// Loads from memory into a record pre-set to recognisable values.
Load load(const std::vector<uint8_t>& file) {
  Load l;
  // No successful load gives these values together, so a partly written record is noticed. Quality
  // 42 is also expected to survive a successful load.
  l.image = {-7, 42, 1234, 5678, nullptr};
  StdoutCapture capture;
  l.result = image_load_memory(&l.image, file.data(), static_cast<int32_t>(file.size()));
  l.printed = capture.finish();
  return l;
}

void expect_unchanged(const Image& image, const std::string& name) {
  EXPECT_EQ(image.kind, -7) << name;
  EXPECT_EQ(image.quality, 42) << name;
  EXPECT_EQ(image.width, 1234u) << name;
  EXPECT_EQ(image.height, 5678u) << name;
  EXPECT_EQ(image.pixels, nullptr) << name;
}

// libpng's decode of an 8-bit RGB or RGBA file, as RGBA.
std::vector<uint8_t> libpng_rgba(const std::vector<uint8_t>& file, const std::string& name) {
  OraclePngImage image;
  std::string error;
  EXPECT_TRUE(oracle_png_decode(file, &image, &error)) << name << ": " << error;
  if (image.color_type == 6) return image.pixels;
  std::vector<uint8_t> rgba;
  // Three samples become four bytes with alpha 255, so 10, 20, 30 turns into 10, 20, 30, 255.
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    rgba.insert(rgba.end(), {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], 255});
  }
  return rgba;
}

// reference: a file with the same pixels that libpng accepts (libpng refuses
// chunks between IDAT chunks, which the loader skips).
void expect_loads_like_libpng(const std::vector<uint8_t>& file, const std::string& name,
                              const std::vector<uint8_t>* reference = nullptr) {
  Load l = load(file);
  // A failed ASSERT leaves only this helper, so a caller's loop goes on with the next file. It
  // also keeps the null pixels of a failed load from being read below.
  ASSERT_EQ(l.result, 0) << name;
  EXPECT_EQ(l.printed, "") << name;
  EXPECT_EQ(l.image.kind, image_kind_png) << name;
  EXPECT_EQ(l.image.quality, 42) << name;
  std::vector<uint8_t> expected = libpng_rgba(reference != nullptr ? *reference : file, name);
  // std::equal reads as many bytes from the loader's pixels as expected holds, so the sizes must
  // agree first.
  ASSERT_EQ(expected.size(), size_t{l.image.width} * l.image.height * 4) << name;
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), l.image.pixels)) << name;
  image_release(&l.image);
}

// What the loader prints for a PngSuite file, from what its name says
// (PngSuite's naming: interlace n/i, colour type, g/c/p/a, bit depth) and,
// for the deliberately corrupted x* files, from what each one breaks.
// Empty with loads set: an 8-bit RGB or RGBA image that must load.
struct Expectation {
  bool loads;
  std::string printed;
};

// The order of the checks is the order in which the loader refuses. A file with several
// unsupported properties prints only the line of the first one, so moving a check here changes the
// expected text.
Expectation expected_for(const std::string& name) {
  static const std::map<std::string, Expectation> corrupted = {
      // A first byte, second byte or fourth byte off: not taken for a PNG.
      {"xs1n0g01.png", {false, ""}},
      {"xs2n0g01.png", {false, ""}},
      {"xs4n0g01.png", {false, ""}},
      {"xs7n0g01.png", {false, kNoHeader}},
      {"xcrn0g04.png", {false, kNoHeader}},
      {"xlfn0g04.png", {false, kNoHeader}},
      {"xc1n0g08.png", {false, "png->color_type:1\n" + kUnsupported}},
      {"xc9n2c08.png", {false, "png->color_type:9\n" + kUnsupported}},
      {"xd0n2c08.png", {false, "png->depth:0\n" + kUnsupported}},
      {"xd3n2c08.png", {false, "png->depth:3\n" + kUnsupported}},
      {"xd9n2c08.png", {false, "png->depth:99\n" + kUnsupported}},
      // 1-bit grey: refused at the header before their damage is reached.
      {"xcsn0g01.png", {false, "png->depth:1\n" + kUnsupported}},
      {"xdtn0g01.png", {false, "png->depth:1\n" + kUnsupported}},
      {"xhdn0g08.png", {false, "png_open_read error:CRC or chunk length error.\n"}},
  };
  // The damaged files are looked up first, because their names describe the picture and not the
  // damage that decides the outcome.
  auto found = corrupted.find(name);
  if (found != corrupted.end()) return found->second;
  // In "basn2c08.png" character 3 is n, character 4 is 2 and characters 6 and 7 are 08: not
  // interlaced, RGB, 8 bits, so it must load.
  bool interlaced = name[3] == 'i';
  int color_type = name[4] - '0';
  int depth = std::stoi(name.substr(6, 2));
  // Colour type comes before depth: a 4-bit palette file prints its colour type and not its depth.
  if (color_type == 3) return {false, "png->color_type:3\n" + kUnsupported};
  if (depth != 8 && depth != 16)
    return {false, "png->depth:" + std::to_string(depth) + "\n" + kUnsupported};
  // Depth 16 passes the check above, so an interlaced 16-bit file is refused here for its
  // interlacing and never reaches the 16-bit line.
  if (interlaced) return {false, "png->interlace_method:1\n" + kUnsupported};
  if (depth == 16) return {false, "korvex: 16 bits per channel not supported\n"};
  // Grey, with or without alpha, gets this far only at 8 bits. At 16 bits the line above has
  // already answered.
  if (color_type != 2 && color_type != 6) {
    return {false, "bogus color type " + std::to_string(color_type) + "\n"};
  }
  return {true, ""};
}

TEST(ImageLoadPng, PngSuite) {
  ASSERT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  std::vector<std::string> names;
  DIR* dir = opendir(pngsuite_dir().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Eight characters before ".png" are what the fixed positions in expected_for count on.
    if (name.size() == 12 && name.compare(8, 4, ".png") == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes failures appear in the same order on each run.
  std::sort(names.begin(), names.end());
  // Without a lower bound, an almost empty folder would pass with hardly anything checked.
  ASSERT_GT(names.size(), 150u);

  int loaded = 0;
  for (const std::string& name : names) {
    std::vector<uint8_t> file = read_file(pngsuite_dir() + "/" + name);
    Expectation expected = expected_for(name);
    if (expected.loads) {
      expect_loads_like_libpng(file, name);
      loaded++;
      continue;
    }
    Load l = load(file);
    EXPECT_EQ(l.result, -1) << name;
    EXPECT_EQ(l.printed, expected.printed) << name;
    expect_unchanged(l.image, name);
  }
  // This guards the expectations themselves: if expected_for called too many files refused, few
  // pixels would ever be compared.
  EXPECT_GE(loaded, 30);
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // The shifted term keeps the pattern from repeating every 256 bytes: with seed 29, byte 0 is 0
  // but byte 256 is 8.
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * seed + (i >> 5));
  return bytes;
}

std::vector<uint8_t> fixture(uint32_t width, uint32_t height, int color_type, int depth,
                             const OraclePngOptions& options = {}) {
  // Channels by PNG colour type. Types 1 and 5 do not exist and have 0.
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  // Rows are rounded up to whole bytes: 3 pixels of 4 bits are 12 bits, and (12 + 7) / 8 gives 2
  // bytes.
  size_t row_bytes = (size_t{width} * kChannels[color_type] * depth + 7) / 8;
  std::vector<uint8_t> pixels = pattern(row_bytes * height, 29);
  return oracle_png_encode(pixels.data(), width, height, color_type, depth, options);
}

TEST(ImageLoadPng, GeneratedFixturesLoadLikeLibpng) {
  OraclePngOptions options;
  options.row_filters = {0, 1, 2, 3, 4};
  options.idat_sizes = {5, 31};
  options.between_idat = {{"tEXt", {'a', 0, 'b'}}};
  for (int color_type : {2, 6}) {
    // The pixels depend only on size and format, so this plain file holds the same picture as the
    // one with filters, small IDAT chunks and a text chunk between them.
    std::vector<uint8_t> reference = fixture(19, 11, color_type, 8);
    expect_loads_like_libpng(fixture(19, 11, color_type, 8, options),
                             "colour type " + std::to_string(color_type), &reference);
  }
  expect_loads_like_libpng(fixture(640, 480, 2, 8), "large RGB");
}

// A sink for png_open_output that takes everything: it returns the full count, as fwrite does on
// success.
int32_t append_bytes(const void* data, uint32_t size, uint32_t count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size_t{size} * count);
  return static_cast<int32_t>(count);
}

std::vector<uint8_t> with_filter_5() {
  // Two rows of 1 filter byte and 2 RGBA pixels make 2 × 9 = 18 bytes. The filter bytes are at 0
  // and 9, so the first row is valid and the second has type 5, one past the last defined filter.
  std::vector<uint8_t> raw(2 * (1 + 2 * 4), 9);
  raw[0] = 0;
  raw[9] = 5;
  std::vector<uint8_t> z(compressBound(raw.size()));
  // compress takes the room in size and leaves the length used there, so z is cut to it
  // afterwards.
  uLongf size = z.size();
  compress(z.data(), &size, raw.data(), raw.size());
  z.resize(size);
  return oracle_png_from_zlib(2, 2, 6, 8, z);
}

TEST(ImageLoadPng, RefusedFilesPrintTheirLines) {
  const std::vector<uint8_t> rgba = fixture(4, 4, 6, 8);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(rgba, &chunks));  // IHDR, IDAT, IEND
  ASSERT_EQ(chunks.size(), 3u);

  std::vector<uint8_t> bad_signature = rgba;
  bad_signature[4] = 0x0A;
  std::vector<uint8_t> bad_idat_crc = rgba;
  // The signature (8 bytes) and IHDR (25) end at 33. Length and type take 8 more, then comes the
  // data, so this is the first byte of the IDAT's CRC.
  bad_idat_crc[33 + 8 + chunks[1].data.size()] ^= 0x01;
  std::vector<OraclePngChunk> bad_zlib = chunks;
  // The expected lines name zlib and not the CRC, so this chunk has to be joined with a CRC that
  // matches the changed data.
  bad_zlib[1].data[1] ^= 0x01;  // FCHECK no longer makes the header a multiple of 31
  std::vector<uint8_t> header_length_12 = rgba;
  // Bytes 8 to 11 hold the first chunk's length, high byte first, so this turns 13 into 12. The
  // loader prints that number before its error.
  header_length_12[11] = 12;
  // 65536 × 65536 × 4 is 2 to the power 34, which cut to 32 bits would be 0. The expected line is
  // about the size, so the empty image data is never reached.
  std::vector<uint8_t> huge = oracle_png_from_zlib(65536, 65536, 6, 8, {});
  OraclePngOptions adam7;
  adam7.interlace = true;

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string printed;
  };
  // Header faults give one error line, while faults met in reading the image data give the doubled
  // text of get_data_error. A missing IEND belongs to the second kind: the load fails although the
  // image data is whole.
  const Case cases[] = {
      {"16-bit RGBA", fixture(3, 3, 6, 16), "korvex: 16 bits per channel not supported\n"},
      {"16-bit grey", fixture(3, 3, 0, 16), "korvex: 16 bits per channel not supported\n"},
      {"grey", fixture(3, 3, 0, 8), "bogus color type 0\n"},
      {"grey + alpha", fixture(3, 3, 4, 8), "bogus color type 4\n"},
      {"palette", fixture(3, 3, 3, 8), "png->color_type:3\n" + kUnsupported},
      {"4-bit palette", fixture(3, 3, 3, 4), "png->color_type:3\n" + kUnsupported},
      {"2-bit grey", fixture(3, 3, 0, 2), "png->depth:2\n" + kUnsupported},
      {"interlaced RGBA", fixture(9, 9, 6, 8, adam7), "png->interlace_method:1\n" + kUnsupported},
      {"signature byte 5 damaged", bad_signature, kNoHeader},
      {"header length 12", header_length_12,
       "12\npng_open_read error:CRC or chunk length error.\n"},
      {"damaged IDAT CRC", bad_idat_crc, get_data_error("CRC or chunk length error.")},
      {"filter type 5", with_filter_5(), get_data_error("Unknown filter method used in scanline.")},
      {"missing IEND", oracle_png_join({chunks[0], chunks[1]}),
       get_data_error("Unknown file error.")},
      {"no IDAT", oracle_png_join({chunks[0], chunks[2]}),
       get_data_error("zlib reported an error.")},
      {"damaged zlib header", oracle_png_join(bad_zlib),
       "incorrect header check\n" + get_data_error("zlib reported an error.")},
      {"only the signature", std::vector<uint8_t>(rgba.begin(), rgba.begin() + 8),
       "png_open_read error:CRC or chunk length error.\n"},
      {"width × height × 4 beyond 32 bits", huge, "image too large:65536x65536\n"},
  };
  for (const Case& c : cases) {
    Load l = load(c.file);
    EXPECT_EQ(l.result, -1) << c.name;
    EXPECT_EQ(l.printed, c.printed) << c.name;
    expect_unchanged(l.image, c.name);
  }
}

// Found by fuzzing: a first chunk of 13 bytes (not named IHDR) for an image
// 1145636608 pixels wide and 0 rows high loads as an empty record, and its
// pixels (none) write back as a PNG that reads back.
TEST(ImageLoadPng, FuzzRegressionWideImageWithoutRows) {
  std::vector<uint8_t> file =
      read_file(source_path("fuzz/corpus/png_fuzz/regress_wide_image_without_rows.png"));
  // An empty file here means the corpus file was not read, which is kept apart from a failure of
  // the loader.
  ASSERT_FALSE(file.empty());
  Load l = load(file);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(l.printed, "");
  EXPECT_EQ(l.image.kind, image_kind_png);
  // Four bytes per pixel make a row of 4582546432 bytes, more than 32 bits hold, yet with 0 rows
  // the whole picture needs 0 bytes. A size check on the row alone would refuse this file.
  EXPECT_EQ(l.image.width, 1145636608u);
  EXPECT_EQ(l.image.height, 0u);
  png_stream out;
  // The stream is cleared before it is opened, so none of its fields starts with an indeterminate
  // value.
  std::memset(&out, 0, sizeof out);
  std::vector<uint8_t> written;
  ASSERT_EQ(png_open_output(&out, append_bytes, &written), 0);
  EXPECT_EQ(png_put_data(&out, l.image.width, l.image.height, 8, 6, l.image.pixels), 0);
  // Reading back what was written checks that the writer also copes with the wide row and no image
  // rows.
  Load again = load(written);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.image.width, 1145636608u);
  image_release(&l.image);
  image_release(&again.image);
}

TEST(ImageLoadPng, LoadingTwiceGivesTheSameRecord) {
  std::vector<uint8_t> file = fixture(23, 17, 6, 8);
  Load first = load(file);
  // The first record is still held during the second load, so state left over from one load to the
  // next could show in the comparison.
  Load second = load(file);
  ASSERT_EQ(first.result, 0);
  ASSERT_EQ(second.result, 0);
  EXPECT_EQ(first.image.width, second.image.width);
  EXPECT_EQ(first.image.height, second.image.height);
  // The comparison covers 23 × 17 × 4 = 1564 bytes and relies on both loads having succeeded,
  // which the ASSERT lines make sure of.
  EXPECT_EQ(std::memcmp(first.image.pixels, second.image.pixels, 23 * 17 * 4), 0);
  image_release(&first.image);
  image_release(&second.image);
}

}  // namespace

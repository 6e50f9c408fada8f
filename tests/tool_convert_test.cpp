// The whole conversion, run as a process on PNGs written by libpng and read
// back with libjpeg-turbo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "jpeg_oracle.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

// Straight colour and alpha, not yet multiplied together. tiled_rgba copies the fields in this
// order into the four bytes of each pixel.
struct Rgba {
  uint8_t r, g, b, a;
};

// A sprite with flat 8 × 8 tiles of known colour and alpha (so JPEG error
// stays small inside each tile), ending in ragged right and bottom edges.
std::vector<uint8_t> tiled_rgba(uint32_t width, uint32_t height, const std::vector<Rgba>& tiles) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      // The tiles per row are rounded up so that a ragged last column counts as a tile: width 45
      // gives (45 + 7) / 8 = 6. Pixel (8, 8) is then tile 1 * 6 + 1 = 7, which wraps to 0 in a
      // list of seven. The list must not be empty, or the remainder divides by zero.
      const Rgba& t = tiles[(y / 8 * ((width + 7) / 8) + x / 8) % tiles.size()];
      uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      p[0] = t.r;
      p[1] = t.g;
      p[2] = t.b;
      p[3] = t.a;
    }
  }
  return pixels;
}

void write_rgba_png(const std::string& path, uint32_t width, uint32_t height,
                    const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> file = oracle_png_encode(rgba.data(), width, height, 6, 8);
  // A failed ASSERT leaves only this helper: the calling test goes on, without the file.
  ASSERT_FALSE(file.empty());
  write_file(path, file);
}

// For tests that look at names, messages and exit status; the picture is smaller than one tile, so
// a single colour fills it.
void write_small_png(const std::string& path) {
  write_rgba_png(path, 3, 2, tiled_rgba(3, 2, {{1, 2, 3, 4}}));
}

// Folders themselves are left out, so an empty one goes unnoticed, while a leftover file at any
// depth shows up when the set is compared.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      names.insert(std::filesystem::relative(entry.path(), dir).string());
    }
  }
  return names;
}

const char kBanner[] = "(-------pixfold--------\n";

// A final ".png" turns into "_png.jpg", and any other name has that added whole, so "name." keeps
// its dot. Dots in a folder's name, as in "a.b/c", must not be taken for an extension.
TEST(ToolConvert, OutputNamesBesideTheInput) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a.b"));
  std::filesystem::create_directories(dir.file("dir.v2"));
  const std::vector<std::string> inputs = {"photo.final.png", "noext",       "name.", ".png",
                                           "a.b/c",           "dir.v2/noext"};
  for (const std::string& input : inputs) write_small_png(dir.file(input));

  ProcessResult run = run_pixfold(inputs, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::string expected_output;
  // The brackets make a std::string first; without them this would add two char pointers, which
  // does not compile.
  for (const std::string& input : inputs) expected_output += kBanner + (">" + input + "\n");
  EXPECT_EQ(run.output, expected_output);

  // Starting from the inputs also checks that they survive and that nothing else is left beside
  // them.
  std::set<std::string> expected(inputs.begin(), inputs.end());
  for (const char* output : {"photo.final_png.jpg", "noext_png.jpg", "name._png.jpg", "_png.jpg",
                             "a.b/c_png.jpg", "dir.v2/noext_png.jpg"}) {
    expected.insert(output);
  }
  EXPECT_EQ(files_in(dir.path()), expected);
}

TEST(ToolConvert, AFailingFileDoesNotStopTheNext) {
  TempDir dir;
  write_small_png(dir.file("good.png"));
  // bad.png is never created. It comes first so that the good file has a failure before it, and
  // the exit status must stay 1 despite the later success.
  ProcessResult run = run_pixfold({"bad.png", "good.png"}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, std::string("can't open:bad.png\n") + kBanner + ">good.png\n");
  EXPECT_TRUE(file_exists(dir.file("good_png.jpg")));
}

TEST(ToolConvert, StackedPictureHoldsPremultipliedColourAndAlpha) {
  const uint32_t width = 45, height = 27;  // ragged edges on both sides
  // Seven tiles against six per row shift the pattern by one each row, so the columns differ from
  // row to row. The white tile with alpha 0 must come out black above.
  const std::vector<Rgba> tiles = {{200, 100, 50, 128}, {10, 220, 90, 255}, {255, 255, 255, 0},
                                   {90, 40, 250, 64},   {0, 0, 0, 255},     {255, 255, 255, 255},
                                   {128, 128, 128, 200}};
  std::vector<uint8_t> rgba = tiled_rgba(width, height, tiles);
  TempDir dir;
  write_rgba_png(dir.file("sprite.png"), width, height, rgba);
  // An existing output is replaced.
  write_file(dir.file("sprite_png.jpg"), {'o', 'l', 'd'});

  ProcessResult run = run_pixfold({"sprite.png"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;

  std::vector<uint8_t> decoded;
  OracleJpegInfo info;
  std::string error;
  ASSERT_TRUE(oracle_jpeg_decode(read_file(dir.file("sprite_png.jpg")), 3, &decoded, &info, &error))
      << error;
  EXPECT_EQ(info.width, static_cast<int>(width));
  EXPECT_EQ(info.height, static_cast<int>(2 * height));
  EXPECT_EQ(info.components, 3);
  EXPECT_FALSE(info.progressive);
  // Factors of 1 throughout mean that no component is stored at reduced resolution.
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(info.h_samp[c], 1);
    EXPECT_EQ(info.v_samp[c], 1);
  }

  // What the picture must be: colour × alpha / 255 above, alpha as grey below.
  std::vector<uint8_t> expected(size_t{width} * 2 * height * 3);
  for (size_t i = 0; i < size_t{width} * height; i++) {
    uint32_t a = rgba[4 * i + 3];
    for (int c = 0; c < 3; c++) {
      // The division rounds down: 128 * 200 / 255 is 100.39, stored as 100.
      expected[3 * i + c] = static_cast<uint8_t>(a * rgba[4 * i + c] / 255);
      // The alpha half starts width * height pixels later, here at pixel 45 * 27 = 1215.
      expected[3 * (i + size_t{width} * height) + c] = static_cast<uint8_t>(a);
    }
  }
  EXPECT_GT(psnr(expected, decoded), 30.0);
  // Tile centres are flat, so quality 80 brings them back within a few levels:
  // (200, 100, 50) at alpha 128 is (100, 50, 25) above and 128 below.
  const uint32_t cx = 3, cy = 3;  // centre of the first tile
  const uint8_t* top = &decoded[(cy * width + cx) * 3];
  // Row 3 + 27 = 30 lies in the block of rows 24 to 31, which also holds the last three colour
  // rows, as 27 is no multiple of 8.
  const uint8_t* bottom = &decoded[((cy + height) * width + cx) * 3];
  const int want_top[3] = {100, 50, 25};
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(top[c], want_top[c], 4) << c;
    EXPECT_NEAR(bottom[c], 128, 4) << c;
  }
}

TEST(ToolConvert, RgbPngGetsAnOpaqueAlphaHalf) {
  // Height a multiple of 8: the alpha half starts on a block boundary, so its
  // blocks are flat white with nothing of the colours ringing into them.
  const uint32_t width = 19, height = 16;
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  // Every pixel is (60, 110, 160). With full alpha the multiplication changes nothing, so the
  // source can be compared directly with the top half.
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(60 + i % 3 * 50);
  TempDir dir;
  write_file(dir.file("opaque.png"), oracle_png_encode(rgb.data(), width, height, 2, 8));
  ProcessResult run = run_pixfold({"opaque.png"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<uint8_t> decoded;
  std::string error;
  ASSERT_TRUE(
      oracle_jpeg_decode(read_file(dir.file("opaque_png.jpg")), 3, &decoded, nullptr, &error));
  // The split below relies on this size: colour fills the first rgb.size() bytes, alpha the rest.
  ASSERT_EQ(decoded.size(), rgb.size() * 2);
  std::vector<uint8_t> top(decoded.begin(), decoded.begin() + static_cast<long>(rgb.size()));
  EXPECT_GT(psnr(rgb, top), 35.0);
  for (size_t i = rgb.size(); i < decoded.size(); i++) ASSERT_GE(decoded[i], 253) << i;
}

struct RefusedCase {
  const char* name;
  uint32_t width, height;
  int color_type, depth;
  const char* printed;  // before "can't open:x.png" or the like; %s is the path
};

TEST(ToolConvert, RefusedPngsWriteNothing) {
  // A JPEG frame's sides are 16-bit, at most 65535. Width 65536 is one too many, and height 32768
  // becomes 65536 once doubled.
  const RefusedCase cases[] = {
      {"too wide for a JPEG frame", 65536, 1, 6, 8, "too large:x.png\n"},
      {"too tall once stacked", 1, 32768, 2, 8, "too large:x.png\n"},
      {"16-bit", 2, 2, 6, 16, "korvex: 16 bits per channel not supported\ncan't open:x.png\n"},
      {"grey", 2, 2, 0, 8, "bogus color type 0\ncan't open:x.png\n"},
      {"grey with alpha", 2, 2, 4, 8, "bogus color type 4\ncan't open:x.png\n"},
  };
  for (const RefusedCase& c : cases) {
    TempDir dir;
    int channels = c.color_type == 6 ? 4 : c.color_type == 2 ? 3 : c.color_type == 4 ? 2 : 1;
    // Bytes per sample follow the depth: the 2 × 2 RGBA case at 16 bits needs 2 * 2 * 4 * 2 = 32.
    std::vector<uint8_t> pixels(size_t{c.width} * c.height * channels * (c.depth / 8), 7);
    write_file(dir.file("x.png"),
               oracle_png_encode(pixels.data(), c.width, c.height, c.color_type, c.depth));
    ProcessResult run = run_pixfold({"x.png"}, dir.path());
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.output, c.printed) << c.name;
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"x.png"}) << c.name;
  }
}

TEST(ToolConvert, UnwritableOutputIsReportedAndLeftAlone) {
  TempDir dir;
  write_small_png(dir.file("x.png"));
  // A folder in the output's place: no rename can replace it, even as root.
  std::filesystem::create_directories(dir.file("x_png.jpg/keep"));
  ProcessResult run = run_pixfold({"x.png"}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  // The banner and name are still expected here, unlike for a file that can't be opened, so they
  // don't mean that the output was written.
  EXPECT_EQ(run.output, std::string(kBanner) + ">x.png\ncan't write:x_png.jpg\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("x_png.jpg/keep")));
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"x.png"}) << "no temporary file left";
}

}  // namespace

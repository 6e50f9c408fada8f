// pixfold-unfold as a process: the round trip with pixfold checked against
// libpng and libjpeg-turbo, every bad input, and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "jpeg_oracle.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

// A sprite-like RGBA picture: a soft-edged disc of colour gradients on a
// fully transparent background, opaque in its middle, so that alpha 0, 255
// and everything between occur. Smooth, as JPEG expects: a sharp edge
// rings by ten levels and more at quality 80.
std::vector<uint8_t> make_sprite(uint32_t width, uint32_t height, int seed) {
  std::vector<uint8_t> p(size_t{width} * height * 4);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  const double radius = std::min(width, height) * 0.45;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      uint8_t* q = &p[(size_t{y} * width + x) * 4];
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      double a = std::clamp((radius - d) / (radius * 0.5), 0.0, 1.0);
      q[0] = static_cast<uint8_t>((x * 255) / std::max(width - 1, 1u));
      q[1] = static_cast<uint8_t>((y * 255) / std::max(height - 1, 1u));
      q[2] = static_cast<uint8_t>((x + y) * 200 / (width + height) + seed * 20);
      q[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return p;
}

// Writes the sprite as name.png (through libpng) and folds it with pixfold
// into name_png.jpg; returns the sprite's pixels.
std::vector<uint8_t> fold_sprite(const TempDir& dir, const std::string& name, uint32_t width,
                                 uint32_t height, int seed = 0) {
  std::vector<uint8_t> pixels = make_sprite(width, height, seed);
  write_file(dir.file(name + ".png"), oracle_png_encode(pixels.data(), width, height, 6, 8));
  ProcessResult folded = run_pixfold({name + ".png"}, dir.path());
  EXPECT_EQ(folded.exit_code, 0) << folded.output;
  EXPECT_TRUE(file_exists(dir.file(name + "_png.jpg")));
  return pixels;
}

// One JSON object of scalar values, key order kept: enough for the lines
// --json prints (strings without escapes in these tests).
std::vector<std::pair<std::string, std::string>> parse_json_line(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> fields;
  EXPECT_TRUE(line.size() >= 2 && line.front() == '{' && line.back() == '}') << line;
  size_t i = 1;
  while (i < line.size() - 1) {
    size_t key_end = line.find('"', i + 1);
    std::string key = line.substr(i + 1, key_end - i - 1);
    size_t value_start = key_end + 2;  // past '":'
    size_t value_end;
    if (line[value_start] == '"') {
      value_end = line.find('"', value_start + 1) + 1;
    } else {
      value_end = line.find_first_of(",}", value_start);
    }
    fields.emplace_back(key, line.substr(value_start, value_end - value_start));
    i = value_end + 1;
  }
  return fields;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> folder_listing(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

double psnr_of(double squared_error, double samples) {
  if (squared_error == 0) return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 / (squared_error / samples));
}

// The tolerance between --compare's figures and those computed from
// libjpeg-turbo's decode of the same JPEG. The two decoders' integer IDCTs
// (Chen-Wang here, LL&M "islow" there) round differently, by a level here
// and there; on these pictures the PSNRs differ by at most 0.03 dB. 0.1 dB
// leaves room for that without hiding a wrong formula: rounding ⌊A·C/255⌋
// up instead of down moves psnr_colour by 0.15 to 1 dB on these pictures.
constexpr double kPsnrTolerance = 0.1;

TEST(UnfoldTool, RoundTripMatchesTheOracles) {
  struct Size {
    uint32_t width;
    uint32_t height;
    bool smooth;  // the disc's soft edge spans 8 pixels or more
  };
  // Heights that cut an 8-row block row of the stacked JPEG and ones that
  // do not; widths that are not multiples of 8.
  const Size sizes[] = {
      {64, 64, true}, {90, 45, true}, {37, 21, false}, {100, 3, false}, {9, 40, false}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    TempDir dir;
    std::vector<uint8_t> original = fold_sprite(dir, "sprite", size.width, size.height);
    ProcessResult r = run_unfold({"--compare", "--json", "sprite_png.jpg"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.errors, "");

    // The PNG as libpng reads it.
    OraclePngImage png;
    std::string error;
    ASSERT_TRUE(oracle_png_decode(read_file(dir.file("sprite_unfolded.png")), &png, &error))
        << error;
    ASSERT_EQ(png.width, size.width);
    ASSERT_EQ(png.height, size.height);
    ASSERT_EQ(png.color_type, 6);
    ASSERT_EQ(png.depth, 8);

    // The same JPEG as libjpeg-turbo decodes it, rebuilt by the rule.
    std::vector<uint8_t> jpeg = read_file(dir.file("sprite_png.jpg"));
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(oracle_jpeg_decode(jpeg, 3, &rgb, nullptr, &error)) << error;
    const size_t count = size_t{size.width} * size.height;
    double colour_sq = 0, alpha_sq = 0, oracle_colour_sq = 0, oracle_alpha_sq = 0;
    int max_alpha = 0, oracle_max_alpha = 0;
    // Alpha rows whose 8-row block of the stacked JPEG holds colour rows
    // too (when the height is not a multiple of 8) carry the colour's
    // compression noise; the others only the grey's.
    int max_alpha_clean_rows = 0;
    for (size_t i = 0; i < count; i++) {
      const uint8_t* top = &rgb[3 * i];
      const uint8_t* bottom = &rgb[3 * (count + i)];
      const int oracle_alpha = (bottom[0] + bottom[1] + bottom[2] + 1) / 3;
      const int a = original[4 * i + 3];
      const int unfolded_alpha = png.pixels[4 * i + 3];
      // The unfolded alpha is the oracle's within the IDCTs' difference.
      ASSERT_LE(std::abs(unfolded_alpha - oracle_alpha), 2) << i;
      alpha_sq += (unfolded_alpha - a) * (unfolded_alpha - a);
      oracle_alpha_sq += (oracle_alpha - a) * (oracle_alpha - a);
      max_alpha = std::max(max_alpha, std::abs(unfolded_alpha - a));
      const size_t stacked_row = size.height + i / size.width;
      if (stacked_row / 8 * 8 >= size.height) {
        max_alpha_clean_rows = std::max(max_alpha_clean_rows, std::abs(unfolded_alpha - a));
      }
      oracle_max_alpha = std::max(oracle_max_alpha, std::abs(oracle_alpha - a));
      for (int c = 0; c < 3; c++) {
        const int expected = a * original[4 * i + c] / 255;
        // Premultiplying the unfolded colour again gives back what went in,
        // up to JPEG's loss and the rounding of the division.
        const int again = unfolded_alpha * png.pixels[4 * i + c] / 255;
        colour_sq += (again - expected) * (again - expected);
        oracle_colour_sq += (top[c] - expected) * (top[c] - expected);
      }
      if (unfolded_alpha == 0) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        ASSERT_EQ(0, std::memcmp(&png.pixels[4 * i], zero, 4)) << i;
      }
    }
    if (size.smooth) {
      EXPECT_LE(max_alpha_clean_rows, 8) << "alpha within a few levels of the original's";
    }
    EXPECT_GT(psnr_of(alpha_sq, count), 35.0);
    EXPECT_GT(psnr_of(colour_sq, 3.0 * count), 30.0) << "premultiplied colour close";

    // --compare's figures against the oracle's.
    std::vector<std::string> out = lines_of(r.output);
    ASSERT_EQ(out.size(), 1u) << r.output;
    auto fields = parse_json_line(out[0]);
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : fields) {
      keys.push_back(key);
      values[key] = value;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "original", "width", "height", "psnr_colour",
                                              "psnr_alpha", "max_alpha_error", "png_bytes",
                                              "jpeg_bytes", "saved"}));
    EXPECT_EQ(values["file"], "\"sprite_png.jpg\"");
    EXPECT_EQ(values["original"], "\"sprite.png\"");
    EXPECT_EQ(values["width"], std::to_string(size.width));
    EXPECT_EQ(values["height"], std::to_string(size.height));
    EXPECT_NEAR(std::atof(values["psnr_colour"].c_str()), psnr_of(oracle_colour_sq, 3.0 * count),
                kPsnrTolerance);
    EXPECT_NEAR(std::atof(values["psnr_alpha"].c_str()), psnr_of(oracle_alpha_sq, count),
                kPsnrTolerance);
    EXPECT_LE(std::abs(std::atoi(values["max_alpha_error"].c_str()) - oracle_max_alpha), 2);
    const size_t png_bytes = read_file(dir.file("sprite.png")).size();
    EXPECT_EQ(values["png_bytes"], std::to_string(png_bytes));
    EXPECT_EQ(values["jpeg_bytes"], std::to_string(jpeg.size()));
    EXPECT_NEAR(std::atof(values["saved"].c_str()),
                1.0 - static_cast<double>(jpeg.size()) / static_cast<double>(png_bytes), 1e-6);
  }
}

TEST(UnfoldTool, TableHasARowPerFileAndATotal) {
  TempDir dir;
  fold_sprite(dir, "a", 40, 30, 1);
  fold_sprite(dir, "b", 24, 24, 2);
  ProcessResult r = run_unfold({"--compare", "a_png.jpg", "b_png.jpg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  std::vector<std::string> out = lines_of(r.output);
  ASSERT_EQ(out.size(), 4u) << r.output;
  EXPECT_NE(out[0].find("psnr_colour"), std::string::npos);
  EXPECT_NE(out[0].find("saved"), std::string::npos);
  EXPECT_TRUE(out[1].ends_with("  a_png.jpg")) << out[1];
  EXPECT_TRUE(out[2].ends_with("  b_png.jpg")) << out[2];
  EXPECT_TRUE(out[3].ends_with("  total")) << out[3];
  // The total's byte counts are the sums of the rows'.
  const size_t png = read_file(dir.file("a.png")).size() + read_file(dir.file("b.png")).size();
  const size_t jpeg =
      read_file(dir.file("a_png.jpg")).size() + read_file(dir.file("b_png.jpg")).size();
  const std::string png_text = std::to_string(png);
  const std::string jpeg_text = std::to_string(jpeg);
  EXPECT_NE(out[3].find(png_text), std::string::npos) << out[3];
  EXPECT_NE(out[3].find(jpeg_text), std::string::npos) << out[3];
  EXPECT_TRUE(file_exists(dir.file("a_unfolded.png")));
  EXPECT_TRUE(file_exists(dir.file("b_unfolded.png")));
}

TEST(UnfoldTool, FullyOpaquePictureHasNoAlphaError) {
  // An RGB original: alpha 255 everywhere, which the grey half carries
  // exactly (flat white blocks), so psnr_alpha is infinite: null in JSON,
  // inf in the table. The height is a multiple of 8, so no block of the
  // stacked JPEG holds colour and alpha rows together.
  TempDir dir;
  std::vector<uint8_t> rgb(30 * 24 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7);
  write_file(dir.file("opaque.png"), oracle_png_encode(rgb.data(), 30, 24, 2, 8));
  ASSERT_EQ(run_pixfold({"opaque.png"}, dir.path()).exit_code, 0);
  ProcessResult json = run_unfold({"--compare", "--json", "opaque_png.jpg"}, dir.path());
  ASSERT_EQ(json.exit_code, 0) << json.errors;
  EXPECT_NE(json.output.find("\"psnr_alpha\":null,\"max_alpha_error\":0,"), std::string::npos)
      << json.output;
  ProcessResult table = run_unfold({"--compare", "--check-only", "opaque_png.jpg"}, dir.path());
  ASSERT_EQ(table.exit_code, 0);
  EXPECT_NE(lines_of(table.output)[1].find(" inf "), std::string::npos) << table.output;
}

// ---- Bad input -------------------------------------------------------------

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // run in the folder; the input is "in_png.jpg"
  std::string reason;             // after "pixfold-unfold: in_png.jpg: "
};

TEST(UnfoldTool, BadInputIsReportedAndWritesNothing) {
  std::vector<uint8_t> sprite = make_sprite(16, 16, 3);
  std::vector<uint8_t> odd_rgb(16 * 15 * 3, 100);
  OracleJpegOptions progressive;
  progressive.progressive = true;
  OracleJpegOptions arithmetic;
  arithmetic.arithmetic = true;
  std::vector<uint8_t> even_rgb(16 * 32 * 3, 100);

  struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> extra_args;
    std::string reason;
  };
  std::vector<Input> inputs = {
      {"PNG", oracle_png_encode(sprite.data(), 16, 16, 6, 8), {}, "a PNG, not a stacked JPEG"},
      {"text", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, {}, "not a JPEG file"},
      {"empty file", {}, {}, "not a JPEG file"},
      {"odd height",
       oracle_jpeg_encode(odd_rgb.data(), 16, 15, 3, {}),
       {},
       "odd height: not a stacked picture"},
      {"progressive",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, progressive),
       {},
       "not a baseline JPEG"},
      {"arithmetic",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, arithmetic),
       {},
       "not a baseline JPEG"},
      {"missing original",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, {}),
       {"--compare"},
       "cannot read original in.png"},
      {"original of another size",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, {}),
       {"--compare", "--original", "other.png"},
       "original other.png is 16x17, the stacked picture 16x16"},
      {"damaged original",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, {}),
       {"--compare", "--json", "--original", "damaged.png"},
       "original damaged.png is not an 8-bit RGB or RGBA PNG"},
      {"original not a PNG",
       oracle_jpeg_encode(even_rgb.data(), 16, 32, 3, {}),
       {"--compare", "--original", "in_png.jpg"},
       "original in_png.jpg is not an 8-bit RGB or RGBA PNG"},
  };
  {
    // Cut inside the entropy-coded data: the decoder runs out of bits.
    std::vector<uint8_t> sprite_rgb(16 * 32 * 3);
    for (size_t i = 0; i < sprite_rgb.size(); i++) sprite_rgb[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> good = oracle_jpeg_encode(sprite_rgb.data(), 16, 32, 3, {});
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    inputs.push_back({"truncated", truncated, {}, "damaged or truncated JPEG"});
  }
  std::vector<uint8_t> other_size = make_sprite(16, 17, 1);
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    TempDir dir;
    write_file(dir.file("in_png.jpg"), input.bytes);
    write_file(dir.file("other.png"), oracle_png_encode(other_size.data(), 16, 17, 6, 8));
    // Its header is sound, its image data end early: the PNG codec and the
    // loader have lines to say about it, which must not reach standard
    // output (the JSON lines) but stay behind the reason on standard error.
    std::vector<uint8_t> damaged = oracle_png_encode(sprite.data(), 16, 16, 6, 8);
    damaged.resize(damaged.size() - 40);
    write_file(dir.file("damaged.png"), damaged);
    // An output from an earlier run must survive the failure untouched.
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write_file(dir.file("in_unfolded.png"), earlier);
    std::vector<std::string> before = folder_listing(dir.path());

    std::vector<std::string> args = input.extra_args;
    args.push_back("in_png.jpg");
    ProcessResult r = run_unfold(args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    const std::string prefix = "pixfold-unfold: in_png.jpg: " + input.reason;
    EXPECT_EQ(r.errors.substr(0, prefix.size()), prefix) << r.errors;
    EXPECT_EQ(lines_of(r.errors).size(), 1u) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(folder_listing(dir.path()), before) << "no file written, no temporary left";
    EXPECT_EQ(read_file(dir.file("in_unfolded.png")), earlier);
  }
}

// A PNG of width × height RGBA pixels, every byte 0, in one fixed-Huffman
// deflate block (RFC 1951 3.2.6): a literal 0, then matches of 258 bytes at
// distance 1, 13 bits each, and literals for the rest. 16384 × 16383 gives a
// 7 MB file whose pixels take 1 GiB.
std::vector<uint8_t> blank_png(uint32_t width, uint32_t height) {
  using namespace deflate_writer;
  const uint64_t total = (uint64_t{width} * 4 + 1) * height;  // a filter byte per row
  const Code lit = fixed_lengths_code();
  const Code dist = fixed_distances_code();
  Bits bits;
  bits.put(1, 1);  // BFINAL
  bits.put(1, 2);  // fixed codes
  lit.put(&bits, 0);
  uint64_t left = total - 1;
  for (; left >= 258; left -= 258) {
    put_length(&bits, lit, 258);
    put_distance(&bits, dist, 1);
  }
  for (; left > 0; left--) lit.put(&bits, 0);
  lit.put(&bits, 256);
  std::vector<uint8_t> z = {0x78, 0x01};
  std::vector<uint8_t> deflate = bits.finish();
  z.insert(z.end(), deflate.begin(), deflate.end());
  // Adler-32 of zeros: A stays 1, B adds 1 per byte (RFC 1950 section 9).
  put_be32(&z, static_cast<uint32_t>((total % 65521) << 16 | 1));
  return png_file(width, height, 6, {z});
}

// With --compare the two sizes come from the headers, before either picture
// is decoded: a 1 x 1 stacked picture beside a 16384 x 16383 original is
// refused with the mismatch, without the gigabyte the original's pixels
// take.
TEST(UnfoldTool, SizeMismatchRefusedBeforeDecoding) {
  TempDir dir;
  write_file(dir.file("big.png"), blank_png(16384, 16383));
  std::vector<uint8_t> rgb(1 * 2 * 3, 128);
  write_file(dir.file("in_png.jpg"), oracle_jpeg_encode(rgb.data(), 1, 2, 3, {}));
  ProcessResult r = run_unfold({"--compare", "--original", "big.png", "in_png.jpg"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.errors,
            "pixfold-unfold: in_png.jpg: original big.png is 16384x16383, the stacked picture "
            "1x1\n");
  EXPECT_EQ(r.output, "");
  RecordProperty("peak_kib", std::to_string(r.peak_kib));
  if (r.peak_kib >= 0) {
    EXPECT_LT(r.peak_kib, 256 * 1024) << "the original was decoded";
  }
}

TEST(UnfoldTool, MissingFileAndTheRestStillDone) {
  TempDir dir;
  fold_sprite(dir, "good", 20, 20);
  ProcessResult r = run_unfold({"absent_png.jpg", "good_png.jpg"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.errors, "pixfold-unfold: absent_png.jpg: cannot read file\n");
  EXPECT_TRUE(file_exists(dir.file("good_unfolded.png")));
  EXPECT_FALSE(file_exists(dir.file("absent_unfolded.png")));
}

TEST(UnfoldTool, UnwritableOutputFolderFails) {
  TempDir dir;
  fold_sprite(dir, "s", 12, 12);
  ProcessResult r = run_unfold({"-o", "no/such/folder", "s_png.jpg"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.errors, "pixfold-unfold: s_png.jpg: cannot write no/such/folder/s_unfolded.png\n");
}

// ---- Command line ----------------------------------------------------------

TEST(UnfoldTool, CommandLineErrorsExitTwoAndWriteNothing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no FILE given"},
      {{"--bogus", "s_png.jpg"}, "unknown option '--bogus'"},
      {{"-x", "s_png.jpg"}, "unknown option '-x'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--level", "10", "s_png.jpg"}, "--level takes 0 to 9, not '10'"},
      {{"--level=-1", "s_png.jpg"}, "--level takes 0 to 9, not '-1'"},
      {{"s_png.jpg", "--level"}, "option '--level' needs a value"},
      {{"--compare", "--min-psnr", "lots", "s_png.jpg"},
       "--min-psnr takes a number of decibels, not 'lots'"},
      {{"--json", "s_png.jpg"}, "--json needs --compare"},
      {{"--check-only", "s_png.jpg"}, "--check-only needs --compare"},
      {{"--min-psnr", "30", "s_png.jpg"}, "--min-psnr needs --compare"},
      {{"--original", "s.png", "s_png.jpg"}, "--original needs --compare"},
      {{"--compare", "--original", "s.png", "s_png.jpg", "s_png.jpg"},
       "--original needs exactly one FILE"},
      {{"-o", "", "s_png.jpg"}, "-o needs a folder"},
  };
  TempDir dir;
  fold_sprite(dir, "s", 12, 12);
  std::vector<std::string> before = folder_listing(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult r = run_unfold(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "pixfold-unfold: " + c.message + "\nTry 'pixfold-unfold --help'.\n");
    EXPECT_EQ(folder_listing(dir.path()), before);
  }
}

TEST(UnfoldTool, HelpAndVersion) {
  for (const char* option : {"-h", "--help"}) {
    ProcessResult r = run_unfold({option, "--bogus"});
    EXPECT_EQ(r.exit_code, 0) << option;
    EXPECT_EQ(r.output.rfind("Usage: pixfold-unfold [options] FILE...\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("--min-psnr DB"), std::string::npos);
    EXPECT_EQ(r.errors, "");
  }
  ProcessResult v = run_unfold({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.output, std::string("pixfold-unfold ") + PIXFOLD_VERSION + "\n");
}

TEST(UnfoldTool, OutputFolderSpellings) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "out", "s_png.jpg"},
                                               {"-oout", "s_png.jpg"},
                                               {"--output-dir", "out", "s_png.jpg"},
                                               {"s_png.jpg", "--output-dir=out/"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    fold_sprite(dir, "s", 12, 12);
    std::filesystem::create_directory(dir.file("out"));
    ProcessResult r = run_unfold(args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_TRUE(file_exists(dir.file("out/s_unfolded.png")));
    EXPECT_FALSE(file_exists(dir.file("s_unfolded.png")));
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
  }
}

TEST(UnfoldTool, DoubleDashEndsOptions) {
  TempDir dir;
  fold_sprite(dir, "-dash", 12, 12);
  ProcessResult r = run_unfold({"--", "-dash_png.jpg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_TRUE(file_exists(dir.file("-dash_unfolded.png")));
}

TEST(UnfoldTool, CheckOnlyWritesNoPng) {
  TempDir dir;
  fold_sprite(dir, "s", 16, 16);
  std::vector<std::string> before = folder_listing(dir.path());
  ProcessResult r = run_unfold({"--compare", "--check-only", "--json", "s_png.jpg"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(lines_of(r.output).size(), 1u);
  EXPECT_EQ(folder_listing(dir.path()), before);
}

TEST(UnfoldTool, MinPsnrFailsOnlyBelowTheFloor) {
  TempDir dir;
  fold_sprite(dir, "s", 32, 32);
  ProcessResult low = run_unfold({"--compare", "--min-psnr", "10", "s_png.jpg"}, dir.path());
  EXPECT_EQ(low.exit_code, 0) << low.errors;
  EXPECT_EQ(low.errors, "");
  ProcessResult high =
      run_unfold({"--compare", "--json", "--min-psnr=99", "s_png.jpg"}, dir.path());
  EXPECT_EQ(high.exit_code, 1);
  EXPECT_NE(high.errors.find("pixfold-unfold: s_png.jpg: psnr_colour "), std::string::npos);
  EXPECT_NE(high.errors.find("below --min-psnr 99"), std::string::npos) << high.errors;
  EXPECT_EQ(lines_of(high.output).size(), 1u) << "the figures are still reported";
}

TEST(UnfoldTool, OriginalElsewhereAndOutputReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("art"));
  fold_sprite(dir, "s", 16, 16);
  std::filesystem::rename(dir.file("s.png"), dir.file("art/master.png"));
  write_file(dir.file("s_unfolded.png"), {'o', 'l', 'd'});
  ProcessResult r =
      run_unfold({"--compare", "--json", "--original", "art/master.png", "s_png.jpg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_NE(r.output.find("\"original\":\"art/master.png\""), std::string::npos) << r.output;
  OraclePngImage png;
  std::string error;
  EXPECT_TRUE(oracle_png_decode(read_file(dir.file("s_unfolded.png")), &png, &error)) << error;

  // An --original that names the output itself is refused before anything
  // is written over it.
  ProcessResult clash =
      run_unfold({"--compare", "--original", "s_unfolded.png", "s_png.jpg"}, dir.path());
  EXPECT_EQ(clash.exit_code, 1);
}

// ---- Files a run must not replace ------------------------------------------

// The output would be an input or the original, whatever the spelling:
// refused, nothing written for that file, the other files still done.
TEST(UnfoldTool, NeverReplacesAnInputOrTheOriginal) {
  struct Case {
    const char* name;
    std::vector<FolderStep> setup;  // after s.png and t.png are folded
    std::vector<std::string> args;
    std::string errors;
    const char* written;  // the one file the run adds (a PNG), or null
  };
  using S = FolderStep;
  const std::string refused =
      "pixfold-unfold: s_png.jpg: output s_unfolded.png would replace an input\n";
  const Case cases[] = {
      {"the original spelt with ./",
       {{S::moved, "s_unfolded.png", "s.png"}},
       {"--compare", "--original", "./s_unfolded.png", "s_png.jpg"},
       refused,
       nullptr},
      {"the original spelt with ..",
       {{S::moved, "s_unfolded.png", "s.png"}, {S::folder, "sub", ""}},
       {"--compare", "--original", "sub/../s_unfolded.png", "s_png.jpg"},
       refused,
       nullptr},
      {"the original through a link",
       {{S::moved, "s_unfolded.png", "s.png"}, {S::symlink, "master.png", "s_unfolded.png"}},
       {"--compare", "--original", "master.png", "s_png.jpg"},
       refused,
       nullptr},
      {"the original through a hard link",
       {{S::moved, "s_unfolded.png", "s.png"}, {S::hard_link, "master.png", "s_unfolded.png"}},
       {"--compare", "--original", "master.png", "s_png.jpg"},
       refused,
       nullptr},
      {"the output a link to the original",
       {{S::symlink, "s_unfolded.png", "s.png"}},
       {"--compare", "s_png.jpg", "t_png.jpg"},
       refused,
       "t_unfolded.png"},
      {"the output a hard link to the input",
       {{S::hard_link, "s_unfolded.png", "s_png.jpg"}},
       {"s_png.jpg", "t_png.jpg"},
       refused,
       "t_unfolded.png"},
      {"the output a later input",
       {{S::moved, "s_unfolded.png", "t_png.jpg"}},
       {"s_png.jpg", "s_unfolded.png"},
       refused,
       "s_unfolded_unfolded.png"},
      {"the output an earlier input through a link",
       {{S::symlink, "s_unfolded.png", "t_png.jpg"}},
       {"t_png.jpg", "s_png.jpg"},
       refused,
       "t_unfolded.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fold_sprite(dir, "s", 16, 16, 1);
    fold_sprite(dir, "t", 24, 8, 2);
    apply_folder_steps(dir, c.setup);
    auto before = folder_snapshot(dir.path());
    ProcessResult r = run_unfold(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.errors, c.errors);
    auto after = folder_snapshot(dir.path());
    if (c.written != nullptr) {
      EXPECT_EQ(after.count(c.written), 1u) << c.written;
      OraclePngImage png;
      std::string error;
      EXPECT_TRUE(oracle_png_decode(after[c.written], &png, &error)) << error;
      after.erase(c.written);
    }
    // Nothing else written, every input and original as it was.
    for (const auto& [name, bytes] : before) {
      EXPECT_TRUE(after.count(name) == 1 && after[name] == bytes) << name << " changed";
    }
    for (const auto& [name, bytes] : after) EXPECT_EQ(before.count(name), 1u) << name << " added";
  }
}

// Two inputs of one run whose outputs are one file: the later is refused
// and the first one's output kept.
TEST(UnfoldTool, TwoInputsToOneOutputKeepTheFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the first FILE is a/x_png.jpg's picture
    const char* output;
    std::string errors;
  };
  const Case cases[] = {
      {"-o with one file name from two folders",
       {"-o", "out", "a/x_png.jpg", "b/x_png.jpg"},
       "out/x_unfolded.png",
       "pixfold-unfold: b/x_png.jpg: output out/x_unfolded.png would replace the output of "
       "a/x_png.jpg\n"},
      {"one folder and a link to it",
       {"a/x_png.jpg", "lnk/x.jpeg"},
       "a/x_unfolded.png",
       "pixfold-unfold: lnk/x.jpeg: output lnk/x_unfolded.png would replace the output of "
       "a/x_png.jpg\n"},
      {"_png.jpg and .jpeg in one folder",
       {"a/x_png.jpg", "a/x.jpeg"},
       "a/x_unfolded.png",
       "pixfold-unfold: a/x.jpeg: output a/x_unfolded.png would replace the output of "
       "a/x_png.jpg\n"},
      {"one folder by two spellings",
       {"a/x_png.jpg", "b/../a/x.jpeg"},
       "a/x_unfolded.png",
       "pixfold-unfold: b/../a/x.jpeg: output b/../a/x_unfolded.png would replace the output "
       "of a/x_png.jpg\n"},
  };
  for (bool earlier_output : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (earlier_output ? ", output present" : ""));
      TempDir dir;
      for (const char* folder : {"a", "b", "out"})
        std::filesystem::create_directory(dir.file(folder));
      fold_sprite(dir, "a/x", 16, 16, 1);
      fold_sprite(dir, "b/x", 16, 16, 4);
      std::filesystem::copy_file(dir.file("b/x_png.jpg"), dir.file("a/x.jpeg"));
      std::filesystem::create_directory_symlink("a", dir.file("lnk"));
      if (earlier_output) write_file(dir.file(c.output), {'o', 'l', 'd'});
      // The first file's rebuild on its own, in a folder apart.
      TempDir alone;
      std::filesystem::copy_file(dir.file("a/x_png.jpg"), alone.file("x_png.jpg"));
      ASSERT_EQ(run_unfold({"x_png.jpg"}, alone.path()).exit_code, 0);

      ProcessResult r = run_unfold(c.args, dir.path());
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.errors, c.errors);
      EXPECT_EQ(read_file(dir.file(c.output)), read_file(alone.file("x_unfolded.png")));
      EXPECT_FALSE(file_exists(dir.file("b/x_unfolded.png")));
    }
  }
}

TEST(UnfoldTool, LevelChangesSizeNotPixels) {
  // A smooth opaque picture, which deflate shrinks well; the sprite's
  // unpremultiplied edges are mostly noise.
  TempDir dir;
  std::vector<uint8_t> rgb(64 * 64 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i / 3 % 64 + i / 192);
  write_file(dir.file("s.png"), oracle_png_encode(rgb.data(), 64, 64, 2, 8));
  ASSERT_EQ(run_pixfold({"s.png"}, dir.path()).exit_code, 0);
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<size_t> sizes;
  for (const char* level : {"0", "9"}) {
    ProcessResult r = run_unfold({"--level", level, "s_png.jpg"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    std::vector<uint8_t> file = read_file(dir.file("s_unfolded.png"));
    sizes.push_back(file.size());
    OraclePngImage png;
    std::string error;
    ASSERT_TRUE(oracle_png_decode(file, &png, &error)) << error;
    pixels.push_back(png.pixels);
  }
  EXPECT_EQ(pixels[0], pixels[1]);
  EXPECT_GT(sizes[0], sizes[1] * 2);
}

}  // namespace

// The library call that rebuilds a transparent picture from a stacked JPEG,
// and the helpers of pixfold-unfold (--compare's figures, JSON text).
#include "unfold/unfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_oracle.h"
#include "png/png.h"
#include "test_util.h"
#include "unfold/unfold_figures.h"

namespace {

struct RebuildCase {
  uint8_t colour;    // C', the upper half's decoded value
  uint8_t alpha;     // A, the lower half's
  uint8_t straight;  // min(255, (C'·255 + ⌊A/2⌋) / A), worked out by hand
};

// Rounding to nearest, C' above A (clamped), and the ends of the range.
const RebuildCase kRebuildCases[] = {
    {0, 0, 0},       {37, 0, 0},  // A = 0: the whole pixel is 0, colour noise or not
    {0, 1, 0},       {1, 1, 255},     {200, 1, 255},  // C' above A: 51000 clamps to 255
    {1, 2, 128},                                      // 256 / 2
    {1, 3, 85},                                       // 256 / 3 = 85.3
    {3, 7, 109},                                      // 768 / 7 = 109.7, truncated after +A/2
    {1, 128, 2},                                      // 319 / 128 = 2.49
    {64, 128, 128},                                   // 16384 / 128
    {100, 128, 199},                                  // 25564 / 128 = 199.7
    {129, 128, 255},                                  // 32959 / 128 = 257.5, clamped
    {150, 200, 191},                                  // 38350 / 200 = 191.75
    {0, 255, 0},     {200, 255, 200}, {255, 255, 255},
};
constexpr int kCaseCount = sizeof kRebuildCases / sizeof kRebuildCases[0];

// A stacked picture of one 8 × 8 block per case across and two block rows:
// C' above, A below. At quality 100 every quantiser is 1, so libjpeg-turbo
// codes a flat block exactly and any baseline decoder gives its value back.
// components 1 writes a grey JPEG; 3 an RGB one with R = G = B, whose
// chroma is exactly neutral.
std::vector<uint8_t> stacked_jpeg_of_cases(int components) {
  const int width = 8 * kCaseCount;
  const int height = 16;
  std::vector<uint8_t> samples(size_t{width} * height * components);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const RebuildCase& c = kRebuildCases[x / 8];
      uint8_t v = y < 8 ? c.colour : c.alpha;
      for (int k = 0; k < components; k++)
        samples[(static_cast<size_t>(y) * width + x) * components + k] = v;
    }
  }
  OracleJpegOptions options;
  options.quality = 100;
  return oracle_jpeg_encode(samples.data(), width, height, components, options);
}

TEST(UnfoldMemory, RebuildArithmeticTable) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components == 1 ? "grey JPEG" : "colour JPEG");
    std::vector<uint8_t> jpeg = stacked_jpeg_of_cases(components);
    UnfoldImage straight = {};
    UnfoldImage premultiplied = {};
    ASSERT_EQ(unfold_memory(jpeg.data(), jpeg.size(), unfold_straight, &straight), unfold_ok);
    ASSERT_EQ(unfold_memory(jpeg.data(), jpeg.size(), unfold_premultiplied, &premultiplied),
              unfold_ok);
    ASSERT_EQ(straight.width, 8u * kCaseCount);
    ASSERT_EQ(straight.height, 8u);
    for (int i = 0; i < kCaseCount; i++) {
      const RebuildCase& c = kRebuildCases[i];
      SCOPED_TRACE(testing::Message() << "C' " << int{c.colour} << ", A " << int{c.alpha});
      // Every pixel of the case's block, not just one.
      for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 8 * i; x < 8u * i + 8; x++) {
          const uint8_t* s = straight.pixels + (size_t{y} * straight.width + x) * 4;
          const uint8_t* p = premultiplied.pixels + (size_t{y} * straight.width + x) * 4;
          const uint8_t expected_straight[4] = {c.straight, c.straight, c.straight, c.alpha};
          const uint8_t expected_premultiplied[4] = {c.colour, c.colour, c.colour, c.alpha};
          ASSERT_EQ(0, std::memcmp(s, expected_straight, 4)) << x << "," << y;
          ASSERT_EQ(0, std::memcmp(p, expected_premultiplied, 4)) << x << "," << y;
        }
      }
    }
    // unfold_unpremultiply turns the one into the other.
    unfold_unpremultiply(&premultiplied);
    EXPECT_EQ(0, std::memcmp(premultiplied.pixels, straight.pixels,
                             size_t{straight.width} * straight.height * 4));
    unfold_release(&straight);
    unfold_release(&premultiplied);
    EXPECT_EQ(straight.pixels, nullptr);
    unfold_release(&straight);  // harmless twice
  }
}

TEST(UnfoldFile, ReadsTheFileLikeMemory) {
  TempDir dir;
  std::vector<uint8_t> jpeg = stacked_jpeg_of_cases(3);
  write_file(dir.file("cases_png.jpg"), jpeg);
  UnfoldImage from_file = {};
  UnfoldImage from_memory = {};
  ASSERT_EQ(unfold_file(dir.file("cases_png.jpg").c_str(), unfold_straight, &from_file), unfold_ok);
  ASSERT_EQ(unfold_memory(jpeg.data(), jpeg.size(), unfold_straight, &from_memory), unfold_ok);
  ASSERT_EQ(from_file.width, from_memory.width);
  ASSERT_EQ(from_file.height, from_memory.height);
  EXPECT_EQ(0, std::memcmp(from_file.pixels, from_memory.pixels,
                           size_t{from_file.width} * from_file.height * 4));
  unfold_release(&from_file);
  unfold_release(&from_memory);

  UnfoldImage missing = {7, 7, reinterpret_cast<uint8_t*>(&missing)};
  EXPECT_EQ(unfold_file(dir.file("absent_png.jpg").c_str(), unfold_straight, &missing),
            unfold_unreadable_file);
  EXPECT_EQ(missing.pixels, nullptr);
  EXPECT_EQ(unfold_file(nullptr, unfold_straight, &missing), unfold_bad_arguments);
}

// A baseline stream with its SOF0 marker changed into another frame type:
// the decoder must refuse it before reading any entropy-coded data.
std::vector<uint8_t> with_frame_marker(std::vector<uint8_t> jpeg, uint8_t marker) {
  for (size_t i = 2; i + 1 < jpeg.size(); i++) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 1] = marker;
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

TEST(UnfoldMemory, BadInputTable) {
  std::vector<uint8_t> good = stacked_jpeg_of_cases(3);
  std::vector<uint8_t> odd_samples(8 * 15 * 3, 90);
  std::vector<uint8_t> odd = oracle_jpeg_encode(odd_samples.data(), 8, 15, 3, {});
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> soi_only = {0xFF, 0xD8};

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int result;
  };
  const Case cases[] = {
      {"empty", {}, unfold_not_jpeg},
      {"FF D8 alone", soi_only, unfold_not_jpeg},
      {"PNG", png, unfold_not_jpeg},
      {"text", text, unfold_not_jpeg},
      {"odd height", odd, unfold_odd_height},
      {"truncated", truncated, unfold_damaged_jpeg},
      {"progressive (SOF2)", with_frame_marker(good, 0xC2), unfold_unsupported_jpeg},
      {"arithmetic-coded (SOF9)", with_frame_marker(good, 0xC9), unfold_unsupported_jpeg},
      {"lossless (SOF3)", with_frame_marker(good, 0xC3), unfold_unsupported_jpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int colour : {unfold_straight, unfold_premultiplied}) {
      UnfoldImage image = {5, 5, reinterpret_cast<uint8_t*>(&image)};
      EXPECT_EQ(
          unfold_memory(c.data.empty() ? png.data() : c.data.data(), c.data.size(), colour, &image),
          c.result);
      EXPECT_EQ(image.pixels, nullptr);
      EXPECT_EQ(image.width, 0u);
      EXPECT_EQ(image.height, 0u);
    }
    EXPECT_STRNE(unfold_error_text(c.result), unfold_error_text(unfold_ok));
  }

  UnfoldImage image = {};
  EXPECT_EQ(unfold_memory(nullptr, 10, unfold_straight, &image), unfold_bad_arguments);
  EXPECT_EQ(unfold_memory(good.data(), good.size(), 2, &image), unfold_bad_arguments);
  EXPECT_EQ(unfold_memory(good.data(), good.size(), unfold_straight, nullptr),
            unfold_bad_arguments);
  // A decode that failed leaves nothing behind for the next one.
  ASSERT_EQ(unfold_memory(good.data(), good.size(), unfold_straight, &image), unfold_ok);
  unfold_release(&image);
}

// The size from the frame header alone agrees with the decode: the same
// size for every stacked JPEG that decodes, the same refusal where the
// header is at fault.
TEST(UnfoldSize, AgreesWithTheDecode) {
  OracleJpegOptions subsampled;
  subsampled.h_samp = 2;
  subsampled.v_samp = 2;
  OracleJpegOptions restarts;
  restarts.restart_interval = 1;
  const struct {
    int width, height;
    OracleJpegOptions options;
  } good[] = {{1, 2, {}}, {8, 16, subsampled}, {17, 10, restarts}, {255, 4, {}}, {3, 258, {}}};
  for (const auto& g : good) {
    std::vector<uint8_t> samples(size_t(g.width) * g.height * 3, 77);
    std::vector<uint8_t> jpeg = oracle_jpeg_encode(samples.data(), g.width, g.height, 3, g.options);
    UnfoldImage image = {};
    ASSERT_EQ(unfold_memory(jpeg.data(), jpeg.size(), unfold_straight, &image), unfold_ok);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(unfold_size(jpeg.data(), jpeg.size(), &width, &height), unfold_ok);
    EXPECT_EQ(width, image.width) << g.width << "x" << g.height;
    EXPECT_EQ(height, image.height) << g.width << "x" << g.height;
    unfold_release(&image);
  }

  std::vector<uint8_t> stacked = stacked_jpeg_of_cases(3);
  std::vector<uint8_t> odd_samples(8 * 15 * 3, 90);
  const std::vector<uint8_t> bad[] = {
      {},
      {0xFF, 0xD8},
      {'h', 'e', 'l', 'l', 'o'},
      oracle_jpeg_encode(odd_samples.data(), 8, 15, 3, {}),
      with_frame_marker(stacked, 0xC2),
      with_frame_marker(stacked, 0xC9),
      with_frame_marker(stacked, 0xC3),
  };
  for (const std::vector<uint8_t>& data : bad) {
    UnfoldImage image = {};
    uint8_t none = 0;
    const uint8_t* p = data.empty() ? &none : data.data();
    int expected = unfold_memory(p, data.size(), unfold_straight, &image);
    EXPECT_NE(expected, unfold_ok);
    uint32_t width = 0, height = 0;
    EXPECT_EQ(unfold_size(p, data.size(), &width, &height), expected) << data.size();
  }
}

// Cut anywhere before the end of its frame header, a JPEG gives no size,
// and the walk reads nothing past the cut (each cut is its own buffer, for
// the sanitizer build to see).
TEST(UnfoldSize, EveryCutBeforeTheFrame) {
  std::vector<uint8_t> jpeg = stacked_jpeg_of_cases(3);
  size_t frame_end = 0;
  for (size_t i = 0; i + 3 < jpeg.size() && frame_end == 0; i++) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
      frame_end = i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  ASSERT_NE(frame_end, 0u);
  for (size_t n = 0; n <= frame_end; n++) {
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + n);
    uint32_t width = 0, height = 0;
    int r = unfold_size(n == 0 ? jpeg.data() : cut.data(), n, &width, &height);
    EXPECT_EQ(r, n == frame_end ? unfold_ok : n < 3 ? unfold_not_jpeg : unfold_damaged_jpeg) << n;
  }
}

// Hand-built headers: what may come before the frame (fill bytes, segments
// of any kind, a stand-alone marker) and what makes the header unusable.
TEST(UnfoldSize, HeaderTable) {
  const std::vector<uint8_t> app = {0xFF, 0xE0, 0x00, 0x04, 'x', 'y'};
  // SOF0 with Lf = 11, P, Y, X, Nf = 1 and one component.
  auto frame = [](uint8_t marker, uint8_t precision, uint16_t rows, uint16_t columns) {
    return std::vector<uint8_t>{0xFF,
                                marker,
                                0x00,
                                0x0B,
                                precision,
                                static_cast<uint8_t>(rows >> 8),
                                static_cast<uint8_t>(rows),
                                static_cast<uint8_t>(columns >> 8),
                                static_cast<uint8_t>(columns),
                                0x01,
                                0x01,
                                0x11,
                                0x00};
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all = {0xFF, 0xD8};
    for (const auto& part : parts) {
      for (uint8_t byte : part) all.push_back(byte);
    }
    return all;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    int result;
    uint32_t width, height;
  } cases[] = {
      {"frame first", join({frame(0xC0, 8, 6, 5)}), unfold_ok, 5, 3},
      {"after APP0", join({app, frame(0xC0, 8, 65534, 65535)}), unfold_ok, 65535, 32767},
      {"fill bytes", join({{0xFF, 0xFF}, app, {0xFF, 0xFF}, frame(0xC0, 8, 2, 1)}), unfold_ok, 1,
       1},
      {"RST0 alone", join({{0xFF, 0xD0}, frame(0xC0, 8, 2, 1)}), unfold_ok, 1, 1},
      {"DHT is no frame", join({{0xFF, 0xC4, 0x00, 0x02}, frame(0xC0, 8, 2, 1)}), unfold_ok, 1, 1},
      {"zero rows (DNL)", join({frame(0xC0, 8, 0, 5)}), unfold_damaged_jpeg, 0, 0},
      {"zero columns", join({frame(0xC0, 8, 2, 0)}), unfold_damaged_jpeg, 0, 0},
      {"12-bit", join({frame(0xC0, 12, 2, 1)}), unfold_unsupported_jpeg, 0, 0},
      {"extended (SOF1)", join({frame(0xC1, 8, 2, 1)}), unfold_unsupported_jpeg, 0, 0},
      {"odd rows", join({frame(0xC0, 8, 7, 1)}), unfold_odd_height, 0, 0},
      {"scan first", join({{0xFF, 0xDA, 0x00, 0x02}, frame(0xC0, 8, 2, 1)}), unfold_damaged_jpeg, 0,
       0},
      {"end of image first", join({{0xFF, 0xD9}, frame(0xC0, 8, 2, 1)}), unfold_damaged_jpeg, 0, 0},
      {"length 1", join({{0xFF, 0xE0, 0x00, 0x01}, frame(0xC0, 8, 2, 1)}), unfold_damaged_jpeg, 0,
       0},
      {"segment past the end", join({{0xFF, 0xE0, 0x10, 0x00}, frame(0xC0, 8, 2, 1)}),
       unfold_damaged_jpeg, 0, 0},
      {"short frame", join({{0xFF, 0xC0, 0x00, 0x07, 8, 0, 2, 0, 1}}), unfold_damaged_jpeg, 0, 0},
      {"no marker", join({{0x00, 0xFF}, frame(0xC0, 8, 2, 1)}), unfold_not_jpeg, 0, 0},
      {"garbage between", join({app, {0x00}, frame(0xC0, 8, 2, 1)}), unfold_damaged_jpeg, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t width = 0, height = 0;
    EXPECT_EQ(unfold_size(c.data.data(), c.data.size(), &width, &height), c.result) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(height, c.height) << c.name;
  }
  uint32_t width, height;
  EXPECT_EQ(unfold_size(nullptr, 3, &width, &height), unfold_bad_arguments);
}

TEST(UnfoldErrorText, EveryResultHasItsOwnText) {
  std::vector<std::string> texts;
  for (int r = unfold_ok; r <= unfold_too_large; r++) {
    std::string text = unfold_error_text(r);
    EXPECT_FALSE(text.empty());
    for (const std::string& earlier : texts) EXPECT_NE(text, earlier) << r;
    texts.push_back(text);
  }
  EXPECT_STREQ(unfold_error_text(99), "unknown result");
}

TEST(UnfoldCompare, FiguresOfTwoPixels) {
  // Pixel 0: the original (200, 100, 50, 128) went into the JPEG as
  // (100, 50, 25); decoded (101, 50, 23) with alpha 130: colour errors
  // 1, 0, -2 (squares 5), alpha error 2 (square 4). Pixel 1 came back exact.
  uint8_t decoded[8] = {101, 50, 23, 130, 10, 20, 30, 255};
  uint8_t original_pixels[8] = {200, 100, 50, 128, 10, 20, 30, 255};
  UnfoldImage premultiplied = {2, 1, decoded};
  Image original = {image_kind_png, 0, 2, 1, original_pixels};
  UnfoldFigures f;
  unfold_compare(premultiplied, original, &f);
  EXPECT_EQ(f.colour_squared_error, 5u);
  EXPECT_EQ(f.colour_samples, 6u);
  EXPECT_EQ(f.alpha_squared_error, 4u);
  EXPECT_EQ(f.alpha_samples, 2u);
  EXPECT_EQ(f.max_alpha_error, 2);
  EXPECT_NEAR(unfold_psnr(f.colour_squared_error, f.colour_samples), 48.922616, 1e-5);
  EXPECT_NEAR(unfold_psnr(f.alpha_squared_error, f.alpha_samples), 45.120504, 1e-5);
  EXPECT_TRUE(std::isinf(unfold_psnr(0, 6)));

  // A total pools the squares: the same figures twice give the same PSNR,
  // and the largest alpha error of either.
  UnfoldFigures total = {};
  unfold_figures_add(&total, f);
  UnfoldFigures other = {0, 3, 0, 1, 7};
  unfold_figures_add(&total, other);
  EXPECT_EQ(total.colour_squared_error, 5u);
  EXPECT_EQ(total.colour_samples, 9u);
  EXPECT_EQ(total.alpha_samples, 3u);
  EXPECT_EQ(total.max_alpha_error, 7);
}

TEST(UnfoldJson, StringsAreEscaped) {
  const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {"hero_png.jpg", "\"hero_png.jpg\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\n", "\"tab\\u0009here\\u000a\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // UTF-8 passes through
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unfold_json_string(c.text), c.json) << c.text;
}

}  // namespace

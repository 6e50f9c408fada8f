// pixfold-tree's streaming fold (tree_fold_png) held to the whole-picture
// fold it replaced, rebuilt here from the library's whole-picture calls:
// png_rgba_decode, convert_rgba_jpeg, jpeg_optimize_huffman (kept when
// smaller), unfold_memory and unfold_compare. The
// same JPEG bytes, the same figures, the same decision for every setting,
// over PngSuite and generated pictures; then the pictures the whole fold
// could not take.
#include "tree/tree_fold.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "image/image.h"
#include "jpeg/jpeg_huffman_opt.h"
#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_rgba.h"
#include "png_oracle.h"
#include "test_util.h"
#include "unfold/unfold_figures.h"
#include "util/alloc.h"

namespace {

// The fold as it was: the whole picture, the whole JPEG, the whole rebuild.
struct WholeFold {
  bool read;  // the PNG decoded
  std::string error;
  std::vector<uint8_t> jpeg;
  double psnr_colour;
  double psnr_alpha;
  int max_alpha_error;
};

WholeFold whole_fold(const std::vector<uint8_t>& file) {
  image_init_codecs();
  WholeFold w = {};
  PngRgbaHeader header;
  int r = png_rgba_header(file.data(), file.size(), &header);
  std::vector<uint8_t> pixels;
  if (r == png_ok) {
    pixels.resize(size_t{header.width} * header.height * 4);
    r = png_rgba_decode(file.data(), file.size(), pixels.data());
  }
  if (r != png_ok) {
    w.error = png_error_text(r);
    return w;
  }
  w.read = true;
  Image original = {image_kind_png, 0, header.width, header.height, pixels.data()};
  ConvertBytes jpeg = {};
  EXPECT_TRUE(convert_rgba_jpeg(original, &jpeg));
  w.jpeg.assign(jpeg.data, jpeg.data + jpeg.size);
  std::vector<uint8_t> fitted;
  EXPECT_EQ(jpeg_optimize_huffman(jpeg.data, jpeg.size, &fitted), jpeg_opt_ok);
  if (fitted.size() < w.jpeg.size()) w.jpeg = fitted;
  UnfoldImage rebuilt = {};
  EXPECT_EQ(unfold_memory(w.jpeg.data(), w.jpeg.size(), unfold_premultiplied, &rebuilt), unfold_ok);
  UnfoldFigures figures;
  unfold_compare(rebuilt, original, &figures);
  w.psnr_colour = unfold_psnr(figures.colour_squared_error, figures.colour_samples);
  w.psnr_alpha = unfold_psnr(figures.alpha_squared_error, figures.alpha_samples);
  w.max_alpha_error = figures.max_alpha_error;
  unfold_release(&rebuilt);
  track_free(jpeg.data);
  return w;
}

uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// Every kind, plain and Adam7, at sizes that end mid-MCU and mid-pass,
// with smooth content (so that folds pay) or noise (so that they do not).
std::vector<std::pair<std::string, std::vector<uint8_t>>> test_files() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  EXPECT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  if (pngsuite_available()) {
    for (const auto& entry : std::filesystem::directory_iterator(pngsuite_dir())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
        files.push_back({name, read_file(entry.path().string())});
      }
    }
  }
  struct Kind {
    int color_type;
    int depth;
  };
  const Kind kinds[] = {{0, 1}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 4},
                        {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  const uint32_t sizes[][2] = {{1, 1}, {7, 3}, {40, 9}, {61, 33}, {130, 70}};
  uint32_t state = 17;
  for (const Kind& k : kinds) {
    const int channels = k.color_type == 2 ? 3 : k.color_type == 4 ? 2 : k.color_type == 6 ? 4 : 1;
    for (const auto& size : sizes) {
      for (bool noise : {false, true}) {
        const uint32_t w = size[0], h = size[1];
        const size_t row_bytes = (size_t{w} * channels * k.depth + 7) / 8;
        std::vector<uint8_t> samples(row_bytes * h);
        for (uint32_t y = 0; y < h; y++) {
          for (size_t i = 0; i < row_bytes; i++) {
            samples[y * row_bytes + i] =
                noise ? static_cast<uint8_t>(next_random(&state))
                      : static_cast<uint8_t>((i * 3 + y * 5) / (k.depth < 8 ? 8 : 1));
          }
        }
        if (k.color_type == 3 && k.depth == 8) {
          for (uint8_t& b : samples) b &= 15;
        }
        for (bool interlace : {false, true}) {
          OraclePngOptions options;
          options.interlace = interlace;
          char name[64];
          std::snprintf(name, sizeof name, "t%dd%d_%ux%u%s%s.png", k.color_type, k.depth, w, h,
                        noise ? "_noise" : "", interlace ? "_i" : "");
          files.push_back(
              {name, oracle_png_encode(samples.data(), w, h, k.color_type, k.depth, options)});
        }
      }
    }
  }
  return files;
}

bool same_figure(double a, double b) { return a == b || (std::isinf(a) && std::isinf(b)); }

TEST(TreeFold, StreamingFoldEqualsTheWholePictureFold) {
  struct Setting {
    const char* name;
    TreeFoldSettings settings;
  };
  // Each with the rebuild compared as it streams and, for pictures small
  // enough, kept whole and compared after: the same answers.
  const Setting settings[] = {
      {"always", {0.0, false, 0.0, true, false, true}},
      {"always, buffered", {0.0, false, 0.0, true, false, false}},
      {"always with thumbnails", {0.0, false, 0.0, true, true, true}},
      {"always with thumbnails, buffered", {0.0, false, 0.0, true, true, false}},
      {"any saving", {0.0, false, 0.0, false, false, true}},
      {"a third", {1.0 / 3, false, 0.0, false, false, true}},
      {"a third, thumbnails", {1.0 / 3, false, 0.0, false, true, true}},
      {"90 %", {0.9, false, 0.0, false, false, true}},
      {"growth allowed, 35 dB", {-0.5, true, 35.0, false, false, true}},
      {"growth allowed, 35 dB, buffered", {-0.5, true, 35.0, false, false, false}},
      // A kept PNG ships optimised, and a fold near the line must pay
      // against the optimised PNG too.
      {"any saving, optimised", {0.0, false, 0.0, false, false, true, false, 0, true, false}},
      {"a third, optimised and stripped",
       {1.0 / 3, false, 0.0, false, false, true, false, 0, true, true}},
      {"always, optimised", {0.0, false, 0.0, true, false, true, false, 0, true, false}},
  };
  int folded = 0, kept = 0, stopped = 0, failed = 0, optimised_folds = 0;
  for (const auto& [name, file] : test_files()) {
    const WholeFold old = whole_fold(file);
    const double saving = old.read ? fold_saving(file.size(), old.jpeg.size()) : 0.0;
    // The PNG a kept file ships as, made by png_optimize directly.
    std::vector<uint8_t> optimised[2];
    for (int strip = 0; strip < 2 && old.read; strip++) {
      ASSERT_GT(png_optimize(file.data(), file.size(),
                             {strip == 1, png_optimize_deflate_default, true}, &optimised[strip]),
                0)
          << name;
    }
    for (const Setting& s : settings) {
      const std::string what = name + ", " + s.name;
      TreeFoldResult result;
      tree_fold_png(file.data(), file.size(), s.settings, &result);
      if (!old.read) {
        EXPECT_EQ(result.decision, tree_fold_failed) << what;
        EXPECT_EQ(std::string(result.error != nullptr ? result.error : ""), old.error) << what;
        failed++;
        tree_fold_release(&result);
        continue;
      }
      // The rule the whole fold decided by, measuring only where it could pay.
      const bool may_pay = s.settings.always || saving >= s.settings.min_saving;
      const bool good = !s.settings.has_min_psnr || (old.psnr_colour >= s.settings.min_psnr &&
                                                     old.psnr_alpha >= s.settings.min_psnr);
      int decision = s.settings.always || (may_pay && good) ? tree_fold_folded : tree_fold_kept;
      // Optimised: every kept PNG, and a fold that does not pay by the
      // margin, which then stands only if it pays against the optimised PNG.
      const std::vector<uint8_t>& smaller = optimised[s.settings.strip ? 1 : 0];
      const uint64_t smaller_bytes = smaller.empty() ? file.size() : smaller.size();
      const double sure = 1.0 - (1.0 - s.settings.min_saving) * (1.0 - kTreeOptimiseMaxShare);
      bool optimise = s.settings.optimise && decision == tree_fold_kept;
      if (s.settings.optimise && decision == tree_fold_folded && !s.settings.always &&
          saving < sure) {
        optimise = true;
        optimised_folds++;
        if (fold_saving(smaller_bytes, old.jpeg.size()) < s.settings.min_saving) {
          decision = tree_fold_kept;
        }
      }
      EXPECT_EQ(result.decision, decision) << what;
      EXPECT_EQ(result.optimise_done, optimise) << what;
      EXPECT_TRUE(result.optimised == (optimise ? smaller : std::vector<uint8_t>{})) << what;
      if (result.stopped) {
        // Given up only on a JPEG that could not pay, and past the limit.
        EXPECT_FALSE(may_pay) << what;
        EXPECT_LT(fold_saving(file.size(), result.jpeg_passed), s.settings.min_saving) << what;
        EXPECT_LE(result.jpeg_passed, old.jpeg.size()) << what;
        EXPECT_FALSE(result.measured) << what;
        stopped++;
      }
      if (may_pay || s.settings.thumbnails) {
        if (!result.stopped) {
          ASSERT_TRUE(result.measured) << what;
          EXPECT_TRUE(std::vector<uint8_t>(result.jpeg.data, result.jpeg.data + result.jpeg.size) ==
                      old.jpeg)
              << what;
          EXPECT_TRUE(same_figure(result.psnr_colour, old.psnr_colour)) << what;
          EXPECT_TRUE(same_figure(result.psnr_alpha, old.psnr_alpha)) << what;
          EXPECT_EQ(result.max_alpha_error, old.max_alpha_error) << what;
        }
      }
      if (s.settings.thumbnails) {
        EXPECT_GT(result.original.width, 0u) << what;
        EXPECT_LE(std::max(result.original.width, result.original.height), kTreeThumbnailSide);
        EXPECT_EQ(result.original.rgba.size(),
                  size_t{result.original.width} * result.original.height * 4);
        if (result.measured) {
          EXPECT_EQ(result.rebuild.width, result.original.width) << what;
        }
      }
      (result.decision == tree_fold_folded ? folded : kept)++;
      tree_fold_release(&result);
    }
  }
  EXPECT_GT(folded, 300);
  EXPECT_GT(kept, 100);
  EXPECT_GT(stopped, 50);
  EXPECT_GT(failed, 50);
  EXPECT_GT(optimised_folds, 0);
}

// Thumbnails against a box filter worked out by hand: a 4 × 2 picture stays
// as it is; a 192 × 2 picture halves into boxes of 2 × 1 whose colour is
// weighted by alpha (a transparent pixel lends none).
TEST(TreeFold, ThumbnailsAreAlphaWeightedBoxes) {
  std::vector<uint8_t> rgba(192 * 2 * 4);
  for (uint32_t x = 0; x < 192; x++) {
    for (uint32_t y = 0; y < 2; y++) {
      uint8_t* p = &rgba[(y * 192 + x) * 4];
      // Even columns red and opaque, odd ones blue and transparent (or, in
      // row 1, blue with alpha 85).
      p[0] = x % 2 == 0 ? 255 : 0;
      p[1] = 0;
      p[2] = x % 2 == 0 ? 0 : 255;
      p[3] = x % 2 == 0 ? 255 : (y == 0 ? 0 : 85);
    }
  }
  std::vector<uint8_t> file = oracle_png_encode(rgba.data(), 192, 2, 6, 8);
  TreeFoldResult result;
  tree_fold_png(file.data(), file.size(), {0.0, false, 0.0, true, true, false}, &result);
  ASSERT_EQ(result.decision, tree_fold_folded);
  ASSERT_EQ(result.original.width, 96u);
  ASSERT_EQ(result.original.height, 1u);
  // Box (2 × 2): alpha 255 + 0 + 255 + 85 = 595 over 4 → 149 (148.75);
  // red weighted: 255·510 / 595 → 219 (218.57); blue 255·85 / 595 → 36.
  const uint8_t expected[4] = {219, 0, 36, 149};
  for (uint32_t x = 0; x < 96; x++) {
    ASSERT_EQ(0, std::memcmp(&result.original.rgba[x * 4], expected, 4)) << x;
  }
  EXPECT_EQ(result.rebuild.width, 96u);
  EXPECT_EQ(result.alpha_error.width, 96u);
  tree_fold_release(&result);
}

// A PNG of width × height 1-bit grey pixels, all 0, its data deflated a row
// at a time (the picture itself is never held).
std::vector<uint8_t> blank_png(uint32_t width, uint32_t height, int interlace) {
  std::vector<uint8_t> header = {
      0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(interlace)};
  for (int i = 0; i < 4; i++) {
    header[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  z_stream z = {};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::vector<uint8_t> data(1 << 16);
  std::vector<uint8_t> compressed;
  auto put = [&](const uint8_t* bytes, size_t count, int flush) {
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(count);
    do {
      z.next_out = data.data();
      z.avail_out = static_cast<uInt>(data.size());
      deflate(&z, flush);
      compressed.insert(compressed.end(), data.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  // A plain picture's rows; Adam7 rows of zeros are zeros too, only fewer
  // and shorter: the sizes below only need enough zero bytes for all passes.
  std::vector<uint8_t> row(1 + (width + 7) / 8, 0);
  for (uint32_t y = 0; y < height; y++) put(row.data(), row.size(), Z_NO_FLUSH);
  put(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return oracle_png_join({{"IHDR", header}, {"IDAT", compressed}, {"IEND", {}}});
}

// The pictures the whole fold could not take well: one too large for a
// stacked JPEG (and for holding whole: 2 GiB of RGBA) is kept, not failed;
// a tiny file of 16384 × 16383 blank pixels is decided as soon as its JPEG,
// even with fitted tables, passes the file's size, having read a few rows.
TEST(TreeFold, HugePicturesAreDecidedWithoutHoldingThem) {
  std::vector<uint8_t> too_large = blank_png(32768, 16385, 0);
  PngRgbaHeader header;
  ASSERT_NE(png_rgba_header(too_large.data(), too_large.size(), &header), png_ok);
  TreeFoldResult result;
  tree_fold_png(too_large.data(), too_large.size(), {0.0, false, 0.0, false, false, false},
                &result);
  EXPECT_EQ(result.decision, tree_fold_kept);
  EXPECT_EQ(result.width, 32768u);
  EXPECT_EQ(result.height, 16385u);
  EXPECT_FALSE(result.measured);
  tree_fold_release(&result);

  std::vector<uint8_t> hostile = blank_png(16384, 16383, 0);
  EXPECT_LT(hostile.size(), 64000u);
  tree_fold_png(hostile.data(), hostile.size(), {0.0, false, 0.0, false, false, false}, &result);
  EXPECT_EQ(result.decision, tree_fold_kept);
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.measured);
  EXPECT_GT(result.jpeg_passed, hostile.size());
  // Some 8-row groups past the limit at most: far from the JPEG's whole size
  // (over 4 MB: a few bits for each of its 8.4 million blocks).
  EXPECT_LT(result.jpeg_passed, hostile.size() + 200000);
  tree_fold_release(&result);
}

}  // namespace

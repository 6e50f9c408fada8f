// pixfold-tree's JPEGs, pixel for pixel: for every PngSuite file and
// generated pictures of every kind, the JPEG decodes (through libjpeg-turbo
// and through the project's decoder) to exactly the pixels of what pixfold
// writes for the same stored pixels read by libpng (expand, tRNS to alpha,
// 16-bit samples rounded, no gamma) and saved as an 8-bit RGBA PNG; for
// 8-bit RGBA and RGB without tRNS, non-interlaced, to those of pixfold's
// JPEG of the file itself. Its tables are fitted to it, so it is a baseline
// JPEG never larger than pixfold's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg_oracle.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The pixels of a stream through libjpeg-turbo and through the project's
// decoder, one after the other; empty where a decoder refuses it.
struct Decoded {
  std::vector<uint8_t> oracle;
  std::vector<uint8_t> own;
};

Decoded decode_both(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  OracleJpegInfo info;
  std::string error;
  if (!oracle_jpeg_decode(jpeg, 3, &d.oracle, &info, &error)) d.oracle.clear();
  if (jpeg_dec_decode(jpeg.data(), static_cast<int>(jpeg.size())) == jpeg_dec_ok) {
    d.own.assign(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
  }
  jpeg_dec_release();
  return d;
}

// The frame marker of a stream: C0 for baseline, 0 when there is none.
int frame_marker(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
    uint8_t marker = jpeg[i + 1];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return marker;
    }
    i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return 0;
}

uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// Pictures of every colour type and depth, plain and Adam7, with and
// without tRNS, as name → file.
std::vector<std::pair<std::string, std::vector<uint8_t>>> generated_pictures() {
  struct Kind {
    int color_type;
    int depth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                        {3, 1}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  uint32_t state = 11;
  for (const Kind& k : kinds) {
    const uint32_t w = 19, h = 13;
    const int channels = k.color_type == 2 ? 3 : k.color_type == 4 ? 2 : k.color_type == 6 ? 4 : 1;
    const size_t row_bytes = (size_t{w} * channels * k.depth + 7) / 8;
    std::vector<uint8_t> samples(row_bytes * h);
    for (uint8_t& b : samples) b = static_cast<uint8_t>(next_random(&state));
    const int used = static_cast<int>((size_t{w} * channels * k.depth) % 8);
    for (uint32_t y = 0; used != 0 && y < h; y++)
      samples[(y + 1) * row_bytes - 1] &= 0xFF << (8 - used);
    for (bool interlace : {false, true}) {
      OraclePngOptions options;
      options.interlace = interlace;
      std::vector<uint8_t> file =
          oracle_png_encode(samples.data(), w, h, k.color_type, k.depth, options);
      std::string name = std::string(1, 't');
      name += std::to_string(k.color_type);
      name += 'd';
      name += std::to_string(k.depth);
      name += interlace ? 'i' : 'n';
      out.push_back({name + ".png", file});
      // A tRNS key equal to the first pixel (grey or RGB), or palette alphas.
      std::vector<uint8_t> trns;
      if (k.color_type == 0) {
        uint32_t v = k.depth == 16 ? uint32_t{samples[0]} << 8 | samples[1]
                                   : uint32_t{samples[0]} >> (8 - k.depth);
        trns = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      } else if (k.color_type == 2) {
        for (int c = 0; c < 3; c++) {
          trns.push_back(k.depth == 16 ? samples[2 * c] : 0);
          trns.push_back(k.depth == 16 ? samples[2 * c + 1] : samples[c]);
        }
      } else if (k.color_type == 3) {
        trns = {0, 90, 180};
      }
      if (trns.empty()) continue;
      std::vector<OraclePngChunk> chunks;
      oracle_png_split(file, &chunks);
      size_t at = 1;
      for (size_t i = 0; i < chunks.size(); i++) {
        if (chunks[i].type == "PLTE") at = i + 1;
      }
      chunks.insert(chunks.begin() + static_cast<long>(at), OraclePngChunk{"tRNS", trns});
      out.push_back({name + "_trns.png", oracle_png_join(chunks)});
    }
  }
  return out;
}

TEST(TreeExact, JpegsDecodeToPixfoldsPixels) {
  TempDir dir;
  const std::string src = dir.file("src");
  const std::string ref = dir.file("ref");
  fs::create_directories(src + "/generated");
  fs::create_directories(ref);
  std::vector<std::string> sources;  // relative to src
  for (const auto& [name, file] : generated_pictures()) {
    write_file(src + "/generated/" + name, file);
    sources.push_back("generated/" + name);
  }
  ASSERT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  fs::create_directories(src + "/suite");
  for (const auto& entry : fs::directory_iterator(pngsuite_dir())) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    fs::copy_file(entry.path(), src + "/suite/" + name);
    sources.push_back("suite/" + name);
  }
  std::sort(sources.begin(), sources.end());

  ProcessResult tree = run_program(
      PIXFOLD_TREE_EXE, {"--always", "-j", "2", "--quiet", src, dir.file("out")}, "", false);
  // PngSuite's damaged x* files fail; everything else is folded.
  EXPECT_EQ(tree.exit_code, 1) << tree.errors;

  // The references: libpng's RGBA as an 8-bit RGBA PNG, and for the kinds
  // pixfold reads itself, the file as it is. One pixfold run does them all.
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> pairs;  // tree's JPEG, pixfold's JPEG
  int failed = 0;
  for (size_t i = 0; i < sources.size(); i++) {
    const std::string& rel = sources[i];
    std::vector<uint8_t> file = read_file(src + "/" + rel);
    std::string stem = rel.substr(0, rel.size() - 4);
    std::string tree_jpeg = dir.file("out/" + stem + "_png.jpg");
    OraclePngImage rgba;
    std::string error;
    if (!oracle_png_decode_rgba8(file, &rgba, &error)) {
      EXPECT_FALSE(file_exists(tree_jpeg)) << rel << " (libpng: " << error << ")";
      EXPECT_NE(tree.errors.find(rel + ": "), std::string::npos) << rel;
      failed++;
      continue;
    }
    std::string name = std::string(1, 'r');
    name += std::to_string(i);
    write_file(ref + "/" + name + ".png",
               oracle_png_encode(rgba.pixels.data(), rgba.width, rgba.height, 6, 8));
    args.push_back(name + ".png");
    pairs.push_back({tree_jpeg, ref + "/" + name + "_png.jpg"});
    bool has_trns =
        rel.find("_trns") != std::string::npos || rel.find("suite/tb") != std::string::npos ||
        rel.find("suite/tm") != std::string::npos || rel.find("suite/tp") != std::string::npos;
    if (rgba.depth == 8 && rgba.interlace == 0 &&
        (rgba.color_type == 6 || (rgba.color_type == 2 && !has_trns))) {
      std::string own = std::string(1, 'o');
      own += std::to_string(i);
      write_file(ref + "/" + own + ".png", file);
      args.push_back(own + ".png");
      pairs.push_back({tree_jpeg, ref + "/" + own + "_png.jpg"});
    }
  }
  ProcessResult pixfold = run_pixfold(args, ref);
  ASSERT_EQ(pixfold.exit_code, 0) << pixfold.output;
  jpeg_dec_init();
  size_t smaller = 0;
  for (const auto& [tree_jpeg, pixfold_jpeg] : pairs) {
    SCOPED_TRACE(tree_jpeg + " vs " + pixfold_jpeg);
    ASSERT_TRUE(file_exists(tree_jpeg)) << tree.errors;
    std::vector<uint8_t> ours = read_file(tree_jpeg), theirs = read_file(pixfold_jpeg);
    Decoded expected = decode_both(theirs), got = decode_both(ours);
    ASSERT_FALSE(expected.oracle.empty());
    ASSERT_FALSE(expected.own.empty());
    EXPECT_TRUE(got.oracle == expected.oracle);
    EXPECT_TRUE(got.own == expected.own);
    EXPECT_EQ(frame_marker(ours), 0xC0);
    EXPECT_LE(ours.size(), theirs.size());
    smaller += ours.size() < theirs.size();
  }
  // Fitted tables pay on every picture but the odd tiny one.
  EXPECT_GT(smaller, pairs.size() * 9 / 10);
  EXPECT_GT(pairs.size(), 40u);
  EXPECT_GT(failed, 10);
}

}  // namespace

// pixfold-tree's JPEGs, byte for byte: for every PngSuite file and generated
// pictures of every kind, the JPEG equals what pixfold writes for the same
// stored pixels read by libpng (expand, tRNS to alpha, 16-bit samples
// rounded, no gamma) and saved as an 8-bit RGBA PNG; for 8-bit RGBA and RGB
// without tRNS, non-interlaced, it equals pixfold's JPEG of the file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "png_oracle.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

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

TEST(TreeExact, JpegsEqualPixfoldsOfTheSamePixels) {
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
  for (const auto& [tree_jpeg, pixfold_jpeg] : pairs) {
    ASSERT_TRUE(file_exists(tree_jpeg)) << tree_jpeg << tree.errors;
    EXPECT_TRUE(read_file(tree_jpeg) == read_file(pixfold_jpeg))
        << tree_jpeg << " vs " << pixfold_jpeg;
  }
  EXPECT_GT(pairs.size(), 40u);
  EXPECT_GT(failed, 10);
}

}  // namespace

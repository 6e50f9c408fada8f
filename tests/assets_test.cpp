// The engine's reader of a pixfold-tree output: real trees made by the
// built pixfold-tree from PNGs of every kind, each entry loaded through
// assets_load and compared with an independent reading of its output
// (unfold_file for a folded picture, libpng for a kept one), the
// refusals, and loads from several threads at once.
#include "assets/assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "png_oracle.h"
#include "test_util.h"
#include "tree/tree_manifest.h"

namespace {

namespace fs = std::filesystem;

struct PngKind {
  const char* source;  // its name in SRC
  int color_type;
  int depth;
  bool interlace;
  bool trns;  // a tRNS chunk: per-index alpha for a palette, a colour key otherwise
};

// Every colour type, low and high depths, Adam7, both kinds of tRNS, and a
// picture two folders down.
constexpr PngKind kKinds[] = {
    {"palette8_trns.png", 3, 8, false, true},
    {"palette2.png", 3, 2, false, false},
    {"grey1.png", 0, 1, false, false},
    {"grey16.png", 0, 16, false, false},
    {"grey_alpha8.png", 4, 8, false, false},
    {"rgb8_key.png", 2, 8, false, true},
    {"rgb16_adam7.png", 2, 16, true, false},
    {"rgba8_adam7.png", 6, 8, true, false},
    {"sub/deep/rgba16.png", 6, 16, false, false},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
constexpr uint32_t kWidth = 21;  // neither a multiple of 8 nor of a byte's samples
constexpr uint32_t kHeight = 13;

int channels_of(int color_type) {
  switch (color_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Random samples (any bit pattern is a valid sample at every depth, and a
// valid index into the oracle's palette of 2^depth entries), smoothed along
// each row so that the folded JPEG is not noise.
std::vector<uint8_t> make_png(const PngKind& kind, uint32_t seed) {
  size_t row_bytes = (size_t{kWidth} * channels_of(kind.color_type) * kind.depth + 7) / 8;
  std::vector<uint8_t> samples(row_bytes * kHeight);
  std::mt19937 random(seed);
  for (uint8_t& s : samples) s = static_cast<uint8_t>(random());
  OraclePngOptions options;
  options.interlace = kind.interlace;
  if (kind.trns && kind.color_type == 3) {
    std::vector<uint8_t> alphas(100);
    for (size_t i = 0; i < alphas.size(); i++) alphas[i] = static_cast<uint8_t>(i * 37);
    options.before_idat.push_back({"tRNS", alphas});
  } else if (kind.trns) {
    // The key: the first pixel's own colour, so that some pixel has it.
    options.before_idat.push_back({"tRNS", {0, samples[0], 0, samples[1], 0, samples[2]}});
  }
  return oracle_png_encode(samples.data(), kWidth, kHeight, kind.color_type, kind.depth, options);
}

// SRC with every kind, a text file and a damaged PNG, put through
// pixfold-tree with options into dir/out.
std::string build_tree(const TempDir& dir, const std::vector<std::string>& options) {
  std::string src = dir.file("src");
  fs::create_directories(src + "/sub/deep");
  for (size_t i = 0; i < kKindCount; i++) {
    std::vector<uint8_t> png = make_png(kKinds[i], static_cast<uint32_t>(i + 1));
    EXPECT_FALSE(png.empty()) << kKinds[i].source;
    write_file(src + "/" + kKinds[i].source, png);
  }
  const std::string text = "not a picture\n";
  write_file(src + "/notes.txt", std::vector<uint8_t>(text.begin(), text.end()));
  std::vector<uint8_t> broken = make_png(kKinds[0], 99);
  broken.resize(broken.size() / 2);
  write_file(src + "/broken.png", broken);

  std::vector<std::string> args = options;
  for (const char* a : {"--quiet", "-j", "2"}) args.push_back(a);
  args.push_back(src);
  args.push_back(dir.file("out"));
  ProcessResult run = run_program(PIXFOLD_TREE_EXE, args, "", false);
  // broken.png fails, and only it.
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  return dir.file("out");
}

TreeManifest manifest_of(const std::string& out) {
  std::vector<uint8_t> text = read_file(out + "/pixfold-manifest.json");
  TreeManifest manifest;
  EXPECT_TRUE(
      tree_manifest_parse(reinterpret_cast<const char*>(text.data()), text.size(), &manifest));
  return manifest;
}

struct Loaded {
  int result;
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> pixels;
};

Loaded load(const AssetSet* set, const std::string& source, int colour) {
  UnfoldImage image;
  Loaded l;
  l.result = assets_load(set, source.c_str(), colour, &image);
  l.width = image.width;
  l.height = image.height;
  if (image.pixels != nullptr) {
    l.pixels.assign(image.pixels, image.pixels + size_t{image.width} * image.height * 4);
  }
  if (l.result != assets_ok) {
    EXPECT_EQ(image.pixels, nullptr) << source;
  }
  unfold_release(&image);
  return l;
}

AssetSet* open_set(const std::string& out) {
  int result = -1;
  AssetSet* set = assets_open(out.c_str(), &result);
  EXPECT_EQ(result, assets_ok) << assets_error_text(result);
  EXPECT_NE(set, nullptr);
  return set;
}

// Every entry of a folded tree and of a kept one against its oracle.
TEST(AssetsTest, EveryEntryMatchesAnIndependentReadingOfItsOutput) {
  struct Run {
    std::vector<std::string> options;
    int picture_action;  // what every picture but broken.png must have become
    bool quantized;      // some kept pictures ship as palette PNGs, with figures
  };
  const Run runs[] = {
      {{"--always"}, tree_action_folded, false},
      {{"--min-saving", "100"}, tree_action_kept, false},
      {{"--min-saving", "100", "--quantize", "--min-psnr", "20"}, tree_action_kept, true}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.options[0]);
    TempDir dir;
    std::string out = build_tree(dir, run.options);
    TreeManifest manifest = manifest_of(out);
    ASSERT_EQ(manifest.entries.size(), kKindCount + 2);
    AssetSet* set = open_set(out);
    ASSERT_NE(set, nullptr);
    size_t pictures = 0;
    size_t translucent = 0;  // kept pictures whose premultiplication changed a pixel
    size_t quantized = 0;    // kept pictures with figures
    for (const TreeEntry& e : manifest.entries) {
      SCOPED_TRACE(e.source);
      const char* output = assets_output(set, e.source.c_str());
      if (e.action == tree_action_failed) {
        EXPECT_EQ(e.source, "broken.png");
        EXPECT_EQ(output, nullptr);
        EXPECT_EQ(load(set, e.source, unfold_straight).result, assets_failed_file);
        continue;
      }
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(std::string(output), e.output);
      if (e.action == tree_action_copied) {
        EXPECT_EQ(e.source, "notes.txt");
        EXPECT_EQ(load(set, e.source, unfold_straight).result, assets_not_picture);
        continue;
      }
      ASSERT_EQ(e.action, run.picture_action);
      pictures++;
      if (e.action == tree_action_kept && e.has_psnr) quantized++;
      Loaded straight = load(set, e.source, unfold_straight);
      Loaded premultiplied = load(set, e.source, unfold_premultiplied);
      ASSERT_EQ(straight.result, assets_ok) << assets_error_text(straight.result);
      ASSERT_EQ(premultiplied.result, assets_ok) << assets_error_text(premultiplied.result);
      EXPECT_EQ(straight.width, kWidth);
      EXPECT_EQ(straight.height, kHeight);
      if (e.action == tree_action_folded) {
        for (const Loaded* l : {&straight, &premultiplied}) {
          UnfoldImage expected;
          int colour = l == &straight ? unfold_straight : unfold_premultiplied;
          ASSERT_EQ(unfold_file((out + "/" + e.output).c_str(), colour, &expected), unfold_ok);
          EXPECT_EQ(l->width, expected.width);
          EXPECT_EQ(l->height, expected.height);
          EXPECT_TRUE(l->pixels.size() == size_t{expected.width} * expected.height * 4 &&
                      std::memcmp(l->pixels.data(), expected.pixels, l->pixels.size()) == 0);
          unfold_release(&expected);
        }
      } else {
        OraclePngImage expected;
        std::string error;
        ASSERT_TRUE(oracle_png_decode_rgba8(read_file(out + "/" + e.output), &expected, &error))
            << error;
        EXPECT_EQ(straight.pixels, expected.pixels);
        // The fold's premultiplication, ⌊A·C / 255⌋, from libpng's pixels.
        std::vector<uint8_t> times_alpha = expected.pixels;
        for (size_t i = 0; i < times_alpha.size(); i += 4) {
          for (size_t c = 0; c < 3; c++) {
            times_alpha[i + c] =
                static_cast<uint8_t>(times_alpha[i + c] * times_alpha[i + 3] / 255);
          }
        }
        EXPECT_EQ(premultiplied.pixels, times_alpha);
        if (premultiplied.pixels != straight.pixels) translucent++;
      }
    }
    EXPECT_EQ(pictures, kKindCount);
    // tRNS (palette and colour key), grey with alpha and RGBA all have some.
    if (run.picture_action == tree_action_kept && !run.quantized) {
      EXPECT_EQ(translucent, 5u);
    }
    EXPECT_EQ(quantized > 0, run.quantized) << quantized;
    assets_close(set);
  }
}

// A change made to OUT after pixfold-tree wrote it (out: its path; dir: the
// test's folder, outside OUT).
using Change = std::function<void(const TempDir& dir, const std::string& out)>;

void edit_manifest(const std::string& out, const std::string& from, const std::string& to) {
  std::vector<uint8_t> bytes = read_file(out + "/pixfold-manifest.json");
  std::string text(bytes.begin(), bytes.end());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(out + "/pixfold-manifest.json", std::vector<uint8_t>(text.begin(), text.end()));
}

// Moves OUT's name away (outside OUT) and puts a link to it in its place:
// the link leads to the genuine bytes, so only the link is wrong.
void replace_by_link(const TempDir& dir, const std::string& out, const std::string& rel) {
  std::string away = dir.file("away");
  fs::rename(out + "/" + rel, away);
  fs::create_symlink(away, out + "/" + rel);
}

TEST(AssetsTest, RefusesWhatItMustNotLoad) {
  struct Case {
    const char* name;
    Change change;  // null: the tree as written
    int opened;     // assets_open's result
    const char* source;
    int loaded;  // assets_load's result, when opened
  };
  const Change none;
  const Case cases[] = {
      {"unknown source", none, assets_ok, "nope.png", assets_unknown_source},
      {"parent", none, assets_ok, "../grey1.png", assets_bad_source},
      {"parent inside", none, assets_ok, "sub/../grey1.png", assets_bad_source},
      {"absolute", none, assets_ok, "/grey1.png", assets_bad_source},
      {"empty part", none, assets_ok, "sub//deep/rgba16.png", assets_bad_source},
      {"dot", none, assets_ok, "./grey1.png", assets_bad_source},
      {"empty", none, assets_ok, "", assets_bad_source},
      {"copied text", none, assets_ok, "notes.txt", assets_not_picture},
      {"failed", none, assets_ok, "broken.png", assets_failed_file},
      {"output a link",
       [](const TempDir& d, const std::string& o) { replace_by_link(d, o, "grey1_png.jpg"); },
       assets_ok, "grey1.png", assets_output_link},
      {"folder on the way a link",
       [](const TempDir& d, const std::string& o) { replace_by_link(d, o, "sub/deep"); }, assets_ok,
       "sub/deep/rgba16.png", assets_output_link},
      {"top folder on the way a link",
       [](const TempDir& d, const std::string& o) { replace_by_link(d, o, "sub"); }, assets_ok,
       "sub/deep/rgba16.png", assets_output_link},
      {"output removed",
       [](const TempDir&, const std::string& o) { fs::remove(o + "/grey1_png.jpg"); }, assets_ok,
       "grey1.png", assets_output_missing},
      {"output a folder",
       [](const TempDir&, const std::string& o) {
         fs::remove(o + "/grey1_png.jpg");
         fs::create_directory(o + "/grey1_png.jpg");
       },
       assets_ok, "grey1.png", assets_output_missing},
      {"output cut short",
       [](const TempDir&, const std::string& o) { fs::resize_file(o + "/grey1_png.jpg", 100); },
       assets_ok, "grey1.png", assets_output_changed},
      {"manifest a link",
       [](const TempDir& d, const std::string& o) {
         replace_by_link(d, o, "pixfold-manifest.json");
       },
       assets_manifest_link, nullptr, 0},
      {"manifest missing",
       [](const TempDir&, const std::string& o) { fs::remove(o + "/pixfold-manifest.json"); },
       assets_no_manifest, nullptr, 0},
      {"manifest a folder",
       [](const TempDir&, const std::string& o) {
         fs::remove(o + "/pixfold-manifest.json");
         fs::create_directory(o + "/pixfold-manifest.json");
       },
       assets_manifest_unreadable, nullptr, 0},
      {"manifest cut short",
       [](const TempDir&, const std::string& o) {
         fs::resize_file(o + "/pixfold-manifest.json", 40);
       },
       assets_manifest_untrusted, nullptr, 0},
      {"manifest: a fold whose output is not its folded name",
       [](const TempDir&, const std::string& o) {
         edit_manifest(o, "\"output\":\"grey1_png.jpg\"", "\"output\":\"grey1.png\"");
       },
       assets_manifest_untrusted, nullptr, 0},
      {"manifest: an output outside OUT",
       [](const TempDir&, const std::string& o) {
         edit_manifest(o, "\"source\":\"notes.txt\",\"output\":\"notes.txt\"",
                       "\"source\":\"notes.txt\",\"output\":\"../notes.txt\"");
       },
       assets_manifest_untrusted, nullptr, 0},
      {"OUT missing", [](const TempDir&, const std::string& o) { fs::remove_all(o); },
       assets_no_folder, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out = build_tree(dir, {"--always"});
    if (c.change) c.change(dir, out);
    int result = -1;
    AssetSet* set = assets_open(out.c_str(), &result);
    EXPECT_EQ(result, c.opened) << assets_error_text(result);
    EXPECT_EQ(set == nullptr, c.opened != assets_ok);
    if (set == nullptr || c.source == nullptr) {
      assets_close(set);
      continue;
    }
    EXPECT_EQ(load(set, c.source, unfold_straight).result, c.loaded);
    // The rest of the tree still loads.
    EXPECT_EQ(load(set, "rgba8_adam7.png", unfold_premultiplied).result, assets_ok);
    assets_close(set);
  }
}

// A manifest that pixfold-tree's reader parses, but that asks to remove the
// manifest itself, is not one pixfold-tree wrote: the reader's own rule is
// not enough, the trust rule refuses it.
TEST(AssetsTest, RefusesAManifestThatRemovesItself) {
  TempDir dir;
  std::string out = build_tree(dir, {"--always"});
  edit_manifest(out, "\"files\":", "\"removing\":[\"pixfold-manifest.json\"],\"files\":");
  std::vector<uint8_t> text = read_file(out + "/pixfold-manifest.json");
  TreeManifest parsed;
  ASSERT_TRUE(
      tree_manifest_parse(reinterpret_cast<const char*>(text.data()), text.size(), &parsed));
  int result = -1;
  EXPECT_EQ(assets_open(out.c_str(), &result), nullptr);
  EXPECT_EQ(result, assets_manifest_untrusted);
}

TEST(AssetsTest, BadArguments) {
  TempDir dir;
  std::string out = build_tree(dir, {"--always"});
  int result = -1;
  EXPECT_EQ(assets_open(nullptr, &result), nullptr);
  EXPECT_EQ(result, assets_bad_arguments);
  AssetSet* set = open_set(out);
  ASSERT_NE(set, nullptr);
  UnfoldImage image;
  image.pixels = reinterpret_cast<uint8_t*>(&image);  // garbage the call must not trust
  EXPECT_EQ(assets_load(set, "grey1.png", 2, &image), assets_bad_arguments);
  EXPECT_EQ(image.pixels, nullptr);
  EXPECT_EQ(assets_load(set, nullptr, unfold_straight, &image), assets_bad_arguments);
  EXPECT_EQ(assets_load(nullptr, "grey1.png", unfold_straight, &image), assets_bad_arguments);
  EXPECT_EQ(assets_load(set, "grey1.png", unfold_straight, nullptr), assets_bad_arguments);
  EXPECT_EQ(assets_output(set, nullptr), nullptr);
  EXPECT_EQ(assets_output(set, "nope.png"), nullptr);
  assets_close(set);
  assets_close(nullptr);
}

TEST(AssetsTest, EveryResultHasItsOwnText) {
  std::vector<std::string> texts;
  for (int r = assets_ok; r <= assets_too_large; r++) {
    std::string text = assets_error_text(r);
    for (const std::string& other : texts) EXPECT_NE(text, other) << r;
    texts.push_back(text);
  }
  EXPECT_EQ(std::string(assets_error_text(assets_too_large + 1)), "unknown result");
}

// Several threads load every picture of one set, both ways, over and over:
// the same pixels as one thread alone (run under ThreadSanitizer by
// scripts/test-tsan.sh, which also sees the decoders' threads).
TEST(AssetsTest, ConcurrentLoadsGiveTheSamePixels) {
  TempDir dir;
  std::string out = build_tree(dir, {"--always"});
  // Every picture folded: every thread decodes at once.
  AssetSet* set = open_set(out);
  ASSERT_NE(set, nullptr);
  std::vector<Loaded> reference;
  for (const PngKind& k : kKinds) {
    for (int colour : {unfold_straight, unfold_premultiplied}) {
      reference.push_back(load(set, k.source, colour));
      ASSERT_EQ(reference.back().result, assets_ok) << k.source;
    }
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        for (size_t i = 0; i < kKindCount * 2; i++) {
          // Each thread its own order, so that different pictures overlap.
          size_t at = (i + static_cast<size_t>(t) * 5) % (kKindCount * 2);
          Loaded l = load(set, kKinds[at / 2].source,
                          at % 2 == 0 ? unfold_straight : unfold_premultiplied);
          if (l.result != assets_ok || l.pixels != reference[at].pixels) mismatches[t]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  assets_close(set);
}

}  // namespace

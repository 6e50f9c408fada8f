// Many files in one command against the same files converted one command
// each: the same lines in the same order, the same exit status, the same
// files, also when arguments depend on each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "png_oracle.h"
#include "test_util.h"

namespace {

std::vector<uint8_t> picture_png(uint32_t width, uint32_t height, int color_type, uint32_t seed) {
  int channels = color_type == 6 ? 4 : 3;
  std::vector<uint8_t> pixels(size_t{width} * height * channels);
  uint32_t state = seed;
  for (uint8_t& p : pixels) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<uint8_t>(state >> 24);
  }
  return oracle_png_encode(pixels.data(), width, height, color_type, 8);
}

std::map<std::string, std::vector<uint8_t>> folder_contents(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path().string());
  }
  return files;
}

struct Outcome {
  std::string output;
  int exit_code;
  std::map<std::string, std::vector<uint8_t>> files;
};

using Files = std::map<std::string, std::vector<uint8_t>>;

Outcome run_batch(const Files& files, const std::vector<std::string>& args) {
  TempDir dir;
  for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
  ProcessResult run = run_pixfold(args, dir.path());
  return {run.output, run.exit_code, folder_contents(dir.path())};
}

// One process per argument, in order: the behaviour a batch must keep.
Outcome run_one_by_one(const Files& files, const std::vector<std::string>& args) {
  TempDir dir;
  for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
  Outcome o = {"", 0, {}};
  for (const std::string& arg : args) {
    ProcessResult run = run_pixfold({arg}, dir.path());
    o.output += run.output;
    if (run.exit_code != 0) o.exit_code = run.exit_code;
  }
  o.files = folder_contents(dir.path());
  return o;
}

TEST(ToolBatch, SameAsOneByOne) {
  std::vector<uint8_t> damaged = picture_png(20, 20, 6, 5);
  damaged[damaged.size() / 2] ^= 0x40;
  const Files files = {
      {"a.png", picture_png(9, 13, 6, 1)},
      {"b.png", picture_png(16, 7, 2, 2)},
      {"c.png", picture_png(300, 260, 6, 3)},  // decoded on a thread of its own
      {"d.png", damaged},
      {"e.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
      // A PNG named like an output: converted, then replaced by f.png's JPEG.
      {"f_png.jpg", picture_png(5, 5, 6, 4)},
      {"f.png", picture_png(8, 8, 6, 6)},
      {"G.png", picture_png(11, 3, 6, 7)},
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 12; i++) {
    for (const char* name : {"a.png", "b.png", "e.txt", "d.png"}) many.push_back(name);
  }
  const Case cases[] = {
      {"independent files", {"a.png", "b.png", "c.png", "d.png", "missing.png", "e.txt"}},
      {"the same file twice", {"a.png", "b.png", "a.png", "a.png"}},
      {"an earlier output as input", {"a.png", "b.png", "a_png.jpg", "b_png.jpg"}},
      {"an earlier output by another spelling", {"G.png", "./g_PNG.jpg", "a.png"}},
      {"a later output replacing an earlier input", {"f_png.jpg", "b.png", "f.png", "f_png.jpg"}},
      {"a large picture among small ones", {"a.png", "c.png", "b.png", "c_png.jpg", "a.png"}},
      {"many", many},
  };
  for (const Case& c : cases) {
    Outcome expected = run_one_by_one(files, c.args);
    Outcome got = run_batch(files, c.args);
    EXPECT_EQ(got.output, expected.output) << c.name;
    EXPECT_EQ(got.exit_code, expected.exit_code) << c.name;
    EXPECT_EQ(got.files.size(), expected.files.size()) << c.name;
    for (const auto& [name, bytes] : expected.files) {
      auto it = got.files.find(name);
      ASSERT_NE(it, got.files.end()) << c.name << ": " << name;
      EXPECT_EQ(it->second, bytes) << c.name << ": " << name;
    }
  }
}

}  // namespace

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

struct Outcome {
  std::string output;
  int exit_code;
  std::map<std::string, std::vector<uint8_t>> files;
};

using Files = std::map<std::string, std::vector<uint8_t>>;

// The files, then the folders and links made in order after them.
void make_folder(const TempDir& dir, const Files& files, const std::vector<FolderStep>& entries) {
  for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
  apply_folder_steps(dir, entries);
}

Outcome run_batch(const Files& files, const std::vector<std::string>& args,
                  const std::vector<FolderStep>& entries = {}) {
  TempDir dir;
  make_folder(dir, files, entries);
  ProcessResult run = run_pixfold(args, dir.path());
  return {run.output, run.exit_code, folder_snapshot(dir.path())};
}

// One process per argument, in order: the behaviour a batch must keep.
Outcome run_one_by_one(const Files& files, const std::vector<std::string>& args,
                       const std::vector<FolderStep>& entries = {}) {
  TempDir dir;
  make_folder(dir, files, entries);
  Outcome o = {"", 0, {}};
  for (const std::string& arg : args) {
    ProcessResult run = run_pixfold({arg}, dir.path());
    o.output += run.output;
    if (run.exit_code != 0) o.exit_code = run.exit_code;
  }
  o.files = folder_snapshot(dir.path());
  return o;
}

void expect_same_as_one_by_one(const char* name, const Files& files,
                               const std::vector<std::string>& args,
                               const std::vector<FolderStep>& entries = {}) {
  SCOPED_TRACE(name);
  Outcome expected = run_one_by_one(files, args, entries);
  Outcome got = run_batch(files, args, entries);
  EXPECT_EQ(got.output, expected.output);
  EXPECT_EQ(got.exit_code, expected.exit_code);
  EXPECT_EQ(got.files.size(), expected.files.size());
  for (const auto& [file, bytes] : expected.files) {
    auto it = got.files.find(file);
    ASSERT_NE(it, got.files.end()) << file;
    EXPECT_EQ(it->second, bytes) << file;
  }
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
  for (const Case& c : cases) expect_same_as_one_by_one(c.name, files, c.args);
}

// Which arguments wait for the earlier files is decided by what the paths
// name, not how they are spelt: a link to an earlier output, whether that
// output exists yet or holds an older file, is read only in its turn.
TEST(ToolBatch, LinksToEarlierOutputsAsOneByOne) {
  const std::vector<uint8_t> a = picture_png(9, 13, 6, 1);
  const std::vector<uint8_t> older = picture_png(6, 4, 6, 9);  // an older a_png.jpg, still a PNG
  const Files fresh = {{"a.png", a}, {"b.png", picture_png(7, 7, 2, 2)}};
  const Files stale = {{"a.png", a}, {"b.png", picture_png(7, 7, 2, 2)}, {"a_png.jpg", older}};
  using E = FolderStep;
  struct Case {
    const char* name;
    const Files& files;
    std::vector<FolderStep> entries;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a link to an output not written yet",
       fresh,
       {{E::symlink, "link.png", "a_png.jpg"}},
       {"a.png", "b.png", "link.png"}},
      {"a link to an older output",
       stale,
       {{E::symlink, "link.png", "a_png.jpg"}},
       {"a.png", "link.png", "b.png"}},
      {"a chain of links to an output not written yet",
       fresh,
       {{E::symlink, "l1.png", "a_png.jpg"}, {E::symlink, "l2.png", "l1.png"}},
       {"a.png", "l2.png"}},
      {"a link through a linked folder",
       fresh,
       {{E::folder, "sub", ""},
        {E::symlink, "sub/up", ".."},
        {E::symlink, "sub/l.png", "up/a_png.jpg"}},
       {"a.png", "sub/l.png", "b.png"}},
      {"a hard link to an older output",
       stale,
       {{E::hard_link, "h.png", "a_png.jpg"}},
       {"a.png", "h.png"}},
      {"an older output through ./ and ..",
       stale,
       {{E::folder, "sub", ""}},
       {"a.png", "./a_png.jpg", "sub/../a_png.jpg"}},
      // The output is a link to a folder: writing it replaces the link, and
      // a path through it no longer leads anywhere.
      {"an output that is a link to a folder",
       fresh,
       {{E::folder, "d", ""}, {E::symlink, "a_png.jpg", "d"}, {E::symlink, "d/x.png", "../b.png"}},
       {"a.png", "a_png.jpg/x.png", "b.png"}},
      {"the same file by two names",
       fresh,
       {{E::symlink, "same.png", "a.png"}, {E::hard_link, "hard.png", "a.png"}},
       {"a.png", "same.png", "hard.png"}},
      {"an output named like a folder",
       fresh,
       {{E::folder, "a_png.jpg", ""}, {E::symlink, "a_png.jpg/x.png", "../b.png"}},
       {"a.png", "a_png.jpg", "a_png.jpg/x.png"}},
  };
  for (const Case& c : cases) expect_same_as_one_by_one(c.name, c.files, c.args, c.entries);
}

}  // namespace

// The walk's list of sources: paths held in an arena of 1 MiB blocks, each
// read back whole and in place however the blocks fill, and the list
// sorted by path bytes.
#include "tree/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{1} << 20;

// A path of size bytes (8 at least), told apart from its neighbours by its
// first bytes.
std::string path(size_t number, size_t size) {
  std::string p(std::max<size_t>(size, 8), static_cast<char>('a' + number % 26));
  char head[24];
  const int n = std::snprintf(head, sizeof head, "d%zu/", number);
  std::copy(head, head + n, p.begin());
  return p;
}

TEST(TreeWalk, ArenaKeepsEveryPath) {
  // Sizes around the block's: a path that exactly fills what is left, one
  // that does not fit and opens a block, one larger than a block (a block
  // of its own), and small ones after it.
  const size_t sizes[] = {10,         kBlock - 20, 10, 8,  kBlock / 2, kBlock / 2 + 1,
                          kBlock + 1, 7,           8,  40, kBlock,     3 * kBlock,
                          5,          kBlock - 5,  5};
  TreeWalk walk;
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(sizes); i++) {
    paths.push_back(path(i, sizes[i]));
    ASSERT_TRUE(tree_walk_add(&walk, paths.back(), static_cast<int>(i % 3), i % 2 == 0, 1000 + i,
                              -static_cast<int64_t>(i)));
  }
  ASSERT_EQ(walk.found.size(), paths.size());
  // Read back after every addition: an arena that moved or overlapped a
  // path would change an earlier one.
  for (size_t i = 0; i < paths.size(); i++) {
    const TreeFound& f = walk.found[i];
    EXPECT_EQ(tree_found_rel(f), paths[i]) << i;
    EXPECT_EQ(f.kind, i % 3) << i;
    EXPECT_EQ(f.png, i % 2 == 0) << i;
    EXPECT_EQ(f.size, 1000 + i) << i;
    EXPECT_EQ(f.modified, -static_cast<int64_t>(i)) << i;
  }
  // A moved walk keeps its paths where they were.
  TreeWalk moved = std::move(walk);
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(tree_found_rel(moved.found[i]), paths[i]) << i;
  }
}

TEST(TreeWalk, SortsByPathBytes) {
  // Byte order, as the manifest's: '/' (0x2F) before '0', upper case
  // before lower, a prefix before what extends it, UTF-8 after ASCII.
  const std::vector<std::string> given = {"b.png", "a/b.png",      "a.png",  "a-b.png", "A.png",
                                          "a",     "\xC3\xA9.png", "a0.png", "ab/c.txt"};
  TreeWalk walk;
  for (size_t i = 0; i < given.size(); i++) {
    ASSERT_TRUE(tree_walk_add(&walk, given[i], tree_found_file, true, i, 0));
  }
  tree_walk_sort(&walk);
  std::vector<std::string> expected = given;
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(walk.found.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(tree_found_rel(walk.found[i]), expected[i]) << i;
    // Each record moved with its path.
    EXPECT_EQ(given[walk.found[i].size], expected[i]) << i;
  }
  EXPECT_EQ(walk.found.capacity(), walk.found.size());
}

}  // namespace

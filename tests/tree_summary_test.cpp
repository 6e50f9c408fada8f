// pixfold-tree's line of the slowest files: only files of a second or
// more, slowest first, at most three.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixfold-tree/tree_run.h"

namespace {

TEST(TreeSummary, SlowestFiles) {
  struct Case {
    const char* name;
    std::vector<float> seconds;  // one per file: a.png, b.png, ...
    const char* line;
  } cases[] = {
      {"none", {}, ""},
      {"all quick", {0.2f, 0.99f, 0.5f}, ""},
      {"one at the threshold", {0.2f, 1.0f}, "slowest: b.png 1.0 s"},
      {"slowest first", {1.5f, 0.1f, 4.3f}, "slowest: c.png 4.3 s, a.png 1.5 s"},
      {"three of five",
       {2.0f, 3.0f, 1.0f, 5.0f, 0.5f},
       "slowest: d.png 5.0 s, b.png 3.0 s, a.png 2.0 s"},
  };
  for (const Case& c : cases) {
    TreeWalk walk;
    for (size_t i = 0; i < c.seconds.size(); i++) {
      ASSERT_TRUE(tree_walk_add(&walk, std::string(1, static_cast<char>('a' + i)) + ".png",
                                tree_found_file, true, 100, 0));
    }
    TreeRun run;
    for (const TreeFound& f : walk.found)
      run.jobs.push_back({&f, kTreeNoEntry, true, tree_look_redo});
    // As the workers note them, in any order: the quick ones too, which
    // the summary must leave out.
    for (size_t i = c.seconds.size(); i-- > 0;) run.slow.push_back({i, c.seconds[i]});
    EXPECT_EQ(tree_slowest(run), c.line) << c.name;
  }
}

}  // namespace

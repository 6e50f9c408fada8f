// The patterns of --keep and --fold, side by side with the paths they take
// and refuse. The expectations follow the rules of POSIX fnmatch with
// FNM_PATHNAME for *, ? and [...], and those of .gitignore for **.
#include "tree/tree_glob.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

const GlobCase kCases[] = {
    // Plain text: the whole path, byte for byte.
    {"hero.png", "hero.png", true},
    {"hero.png", "art/hero.png", false},
    {"hero.png", "hero.pngx", false},
    {"Hero.png", "hero.png", false},
    // * stays within one name.
    {"*.png", "hero.png", true},
    {"*.png", ".png", true},
    {"*.png", "art/hero.png", false},
    {"art/*.png", "art/hero.png", true},
    {"art/*.png", "art/ui/hero.png", false},
    {"art/*", "art/ui/hero.png", false},
    {"*", "hero.png", true},
    {"*/*", "art/hero.png", true},
    {"a*b*c", "a-x-b-y-c", true},
    {"a*b*c", "a-x-b-y-d", false},
    {"a*b", "a/b", false},
    // ? is one character, never '/', and a whole UTF-8 sequence.
    {"?.png", "a.png", true},
    {"?.png", "ab.png", false},
    {"a?b", "a/b", false},
    {"?.png", "\xC3\xA9.png", true},    // é
    {"??.png", "\xC3\xA9.png", false},  // é is one character, not two bytes
    // [...]: sets, ranges, negation, ']' first.
    {"[abc].png", "b.png", true},
    {"[abc].png", "d.png", false},
    {"[a-c].png", "c.png", true},
    {"[!a-c].png", "c.png", false},
    {"[^a-c].png", "d.png", true},
    {"[]x].png", "].png", true},
    {"[a-].png", "-.png", true},
    {"a[/]b", "a/b", false},
    {"[!x]", "/", false},
    {"[\xC3\xA0-\xC3\xBF].png", "\xC3\xA9.png", true},  // à-ÿ takes é
    // ** as a whole component: any number of folders, none included.
    {"**/*.png", "hero.png", true},
    {"**/*.png", "art/ui/hero.png", true},
    {"**/*.png", "art/ui/hero.jpg", false},
    {"art/**/hero.png", "art/hero.png", true},
    {"art/**/hero.png", "art/a/b/c/hero.png", true},
    {"art/**/hero.png", "artx/hero.png", false},
    {"art/**", "art/a/b.png", true},
    {"art/**", "art", false},
    {"art/**", "other/a.png", false},
    {"**", "a/b/c.png", true},
    {"**/ui/**", "x/ui/y/z.png", true},
    {"**/ui/**", "x/uix/y.png", false},
    // ** inside a name is a plain *.
    {"a**b", "axxb", true},
    {"a**b", "a/b", false},
    // \ makes the next character plain.
    {"\\*.png", "*.png", true},
    {"\\*.png", "a.png", false},
    {"\\[a].png", "[a].png", true},
};

TEST(TreeGlob, MatchesTable) {
  for (const GlobCase& c : kCases) {
    EXPECT_TRUE(tree_glob_valid(c.pattern)) << c.pattern;
    EXPECT_EQ(tree_glob_match(c.pattern, c.path), c.match) << c.pattern << " on " << c.path;
  }
}

TEST(TreeGlob, RefusesWhatCannotBeMeant) {
  const char* kInvalid[] = {"", "[abc", "a[", "[]", "[!]", "a\\", "\xC3.png", "\xFF"};
  for (const char* pattern : kInvalid) EXPECT_FALSE(tree_glob_valid(pattern)) << pattern;
}

TEST(TreeGlob, ManyStarsStayFast) {
  // Each (pattern, path) position is tried once: this would take 2^30 steps
  // with plain backtracking.
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(tree_glob_match(pattern, std::string(60, 'a')));
}

}  // namespace

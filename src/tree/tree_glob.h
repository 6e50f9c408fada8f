// The patterns of pixfold-tree's --keep and --fold, matched against a
// source's path relative to SRC as the manifest holds it (UTF-8, '/'
// between folders). The whole path must match:
//   *      any run of characters within one folder name (never '/')
//   ?      one character, not '/'
//   [...]  one character of the set, not '/': "[abc]", ranges "[a-z]",
//          "[!...]" or "[^...]" for the others; a ']' first is literal
//   **     as a whole component ("**/x", "a/**/x", "a/**"), any number of
//          folders, none included; elsewhere the same as *
//   \c     the character c itself
// "*.png" matches only at the top of SRC; "**/*.png" at every depth.
// Characters are UTF-8 code points ('?' takes "é" whole).
#pragma once

#include <string>

// True when the pattern can be used: every '[' closed, no '\' at the end,
// valid UTF-8, not empty.
bool tree_glob_valid(const std::string& pattern);

// True when path matches the whole of pattern (a tree_glob_valid one).
bool tree_glob_match(const std::string& pattern, const std::string& path);

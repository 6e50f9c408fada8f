#include "tree/tree_glob.h"

#include <cstdint>
#include <vector>

#include "util/utf8.h"

namespace {

// The code point at text[at] and its length in bytes; a byte that starts
// no valid sequence counts as one character of its own value.
uint32_t code_point(const std::string& text, size_t at, size_t* length) {
  size_t n = utf8_sequence(text.data() + at, text.size() - at);
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  if (n <= 1) {
    *length = 1;
    return byte(0);
  }
  *length = n;
  uint32_t value = byte(0) & (0x7F >> n);
  for (size_t i = 1; i < n; i++) value = value << 6 | (byte(i) & 0x3F);
  return value;
}

// The end of the set that pattern[at] == '[' opens (the index of its ']'),
// or 0 when it is not closed.
size_t set_end(const std::string& pattern, size_t at) {
  size_t i = at + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) i++;
  if (i < pattern.size() && pattern[i] == ']') i++;  // "[]a]": the ']' is a member
  for (; i < pattern.size(); i++) {
    if (pattern[i] == ']') return i;
  }
  return 0;
}

// Whether c is in the set pattern[at..end] ("[...]").
bool in_set(const std::string& pattern, size_t at, size_t end, uint32_t c) {
  size_t i = at + 1;
  bool negated = pattern[i] == '!' || pattern[i] == '^';
  if (negated) i++;
  bool found = false;
  while (i < end) {
    size_t n;
    uint32_t low = code_point(pattern, i, &n);
    i += n;
    uint32_t high = low;
    if (i + 1 < end && pattern[i] == '-') {
      high = code_point(pattern, i + 1, &n);
      i += 1 + n;
    }
    if (low <= c && c <= high) found = true;
  }
  return found != negated;
}

struct Matcher {
  const std::string& pattern;
  const std::string& path;
  // (pattern index, path index) pairs already found not to match: every
  // pair is tried once, so no pattern takes more than P × N steps.
  std::vector<bool> failed;

  bool match(size_t p, size_t s) {
    const size_t key = p * (path.size() + 1) + s;
    if (failed[key]) return false;
    bool result = step(p, s);
    if (!result) failed[key] = true;
    return result;
  }

  bool whole_component_stars(size_t p) const {
    return (p == 0 || pattern[p - 1] == '/') && (p + 2 == pattern.size() || pattern[p + 2] == '/');
  }

  bool step(size_t p, size_t s) {
    if (p == pattern.size()) return s == path.size();
    const char c = pattern[p];
    if (c == '*') {
      if (p + 1 < pattern.size() && pattern[p + 1] == '*' && whole_component_stars(p)) {
        if (p + 2 == pattern.size()) return true;  // "a/**": all below
        // "**/": no folder, or up to each later '/' of the path.
        if (match(p + 3, s)) return true;
        for (size_t j = s; j < path.size(); j++) {
          if (path[j] == '/' && match(p + 3, j + 1)) return true;
        }
        return false;
      }
      size_t next = p + 1;
      while (next < pattern.size() && pattern[next] == '*') next++;
      for (size_t j = s;; j++) {
        if (match(next, j)) return true;
        if (j == path.size() || path[j] == '/') return false;
      }
    }
    if (s == path.size() || path[s] == '/')
      return c == '/' && s < path.size() && match(p + 1, s + 1);
    size_t taken;
    uint32_t here = code_point(path, s, &taken);
    if (c == '?') return match(p + 1, s + taken);
    if (c == '[') {
      size_t end = set_end(pattern, p);
      return in_set(pattern, p, end, here) && match(end + 1, s + taken);
    }
    if (c == '\\') p++;
    return pattern[p] == path[s] && match(p + 1, s + 1);
  }
};

}  // namespace

bool tree_glob_valid(const std::string& pattern) {
  if (pattern.empty() || !utf8_valid(pattern.data(), pattern.size())) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t end = set_end(pattern, i);
      if (end == 0) return false;
      i = end;
    }
  }
  return true;
}

bool tree_glob_match(const std::string& pattern, const std::string& path) {
  Matcher m = {pattern, path, std::vector<bool>((pattern.size() + 1) * (path.size() + 1))};
  return m.match(0, 0);
}

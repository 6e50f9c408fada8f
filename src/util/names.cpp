/*
 * Derives output paths from input names. The functions that fill a caller's buffer first build a
 * stem in a local buffer of kPlatformPathCapacity bytes, then append a suffix, and return false if
 * either buffer is too small. tree_folded_name works on std::string and has no such limit.
 */
#include "util/names.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "util/path.h"

namespace {

constexpr char kFoldedSuffix[] = "_png.jpg";
constexpr char kUnfoldedSuffix[] = "_unfolded.png";

// snprintf returns the full length without the terminator, so a result equal to capacity was
// already cut: 10 bytes hold 9 characters.
bool format_fits(int written, size_t capacity) {
  return written >= 0 && static_cast<size_t>(written) < capacity;
}

// The input's name without "_png.jpg" when it ends so, else without its
// last extension. False when the path does not fit the path buffers.
bool unfold_stem(const char* input, char* stem, size_t capacity) {
  size_t length = std::strlen(input);
  // strip_extension is given no capacity, so the length has to be checked before it runs.
  if (length >= capacity) return false;
  size_t suffix = sizeof kFoldedSuffix - 1;
  // The length test keeps the pointer inside the string. The comparison is case-sensitive:
  // "a_PNG.JPG" only loses its extension.
  if (length >= suffix && std::strcmp(input + length - suffix, kFoldedSuffix) == 0) {
    std::memcpy(stem, input, length - suffix);
    stem[length - suffix] = '\0';
  } else {
    strip_extension(stem, input);
  }
  return true;
}

}  // namespace

bool convert_output_name(const char* path, char* output, size_t capacity) {
  char name[kPlatformPathCapacity];
  if (std::strlen(path) >= sizeof name) return false;
  strip_extension(name, path);
  return format_fits(std::snprintf(output, capacity, "%s%s", name, kFoldedSuffix), capacity);
}

bool unfold_output_name(const char* input, const char* output_dir, char* output, size_t capacity) {
  char stem[kPlatformPathCapacity];
  if (!unfold_stem(input, stem, sizeof stem)) return false;
  if (output_dir == nullptr || output_dir[0] == '\0') {
    return format_fits(std::snprintf(output, capacity, "%s%s", stem, kUnfoldedSuffix), capacity);
  }
  size_t dir_length = std::strlen(output_dir);
  // The empty folder returned above, so dir_length - 1 is a valid index. "out" and "out/" give the
  // same path.
  const char* separator = platform_is_separator(output_dir[dir_length - 1]) ? "" : "/";
  return format_fits(std::snprintf(output, capacity, "%s%s%s%s", output_dir, separator,
                                   path_file_name(stem), kUnfoldedSuffix),
                     capacity);
}

bool unfold_original_name(const char* input, char* output, size_t capacity) {
  char stem[kPlatformPathCapacity];
  if (!unfold_stem(input, stem, sizeof stem)) return false;
  return format_fits(std::snprintf(output, capacity, "%s.png", stem), capacity);
}

std::string tree_folded_name(const std::string& rel) {
  size_t slash = rel.rfind('/');
  size_t dot = rel.rfind('.');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  // One comparison covers two cases: a dot in a folder name ("a.b/c": dot 1, start 4) and a
  // leading dot ("art/.png": both 4).
  if (dot == std::string::npos || dot <= start) return rel + kFoldedSuffix;
  return rel.substr(0, dot) + kFoldedSuffix;
}

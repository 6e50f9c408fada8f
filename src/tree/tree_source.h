// Reading pixfold-tree's sources: whole, hashed, and only as one consistent
// state of the file. A source that changes while it is read (an editor
// half-way through saving it) is read again, and fails if it keeps
// changing: otherwise the output would hold bytes the source never had as
// a whole, and the next run, finding the source older than the output,
// would never look at it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree/tree_out.h"

// Sources from this size on are not read into memory (a PNG that large is
// copied as it is): sizes travel as 32-bit signed counts in the codecs.
constexpr uint64_t kTreeSourceMaxBytes = (uint64_t{1} << 31) - 1;

enum TreeSourceResult {
  tree_source_ok = 0,
  tree_source_unreadable = 1,  // "cannot read file"
  tree_source_changing = 2,    // "changed while being read"
  tree_source_too_large = 3,   // "too large to read" (tree_source_read only)
  tree_source_unwritable = 4,  // tree_source_copy: the output could not be written
};

const char* tree_source_error_text(int result);

struct TreeSource {
  uint8_t* data;  // from track_alloc
  size_t size;
  std::string sha256;  // 64 lowercase hex digits
};

// The whole file at path in memory, with its SHA-256.
int tree_source_read(const std::string& path, TreeSource* source);
void tree_source_release(TreeSource* source);

// The SHA-256 of the file at path and its size, read in blocks.
int tree_source_hash(const std::string& path, std::string* sha256, uint64_t* bytes);

// Copies the file at path to rel below out, hashing it on the way. When the
// output could not be written, *written holds tree_out_write's result and
// *where its place (tree_source_unwritable).
int tree_source_copy(const std::string& path, TreeOut* out, const std::string& rel,
                     bool replace_link, std::string* sha256, uint64_t* bytes, int* written,
                     std::string* where);

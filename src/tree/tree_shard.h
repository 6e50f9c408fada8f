// pixfold-tree over many machines: which sources a --shard run does, and
// the rules by which --merge joins the parts into the OUT one machine would
// have made. Pure functions, apart from the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree_manifest.h"
#include "tree/tree_walk.h"

// FNV-1a 64 (offset basis 14695981039346656037, prime 1099511628211) of
// the bytes of a relative path as the manifest holds it: UTF-8, '/'
// between components. The same on every system, so any tool can tell which
// part a source belongs to.
uint64_t tree_shard_hash(std::string_view rel);

// The part, 1..count, that does rel: tree_shard_hash(rel) mod count, plus 1.
uint32_t tree_shard_of(std::string_view rel, uint32_t count);

// "K/N" with 1 <= K <= N <= kTreeShardMax, decimal digits only.
bool tree_shard_parse(const char* text, uint32_t* index, uint32_t* count);

// SHA-256 of the relative paths of every source a walk found, in its
// (byte) order, each followed by '\n' (no found name holds a control
// character). Every part of one tree records the same digest; parts that
// saw different trees (another SRC, or SRC changed between the runs) do
// not, and the names a folded JPEG may take depend on the whole tree.
std::string tree_listing_digest(const std::vector<TreeFound>& found);

enum TreeMergeProblem {
  tree_merge_ok = 0,
  tree_merge_not_part = 1,       // part: its manifest has no shard record
  tree_merge_other_count = 2,    // part, other: made for different numbers of parts
  tree_merge_twice = 3,          // part, other: the same shard
  tree_merge_missing = 4,        // shard: no part holds it
  tree_merge_other_options = 5,  // part, other: other decision options (or none recorded)
  tree_merge_other_tree = 6,     // part, other: different source listings
  tree_merge_stray = 7,          // part, source: a source that is not the part's shard's
  tree_merge_unfinished = 8,     // part: outputs still to be removed (a run that stopped)
  tree_merge_collision = 9,      // source: an output two parts both list
};

struct TreeMergeCheck {
  int problem;         // a TreeMergeProblem
  size_t part;         // index into parts
  size_t other;        // index into parts
  uint32_t shard;      // the missing shard
  std::string source;  // the entry in question
};

// Whether parts (each a trusted manifest, in the order given) are all the
// parts of one tree, made with one set of decision options; on success
// *merged is the manifest of that tree as one run would have written it
// (no shard record, nothing to remove, every part's entries in order).
int tree_merge_check(const std::vector<TreeManifest>& parts, TreeMergeCheck* check,
                     TreeManifest* merged);

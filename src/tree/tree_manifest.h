// OUT/pixfold-manifest.json: what pixfold-tree made of every source file, for
// the engine that loads the tree and for the next run, which redoes only
// what changed. One object:
//   {"version":1,"files":[{entry},...]}
// the entries sorted by "source" (byte order of the UTF-8 text), each with
// exactly the keys of TreeEntry below, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TreeAction {
  tree_action_failed = 0,
  tree_action_folded = 1,  // output: the stacked JPEG, rel/name_png.jpg
  tree_action_kept = 2,    // output: the PNG, unchanged, rel/name.png
  tree_action_copied = 3,  // output: another file, unchanged
};

struct TreeEntry {
  std::string source;     // "source": relative to SRC, '/'-separated
  std::string output;     // "output": relative to OUT; null (empty here) for a failed file
  int action;             // "action": a TreeAction
  bool has_size;          // "width", "height": PNGs whose header was read; null otherwise
  uint32_t width;
  uint32_t height;
  uint64_t source_bytes;  // "source_bytes"
  uint64_t output_bytes;  // "output_bytes": 0 for a failed file
  bool has_psnr;          // "psnr_colour", "psnr_alpha": folded files; null otherwise
  double psnr_colour;     // dB; +infinity (an exact fold) is written as null, as
  double psnr_alpha;      //   pixfold-unfold --json writes it
  std::string sha256;     // "sha256": of the source's bytes, 64 lowercase hex digits
  std::string error;      // "error": the reason for a failed file; null (empty) otherwise
};

const char* tree_action_name(int action);

// One entry as a JSON object on one line, no newline.
std::string tree_entry_json(const TreeEntry& entry);

// The whole manifest text; entries must already be sorted by source.
std::string tree_manifest_json(const std::vector<TreeEntry>& entries);

// Parses a manifest written by tree_manifest_json. False (entries cleared)
// for anything else: a damaged or foreign file is not trusted.
bool tree_manifest_parse(const char* text, size_t size, std::vector<TreeEntry>* entries);

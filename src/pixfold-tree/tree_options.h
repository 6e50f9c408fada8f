// pixfold-tree's command line: the options of one run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree_fold.h"
#include "tree/tree_manifest.h"

// The PSNR floor of a run without --min-psnr: below it, in either figure,
// a fold would show (measured on real game trees: docs/benchmarks.md).
constexpr double kTreeDefaultMinPsnr = 30.0;
// pixfold's own quality, the fold's without --quality.
constexpr int kTreeDefaultQuality = 80;

struct TreeOptions {
  int jobs = 0;
  // The decision options, as the user gave them: min_saving in percent.
  double min_saving_percent = 10.0;
  bool has_min_psnr = true;  // --min-psnr off (or 0) clears it
  double min_psnr = kTreeDefaultMinPsnr;
  int quality = kTreeDefaultQuality;
  bool always = false;
  bool strip = false;             // --strip: kept PNGs lose the chunks that do not change the look
  bool quantize = false;          // --quantize: a PNG that would ship may ship as a palette PNG
  std::vector<std::string> keep;  // --keep patterns (tree_glob), in the order given
  std::vector<std::string> fold;  // --fold patterns
  // What the fold is given, made from the above once they are read.
  TreeFoldSettings settings = {};
  bool only_png = false;
  bool remove_gone = false;
  bool follow = false;
  bool json = false;
  bool quiet = false;
  bool dry_run = false;
  const char* html = nullptr;
  uint32_t shard_index = 0;  // --shard K/N: 1..shard_count; 0: the whole tree
  uint32_t shard_count = 0;
  bool merge = false;              // --merge: paths are OUT and the parts
  std::vector<const char*> paths;  // SRC and OUT
};

// Fills options from the words; -1 to go on, or the exit status (0 after
// --help or --version, 2 for a wrong command line, said on standard error).
int tree_parse_command_line(int argc, char** argv, TreeOptions* options);

// What the patterns decide for a PNG at rel: tree_pick_keep when a --keep
// pattern matches it (whatever --fold says: a file someone marked to stay
// exact is never made lossy by a broader pattern), tree_pick_fold when a
// --fold one does, else tree_pick_figures (the figures decide).
enum TreePick { tree_pick_figures = 0, tree_pick_keep = 1, tree_pick_fold = 2 };
int tree_pick(const TreeOptions& o, const std::string& rel);

// The options that decide what each file becomes, as the manifest records
// them.
TreeOptionsRecord tree_decision_options(const TreeOptions& o);
// True when the manifest was made with the same decision options.
bool tree_same_decisions(const TreeManifest& m, const TreeOptionsRecord& d);
// True when the manifest's options differ from d only by a lower PSNR floor
// (or none). A floor only ever turns a fold into a kept PNG, so then a kept
// PNG stays kept, and a fold stays whose figures reach the new floor.
bool tree_floor_raised_only(const TreeManifest& m, const TreeOptionsRecord& d);

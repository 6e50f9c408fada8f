// pixfold-tree's command line: the options of one run.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/tree_fold.h"
#include "tree/tree_manifest.h"

struct TreeOptions {
  int jobs = 0;
  // The decision options, as the user gave them: min_saving in percent.
  double min_saving_percent = 10.0;
  TreeFoldSettings fold = {};
  bool only_png = false;
  bool remove_gone = false;
  bool follow = false;
  bool json = false;
  bool quiet = false;
  const char* html = nullptr;
  uint32_t shard_index = 0;  // --shard K/N: 1..shard_count; 0: the whole tree
  uint32_t shard_count = 0;
  bool merge = false;              // --merge: paths are OUT and the parts
  std::vector<const char*> paths;  // SRC and OUT
};

// Fills options from the words; -1 to go on, or the exit status (0 after
// --help or --version, 2 for a wrong command line, said on standard error).
int tree_parse_command_line(int argc, char** argv, TreeOptions* options);

// The options that decide what each file becomes, as the manifest records
// them.
TreeOptionsRecord tree_decision_options(const TreeOptions& o);
// True when the manifest was made with the same decision options.
bool tree_same_decisions(const TreeManifest& m, const TreeOptionsRecord& d);

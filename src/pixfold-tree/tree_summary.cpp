// pixfold-tree's summary line: what the tree holds after the run.
#include <cstdio>
#include <string>
#include <vector>

#include "pixfold-tree/tree_run.h"
#include "tree/tree_fold.h"

namespace {

std::string megabytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

}  // namespace

std::string tree_summary(const std::vector<TreeEntry>& entries) {
  size_t counts[4] = {0, 0, 0, 0};
  uint64_t in = 0, out = 0;
  for (const TreeEntry& e : entries) {
    counts[e.action]++;
    if (e.action == tree_action_failed) continue;  // nothing ships: no saving
    in += e.source_bytes;
    out += e.output_bytes;
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "%zu files: %zu folded, %zu kept, %zu copied, %zu failed; %s -> %s, %.1f %% saved",
                entries.size(), counts[tree_action_folded], counts[tree_action_kept],
                counts[tree_action_copied], counts[tree_action_failed], megabytes(in).c_str(),
                megabytes(out).c_str(), 100.0 * fold_saving(in, out));
  return text;
}

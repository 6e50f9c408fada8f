// pixfold-tree's summary lines: what the tree holds after the run, and the
// files that held it up.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pixfold-tree/tree_run.h"
#include "tree/tree_fold.h"

namespace {

// Turns the tree's entries into a one-line tally, and the run's slow jobs into a line naming the
// slowest files. Both summary functions feed entries one at a time through add into a Totals that
// summary_of formats, so either form of the list gives the same text. tree_slowest stands apart:
// it reads run.slow and follows each job index to its source, which must still be held when it is
// called.
std::string megabytes(uint64_t bytes) {
  char text[32];
  // Units are decimal and chosen before rounding: 999999 bytes reads 1000.0 kB, 1000000 reads 1.0
  // MB.
  if (bytes < 1000000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

struct Totals {
  size_t files = 0;
  // Indexed by an entry's action, so a new action needs a longer array.
  size_t counts[4] = {0, 0, 0, 0};
  size_t quantized = 0;
  uint64_t in = 0, out = 0;
};

void add(Totals* t, int action, bool has_psnr, uint64_t source_bytes, uint64_t output_bytes) {
  t->files++;
  t->counts[action]++;
  // A kept entry with PSNR figures ships a palette PNG; it stays in the kept count too, so
  // quantized is a part of kept, not a fifth group.
  if (action == tree_action_kept && has_psnr) t->quantized++;
  if (action == tree_action_failed) return;  // nothing ships: no saving
  t->in += source_bytes;
  t->out += output_bytes;
}

std::string summary_of(const Totals& t) {
  const size_t* counts = t.counts;
  const size_t files = t.files;
  const uint64_t in = t.in, out = t.out;
  // Said only when there are any, so a run without --quantize reads as before.
  char kept_quantized[48] = "";
  if (t.quantized > 0)
    std::snprintf(kept_quantized, sizeof kept_quantized, " (%zu quantized)", t.quantized);
  char text[512];
  std::snprintf(
      text, sizeof text,
      "%zu files: %zu folded, %zu kept%s, %zu copied, %zu failed; %s -> %s, %.1f %% saved", files,
      counts[tree_action_folded], counts[tree_action_kept], kept_quantized,
      counts[tree_action_copied], counts[tree_action_failed], megabytes(in).c_str(),
      megabytes(out).c_str(), 100.0 * fold_saving(in, out));
  return text;
}

}  // namespace

std::string tree_summary(const std::vector<TreeEntry>& entries) {
  Totals t;
  for (const TreeEntry& e : entries) add(&t, e.action, e.has_psnr, e.source_bytes, e.output_bytes);
  return summary_of(t);
}

std::string tree_summary_refs(const TreeStore& old, const TreeStore& fresh,
                              const std::vector<TreeRef>& entries) {
  Totals t;
  for (TreeRef r : entries) {
    // The ref selects the store and the index in it; the entry is read in place.
    const TreeStoreEntry& e = tree_ref_store(old, fresh, r).entries[r.index];
    add(&t, e.action, e.has_psnr, e.source_bytes, e.output_bytes);
  }
  return summary_of(t);
}

std::string tree_slowest(const TreeRun& run) {
  std::vector<TreeSlowJob> slow;
  for (const TreeSlowJob& s : run.slow) {
    if (s.seconds >= kTreeSlowSeconds) slow.push_back(s);
  }
  if (slow.empty()) return std::string();
  size_t shown = std::min(slow.size(), kTreeSlowShown);
  std::partial_sort(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(shown), slow.end(),
                    [](const TreeSlowJob& a, const TreeSlowJob& b) {
                      // Equal times fall back to the job's index, so the line does not depend on
                      // which worker ended first.
                      return a.seconds != b.seconds ? a.seconds > b.seconds : a.job < b.job;
                    });
  std::string text = "slowest:";
  for (size_t k = 0; k < shown; k++) {
    char time[32];
    std::snprintf(time, sizeof time, " %.1f s", static_cast<double>(slow[k].seconds));
    text += k == 0 ? " " : ", ";
    text += tree_found_rel(*run.jobs[slow[k].job].found);
    text += time;
  }
  return text;
}

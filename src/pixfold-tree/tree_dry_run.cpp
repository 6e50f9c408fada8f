// pixfold-tree --dry-run: what each source would become, one line each.
//   folded    art/hero.png -> art/hero_png.jpg: 52311 -> 20110 bytes, 38.21 dB colour, inf dB alpha
//   kept      tiny.png: 120 bytes (JPEG 812 bytes)
//   kept      big.png: 9000 bytes (JPEG past 8200 bytes: given up)
//   kept      logo.png: 3000 bytes (--keep)
//   quantized icons/gem.png: 4120 -> 1311 bytes, 36.02 dB colour, inf dB alpha
//   copied    notes.txt: 14 bytes
//   unchanged big.png -> big_png.jpg
//   failed    bad.png: Reached end of file.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "pixfold-tree/tree_run.h"
#include "util/figures.h"

namespace {

std::string line_of(const TreeRun& run, const TreeOutcome& o, const TreeJobNote& note) {
  const TreeEntry e = tree_outcome_entry(run, o);
  char sizes[160];
  if (o.kind == tree_outcome_failed) return "failed    " + e.source + ": " + e.error;
  if (o.kind == tree_outcome_unchanged) {
    return "unchanged " + e.source + (e.output != e.source ? " -> " + e.output : "");
  }
  if (e.has_psnr) {
    std::snprintf(sizes, sizeof sizes, ": %" PRIu64 " -> %" PRIu64 " bytes, ", e.source_bytes,
                  e.output_bytes);
    std::string figures = decibels(e.psnr_colour, decibels_text, "inf dB") + " colour, " +
                          decibels(e.psnr_alpha, decibels_text, "inf dB") + " alpha";
    if (e.action == tree_action_kept) return "quantized " + e.source + sizes + figures;
    return "folded    " + e.source + " -> " + e.output + sizes + figures;
  }
  std::snprintf(sizes, sizeof sizes, ": %" PRIu64 " bytes", e.source_bytes);
  if (e.action == tree_action_copied) return "copied    " + e.source + sizes;
  std::string line = "kept      " + e.source + sizes;
  char jpeg[80];
  if (note.pick == tree_pick_keep) {
    line += " (--keep)";
  } else if (note.measured) {
    std::snprintf(jpeg, sizeof jpeg, " (JPEG %" PRIu64 " bytes)", note.jpeg_bytes);
    line += jpeg;
  } else if (note.stopped) {
    std::snprintf(jpeg, sizeof jpeg, " (JPEG past %" PRIu64 " bytes: given up)", note.jpeg_bytes);
    line += jpeg;
  }
  return line;
}

}  // namespace

bool tree_print_dry_run(const TreeRun& run) {
  for (size_t i = 0; i < run.outcomes.size(); i++) {
    std::string line = line_of(run, run.outcomes[i], run.notes[i]) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
  }
  return std::fflush(stdout) == 0;
}

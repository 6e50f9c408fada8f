// pixfold-tree's work on one PNG: read it (any kind) as 8-bit RGBA, fold it
// into the stacked JPEG pixfold would write for those pixels, measure what
// the fold cost, and decide which of the two files ships.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/convert_stream.h"
#include "unfold/unfold.h"

struct TreeFoldSettings {
  double min_saving;  // 0..1: the JPEG must be at least this fraction smaller than the PNG
  bool has_min_psnr;  // min_psnr applies
  double min_psnr;    // dB that both psnr_colour and psnr_alpha must reach
  bool always;        // fold every PNG that can be folded, whatever the figures
  bool keep_pictures; // hand back the original and the rebuild (for the report)
};

enum TreeFoldDecision {
  tree_fold_failed = 0,  // the PNG could not be read; error holds the reason
  tree_fold_folded = 1,  // the JPEG ships
  tree_fold_kept = 2,    // the PNG ships unchanged
};

struct TreeFoldResult {
  int decision;         // a TreeFoldDecision
  const char* error;    // the PNG module's text, for tree_fold_failed; else null
  uint32_t width;       // from the header, once it was read
  uint32_t height;
  bool measured;        // the JPEG was made and compared (psnr_* and jpeg hold values)
  double psnr_colour;   // dB, +infinity when exact; as pixfold-unfold --compare
  double psnr_alpha;
  int max_alpha_error;  // 0..255
  ConvertBytes jpeg;    // the stacked JPEG, when measured; tree_fold_release frees it
  uint8_t* original;    // keep_pictures: width × height RGBA as read, else null
  uint8_t* rebuild;     // keep_pictures and measured: RGBA as an engine rebuilds it (straight)
};

// Folds the PNG held in data. Never prints. The JPEG decoder behind the
// comparison is one per process: calls on several threads take turns there
// (the rest runs side by side).
void tree_fold_png(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                   TreeFoldResult* result);

// Frees what a result holds; harmless twice.
void tree_fold_release(TreeFoldResult* result);

// The saving of the fold: 1 − jpeg / png (0 for an empty PNG).
double tree_saving(uint64_t png_bytes, uint64_t jpeg_bytes);

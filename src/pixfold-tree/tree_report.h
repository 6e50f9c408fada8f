// pixfold-tree's --html report: one self-contained page (no outside
// resources) with the summary at the top and a row per picture: the
// original and the rebuild as thumbnails over a checkerboard, a heat map of
// the alpha error, sizes, PSNR and the decision, sortable by saving and by
// error. A click on a thumbnail opens the file itself (the source in SRC,
// the output in OUT) through a link relative to the report's folder. Rows
// are written to the file as pictures are done, so the report never holds
// more than one row.
#pragma once

#include <cstdint>

#include "tree/tree_fold.h"
#include "tree/tree_manifest.h"

struct TreeReport;

struct TreeReportRow {
  const char* source;  // relative to SRC, '/'-separated
  const char* output;  // relative to OUT: the file that ships; null or empty for none
  uint32_t width;      // 0 × 0 when the header was not read
  uint32_t height;
  const TreeThumbnail* original;     // the picture as read; null: a row without pictures
  const TreeThumbnail* rebuild;      // as an engine rebuilds it; null when not measured
  const TreeThumbnail* alpha_error;  // tree_fold's heat map; null when not measured
  uint64_t png_bytes;
  uint64_t jpeg_bytes;  // 0 when no JPEG was made
  bool jpeg_stopped;    // the coding stopped at jpeg_bytes: the JPEG would have had more
  bool measured;        // the PSNR figures hold values
  double psnr_colour;   // dB, +infinity when exact
  double psnr_alpha;
  int max_alpha_error;  // 0..255; -1 when not known
  bool folded;          // the JPEG ships
  // A palette PNG ships (a kept entry with figures): the figures are the
  // palette's, and the rebuild pictures, which are the JPEG's, are not shown.
  bool quantized = false;
};

// Starts the report for target, whose links lead to src and out (the
// tree's folders as given on the command line); null when it cannot be
// written.
TreeReport* tree_report_begin(const char* target, const char* src, const char* out);

// Adds a row; any thread.
void tree_report_add(TreeReport* report, const TreeReportRow& row);

// Adds a row without pictures for a file a run left as it was, from its
// manifest entry alone (nothing is read): sizes, bytes, PSNR, decision.
// Any thread.
void tree_report_add_entry(TreeReport* report, const TreeEntry& entry);

// Puts the summary at the top and the file in place. False when the report
// could not be written; the report is freed either way.
bool tree_report_finish(TreeReport* report, const char* summary);

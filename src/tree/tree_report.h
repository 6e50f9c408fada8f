// pixfold-tree's --html report: one self-contained page (no outside
// resources) with the summary at the top and a row per picture: the
// original and the rebuild over a checkerboard (thumbnails; a click shows
// the full size), a heat map of the alpha error, sizes, PSNR and the
// decision, sortable by saving and by error. Rows are written to the file as
// pictures are done, so the report never holds more than one row.
#pragma once

#include <cstdint>

struct TreeReport;

struct TreeReportRow {
  const char* source;      // relative to SRC
  uint32_t width;
  uint32_t height;
  const uint8_t* original;  // width × height RGBA as read
  const uint8_t* rebuild;   // the same as an engine rebuilds it from the JPEG, or null
  uint64_t png_bytes;
  uint64_t jpeg_bytes;      // 0 when no JPEG was made
  bool measured;            // the PSNR figures hold values
  double psnr_colour;       // dB, +infinity when exact
  double psnr_alpha;
  int max_alpha_error;
  bool folded;              // the JPEG ships
};

// Starts the report for target; null when it cannot be written.
TreeReport* tree_report_begin(const char* target);

// Adds a row; any thread.
void tree_report_add(TreeReport* report, const TreeReportRow& row);

// Puts the summary at the top and the file in place. False when the report
// could not be written; the report is freed either way.
bool tree_report_finish(TreeReport* report, const char* summary);

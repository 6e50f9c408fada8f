// pixfold-unfold, the program: its options, the progress line and the
// reports, the guard that keeps a run from writing over its own files, and
// the conversion of one file. unfold_main.cpp runs them over the command
// line; unfold.h and unfold_figures.h hold what other programs use too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "unfold/unfold_figures.h"
#include "util/progress_line.h"

inline constexpr char kUnfoldProgram[] = "pixfold-unfold";
// Chosen by measurement against Pillow's PNG output of the same pixels (see
// the README): level 6 (zlib's 6 on two threads) writes files no larger
// than Pillow's default level; level 5 is about 0.5 % larger, level 1
// (ISA-L) about 5 % larger and several times faster.
constexpr int kUnfoldDefaultLevel = 6;

struct UnfoldOptions {
  const char* output_dir = nullptr;
  const char* original = nullptr;
  int level = kUnfoldDefaultLevel;
  bool compare = false;
  bool json = false;
  bool check_only = false;
  bool has_min_psnr = false;
  double min_psnr = 0;
  std::vector<const char*> files;
};

// ---- Command line (unfold_command_line.cpp) -------------------------------

// Fills options from argv; returns -1 to go on, or the exit status (0 after
// --help or --version, 2 for a wrong command line).
int unfold_parse_command_line(int argc, char** argv, UnfoldOptions* options);

// ---- Progress and reports (unfold_report.cpp) -----------------------------

// A line on standard error while a long run goes on, for a person watching
// a terminal: shown once the run has taken a second, or for a big file.
struct UnfoldProgress {
  bool enabled;
  ProgressLine line;
  std::chrono::steady_clock::time_point start;
};

void unfold_progress_clear(UnfoldProgress* progress);
// Shows "pixfold-unfold: index+1/count file" once the run has taken a
// second or when the file is big; nothing when progress is not enabled.
void unfold_progress_show(UnfoldProgress* progress, size_t index, size_t count, const char* file,
                          int32_t file_bytes);
// "pixfold-unfold: file: reason" on standard error, the progress line rubbed
// out first.
void unfold_report_error(UnfoldProgress* progress, const char* file, const char* reason);

// What --compare found for one file.
struct UnfoldFileReport {
  const char* file;
  char original[kPlatformPathCapacity];
  uint32_t width;
  uint32_t height;
  UnfoldFigures figures;
  int64_t png_bytes;
  int64_t jpeg_bytes;
};

// One JSON object on a line (--json).
void unfold_print_json(const UnfoldFileReport& r);
// The table's heading, and one row of it (name: the file, or "total").
void unfold_print_table_header();
void unfold_print_table_row(const char* name, const UnfoldFigures& f, int64_t png_bytes,
                            int64_t jpeg_bytes);
// True when either figure is below the floor; says so on standard error.
bool unfold_below_floor(const UnfoldOptions& options, const UnfoldFileReport& r,
                        UnfoldProgress* progress);

// ---- Files a run must not replace (unfold_guard.cpp) ----------------------

// Decided by what the paths name, not how they are spelt ("./x", "a/../x", a
// link, a hard link): an output is never written over an input or an
// original of the run, and two inputs whose outputs are one file give it to
// the first alone.
using UnfoldFileKey = std::pair<uint64_t, uint64_t>;

struct UnfoldGuard {
  std::set<UnfoldFileKey> inputs;           // every input and original that exists
  std::vector<std::string> outputs;         // by input; empty when the name does not fit
  std::vector<int> first_owner;             // an earlier input with the same output, or -1
  std::map<UnfoldFileKey, size_t> written;  // the outputs this run wrote, and by which input
};

// Plans every output before anything is written (see unfold_guard.cpp).
void unfold_plan_outputs(const UnfoldOptions& options, UnfoldGuard* guard);

// Why file index may not write output (original: its original with
// --compare): true with the reason filled in, or false when it may.
bool unfold_output_refusal(const UnfoldOptions& options, const UnfoldGuard& guard, size_t index,
                           const char* output, const char* original, char* reason, size_t capacity);

// Records that file index wrote output, which later inputs may not replace.
void unfold_note_written(UnfoldGuard* guard, const char* output, size_t index);

// ---- One file (unfold_file.cpp) -------------------------------------------

// 0 when file index was rebuilt (and compared), -1 after reporting a failure.
int unfold_one_file(const UnfoldOptions& options, size_t index, UnfoldGuard* guard,
                    UnfoldFileReport* report, UnfoldProgress* progress);

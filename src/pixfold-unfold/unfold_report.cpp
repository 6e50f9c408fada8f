// pixfold-unfold's output for people and programs: the progress line on
// standard error, the lines that say why a file failed, and the --compare
// report (a table, or one JSON object per line).
#include <chrono>
#include <cstdio>
#include <string>

#include "pixfold-unfold/unfold_program.h"
#include "unfold/unfold_figures.h"
#include "util/figures.h"
#include "util/progress_line.h"

namespace {

// 4 << 20 is 4,194,304 bytes, and a file of exactly that size already counts as big, since the
// test below is a strict less-than.
constexpr int32_t kBigFileBytes = 4 << 20;

// Byte counts here are file sizes: never negative.
double saving(int64_t png_bytes, int64_t jpeg_bytes) {
  // The casts rely on that: a negative count would wrap to a huge unsigned number and spoil the
  // ratio.
  return fold_saving(static_cast<uint64_t>(png_bytes), static_cast<uint64_t>(jpeg_bytes));
}

// JSON has no literal for infinity, so the fallback word here is null, where the table can say
// inf.
std::string json_decibels(double db) { return decibels(db, decibels_number, "null"); }

std::string table_decibels(double db) { return decibels(db, decibels_text, "inf"); }

}  // namespace

void unfold_progress_clear(UnfoldProgress* progress) { progress_line_clear(&progress->line); }

void unfold_progress_show(UnfoldProgress* progress, size_t index, size_t count, const char* file,
                          int32_t file_bytes) {
  if (!progress->enabled) return;
  auto elapsed = std::chrono::steady_clock::now() - progress->start;
  // Either condition is enough to show the line: 0.2 s into the run a 5 MiB file is announced and
  // a 1 MiB file is not.
  if (elapsed < std::chrono::seconds(1) && file_bytes < kBigFileBytes) return;
  // The index counts from zero, so index 0 of 3 files reads "1/3".
  std::string line = std::string(kUnfoldProgram) + ": " + std::to_string(index + 1) + "/" +
                     std::to_string(count) + " " + file;
  progress_line_show(&progress->line, line.c_str());
}

void unfold_report_error(UnfoldProgress* progress, const char* file, const char* reason) {
  unfold_progress_clear(progress);
  std::fprintf(stderr, "%s: %s: %s\n", kUnfoldProgram, file, reason);
}

void unfold_print_json(const UnfoldFileReport& r) {
  // The two names have no quotes in the format, so unfold_json_string must supply them along with
  // the escaping. The decibel figures are passed as text because they may be null. "saved" is a
  // fraction here, while the table prints a percentage: 0.25 gives 0.250000 here and 25.0% there.
  std::printf(
      "{\"file\":%s,\"original\":%s,\"width\":%u,\"height\":%u,\"psnr_colour\":%s,"
      "\"psnr_alpha\":%s,\"max_alpha_error\":%d,\"png_bytes\":%lld,\"jpeg_bytes\":%lld,"
      "\"saved\":%.6f}\n",
      unfold_json_string(r.file).c_str(), unfold_json_string(r.original).c_str(), r.width, r.height,
      json_decibels(unfold_psnr(r.figures.colour_squared_error, r.figures.colour_samples)).c_str(),
      json_decibels(unfold_psnr(r.figures.alpha_squared_error, r.figures.alpha_samples)).c_str(),
      r.figures.max_alpha_error, static_cast<long long>(r.png_bytes),
      static_cast<long long>(r.jpeg_bytes), saving(r.png_bytes, r.jpeg_bytes));
}

void unfold_print_table_header() {
  // The widths must match those of unfold_print_table_row; "saved" takes 7 columns because a row
  // prints 6 for the number and one for the percent sign. The file name comes last, so its length
  // shifts no other column.
  std::printf("%11s %11s %15s %11s %11s %7s  %s\n", "psnr_colour", "psnr_alpha", "max_alpha_error",
              "png_bytes", "jpeg_bytes", "saved", "file");
}

void unfold_print_table_row(const char* name, const UnfoldFigures& f, int64_t png_bytes,
                            int64_t jpeg_bytes) {
  // PSNR is worked out from squared error and sample count, so the "total" row gets it from the
  // summed figures, not from an average of the files' decibels.
  std::printf("%11s %11s %15d %11lld %11lld %6.1f%%  %s\n",
              table_decibels(unfold_psnr(f.colour_squared_error, f.colour_samples)).c_str(),
              table_decibels(unfold_psnr(f.alpha_squared_error, f.alpha_samples)).c_str(),
              f.max_alpha_error, static_cast<long long>(png_bytes),
              static_cast<long long>(jpeg_bytes), 100.0 * saving(png_bytes, jpeg_bytes), name);
}

bool unfold_below_floor(const UnfoldOptions& options, const UnfoldFileReport& r,
                        UnfoldProgress* progress) {
  // The flag, not the value, says whether a floor was set, as min_psnr is 0 by default.
  if (!options.has_min_psnr) return false;
  double colour = unfold_psnr(r.figures.colour_squared_error, r.figures.colour_samples);
  double alpha = unfold_psnr(r.figures.alpha_squared_error, r.figures.alpha_samples);
  // Both figures must reach the floor, and equality passes: with a floor of 40, 40 and 41 pass, 41
  // and 39.9 fail.
  if (colour >= options.min_psnr && alpha >= options.min_psnr) return false;
  char reason[160];
  std::snprintf(reason, sizeof reason, "psnr_colour %s, psnr_alpha %s: below --min-psnr %g",
                table_decibels(colour).c_str(), table_decibels(alpha).c_str(), options.min_psnr);
  unfold_report_error(progress, r.file, reason);
  return true;
}

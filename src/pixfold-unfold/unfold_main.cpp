// pixfold-unfold: rebuilds the transparent PNG from each stacked JPEG that
// pixfold wrote, and with --compare reports what the fold cost.
//
// Exit status: 0 when every file succeeded, 1 when any failed or fell below
// --min-psnr, 2 for a wrong command line.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "image/image.h"
#include "pixfold-unfold/unfold_program.h"
#include "platform/platform.h"
#include "unfold/unfold_figures.h"

namespace {

int run_command(int argc, char** argv) {
  UnfoldOptions options;
  int status = unfold_parse_command_line(argc, argv, &options);
  if (status >= 0) return status;

  image_init_codecs();
  UnfoldProgress progress = {platform_stderr_is_terminal(), {0}, std::chrono::steady_clock::now()};
  bool any_failed = false;
  bool header_printed = false;
  UnfoldFigures total = {};
  int64_t total_png = 0;
  int64_t total_jpeg = 0;
  size_t compared = 0;
  UnfoldGuard guard;
  unfold_plan_outputs(options, &guard);
  for (size_t i = 0; i < options.files.size(); i++) {
    UnfoldFileReport report = {};
    if (unfold_one_file(options, i, &guard, &report, &progress) != 0) {
      any_failed = true;
      continue;
    }
    if (!options.compare) continue;
    if (unfold_below_floor(options, report, &progress)) any_failed = true;
    unfold_progress_clear(&progress);
    if (options.json) {
      unfold_print_json(report);
    } else {
      if (!header_printed) unfold_print_table_header();
      header_printed = true;
      unfold_print_table_row(report.file, report.figures, report.png_bytes, report.jpeg_bytes);
    }
    std::fflush(stdout);
    unfold_figures_add(&total, report.figures);
    total_png += report.png_bytes;
    total_jpeg += report.jpeg_bytes;
    compared++;
  }
  unfold_progress_clear(&progress);
  if (compared > 0 && !options.json) unfold_print_table_row("total", total, total_png, total_jpeg);
  return any_failed ? 1 : 0;
}

}  // namespace

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  int status = run_command(argc, argv);
  // A report, help or version text that never reached standard output (a
  // full disk, a pipe closed while SIGPIPE is ignored) is a failure that a
  // script must see, not a success with nothing to read.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write to standard output\n", kUnfoldProgram);
    if (status == 0) status = 1;
  }
  return status;
}

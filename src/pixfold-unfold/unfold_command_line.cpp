// pixfold-unfold's command line: the usage text and the options.
#include <cstdio>
#include <string>

#include "pixfold-unfold/unfold_program.h"
#include "util/command_line.h"

namespace {

constexpr char kUsage[] =
    "Usage: pixfold-unfold [options] FILE...\n"
    "Rebuild the transparent PNG from each stacked JPEG written by pixfold.\n"
    "\n"
    "Each FILE (W x 2H: colour premultiplied over black above, alpha as grey\n"
    "below) becomes a W x H RGBA PNG named after it: hero_png.jpg gives\n"
    "hero_unfolded.png, x.jpeg gives x_unfolded.png.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  write the PNGs into DIR instead of beside each FILE\n"
    "      --level N         compression of the PNGs, 0 (none, fastest) to 9\n"
    "                        (smallest); default 6\n"
    "      --compare         also read the original PNG (hero.png for hero_png.jpg)\n"
    "                        and report what the fold cost\n"
    "      --original PATH   with --compare and one FILE: the original PNG\n"
    "      --json            with --compare: one JSON object per line\n"
    "      --check-only      with --compare: report only, write no PNG\n"
    "      --min-psnr DB     with --compare: fail when a file's psnr_colour or\n"
    "                        psnr_alpha is below DB\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "      --                end of options: every word after it is a FILE\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed or fell below\n"
    "--min-psnr, 2 for a wrong command line.\n";

// ---- Command line ---------------------------------------------------------

int usage_error(const char* format, const char* word) {
  return command_line_error(kUnfoldProgram, format, word);
}

bool parse_level(const char* text, int* level) {
  if (text[0] < '0' || text[0] > '9' || text[1] != '\0') return false;
  *level = text[0] - '0';
  return true;
}

bool parse_decibels(const char* text, double* value) { return command_line_number(text, value); }

bool unfold_takes_value(const std::string& name) {
  return name == "-o" || name == "--output-dir" || name == "--level" || name == "--original" ||
         name == "--min-psnr";
}

}  // namespace

int unfold_parse_command_line(int argc, char** argv, UnfoldOptions* options) {
  CommandLine line = {argc, argv, kUnfoldProgram, 1, false};
  std::string name;
  const char* value = nullptr;
  for (;;) {
    int item = command_line_next(&line, unfold_takes_value, &name, &value);
    if (item == command_line_end) break;
    if (item == command_line_wrong) return 2;
    if (item == command_line_operand) {
      options->files.push_back(value);
      continue;
    }
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--version") {
      std::printf("%s %s\n", kUnfoldProgram, PIXFOLD_VERSION);
      return 0;
    } else if (name == "-o" || name == "--output-dir") {
      if (value[0] == '\0') return usage_error("%s needs a folder", name.c_str());
      options->output_dir = value;
    } else if (name == "--level") {
      if (!parse_level(value, &options->level)) {
        return usage_error("--level takes 0 to 9, not '%s'", value);
      }
    } else if (name == "--original") {
      options->original = value;
    } else if (name == "--min-psnr") {
      if (!parse_decibels(value, &options->min_psnr)) {
        return usage_error("--min-psnr takes a number of decibels, not '%s'", value);
      }
      options->has_min_psnr = true;
    } else if (name == "--compare") {
      options->compare = true;
    } else if (name == "--json") {
      options->json = true;
    } else if (name == "--check-only") {
      options->check_only = true;
    } else {
      return usage_error("unknown option '%s'", name.c_str());
    }
  }

  if (options->files.empty()) return usage_error("%s", "no FILE given");
  if (!options->compare) {
    const char* needs_compare = options->json           ? "--json"
                                : options->check_only   ? "--check-only"
                                : options->has_min_psnr ? "--min-psnr"
                                : options->original     ? "--original"
                                                        : nullptr;
    if (needs_compare != nullptr) return usage_error("%s needs --compare", needs_compare);
  }
  if (options->original != nullptr && options->files.size() != 1) {
    return usage_error("%s", "--original needs exactly one FILE");
  }
  return -1;
}

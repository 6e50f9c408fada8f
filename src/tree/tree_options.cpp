/*
 * Turns the command line of pixfold-tree into a filled TreeOptions, or into an exit status when
 * there is nothing to run. One loop pulls items from command_line_next: operands collect as paths,
 * options with a value are checked and stored in their own branches, and plain switches go through
 * a name lookup. Checks that need the whole line, such as the count of paths and the default for
 * jobs, wait until the loop ends.
 */
#include "tree/tree_options.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "util/command_line.h"

namespace {

constexpr char kProgram[] = "pixfold-tree";

// The defaults quoted in this text are not derived from the code, so a changed default has to be
// changed here as well.
constexpr char kUsage[] =
    "Usage: pixfold-tree [options] SRC OUT\n"
    "Mirror the tree SRC into OUT, folding each PNG into a stacked JPEG where that\n"
    "pays, and record what was done in OUT/pixfold-manifest.json.\n"
    "\n"
    "Options:\n"
    "  -j, --jobs N          files done at once (default: the number of cores)\n"
    "      --min-saving PCT  fold only when the JPEG is at least PCT % smaller\n"
    "                        than the PNG (default 10)\n"
    "      --min-psnr DB     fold only when psnr_colour and psnr_alpha reach DB\n"
    "      --always          fold every PNG, whatever the figures\n"
    "      --strip           drop the PNG chunks that do not change how the picture\n"
    "                        looks (text, physical size, time, background...)\n"
    "      --only-png        leave other files out of OUT\n"
    "      --delete          remove outputs of the manifest whose source is gone\n"
    "      --follow          follow symbolic links to folders\n"
    "      --html FILE       write a report of every picture to FILE\n"
    "      --json            one JSON object per file on standard output\n"
    "  -q, --quiet           no progress line and no summary\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "      --                end of options\n"
    "\n"
    "Exit status: 0 when every file was done, 1 when any file failed, 2 for a\n"
    "wrong command line or a refused SRC or OUT.\n";

int usage_error(const char* format, const char* word) {
  return command_line_error(kProgram, format, word);
}

// command_line_next calls this to learn which options carry a value; an option whose branch below
// reads value must be listed here too.
bool takes_value(const std::string& name) {
  return name == "-j" || name == "--jobs" || name == "--min-saving" || name == "--min-psnr" ||
         name == "--html";
}

// The options without a value and the switch each sets.
bool* switch_of(const std::string& name, TreeOptions* o) {
  if (name == "--always") return &o->fold.always;
  if (name == "--strip") return &o->fold.strip;
  if (name == "--only-png") return &o->only_png;
  if (name == "--delete") return &o->remove_gone;
  if (name == "--follow") return &o->follow;
  if (name == "--json") return &o->json;
  if (name == "-q" || name == "--quiet") return &o->quiet;
  // Null sends the caller on to its "unknown option" error.
  return nullptr;
}

}  // namespace

// Returns -1 when the run should go ahead, otherwise the exit status: 0 or 1 after --help or
// --version, 2 for a wrong line.
int tree_parse_command_line(int argc, char** argv, TreeOptions* o) {
  // Set before parsing so that the fraction matches the default percentage when --min-saving is
  // not given: 10 becomes 0.1.
  o->fold.min_saving = o->min_saving_percent / 100.0;
  o->fold.optimise = true;
  CommandLine line = {argc, argv, kProgram, 1, false};
  std::string name;
  const char* value = nullptr;
  for (;;) {
    int item = command_line_next(&line, takes_value, &name, &value);
    if (item == command_line_end) break;
    if (item == command_line_wrong) return 2;
    if (item == command_line_operand) {
      o->paths.push_back(value);
      continue;
    }
    double number = 0;
    // Acts at once, so later items are not looked at and SRC and OUT may be absent.
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      // Flushing here lets a failed write, such as to a full disk, show up as status 1.
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } else if (name == "--version") {
      std::printf("%s %s\n", kProgram, PIXFOLD_VERSION);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } else if (name == "-j" || name == "--jobs") {
      // The floor comparison refuses fractions such as 2.5, so the cast below loses nothing.
      if (!command_line_number(value, &number) || number < 1 || number > 256 ||
          number != std::floor(number)) {
        return usage_error("--jobs takes a whole number from 1 to 256, not '%s'", value);
      }
      o->jobs = static_cast<int>(number);
    } else if (name == "--min-saving") {
      if (!command_line_number(value, &number) || number > 100) {
        return usage_error("--min-saving takes a percentage up to 100, not '%s'", value);
      }
      o->min_saving_percent = number;
      o->fold.min_saving = number / 100.0;
    } else if (name == "--min-psnr") {
      if (!command_line_number(value, &number)) {
        return usage_error("--min-psnr takes a number of decibels, not '%s'", value);
      }
      // A separate flag, since a floor of 0 dB differs from no floor.
      o->fold.has_min_psnr = true;
      o->fold.min_psnr = number;
    } else if (name == "--html") {
      if (value[0] == '\0') return usage_error("%s needs a file name", "--html");
      o->html = value;
    } else if (bool* flag = switch_of(name, o)) {
      *flag = true;
    } else {
      return usage_error("unknown option '%s'", name.c_str());
    }
  }
  // Must precede the next check, which indexes both paths.
  if (o->paths.size() != 2) return usage_error("%s", "needs SRC and OUT");
  if (o->paths[0][0] == '\0' || o->paths[1][0] == '\0') return usage_error("%s", "empty path");
  // 0 can only mean that --jobs was not given, as the option refuses it. hardware_concurrency may
  // return 0 when the count is unknown, which gives one job; 300 cores give 256, the option's own
  // limit.
  if (o->jobs == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    o->jobs = cores == 0 ? 1 : static_cast<int>(cores > 256 ? 256 : cores);
  }
  return -1;
}

// pixfold-unfold's command line: the usage text and the options.
#include <cstdio>
#include <string>

#include "pixfold-unfold/unfold_program.h"
#include "util/command_line.h"

namespace {

// Holds the usage text and the flag table given to the shared parser, then checks the combinations
// that no single flag can judge. The table's handlers write into UnfoldOptions as the words are
// parsed, while the FILE words gather in its files list. The checks run only after the whole line
// is read, so flags may come in any order. A result of -1 means the options are ready; 0 or more
// ends the program's command line there.
constexpr char kHead[] =
    "Usage: pixfold-unfold [options] FILE...\n"
    "Rebuild the transparent PNG from each stacked JPEG written by pixfold.\n"
    "\n"
    "Each FILE (W x 2H: colour premultiplied over black above, alpha as grey\n"
    "below) becomes a W x H RGBA PNG named after it: hero_png.jpg gives\n"
    "hero_unfolded.png, x.jpeg gives x_unfolded.png.\n"
    "\n"
    "Options:\n";

constexpr char kTail[] =
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed or fell below\n"
    "--min-psnr, 2 for a wrong command line.\n";

// A null format means the value was accepted; a handler that refuses returns a message format and
// the word for its %s.
constexpr CommandLineRefusal kTaken = {nullptr, nullptr};

// The parser carries the options as void*, so the pointer given to command_line_parse must be an
// UnfoldOptions.
UnfoldOptions* of(void* options) { return static_cast<UnfoldOptions*>(options); }

template <bool UnfoldOptions::*member>
constexpr auto set = command_line_switch<UnfoldOptions, member>;

const CommandLineFlag kFlags[] = {
    {"--output-dir", "-o", "DIR", "write the PNGs into DIR instead of beside each FILE",
     command_line_set,
     [](void* o, const char* name, const char* value) -> CommandLineRefusal {
       if (value[0] == '\0') return {"%s needs a folder", name};
       of(o)->output_dir = value;
       return kTaken;
     }},
    {"--level", nullptr, "N",
     "compression of the PNGs, 0 (none, fastest) to 9\n(smallest); default 6", command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       // An empty value fails the first test, so value[1] is read only after a digit. "7" gives
       // level 7; "10" is refused because a second character follows.
       if (value[0] < '0' || value[0] > '9' || value[1] != '\0') {
         return {"--level takes 0 to 9, not '%s'", value};
       }
       of(o)->level = value[0] - '0';
       return kTaken;
     }},
    {"--compare", nullptr, nullptr,
     "also read the original PNG (hero.png for hero_png.jpg)\nand report what the fold cost",
     command_line_set, set<&UnfoldOptions::compare>},
    {"--original", nullptr, "PATH", "with --compare and one FILE: the original PNG",
     command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       // Keeps the pointer, not a copy: the argument's text must outlive the options.
       of(o)->original = value;
       return kTaken;
     }},
    {"--json", nullptr, nullptr, "with --compare: one JSON object per line", command_line_set,
     set<&UnfoldOptions::json>},
    {"--check-only", nullptr, nullptr, "with --compare: report only, write no PNG",
     command_line_set, set<&UnfoldOptions::check_only>},
    {"--min-psnr", nullptr, "DB",
     "with --compare: fail when a file's psnr_colour or\npsnr_alpha is below DB", command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       if (!command_line_number(value, &of(o)->min_psnr)) {
         return {"--min-psnr takes a number of decibels, not '%s'", value};
       }
       // Set only once the number has been read; the flag tells a given floor, even 0, from none
       // at all.
       of(o)->has_min_psnr = true;
       return kTaken;
     }},
    {"--help", "-h", nullptr, "show this help and exit", command_line_help, nullptr},
    {"--version", nullptr, nullptr, "show the version and exit", command_line_version, nullptr},
    {"--", nullptr, nullptr, "end of options: every word after it is a FILE", command_line_ends,
     nullptr},
};

const CommandLineProgram kProgram = {
    kUnfoldProgram, PIXFOLD_VERSION, kHead, kTail, kFlags, sizeof kFlags / sizeof kFlags[0]};

// Fixed messages pass "%s" as the format and the text as the word.
int usage_error(const char* format, const char* word) {
  return command_line_error(kUnfoldProgram, format, word);
}

}  // namespace

int unfold_parse_command_line(int argc, char** argv, UnfoldOptions* options) {
  int status = command_line_parse(kProgram, argc, argv, options, &options->files);
  if (status >= 0) return status;
  if (options->files.empty()) return usage_error("%s", "no FILE given");
  if (!options->compare) {
    // Names only the first match in this order, not the order typed: --original a.png --json
    // without --compare complains of --json.
    const char* needs_compare = options->json           ? "--json"
                                : options->check_only   ? "--check-only"
                                : options->has_min_psnr ? "--min-psnr"
                                : options->original     ? "--original"
                                                        : nullptr;
    if (needs_compare != nullptr) return usage_error("%s needs --compare", needs_compare);
  }
  // An empty list was refused above, so this catches two or more files, which would all be
  // compared with the same original.
  if (options->original != nullptr && options->files.size() != 1) {
    return usage_error("%s", "--original needs exactly one FILE");
  }
  return -1;
}

/*
 * Turns the words of a command line into a TreeOptions through one table of flags, whose handlers
 * check a value and either store it or return a refusal. A second step rejects combinations that
 * no single flag can see, fills in the job count and copies the decision options into the fold's
 * settings. The remaining functions work from the finished options: which pattern claims a path,
 * and whether a manifest was made under the same decisions.
 */
#include "pixfold-tree/tree_options.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tree/tree_glob.h"
#include "tree/tree_shard.h"
#include "util/command_line.h"

namespace {

constexpr char kHead[] =
    "Usage: pixfold-tree [options] SRC OUT\n"
    "       pixfold-tree --merge OUT PART...\n"
    "Mirror the tree SRC into OUT, folding each PNG into a stacked JPEG where that\n"
    "pays, and record what was done in OUT/pixfold-manifest.json.\n"
    "\n"
    "Options:\n";

constexpr char kTail[] =
    "\n"
    "Exit status: 0 when every file was done, 1 when any file failed, 2 for a\n"
    "wrong command line or a refused SRC or OUT.\n";

constexpr CommandLineRefusal kTaken = {nullptr, nullptr};

TreeOptions* of(void* options) { return static_cast<TreeOptions*>(options); }

// The field is a template argument, so a switch without a value needs no handler of its own in the
// table.
template <bool TreeOptions::*member>
constexpr auto set = command_line_switch<TreeOptions, member>;

// Shared by --keep and --fold. A valid pattern is appended, so repeating the flag adds to the list
// in the order given, duplicates included; the name only picks the wording of the refusal.
CommandLineRefusal pattern(std::vector<std::string>* list, const char* name, const char* value) {
  if (!tree_glob_valid(value)) {
    return {std::strcmp(name, "--keep") == 0 ? "--keep takes a pattern, not '%s'"
                                             : "--fold takes a pattern, not '%s'",
            value};
  }
  list->push_back(value);
  return kTaken;
}

const CommandLineFlag kFlags[] = {
    {"--jobs", "-j", "N", "files done at once (default: the cores it may use)", command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       // 0 is refused because a jobs of 0 later means that the flag was not given.
       if (command_line_whole(value, 1, 256, &of(o)->jobs)) return kTaken;
       return {"--jobs takes a whole number from 1 to 256, not '%s'", value};
     }},
    {"--min-saving", nullptr, "PCT",
     "fold only when the JPEG is at least PCT % smaller\nthan the PNG (default 10)",
     command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       double n = 0;
       if (!command_line_number(value, &n) || n > 100) {
         return {"--min-saving takes a percentage up to 100, not '%s'", value};
       }
       // Kept in percent, as the manifest record wants it; only the fold's settings hold the
       // fraction.
       of(o)->min_saving_percent = n;
       return kTaken;
     }},
    {"--min-psnr", nullptr, "DB",
     "fold only when psnr_colour and psnr_alpha reach DB\n(default 30; 0 or off: no floor)",
     command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       double n = 0;
       // The word off becomes 0, so it clears the floor by the same path as a typed 0.
       if (std::strcmp(value, "off") == 0) {
         n = 0;
       } else if (!command_line_number(value, &n)) {
         return {"--min-psnr takes a number of decibels or off, not '%s'", value};
       }
       // A PSNR is never negative: a floor of 0 or less stops nothing.
       of(o)->has_min_psnr = n > 0;
       // Without a floor the number is stored as 0, so off and 0 leave identical options.
       of(o)->min_psnr = n > 0 ? n : 0;
       return kTaken;
     }},
    {"--quality", nullptr, "Q", "quality of the JPEGs, 1 to 100 (default 80, pixfold's)",
     command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       if (command_line_whole(value, 1, 100, &of(o)->quality)) return kTaken;
       return {"--quality takes a whole number from 1 to 100, not '%s'", value};
     }},
    {"--always", nullptr, nullptr, "fold every PNG, whatever the figures", command_line_set,
     set<&TreeOptions::always>},
    {"--keep", nullptr, "GLOB",
     "never fold a PNG whose path under SRC matches GLOB\n(* ? [...] **; repeatable; wins over "
     "--fold)",
     command_line_set,
     [](void* o, const char* name, const char* value) {
       return pattern(&of(o)->keep, name, value);
     }},
    {"--fold", nullptr, "GLOB", "always fold a PNG whose path matches GLOB (repeatable)",
     command_line_set,
     [](void* o, const char* name, const char* value) {
       return pattern(&of(o)->fold, name, value);
     }},
    {"--strip", nullptr, nullptr,
     "drop from kept PNGs the chunks that do not change\nhow the picture looks (text, time, "
     "background...)",
     command_line_set, set<&TreeOptions::strip>},
    {"--quantize", nullptr, nullptr,
     "ship a PNG as an 8-bit palette PNG when that is smaller\nand reaches --min-psnr "
     "(never under --keep)",
     command_line_set, set<&TreeOptions::quantize>},
    {"--only-png", nullptr, nullptr, "leave other files out of OUT", command_line_set,
     set<&TreeOptions::only_png>},
    {"--delete", nullptr, nullptr, "remove outputs of the manifest whose source is gone",
     command_line_set, set<&TreeOptions::remove_gone>},
    {"--follow", nullptr, nullptr, "follow symbolic links to folders", command_line_set,
     set<&TreeOptions::follow>},
    {"--shard", nullptr, "K/N", "do only the sources of part K of N, into an OUT of\ntheir own",
     command_line_set,
     [](void* o, const char*, const char* value) -> CommandLineRefusal {
       if (tree_shard_parse(value, &of(o)->shard_index, &of(o)->shard_count)) return kTaken;
       return {"--shard takes K/N with 1 <= K <= N <= 1000000, not '%s'", value};
     }},
    {"--merge", nullptr, nullptr, "join the OUTs of all N parts into OUT", command_line_set,
     set<&TreeOptions::merge>},
    {"--dry-run", "-n", nullptr, "say what each file would become; write nothing in OUT",
     command_line_set, set<&TreeOptions::dry_run>},
    {"--html", nullptr, "FILE", "write a report of every picture to FILE", command_line_set,
     [](void* o, const char* name, const char* value) -> CommandLineRefusal {
       // The refusal names the flag, since an empty value would show nothing.
       if (value[0] == '\0') return {"%s needs a file name", name};
       // Only the pointer is kept, so the text must outlive the options.
       of(o)->html = value;
       return kTaken;
     }},
    {"--json", nullptr, nullptr, "one JSON object per file on standard output", command_line_set,
     set<&TreeOptions::json>},
    {"--quiet", "-q", nullptr, "no progress line and no summary", command_line_set,
     set<&TreeOptions::quiet>},
    {"--help", "-h", nullptr, "show this help and exit", command_line_help, nullptr},
    {"--version", nullptr, nullptr, "show the version and exit", command_line_version, nullptr},
    {"--", nullptr, nullptr, "end of options", command_line_ends, nullptr},
};

const CommandLineProgram kProgram = {
    "pixfold-tree", PIXFOLD_VERSION, kHead, kTail, kFlags, sizeof kFlags / sizeof kFlags[0]};

int usage_error(const char* format, const char* word) {
  return command_line_error(kProgram.name, format, word);
}

}  // namespace

// Expects freshly defaulted options, since patterns are appended and 0 stands for a flag not
// given. The settings are filled only on the way to -1; after any other result they are not ready
// for use.
int tree_parse_command_line(int argc, char** argv, TreeOptions* o) {
  int status = command_line_parse(kProgram, argc, argv, o, &o->paths);
  // The status is already settled here. Going on would turn a plain --help, which has no paths,
  // into a usage error.
  if (status >= 0) return status;
  if (o->merge) {
    if (o->shard_count != 0) return usage_error("%s", "--merge and --shard do not go together");
    // The first path is OUT, so two paths mean a merge of a single part.
    if (o->paths.size() < 2) return usage_error("%s", "--merge needs OUT and the parts");
  } else if (o->paths.size() != 2) {
    return usage_error("%s", "needs SRC and OUT");
  }
  // An empty argument still counts as a path, so it passes the checks on their number.
  for (const char* path : o->paths) {
    if (path[0] == '\0') return usage_error("%s", "empty path");
  }
  // Capped at the largest value --jobs accepts: 384 usable cores give 256 jobs.
  if (o->jobs == 0) {
    int cores = platform_usable_cores();
    o->jobs = cores > 256 ? 256 : cores;
  }
  // Percent to fraction: the default 10 becomes 0.1.
  o->settings.min_saving = o->min_saving_percent / 100.0;
  o->settings.has_min_psnr = o->has_min_psnr;
  o->settings.min_psnr = o->min_psnr;
  o->settings.always = o->always;
  o->settings.quality = o->quality;
  // No flag reaches this setting, so the manifest comparison does not cover it.
  o->settings.optimise = true;
  o->settings.strip = o->strip;
  o->settings.quantize = o->quantize;
  return -1;
}

// All keep patterns are tried before the first fold pattern, and that order is what lets --keep
// win. The always option is not consulted: an unmatched path gives tree_pick_figures even when it
// is set.
int tree_pick(const TreeOptions& o, const std::string& rel) {
  for (const std::string& p : o.keep) {
    if (tree_glob_match(p, rel)) return tree_pick_keep;
  }
  for (const std::string& p : o.fold) {
    if (tree_glob_match(p, rel)) return tree_pick_fold;
  }
  return tree_pick_figures;
}

// Options such as jobs or json are left out, so changing them does not make an earlier manifest
// differ. A field added here must also be compared in tree_same_decisions.
TreeOptionsRecord tree_decision_options(const TreeOptions& o) {
  TreeOptionsRecord d;
  d.min_saving = o.min_saving_percent;
  d.has_min_psnr = o.has_min_psnr;
  d.min_psnr = o.min_psnr;
  d.always = o.always;
  d.quality = o.quality;
  d.keep = o.keep;
  d.fold = o.fold;
  d.strip = o.strip;
  d.quantize = o.quantize;
  return d;
}

// A manifest without recorded options never matches. The floor's value counts only when a floor is
// on, and the same patterns in another order count as different.
bool tree_same_decisions(const TreeManifest& m, const TreeOptionsRecord& d) {
  return m.has_options && m.options.min_saving == d.min_saving &&
         m.options.has_min_psnr == d.has_min_psnr &&
         (!d.has_min_psnr || m.options.min_psnr == d.min_psnr) && m.options.always == d.always &&
         m.options.quality == d.quality && m.options.keep == d.keep && m.options.fold == d.fold &&
         m.options.strip == d.strip && m.options.quantize == d.quantize;
}

// Gives a copy of the manifest the new floor, so that tree_same_decisions compares everything
// else, then checks the direction of the change. From 30 to 35 is true, as is no floor to 30 or an
// equal floor; 35 to 30 is false.
bool tree_floor_raised_only(const TreeManifest& m, const TreeOptionsRecord& d) {
  if (!m.has_options || !d.has_min_psnr) return false;
  TreeManifest same_floor = m;
  same_floor.options.has_min_psnr = true;
  same_floor.options.min_psnr = d.min_psnr;
  return tree_same_decisions(same_floor, d) &&
         (!m.options.has_min_psnr || m.options.min_psnr <= d.min_psnr);
}

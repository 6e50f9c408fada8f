// pixfold-tree: mirrors a tree of assets into OUT, folding every PNG whose
// stacked JPEG pays for itself, copying the rest, and recording what it did
// in OUT/pixfold-manifest.json, from which the next run redoes only what
// changed.
//
// Exit status: 0 when every file was done, 1 when any file failed, 2 for a
// wrong command line or a refused SRC / OUT.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "tree/tree_fold.h"
#include "tree/tree_manifest.h"
#include "tree/tree_output.h"
#include "tree/tree_report.h"
#include "unfold/unfold_tool.h"
#include "util/alloc.h"
#include "util/command_line.h"
#include "util/file.h"
#include "util/sha256.h"
#include "util/thread.h"

namespace {

constexpr char kProgram[] = "pixfold-tree";
constexpr char kManifestName[] = "pixfold-manifest.json";
// Percent; chosen on real sprites (see the manual page): the size where the
// stacked JPEG's fixed cost (tables, the whole grey half) stops eating the
// saving.
constexpr double kDefaultMinSaving = 10.0;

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

struct Options {
  int jobs = 0;
  TreeFoldSettings fold = {kDefaultMinSaving / 100.0, false, 0.0, false, false};
  bool only_png = false;
  bool remove_gone = false;
  bool follow = false;
  bool json = false;
  bool quiet = false;
  const char* html = nullptr;
  std::vector<const char*> paths;
};

// ---- Command line ---------------------------------------------------------

int usage_error(const char* format, const char* word) {
  return command_line_error(kProgram, format, word);
}

// Fills options; -1 to go on, or the exit status (0 after --help or
// --version, 2 for a wrong command line).
bool tree_takes_value(const std::string& name) {
  return name == "-j" || name == "--jobs" || name == "--min-saving" || name == "--min-psnr" ||
         name == "--html";
}

int parse_command_line(int argc, char** argv, Options* o) {
  static const char* const kFlags[] = {"--always", "--only-png", "--delete", "--follow",
                                       "--json",   "-q",         "--quiet",  "-h",
                                       "--help",   "--version"};
  CommandLine line = {argc, argv, kProgram, 1, false};
  std::string name;
  const char* value = nullptr;
  for (;;) {
    int item = command_line_next(&line, tree_takes_value, &name, &value);
    if (item == command_line_end) break;
    if (item == command_line_wrong) return 2;
    if (item == command_line_operand) {
      o->paths.push_back(value);
      continue;
    }
    bool known = tree_takes_value(name);
    for (const char* flag : kFlags) known = known || name == flag;
    if (!known) return usage_error("unknown option '%s'", name.c_str());
    double number = 0;
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--version") {
      std::printf("%s %s\n", kProgram, PIXFOLD_VERSION);
      return 0;
    } else if (name == "-j" || name == "--jobs") {
      if (!command_line_number(value, &number) || number < 1 || number > 256 ||
          number != std::floor(number)) {
        return usage_error("--jobs takes a whole number from 1 to 256, not '%s'", value);
      }
      o->jobs = static_cast<int>(number);
    } else if (name == "--min-saving") {
      if (!command_line_number(value, &number) || number > 100) {
        return usage_error("--min-saving takes a percentage up to 100, not '%s'", value);
      }
      o->fold.min_saving = number / 100.0;
    } else if (name == "--min-psnr") {
      if (!command_line_number(value, &number)) {
        return usage_error("--min-psnr takes a number of decibels, not '%s'", value);
      }
      o->fold.has_min_psnr = true;
      o->fold.min_psnr = number;
    } else if (name == "--html") {
      if (value[0] == '\0') return usage_error("%s needs a file name", "--html");
      o->html = value;
    } else {
      bool* flag = name == "--always"     ? &o->fold.always
                   : name == "--only-png" ? &o->only_png
                   : name == "--delete"   ? &o->remove_gone
                   : name == "--follow"   ? &o->follow
                   : name == "--json"     ? &o->json
                                          : &o->quiet;
      *flag = true;
    }
  }
  if (o->paths.size() != 2) return usage_error("%s", "needs SRC and OUT");
  if (o->paths[0][0] == '\0' || o->paths[1][0] == '\0') return usage_error("%s", "empty path");
  if (o->jobs == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    o->jobs = cores == 0 ? 1 : static_cast<int>(cores > 256 ? 256 : cores);
  }
  return -1;
}

// ---- Paths -------------------------------------------------------------------

std::string join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  if (!folder.empty() && platform_is_separator(folder.back())) return folder + rel;
  return folder + "/" + rel;
}

// A folder's identity, when the file system keeps one.
struct Identity {
  PlatformFileId id;
  bool known;
};

Identity identity_of(const std::string& path) {
  Identity i;
  i.known = platform_file_id(path.c_str(), &i.id);
  return i;
}

bool same_folder(const Identity& a, const Identity& b) {
  return a.known && b.known && platform_same_file(a.id, b.id);
}

bool has_png_extension(const std::string& name) {
  if (name.size() < 4) return false;
  const char* e = name.c_str() + name.size() - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'p' && (e[2] | 0x20) == 'n' && (e[3] | 0x20) == 'g';
}

// rel/name.png → rel/name_png.jpg: the name pixfold gives its output.
std::string folded_name(const std::string& rel) {
  size_t slash = rel.rfind('/');
  size_t dot = rel.rfind('.');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= start) return rel + "_png.jpg";
  return rel.substr(0, dot) + "_png.jpg";
}

// A relative output path read back from a manifest, before anything is
// removed by it: plain names below OUT only, never "..", never absolute.
bool safe_relative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos ||
      rel.find(':') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---- Files written: every one through a temporary name and a rename ----

// Creates the folders of rel below out (out itself exists).
bool make_parent_folders(const std::string& out, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (!platform_make_folder(join(out, rel.substr(0, slash)).c_str())) return false;
  }
  return true;
}

bool write_whole(const std::string& target, const uint8_t* data, size_t size) {
  return tree_output_write(target.c_str(), data, size);
}

constexpr size_t kCopyBlock = 1 << 20;

// Hashes a file; with target set, copies it there at the same time. False
// when it cannot be read (or written).
bool hash_file(const std::string& source, const std::string* target, char hex[65],
               uint64_t* bytes) {
  FILE* in = platform_fopen(source.c_str(), "rb");
  if (in == nullptr) return false;
  TreeOutput file;
  if (target != nullptr && !tree_output_begin(target->c_str(), &file)) {
    std::fclose(in);
    return false;
  }
  std::vector<uint8_t> block(kCopyBlock);
  Sha256 hash;
  sha256_init(&hash);
  *bytes = 0;
  bool ok = true;
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), in);
    sha256_update(&hash, block.data(), got);
    *bytes += got;
    if (target != nullptr && got > 0 && std::fwrite(block.data(), 1, got, file.temp.file) != got) {
      ok = false;
      break;
    }
    if (got < block.size()) {
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  if (target != nullptr) ok = tree_output_end(&file, target->c_str(), ok);
  uint8_t digest[32];
  sha256_final(&hash, digest);
  sha256_to_hex(digest, hex);
  return ok;
}

// ---- Walking SRC ----------------------------------------------------------

struct Walk {
  std::string src;
  Identity out;  // OUT: skipped where it lies inside SRC
  bool follow;
  bool only_png;
  std::vector<Identity> ancestors;  // folders on the way down, for link loops
  std::vector<std::string> files;        // relative, '/'-separated
  std::map<std::string, PlatformEntry> seen;  // what the walk found at each file
  std::vector<std::string> unreadable;   // folders that could not be listed
};

void walk_folder(Walk* w, const std::string& rel) {
  std::vector<std::string> names;
  auto add = [](void* user, const char* name) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
  };
  if (!platform_list_folder(join(w->src, rel).c_str(), add, &names)) {
    w->unreadable.push_back(rel.empty() ? "." : rel);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::string path = join(w->src, child);
    PlatformEntry entry;
    platform_entry_info(path.c_str(), false, &entry);
    if (entry.link) {
      platform_entry_info(path.c_str(), true, &entry);
      if (entry.kind == platform_entry_folder && !w->follow) continue;
    }
    if (entry.kind == platform_entry_file) {
      if (!w->only_png || has_png_extension(name)) {
        w->files.push_back(child);
        w->seen[child] = entry;
      }
    } else if (entry.kind == platform_entry_folder) {
      Identity folder = identity_of(path);
      if (same_folder(folder, w->out)) continue;
      bool loop = false;
      for (const Identity& a : w->ancestors) loop = loop || same_folder(a, folder);
      if (loop) continue;
      w->ancestors.push_back(folder);
      walk_folder(w, child);
      w->ancestors.pop_back();
    }
  }
}

// ---- One run ----------------------------------------------------------------

struct Job {
  std::string rel;
  PlatformEntry found;   // the source as the walk saw it
  bool png;
  bool may_fold;         // the JPEG's name is free for it
  const TreeEntry* old;  // the previous run's entry, or null
};

struct Outcome {
  TreeEntry entry;
  bool unchanged;
  bool done;
};

struct Run {
  const Options* options;
  std::string src;
  std::string out;
  std::vector<Job> jobs;
  std::vector<Outcome> outcomes;
  std::atomic<size_t> next{0};
  std::mutex lock;  // below: shared by the workers
  size_t finished = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  int progress_length = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_progress;
  TreeReport* report = nullptr;
};

void progress_clear(Run* run) {
  if (run->progress_length == 0) return;
  std::fprintf(stderr, "\r%*s\r", run->progress_length, "");
  std::fflush(stderr);
  run->progress_length = 0;
}

// A line for a person at a terminal; called with the lock held.
void progress_show(Run* run) {
  const Options& o = *run->options;
  if (o.quiet || !platform_stderr_is_terminal()) return;
  auto now = std::chrono::steady_clock::now();
  if (run->finished < run->jobs.size() && now - run->last_progress < std::chrono::milliseconds(200)) {
    return;
  }
  run->last_progress = now;
  double elapsed = std::chrono::duration<double>(now - run->start).count();
  double left = run->finished > 0 ? elapsed / static_cast<double>(run->finished) *
                                        static_cast<double>(run->jobs.size() - run->finished)
                                  : 0.0;
  char line[200];
  int length = std::snprintf(line, sizeof line, "%s: %zu/%zu files, %.1f MB -> %.1f MB, %ds left",
                             kProgram, run->finished, run->jobs.size(), run->bytes_in / 1e6,
                             run->bytes_out / 1e6, static_cast<int>(left + 0.5));
  progress_clear(run);
  std::fputs(line, stderr);
  std::fflush(stderr);
  run->progress_length = length > 0 ? length : 0;
}

void report_failure(Run* run, const std::string& rel, const std::string& reason) {
  std::lock_guard<std::mutex> hold(run->lock);
  progress_clear(run);
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, rel.c_str(), reason.c_str());
}

// The previous output still stands as the manifest left it; *modified is
// its modification time.
bool output_intact(const Run& run, const TreeEntry& old, int64_t* modified) {
  if (old.output.empty() || !safe_relative(old.output)) return false;
  PlatformEntry e;
  platform_entry_info(join(run.out, old.output).c_str(), false, &e);
  *modified = e.modified;
  return e.kind == platform_entry_file && e.size == old.output_bytes;
}

// What make decides from the disk: a source of the recorded size, last
// modified before its output was written, is the one the output was made
// from, and is not read again. Anything else is read and compared by its
// SHA-256 (a touched but unchanged file stays unchanged).
bool unchanged_on_disk(const Run& run, const Job& job, const std::string& expected_output) {
  const TreeEntry* old = job.old;
  if (old == nullptr || old->action == tree_action_failed || old->output != expected_output) {
    return false;
  }
  int64_t output_time = 0;
  if (!output_intact(run, *old, &output_time)) return false;
  const PlatformEntry& source = job.found;
  return source.kind == platform_entry_file && source.size == old->source_bytes &&
         source.modified < output_time;
}

bool unchanged(const Run& run, const Job& job, const char* hex, const std::string& expected_output) {
  const TreeEntry* old = job.old;
  int64_t output_time = 0;
  return old != nullptr && old->action != tree_action_failed && old->sha256 == hex &&
         old->output == expected_output && output_intact(run, *old, &output_time);
}

// The output a previous entry would still have now.
std::string expected_output(const Job& job) {
  if (job.old == nullptr) return std::string();
  return job.old->action == tree_action_folded ? folded_name(job.rel) : job.rel;
}

void fail_entry(Run* run, const Job& job, TreeEntry* e, const std::string& reason) {
  e->action = tree_action_failed;
  e->output.clear();
  e->output_bytes = 0;
  e->has_psnr = false;
  e->error = reason;
  report_failure(run, job.rel, reason);
}

void do_png(Run* run, const Job& job, Outcome* outcome) {
  TreeEntry& e = outcome->entry;
  if (run->report == nullptr && (job.old == nullptr || job.old->action != tree_action_folded ||
                                 job.may_fold) &&
      unchanged_on_disk(*run, job, expected_output(job))) {
    e = *job.old;
    outcome->unchanged = true;
    return;
  }
  std::string path = join(run->src, job.rel);
  int32_t size = 0;
  uint8_t* data = read_whole_file(path.c_str(), &size);
  if (data == nullptr) return fail_entry(run, job, &e, "cannot read file");
  char hex[65];
  sha256_hex(data, static_cast<size_t>(size), hex);
  e.sha256 = hex;
  e.source_bytes = static_cast<uint64_t>(size);

  bool same = job.old != nullptr && job.old->sha256 == hex;
  if (same && job.old->action != tree_action_failed && unchanged(*run, job, hex, expected_output(job)) &&
      (job.old->action != tree_action_folded || job.may_fold)) {
    e = *job.old;
    e.source_bytes = static_cast<uint64_t>(size);
    outcome->unchanged = true;
    if (run->report == nullptr) {
      track_free(data);
      return;
    }
  }

  TreeFoldSettings settings = run->options->fold;
  settings.thumbnails = run->report != nullptr;
  TreeFoldResult fold;
  tree_fold_png(data, static_cast<size_t>(size), settings, &fold);
  if (fold.decision == tree_fold_folded && !job.may_fold) fold.decision = tree_fold_kept;
  if (!outcome->unchanged) {
    e.has_size = fold.width > 0;
    e.width = fold.width;
    e.height = fold.height;
    if (fold.decision == tree_fold_failed) {
      fail_entry(run, job, &e, fold.error);
    } else if (fold.decision == tree_fold_folded) {
      e.action = tree_action_folded;
      e.output = folded_name(job.rel);
      e.output_bytes = fold.jpeg.size;
      e.has_psnr = true;
      e.psnr_colour = fold.psnr_colour;
      e.psnr_alpha = fold.psnr_alpha;
      std::string target = join(run->out, e.output);
      if (!make_parent_folders(run->out, e.output) ||
          !write_whole(target, fold.jpeg.data, fold.jpeg.size)) {
        fail_entry(run, job, &e, "cannot write " + target);
      }
    } else {
      e.action = tree_action_kept;
      e.output = job.rel;
      e.output_bytes = static_cast<uint64_t>(size);
      std::string target = join(run->out, e.output);
      if (!make_parent_folders(run->out, e.output) ||
          !write_whole(target, data, static_cast<size_t>(size))) {
        fail_entry(run, job, &e, "cannot write " + target);
      }
    }
  }
  if (run->report != nullptr && fold.decision != tree_fold_failed) {
    TreeReportRow row = {job.rel.c_str(), e.output.c_str(), fold.width, fold.height,
                         &fold.original, fold.measured ? &fold.rebuild : nullptr,
                         fold.measured ? &fold.alpha_error : nullptr, e.source_bytes,
                         fold.measured ? fold.jpeg.size : fold.jpeg_passed, fold.stopped,
                         fold.measured, fold.psnr_colour, fold.psnr_alpha, fold.max_alpha_error,
                         e.action == tree_action_folded};
    tree_report_add(run->report, row);
  }
  tree_fold_release(&fold);
  track_free(data);
}

void do_copy(Run* run, const Job& job, Outcome* outcome) {
  TreeEntry& e = outcome->entry;
  std::string source = join(run->src, job.rel);
  char hex[65];
  uint64_t bytes = 0;
  if (job.old != nullptr && job.old->action == tree_action_copied) {
    if (unchanged_on_disk(*run, job, job.rel)) {
      e = *job.old;
      outcome->unchanged = true;
      return;
    }
    if (!hash_file(source, nullptr, hex, &bytes)) return fail_entry(run, job, &e, "cannot read file");
    if (unchanged(*run, job, hex, job.rel)) {
      e = *job.old;
      e.source_bytes = bytes;
      outcome->unchanged = true;
      return;
    }
  }
  std::string target = join(run->out, job.rel);
  e.action = tree_action_copied;
  e.output = job.rel;
  if (!make_parent_folders(run->out, job.rel) || !hash_file(source, &target, hex, &bytes)) {
    e.sha256 = hex;
    e.source_bytes = bytes;
    return fail_entry(run, job, &e, "cannot copy to " + target);
  }
  e.sha256 = hex;
  e.source_bytes = bytes;
  e.output_bytes = bytes;
}

void worker(Run* run) {
  for (;;) {
    size_t i = run->next.fetch_add(1);
    if (i >= run->jobs.size()) return;
    const Job& job = run->jobs[i];
    Outcome& outcome = run->outcomes[i];
    outcome.entry.source = job.rel;
    if (job.png) {
      do_png(run, job, &outcome);
    } else {
      do_copy(run, job, &outcome);
    }
    outcome.done = true;
    std::lock_guard<std::mutex> hold(run->lock);
    run->finished++;
    run->bytes_in += outcome.entry.source_bytes;
    run->bytes_out += outcome.entry.output_bytes;
    if (run->options->json) {
      progress_clear(run);
      std::string line = tree_entry_json(outcome.entry);
      line.insert(line.size() - 1, outcome.unchanged ? ",\"unchanged\":true" : ",\"unchanged\":false");
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    progress_show(run);
  }
}

// ---- SRC and OUT ------------------------------------------------------------

// True when folder is the folder ancestor names or lies inside it, by
// identity, however either is spelled.
bool folder_within(const std::string& folder, const Identity& ancestor) {
  if (!ancestor.known) return false;
  std::string up = folder;
  for (int depth = 0; depth < 256; depth++) {
    Identity here = identity_of(up);
    if (!here.known) return false;
    if (same_folder(here, ancestor)) return true;
    std::string parent = join(up, "..");
    if (same_folder(identity_of(parent), here)) return false;  // the root
    up = parent;
  }
  return false;
}

// 2 after saying why SRC and OUT cannot be used, else 0 with OUT made.
int check_folders(const Options& o, Identity* out_identity) {
  const char* src = o.paths[0];
  const char* out = o.paths[1];
  PlatformEntry s;
  platform_entry_info(src, true, &s);
  if (s.kind != platform_entry_folder) {
    std::fprintf(stderr, "%s: %s: not a folder\n", kProgram, src);
    return 2;
  }
  // Every folder above OUT that exists must be a folder: OUT cannot live
  // inside a file.
  std::string path = out;
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && !platform_is_separator(path[i])) continue;
    std::string prefix = path.substr(0, i);
    PlatformEntry e;
    platform_entry_info(prefix.c_str(), true, &e);
    if (e.kind != platform_entry_missing && e.kind != platform_entry_folder) {
      std::fprintf(stderr, "%s: %s: %s is not a folder\n", kProgram, out, prefix.c_str());
      return 2;
    }
  }
  Identity source = identity_of(src);
  *out_identity = identity_of(out);
  if (same_folder(source, *out_identity)) {
    std::fprintf(stderr, "%s: SRC and OUT are the same folder\n", kProgram);
    return 2;
  }
  // SRC inside OUT: the mirror could land on the sources themselves.
  if (folder_within(join(src, ".."), *out_identity)) {
    std::fprintf(stderr, "%s: SRC %s is inside OUT %s\n", kProgram, src, out);
    return 2;
  }
  // The report is the one file written outside OUT: never over a source.
  if (o.html != nullptr) {
    std::string html = o.html;
    size_t cut = html.size();
    while (cut > 0 && !platform_is_separator(html[cut - 1])) cut--;
    std::string folder = cut == 0 ? std::string(".") : html.substr(0, cut);
    if (folder_within(folder, source)) {
      std::fprintf(stderr, "%s: the report %s would be inside SRC %s\n", kProgram, o.html, src);
      return 2;
    }
  }
  PlatformEntry existing;
  platform_entry_info(out, true, &existing);
  if (existing.kind == platform_entry_missing) {
    if (!platform_make_folder(out)) {
      std::fprintf(stderr, "%s: %s: cannot create folder\n", kProgram, out);
      return 2;
    }
    *out_identity = identity_of(out);
  }
  return 0;
}

std::vector<TreeEntry> read_manifest(const std::string& path, bool* damaged) {
  std::vector<TreeEntry> entries;
  *damaged = false;
  PlatformEntry e;
  platform_entry_info(path.c_str(), false, &e);
  if (e.kind == platform_entry_missing) return entries;
  int32_t size = 0;
  uint8_t* data = read_whole_file(path.c_str(), &size);
  *damaged = data == nullptr ||
             !tree_manifest_parse(reinterpret_cast<const char*>(data), static_cast<size_t>(size),
                                  &entries);
  if (data != nullptr) track_free(data);
  return entries;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

}  // namespace

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  Options options;
  int status = parse_command_line(argc, argv, &options);
  if (status >= 0) return status;
  Identity out_identity;
  status = check_folders(options, &out_identity);
  if (status != 0) return status;

  Run run;
  run.options = &options;
  run.src = options.paths[0];
  run.out = options.paths[1];
  run.start = run.last_progress = std::chrono::steady_clock::now();
  bool any_failed = false;

  const std::string manifest_path = join(run.out, kManifestName);
  bool damaged = false;
  std::vector<TreeEntry> old_entries = read_manifest(manifest_path, &damaged);
  if (damaged) {
    std::fprintf(stderr, "%s: %s: not a manifest this program wrote; every file is done again\n",
                 kProgram, manifest_path.c_str());
  }
  std::map<std::string, const TreeEntry*> old_by_source;
  for (const TreeEntry& e : old_entries) old_by_source[e.source] = &e;

  Walk walk;
  walk.src = run.src;
  walk.out = out_identity;
  walk.follow = options.follow;
  walk.only_png = options.only_png;
  walk.ancestors.push_back(identity_of(run.src));
  walk_folder(&walk, "");
  std::sort(walk.files.begin(), walk.files.end());
  for (const std::string& rel : walk.unreadable) {
    std::fprintf(stderr, "%s: %s: cannot read folder\n", kProgram, rel.c_str());
    any_failed = true;
  }

  // Every source keeps its own name in OUT; a PNG's JPEG name is its own
  // unless another source (or another PNG's JPEG) has it already.
  std::set<std::string> taken(walk.files.begin(), walk.files.end());
  taken.insert(kManifestName);
  for (const std::string& rel : walk.files) {
    Job job;
    job.rel = rel;
    job.found = walk.seen[rel];
    job.png = has_png_extension(rel);
    job.may_fold = false;
    if (job.png) job.may_fold = taken.insert(folded_name(rel)).second;
    auto found = old_by_source.find(rel);
    job.old = found == old_by_source.end() ? nullptr : found->second;
    if (rel == kManifestName) {
      std::fprintf(stderr, "%s: %s: the manifest's name: left out\n", kProgram, rel.c_str());
      continue;
    }
    run.jobs.push_back(job);
  }
  run.outcomes.resize(run.jobs.size());

  TreeReport* report = nullptr;
  if (options.html != nullptr) {
    report = tree_report_begin(options.html, run.src.c_str(), run.out.c_str());
    if (report == nullptr) {
      std::fprintf(stderr, "%s: %s: cannot write report\n", kProgram, options.html);
      return 2;
    }
    run.report = report;
  }

  image_init_codecs();  // once, before any thread reads a picture
  int jobs = options.jobs;
  if (static_cast<size_t>(jobs) > run.jobs.size()) jobs = run.jobs.empty() ? 1 : static_cast<int>(run.jobs.size());
  // The workers; any thread the system refuses leaves its share to the
  // others and to this one.
  std::vector<std::thread> threads(static_cast<size_t>(jobs - 1));
  std::vector<bool> started(threads.size());
  auto work = [](void* user) { worker(static_cast<Run*>(user)); };
  for (size_t i = 0; i < threads.size(); i++) started[i] = thread_start(&threads[i], work, &run);
  worker(&run);
  for (size_t i = 0; i < threads.size(); i++) {
    if (started[i]) threads[i].join();
  }
  progress_clear(&run);

  // The new manifest: this run's entries, and those of vanished sources
  // whose outputs stay (without --delete).
  std::vector<TreeEntry> entries;
  std::set<std::string> outputs;
  std::set<std::string> sources;
  size_t counts[4] = {0, 0, 0, 0};
  size_t unchanged_count = 0;
  size_t written = 0;
  uint64_t total_in = 0, total_out = 0;
  for (Outcome& o : run.outcomes) {
    if (o.entry.action == tree_action_failed) any_failed = true;
    if (o.unchanged) {
      unchanged_count++;
    } else {
      counts[o.entry.action]++;
      if (o.entry.action != tree_action_failed) written++;
    }
    total_in += o.entry.source_bytes;
    total_out += o.entry.output_bytes;
    if (!o.entry.output.empty()) outputs.insert(o.entry.output);
    sources.insert(o.entry.source);
    entries.push_back(o.entry);
  }
  size_t removed = 0;
  for (const TreeEntry& old : old_entries) {
    if (old.output.empty() || outputs.count(old.output) != 0) continue;
    bool source_here = sources.count(old.source) != 0;
    if (!source_here && !options.remove_gone) {
      if (sources.count(old.source) == 0) {
        entries.push_back(old);
        sources.insert(old.source);
        outputs.insert(old.output);
      }
      continue;
    }
    if (!safe_relative(old.output)) continue;
    std::string target = join(run.out, old.output);
    PlatformEntry e;
    platform_entry_info(target.c_str(), false, &e);
    if (e.kind == platform_entry_missing) continue;
    if (e.kind != platform_entry_file || !platform_remove_file(target.c_str())) {
      std::fprintf(stderr, "%s: %s: cannot remove\n", kProgram, target.c_str());
      any_failed = true;
      continue;
    }
    removed++;
  }
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.source < b.source; });

  char summary[512];
  double saving = tree_saving(total_in, total_out);
  std::snprintf(summary, sizeof summary,
                "%zu files: %zu folded, %zu kept, %zu copied, %zu unchanged, %zu failed; "
                "%s -> %s, %.1f %% saved",
                run.outcomes.size(), counts[tree_action_folded], counts[tree_action_kept],
                counts[tree_action_copied], unchanged_count, counts[tree_action_failed],
                megabytes(total_in).c_str(), megabytes(total_out).c_str(), 100.0 * saving);
  if (report != nullptr && !tree_report_finish(report, summary)) {
    std::fprintf(stderr, "%s: %s: cannot write report\n", kProgram, options.html);
    any_failed = true;
  }

  // Last, in one step: the manifest describes only outputs already in place.
  std::string text = tree_manifest_json(entries);
  bool manifest_same = false;
  if (written == 0 && removed == 0 && !damaged) {
    int32_t size = 0;
    uint8_t* data = read_whole_file(manifest_path.c_str(), &size);
    manifest_same = data != nullptr && static_cast<size_t>(size) == text.size() &&
                    std::memcmp(data, text.data(), text.size()) == 0;
    if (data != nullptr) track_free(data);
  }
  if (!manifest_same &&
      !write_whole(manifest_path, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    std::fprintf(stderr, "%s: %s: cannot write\n", kProgram, manifest_path.c_str());
    any_failed = true;
  }

  if (!options.quiet) {
    std::fprintf(stderr, "%s: %s\n", kProgram, summary);
    if (written == 0 && removed == 0 && manifest_same) {
      std::fprintf(stderr, "%s: %s is up to date: nothing rewritten\n", kProgram, run.out.c_str());
    } else if (removed > 0) {
      std::fprintf(stderr, "%s: %zu outputs removed\n", kProgram, removed);
    }
  }
  return any_failed ? 1 : 0;
}

// pixfold-tree: mirrors a tree of assets into OUT, folding every PNG whose
// stacked JPEG pays for itself, copying the rest, and recording what it did
// in OUT/pixfold-manifest.json, from which the next run redoes only what
// changed.
//
// The order of a run keeps the manifest true at every moment, whatever
// stops the run (a kill, a full disk): new outputs are written first (each
// through a temporary name), then the manifest in one step, naming the
// outputs it no longer lists as "removing", then those are removed, then
// the manifest is written once more without them. A run that finds a
// "removing" list finishes it.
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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "tree/tree_fold.h"
#include "tree/tree_manifest.h"
#include "tree/tree_options.h"
#include "tree/tree_out.h"
#include "tree/tree_plan.h"
#include "tree/tree_report.h"
#include "tree/tree_source.h"
#include "tree/tree_walk.h"
#include "util/sha256.h"
#include "util/thread.h"

namespace {

constexpr char kProgram[] = "pixfold-tree";
constexpr const char* kManifestName = kTreeManifestName;

std::string join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  if (!folder.empty() && platform_is_separator(folder.back())) return folder + rel;
  return folder + "/" + rel;
}

std::string name_key(const std::string& rel) { return platform_name_key(rel); }

// The reason a write into OUT failed, for the file's line and its entry.
std::string write_reason(int result, const std::string& target, const std::string& where) {
  switch (result) {
    case tree_out_link:
      return "cannot write " + target + ": " + where + " is a link, not followed";
    case tree_out_not_folder:
      return "cannot write " + target + ": " + where + " is not a folder";
    case tree_out_is_folder:
      return "cannot write " + target + ": a folder is in the way";
    default:
      return "cannot write " + target;
  }
}

// ---- One run ----------------------------------------------------------------

struct Job {
  const TreeFound* found;
  bool may_fold;         // the JPEG's name is its own
  const TreeEntry* old;  // the previous run's entry, or null
  int look;              // the first look at it (a TreeLook), taken once before any job runs
};

struct Run {
  const TreeOptions* options;
  std::string src;
  TreeOut* out;
  bool decisions_same;
  std::vector<Job> jobs;
  std::vector<TreeOutcome> outcomes;
  std::vector<char>
      blocked;  // a folder stood where the output goes (one byte a job: written by any worker)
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
  const TreeOptions& o = *run->options;
  if (o.quiet || !platform_stderr_is_terminal()) return;
  auto now = std::chrono::steady_clock::now();
  if (run->finished < run->jobs.size() &&
      now - run->last_progress < std::chrono::milliseconds(200)) {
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

size_t job_index(const Run* run, const Job& job) {
  return static_cast<size_t>(&job - run->jobs.data());
}

// A failed file: said on standard error at once, unless it only found a
// folder in its place, which the end of the run may clear away (then it is
// said only if it still fails).
void fail(Run* run, const Job& job, TreeOutcome* outcome, const std::string& reason,
          bool blocked = false) {
  TreeEntry& e = outcome->entry;
  outcome->kind = tree_outcome_failed;
  e.action = tree_action_failed;
  e.output.clear();
  e.output_bytes = 0;
  e.has_psnr = false;
  e.error = reason;
  run->blocked[job_index(run, job)] = blocked ? 1 : 0;
  if (!blocked) report_failure(run, job.found->rel, reason);
}

TreeOutputState output_state(Run* run, const std::string& rel) {
  TreeOutputState state = {false, 0, 0};
  PlatformEntry e;
  std::string where;
  if (rel.empty() || tree_out_entry(run->out, rel, &e, &where) != tree_out_ok) return state;
  state.file = e.kind == platform_entry_file && !e.link;
  state.size = e.size;
  state.modified = e.modified;
  return state;
}

// The first look at a job's source: unchanged (the previous entry stands)
// or what to do.
int first_look(Run* run, const Job& job) {
  if (job.old == nullptr) return tree_look_redo;
  std::string expected = tree_expected_output(*job.old, job.may_fold);
  TreeOutputState state = output_state(run, expected);
  return tree_first_look(job.old, *job.found, expected, state, run->decisions_same);
}

// Writes an output; on failure the outcome fails with the reason.
bool put_output(Run* run, const Job& job, TreeOutcome* outcome, const std::string& rel,
                const uint8_t* data, size_t size) {
  std::string where;
  // A link where the output goes is replaced only when the manifest says
  // this program put a file there.
  bool ours = job.old != nullptr && job.old->output == rel;
  int result = tree_out_write(run->out, rel, ours, data, size, &where);
  if (result == tree_out_ok) return true;
  fail(run, job, outcome, write_reason(result, join(run->out->path, rel), where),
       result == tree_out_is_folder);
  return false;
}

// A row of the report: with the pictures of a file done now, or from its
// manifest entry alone for one left as it was (nothing decoded again).
void add_report_row(Run* run, const TreeEntry& e, const TreeFoldResult* fold) {
  if (run->report == nullptr || e.action == tree_action_copied || e.action == tree_action_failed) {
    return;
  }
  if (fold == nullptr) return tree_report_add_entry(run->report, e);
  TreeReportRow row = {e.source.c_str(),
                       e.output.c_str(),
                       fold->width,
                       fold->height,
                       &fold->original,
                       fold->measured ? &fold->rebuild : nullptr,
                       fold->measured ? &fold->alpha_error : nullptr,
                       e.source_bytes,
                       fold->measured ? fold->jpeg.size : fold->jpeg_passed,
                       fold->stopped,
                       fold->measured,
                       fold->psnr_colour,
                       fold->psnr_alpha,
                       fold->max_alpha_error,
                       e.action == tree_action_folded};
  tree_report_add(run->report, row);
}

void do_png(Run* run, const Job& job, int look, TreeOutcome* outcome) {
  TreeEntry& e = outcome->entry;
  TreeSource source;
  int read = tree_source_read(join(run->src, job.found->rel), &source);
  if (read != tree_source_ok) return fail(run, job, outcome, tree_source_error_text(read));
  e.sha256 = source.sha256;
  e.source_bytes = source.size;
  if (look == tree_look_hash && job.old->sha256 == source.sha256) {
    e = *job.old;
    outcome->kind = tree_outcome_unchanged;
    add_report_row(run, e, nullptr);
    tree_source_release(&source);
    return;
  }
  TreeFoldSettings settings = run->options->fold;
  settings.thumbnails = run->report != nullptr;
  TreeFoldResult fold;
  tree_fold_png(source.data, source.size, settings, &fold);
  if (fold.decision == tree_fold_folded && !job.may_fold) fold.decision = tree_fold_kept;
  e.has_size = fold.width > 0;
  e.width = fold.width;
  e.height = fold.height;
  if (fold.decision == tree_fold_failed) {
    fail(run, job, outcome, fold.error);
  } else if (fold.decision == tree_fold_folded) {
    e.action = tree_action_folded;
    e.output = tree_folded_name(job.found->rel);
    e.output_bytes = fold.jpeg.size;
    e.has_psnr = true;
    e.psnr_colour = fold.psnr_colour;
    e.psnr_alpha = fold.psnr_alpha;
    if (put_output(run, job, outcome, e.output, fold.jpeg.data, fold.jpeg.size)) {
      outcome->kind = tree_outcome_done;
    }
  } else {
    e.action = tree_action_kept;
    e.output = job.found->rel;
    // The optimised PNG when it is smaller, else the source's bytes.
    const bool optimised = !fold.optimised.empty();
    const uint8_t* bytes = optimised ? fold.optimised.data() : source.data;
    e.output_bytes = tree_kept_bytes(fold, source.size);
    if (put_output(run, job, outcome, e.output, bytes, e.output_bytes)) {
      outcome->kind = tree_outcome_done;
    }
  }
  if (outcome->kind == tree_outcome_done) add_report_row(run, e, &fold);
  tree_fold_release(&fold);
  tree_source_release(&source);
}

// Files copied as they are: other files, and PNGs too large to be read
// into memory (kept).
void do_copy(Run* run, const Job& job, int look, int action, TreeOutcome* outcome) {
  TreeEntry& e = outcome->entry;
  std::string source = join(run->src, job.found->rel);
  if (look == tree_look_hash) {
    std::string hex;
    uint64_t bytes = 0;
    int result = tree_source_hash(source, &hex, &bytes);
    if (result != tree_source_ok) return fail(run, job, outcome, tree_source_error_text(result));
    if (hex == job.old->sha256) {
      e = *job.old;
      outcome->kind = tree_outcome_unchanged;
      return;
    }
  }
  e.action = action;
  e.output = job.found->rel;
  std::string target = join(run->out->path, job.found->rel);
  std::string where;
  bool ours = job.old != nullptr && job.old->output == e.output;
  int written = tree_out_ok;
  int result = tree_source_copy(source, run->out, e.output, ours, &e.sha256, &e.source_bytes,
                                &written, &where);
  if (result == tree_source_ok) {
    e.output_bytes = e.source_bytes;
    outcome->kind = tree_outcome_done;
    return;
  }
  if (written != tree_out_ok) {
    return fail(run, job, outcome, write_reason(written, target, where),
                written == tree_out_is_folder);
  }
  fail(run, job, outcome,
       result == tree_source_unwritable ? "cannot copy to " + target
                                        : tree_source_error_text(result));
}

void do_job(Run* run, const Job& job, TreeOutcome* outcome) {
  *outcome = {};
  outcome->kind = tree_outcome_failed;
  run->blocked[job_index(run, job)] = 0;
  TreeEntry& e = outcome->entry;
  e.source = job.found->rel;
  if (job.found->kind == tree_found_broken_link) return fail(run, job, outcome, "broken link");
  if (job.found->kind == tree_found_not_regular) {
    return fail(run, job, outcome, "not a regular file");
  }
  int look = job.look;
  if (look == tree_look_unchanged) {
    e = *job.old;
    outcome->kind = tree_outcome_unchanged;
    add_report_row(run, e, nullptr);
    return;
  }
  // A source rewritten after it was read but before its output was in
  // place would be older than that output, and never looked at again: the
  // file is done again until it holds still, and fails otherwise.
  const std::string path = join(run->src, job.found->rel);
  for (int attempt = 0;; attempt++) {
    PlatformEntry before, after;
    platform_entry_info(path.c_str(), true, &before);
    if (!job.found->png) {
      do_copy(run, job, look, tree_action_copied, outcome);
    } else if (job.found->size >= kTreeSourceMaxBytes) {
      // A PNG too large to hold in memory is too large to fold: it ships
      // as it is.
      do_copy(run, job, look, tree_action_kept, outcome);
    } else {
      do_png(run, job, look, outcome);
    }
    if (outcome->kind != tree_outcome_done) return;
    platform_entry_info(path.c_str(), true, &after);
    if (after.kind == before.kind && after.size == before.size &&
        after.modified == before.modified && after.changed == before.changed) {
      return;
    }
    if (attempt == 2) {
      // Its previous entry no longer describes the output, which goes.
      fail(run, job, outcome, tree_source_error_text(tree_source_changing));
      outcome->replaced = true;
      return;
    }
    look = tree_look_redo;
    TreeOutcome fresh = {};
    fresh.kind = tree_outcome_failed;
    fresh.entry.source = job.found->rel;
    *outcome = fresh;
  }
}

bool print_json_line(const TreeOutcome& o) {
  std::string line = tree_entry_json(o.entry);
  line.insert(line.size() - 1,
              o.kind == tree_outcome_unchanged ? ",\"unchanged\":true" : ",\"unchanged\":false");
  line += '\n';
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
}

void worker(Run* run) {
  for (;;) {
    size_t i = run->next.fetch_add(1);
    if (i >= run->jobs.size()) return;
    TreeOutcome& outcome = run->outcomes[i];
    do_job(run, run->jobs[i], &outcome);
    std::lock_guard<std::mutex> hold(run->lock);
    run->finished++;
    run->bytes_in += outcome.entry.source_bytes;
    run->bytes_out += outcome.entry.output_bytes;
    if (run->options->json && !run->blocked[i]) {
      progress_clear(run);
      print_json_line(outcome);  // a failed write shows in ferror(stdout) at the end
    }
    progress_show(run);
  }
}

void run_jobs(Run* run, int jobs) {
  if (static_cast<size_t>(jobs) > run->jobs.size()) {
    jobs = run->jobs.empty() ? 1 : static_cast<int>(run->jobs.size());
  }
  // The workers; any thread the system refuses leaves its share to the
  // others and to this one.
  std::vector<std::thread> threads(static_cast<size_t>(jobs - 1));
  std::vector<bool> started(threads.size());
  auto work = [](void* user) { worker(static_cast<Run*>(user)); };
  for (size_t i = 0; i < threads.size(); i++) started[i] = thread_start(&threads[i], work, run);
  worker(run);
  for (size_t i = 0; i < threads.size(); i++) {
    if (started[i]) threads[i].join();
  }
  progress_clear(run);
}

// ---- SRC and OUT ------------------------------------------------------------

std::string folder_of(const char* file) {
  std::string path = file;
  size_t cut = path.size();
  while (cut > 0 && !platform_is_separator(path[cut - 1])) cut--;
  return cut == 0 ? std::string(".") : path.substr(0, cut);
}

// 2 after saying why SRC and OUT cannot be used, else 0 with OUT open (and
// made, with its missing parents, as mkdir -p does).
int open_folders(const TreeOptions& o, TreeOut* out, PlatformFileId* out_id) {
  const char* src = o.paths[0];
  const char* out_path = o.paths[1];
  PlatformEntry s;
  platform_entry_info(src, true, &s);
  if (s.kind != platform_entry_folder) {
    std::fprintf(stderr, "%s: %s: not a folder\n", kProgram, src);
    return 2;
  }
  PlatformFolder source;
  if (platform_folder_open(src, &source) != platform_at_ok) {
    std::fprintf(stderr, "%s: %s: cannot read folder\n", kProgram, src);
    return 2;
  }
  // The report is the one file written outside OUT: never over a source,
  // never among the outputs.
  if (o.html != nullptr) {
    std::string folder = folder_of(o.html);
    PlatformEntry f;
    platform_entry_info(folder.c_str(), true, &f);
    if (f.kind != platform_entry_folder) {
      std::fprintf(stderr, "%s: %s: cannot write report\n", kProgram, o.html);
      platform_folder_close(&source);
      return 2;
    }
    int in_src = platform_folder_inside(folder.c_str(), &source);
    if (in_src != 0) {
      std::fprintf(stderr, "%s: the report %s would be inside SRC %s\n", kProgram, o.html, src);
      platform_folder_close(&source);
      return 2;
    }
  }
  PlatformFileId src_id;
  bool src_known = platform_folder_id(&source, &src_id);
  platform_folder_close(&source);

  int opened = tree_out_open(out_path, false, out);
  if (opened == tree_out_not_folder) {
    std::fprintf(stderr, "%s: %s: is not a folder, or lies inside a file\n", kProgram, out_path);
    return 2;
  }
  if (opened == tree_out_ok) {
    if (!platform_folder_id(&out->root, out_id) || !src_known) {
      std::fprintf(stderr, "%s: %s: cannot tell which folder it is\n", kProgram, out_path);
      tree_out_close(out);
      return 2;
    }
    if (platform_same_file(src_id, *out_id)) {
      std::fprintf(stderr, "%s: SRC and OUT are the same folder\n", kProgram);
      tree_out_close(out);
      return 2;
    }
    // SRC inside OUT: the mirror could land on the sources themselves.
    // Where the walk up cannot be made, nothing is risked.
    int inside = platform_folder_inside(src, &out->root);
    if (inside != 0) {
      if (inside > 0) {
        std::fprintf(stderr, "%s: SRC %s is inside OUT %s\n", kProgram, src, out_path);
      } else {
        std::fprintf(stderr, "%s: cannot tell whether SRC %s is inside OUT %s\n", kProgram, src,
                     out_path);
      }
      tree_out_close(out);
      return 2;
    }
    if (o.html != nullptr && platform_folder_inside(folder_of(o.html).c_str(), &out->root) != 0) {
      std::fprintf(stderr, "%s: the report %s would be inside OUT %s\n", kProgram, o.html,
                   out_path);
      tree_out_close(out);
      return 2;
    }
    return 0;
  }
  // OUT does not exist yet: nothing can lie inside it.
  opened = tree_out_open(out_path, true, out);
  if (opened != tree_out_ok || !platform_folder_id(&out->root, out_id)) {
    std::fprintf(stderr, "%s: %s: cannot create folder\n", kProgram, out_path);
    if (opened == tree_out_ok) tree_out_close(out);
    return 2;
  }
  return 0;
}

// A file of OUT whole, reached as every path below OUT is: never through
// a link.
int read_out_file(TreeOut* out, const char* rel, std::vector<uint8_t>* text) {
  FILE* file = nullptr;
  std::string where;
  int opened = tree_out_open_read(out, rel, &file, &where);
  if (opened != tree_out_ok) return opened;
  text->clear();
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0)
    text->insert(text->end(), block, block + got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? tree_out_failed : tree_out_ok;
}

// The previous manifest and its text; false (with *manifest empty) when
// there is none or it cannot be trusted (*untrusted then says which).
bool read_manifest(TreeOut* out, TreeManifest* manifest, bool* untrusted, std::string* text_read) {
  *manifest = {};
  *untrusted = false;
  text_read->clear();
  PlatformEntry e;
  std::string where;
  int looked = tree_out_entry(out, kManifestName, &e, &where);
  if (looked == tree_out_ok && e.kind == platform_entry_missing) return false;
  std::vector<uint8_t> text;
  if (looked != tree_out_ok || e.kind != platform_entry_file || e.link ||
      read_out_file(out, kManifestName, &text) != tree_out_ok ||
      !tree_manifest_trusted(reinterpret_cast<const char*>(text.data()), text.size(), manifest)) {
    *manifest = {};
    *untrusted = true;
    return false;
  }
  text_read->assign(text.begin(), text.end());
  return true;
}

// Writes the manifest; *on_disk follows what the file holds.
bool write_manifest(TreeOut* out, const TreeManifest& manifest, std::string* on_disk) {
  std::string text;
  if (!tree_manifest_json(manifest, &text)) return false;
  std::string where;
  if (tree_out_write(out, kManifestName, true, reinterpret_cast<const uint8_t*>(text.data()),
                     text.size(), &where) != tree_out_ok) {
    return false;
  }
  *on_disk = text;
  return true;
}

std::string manifest_text(const TreeManifest& manifest) {
  std::string text;
  if (!tree_manifest_json(manifest, &text)) text.clear();
  return text;
}

TreeOptionsRecord decision_options(const TreeOptions& o) {
  TreeOptionsRecord d;
  d.min_saving = o.min_saving_percent;
  d.has_min_psnr = o.fold.has_min_psnr;
  d.min_psnr = o.fold.min_psnr;
  d.always = o.fold.always;
  d.has_strip = true;
  d.strip = o.fold.strip;
  return d;
}

bool same_decisions(const TreeManifest& m, const TreeOptionsRecord& d) {
  return m.has_options && m.options.min_saving == d.min_saving &&
         m.options.has_min_psnr == d.has_min_psnr &&
         (!d.has_min_psnr || m.options.min_psnr == d.min_psnr) && m.options.always == d.always &&
         m.options.has_strip == d.has_strip && m.options.strip == d.strip;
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

// The tree as it now is, from the manifest about to be written.
std::string tree_summary(const std::vector<TreeEntry>& entries) {
  size_t counts[4] = {0, 0, 0, 0};
  uint64_t in = 0, out = 0;
  for (const TreeEntry& e : entries) {
    counts[e.action]++;
    if (e.action == tree_action_failed) continue;  // nothing ships: no saving
    in += e.source_bytes;
    out += e.output_bytes;
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "%zu files: %zu folded, %zu kept, %zu copied, %zu failed; %s -> %s, %.1f %% saved",
                entries.size(), counts[tree_action_folded], counts[tree_action_kept],
                counts[tree_action_copied], counts[tree_action_failed], megabytes(in).c_str(),
                megabytes(out).c_str(), 100.0 * tree_saving(in, out));
  return text;
}

// Removes what the manifest no longer lists, and the folders that leaves
// empty. False when one could not be removed (said on standard error).
// Those that could not be removed go into *left, so that the manifest keeps
// them under "removing" until a later run can.
bool remove_outputs(TreeOut* out, const std::vector<std::string>& removals, size_t* removed,
                    std::vector<std::string>* left) {
  bool ok = true;
  for (const std::string& rel : removals) {
    PlatformEntry e;
    std::string where;
    int looked = tree_out_entry(out, rel, &e, &where);
    if (looked == tree_out_ok && e.kind == platform_entry_missing) continue;
    int result = looked == tree_out_ok ? tree_out_remove(out, rel, &where) : looked;
    if (result != tree_out_ok) {
      std::string target = join(out->path, rel);
      std::string why = result == tree_out_link        ? ": " + where + " is a link, not followed"
                        : result == tree_out_is_folder ? ": it is a folder"
                                                       : "";
      std::fprintf(stderr, "%s: %s: cannot remove%s\n", kProgram, target.c_str(), why.c_str());
      left->push_back(rel);
      ok = false;
      continue;
    }
    (*removed)++;
    tree_out_prune(out, rel);
  }
  return ok;
}

}  // namespace

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  TreeOptions options;
  int status = tree_parse_command_line(argc, argv, &options);
  if (status >= 0) return status;
  TreeOut out;
  PlatformFileId out_id;
  status = open_folders(options, &out, &out_id);
  if (status != 0) return status;
  // Two runs into one OUT would each write a manifest that forgets the
  // other's outputs.
  // Where the file system cannot lock (some network and FUSE ones), the
  // run goes on, but leaves any temporary files it finds: they may be
  // another run's, in progress.
  int lock = platform_folder_lock(&out.root);
  if (lock == platform_lock_busy) {
    std::fprintf(stderr, "%s: %s: another pixfold-tree is writing there\n", kProgram,
                 out.path.c_str());
    tree_out_close(&out);
    return 2;
  }

  Run run;
  run.options = &options;
  run.src = options.paths[0];
  run.out = &out;
  run.start = run.last_progress = std::chrono::steady_clock::now();
  bool any_failed = false;

  TreeManifest old;
  bool untrusted = false;
  std::string original_text;  // the manifest as the run found it
  read_manifest(&out, &old, &untrusted, &original_text);
  std::string disk_text = original_text;  // what the file holds now
  if (untrusted) {
    std::fprintf(stderr, "%s: %s: not a manifest this program wrote; every file is done again\n",
                 kProgram, join(out.path, kManifestName).c_str());
  }
  TreeOptionsRecord decisions = decision_options(options);
  run.decisions_same = same_decisions(old, decisions);

  TreeWalk walk;
  tree_walk(run.src, &out_id, options.follow, options.only_png, &walk);
  for (const std::string& name : walk.bad_names) {
    std::fprintf(stderr, "%s: %s; left out\n", kProgram, name.c_str());
    any_failed = true;
  }
  for (const std::string& rel : walk.unreadable) {
    std::fprintf(stderr, "%s: %s: cannot read folder\n", kProgram, rel.empty() ? "." : rel.c_str());
    any_failed = true;
  }
  for (const std::string& rel : walk.unexamined) {
    std::fprintf(stderr, "%s: %s: cannot look at it; what was made of it stays\n", kProgram,
                 rel.c_str());
    any_failed = true;
  }
  // Both are unknown to this run, not gone.
  std::vector<std::string> unknown = walk.unreadable;
  unknown.insert(unknown.end(), walk.unexamined.begin(), walk.unexamined.end());

  // Temporary files an earlier run could not remove (a kill): this
  // program's own names only, never one a manifest lists or a source has.
  std::set<std::string> keep;
  for (const TreeEntry& e : old.entries) {
    if (!e.output.empty()) keep.insert(e.output);
  }
  for (const TreeFound& f : walk.found) keep.insert(f.rel);
  if (lock == platform_lock_taken) tree_out_remove_stale(&out, keep);

  std::vector<bool> fold_free = tree_fold_names_free(walk.found, name_key, kPlatformNameMax);
  for (size_t i = 0; i < walk.found.size(); i++) {
    const TreeFound& f = walk.found[i];
    if (name_key(f.rel) == name_key(kManifestName)) {
      std::fprintf(stderr, "%s: %s: the manifest's name: left out\n", kProgram, f.rel.c_str());
      any_failed = true;
      continue;
    }
    Job job = {&f, fold_free[i], nullptr, tree_look_redo};
    auto it =
        std::lower_bound(old.entries.begin(), old.entries.end(), f.rel,
                         [](const TreeEntry& e, const std::string& s) { return e.source < s; });
    if (it != old.entries.end() && it->source == f.rel) job.old = &*it;
    job.look = first_look(&run, job);
    run.jobs.push_back(job);
  }
  run.outcomes.resize(run.jobs.size());
  run.blocked.assign(run.jobs.size(), 0);

  if (options.html != nullptr) {
    run.report = tree_report_begin(options.html, run.src.c_str(), out.path.c_str());
    if (run.report == nullptr) {
      std::fprintf(stderr, "%s: %s: cannot write report\n", kProgram, options.html);
      tree_out_close(&out);
      return 2;
    }
  }

  // An output rewritten under its own name would, for a moment, not hold
  // the bytes the manifest on disk lists for it. So before any job runs,
  // the manifest stops listing every output a job may rewrite (the rest,
  // and what is still to be removed, stay listed); the full one follows
  // once the outputs are in place. A run stopped meanwhile leaves those
  // outputs unlisted, never misdescribed, and the next run redoes them.
  if (!untrusted && !old.entries.empty()) {
    TreeManifest first;
    first.has_options = old.has_options;
    first.options = old.options;
    first.removing = old.removing;
    std::set<std::string> may_change;
    for (const Job& job : run.jobs) {
      if (job.old != nullptr && job.old->action != tree_action_failed &&
          job.look != tree_look_unchanged) {
        may_change.insert(job.old->source);
      }
    }
    for (const TreeEntry& e : old.entries) {
      if (may_change.count(e.source) == 0) first.entries.push_back(e);
    }
    if (!may_change.empty() && !write_manifest(&out, first, &disk_text)) {
      std::fprintf(stderr, "%s: %s: cannot write\n", kProgram,
                   join(out.path, kManifestName).c_str());
      tree_out_close(&out);
      return 1;
    }
  }

  image_init_codecs();  // once, before any thread reads a picture
  run_jobs(&run, options.jobs);

  TreeMerged merged;
  tree_merge(old.entries, old.removing, run.outcomes, unknown, options.remove_gone, name_key,
             &merged);
  size_t removed = 0;
  bool rewritten = false;
  for (int round = 0; round < 2; round++) {
    TreeManifest next;
    next.has_options = true;
    next.options = decisions;
    next.entries = merged.entries;
    next.removing = merged.removals;
    const std::string text = manifest_text(next);
    bool changed = !merged.removals.empty() || untrusted || text != original_text;
    if ((text.empty() || text != disk_text) && !write_manifest(&out, next, &disk_text)) {
      std::fprintf(stderr, "%s: %s: cannot write\n", kProgram,
                   join(out.path, kManifestName).c_str());
      any_failed = true;
      break;
    }
    rewritten = rewritten || changed;
    if (!merged.removals.empty()) {
      std::vector<std::string> left;
      if (!remove_outputs(&out, merged.removals, &removed, &left)) any_failed = true;
      next.removing = left;
      if (!write_manifest(&out, next, &disk_text)) {
        std::fprintf(stderr, "%s: %s: cannot write\n", kProgram,
                     join(out.path, kManifestName).c_str());
        any_failed = true;
        break;
      }
    }
    // An output that found a folder in its place (a source folder turned
    // into a file) is tried once more, now that the removals may have
    // emptied that folder away.
    bool retry = false;
    for (size_t i = 0; i < run.jobs.size() && round == 0 && removed > 0; i++) {
      if (!run.blocked[i]) continue;
      run.jobs[i].old = nullptr;
      run.jobs[i].look = tree_look_redo;
      do_job(&run, run.jobs[i], &run.outcomes[i]);
      if (options.json && !run.blocked[i]) print_json_line(run.outcomes[i]);
      retry = true;
    }
    if (!retry) break;
    std::vector<TreeEntry> previous = merged.entries;
    tree_merge(previous, {}, run.outcomes, unknown, options.remove_gone, name_key, &merged);
  }

  for (size_t i = 0; i < run.jobs.size(); i++) {
    if (!run.blocked[i]) continue;
    const TreeOutcome& o = run.outcomes[i];
    report_failure(&run, o.entry.source, o.entry.error);
    if (options.json) print_json_line(o);
  }
  size_t done = 0, unchanged = 0, failed = 0;
  for (const TreeOutcome& o : run.outcomes) {
    if (o.kind == tree_outcome_done) done++;
    if (o.kind == tree_outcome_unchanged) unchanged++;
    if (o.kind == tree_outcome_failed) failed++;
  }
  if (failed > 0) any_failed = true;
  std::string summary = tree_summary(merged.entries);
  char this_run[200];
  std::snprintf(this_run, sizeof this_run,
                "this run: %zu done, %zu unchanged, %zu failed, %zu removed", done, unchanged,
                failed, removed);
  if (run.report != nullptr &&
      !tree_report_finish(run.report, (summary + "; " + this_run).c_str())) {
    std::fprintf(stderr, "%s: %s: cannot write report\n", kProgram, options.html);
    any_failed = true;
  }
  tree_out_close(&out);

  if (!options.quiet) {
    std::fprintf(stderr, "%s: %s\n%s: %s\n", kProgram, summary.c_str(), kProgram, this_run);
    if (done == 0 && removed == 0 && !rewritten) {
      std::fprintf(stderr, "%s: %s is up to date: nothing rewritten\n", kProgram, out.path.c_str());
    }
  }
  // Lines that never reached their reader are a failed run, as for any
  // other output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: standard output: cannot write\n", kProgram);
    any_failed = true;
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) any_failed = true;
  return any_failed ? 1 : 0;
}

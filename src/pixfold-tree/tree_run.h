// pixfold-tree's run as its parts share it: the jobs and the state their
// workers share (tree_jobs.cpp), SRC and OUT on disk (tree_folders.cpp),
// and the summary (tree_summary.cpp); tree_main.cpp puts them in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pixfold-tree/tree_options.h"
#include "pixfold-tree/tree_report.h"
#include "platform/platform.h"
#include "tree/tree_manifest.h"
#include "tree/tree_out.h"
#include "tree/tree_plan.h"
#include "tree/tree_store.h"
#include "tree/tree_walk.h"
#include "util/progress_line.h"

constexpr char kTreeProgram[] = "pixfold-tree";

// A path below SRC or OUT.
inline std::string tree_join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  if (!folder.empty() && platform_is_separator(folder.back())) return folder + rel;
  return folder + "/" + rel;
}

// ---- The jobs (tree_jobs.cpp) -------------------------------------------------

// ---- One run ----------------------------------------------------------------

constexpr uint32_t kTreeNoEntry = UINT32_MAX;

struct TreeJob {
  const TreeFound* found;
  uint32_t old;   // the previous run's entry in TreeRun::old, or kTreeNoEntry
  bool may_fold;  // the JPEG's name is its own
  int8_t look;    // the first look at it (a TreeLook), taken once before any job runs
};

// A job that took long enough to name in the summary.
struct TreeSlowJob {
  size_t job;     // index into TreeRun::jobs
  float seconds;  // it took, kTreeSlowSeconds or more
};

// What a job found beyond its entry, for --dry-run's lines.
struct TreeJobNote {
  int pick;             // a TreePick
  bool measured;        // a JPEG was made whole: jpeg_bytes is its size
  bool stopped;         // the JPEG was given up past jpeg_bytes
  uint64_t jpeg_bytes;  // 0 when no JPEG was made
};

struct TreeRun {
  const TreeOptions* options;
  std::string src;
  TreeOut* out;
  bool decisions_same;
  bool floor_raised_only;  // the decision options differ only by a higher PSNR floor
  TreeStore old;           // the previous manifest's entries
  TreeStore fresh;         // the entries this run made (done and failed): added under lock
  std::vector<TreeJob> jobs;
  std::vector<TreeOutcome> outcomes;
  std::vector<TreeJobNote> notes;  // one a job, written by its worker (--dry-run's alone: empty
                                   //   otherwise)
  std::vector<char>
      blocked;  // a folder stood where the output goes (one byte a job: written by any worker)
  std::vector<size_t> order;      // the jobs that are not unchanged, in the order they start (after
                                  //   the unchanged ones): the largest sources first
  std::vector<TreeSlowJob> slow;  // the jobs that took kTreeSlowSeconds or more, in the order
                                  //   they ended (under lock)
  uint64_t bytes_total = 0;       // of every source, for the estimate of the time left
  std::atomic<size_t> next{0};
  std::mutex lock;  // below: shared by the workers
  size_t finished = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  ProgressLine progress = {0};
  // Whether the progress line is shown (not --quiet, standard error a
  // terminal): asked once per run, not once per file.
  bool progress_on = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_progress;
  TreeReport* report = nullptr;
};

// The jobs of the walk's sources, in its order, each with its first look:
// unchanged (the previous entry stands) or what to do. A source of another
// shard is left out; one by the manifest's own name is left out too, and
// listed in *manifest_named. The looks (one at each output in OUT: a
// million on a large tree) run on up to jobs threads, this one among them.
void tree_make_jobs(TreeRun* run, const TreeWalk& walk, const std::vector<bool>& fold_free,
                    int jobs, std::vector<std::string>* manifest_named);
// Does one job: the outcome is failed, unchanged or done.
void tree_do_job(TreeRun* run, const TreeJob& job, TreeOutcome* outcome);
// Does every job of the run on up to jobs threads (this one among them).
void tree_run_jobs(TreeRun* run, int jobs);
// The --json line of an outcome on standard output; false when it could
// not be written. Called with the lock held while the workers run.
bool tree_print_json_line(const TreeRun& run, const TreeOutcome& outcome);
// An outcome's entry whole.
TreeEntry tree_outcome_entry(const TreeRun& run, const TreeOutcome& outcome);
// Once every job has run: keeps of the walk only the sources that may still
// be needed (the blocked jobs, done again after the removals, and the slow
// ones the summary names), the jobs pointing at those copies; every other
// job's found becomes null. The rest of the walk goes before the merge,
// the largest moment of an unchanged rerun.
void tree_keep_needed_sources(TreeRun* run, TreeWalk* walk);
// Says on standard error that rel failed, clearing the progress line first.
void tree_report_failure(TreeRun* run, const std::string& rel, const std::string& reason);

// ---- SRC and OUT (tree_folders.cpp) -------------------------------------------

// 2 after saying why SRC and OUT cannot be used, else 0 with OUT open (and
// made, with its missing parents, as mkdir -p does). A dry run makes
// nothing: a missing OUT gives 0 with *missing set and out not open.
int tree_open_folders(const TreeOptions& o, TreeOut* out, PlatformFileId* out_id, bool* missing);
// The previous manifest; false (with *manifest empty) when there is none
// or it cannot be trusted (*untrusted then says which).
bool tree_read_manifest(TreeOut* out, TreeManifest* manifest, bool* untrusted);
// The same read piece by piece, its entries into *store (head's stay empty).
bool tree_read_manifest_store(TreeOut* out, TreeManifest* head, TreeStore* store, bool* untrusted);
// Writes the manifest, streamed: a million entries are never one string.
bool tree_write_manifest(TreeOut* out, const TreeManifest& manifest);
bool tree_write_manifest_list(TreeOut* out, const TreeManifest& head, const TreeEntryList& entries);
// True when OUT's manifest file holds exactly the text of head and entries
// (read and compared piece by piece, nothing held). A stop set meanwhile
// (from another thread) ends the comparison: false.
bool tree_manifest_on_disk(TreeOut* out, const TreeManifest& head, const TreeEntryList& entries,
                           const std::atomic<bool>* stop = nullptr);
// The SHA-256 of OUT's manifest file as it is, and of a manifest's text:
// what tells, once the file has been rewritten, whether the run's last
// manifest is the one it found.
bool tree_manifest_file_digest(TreeOut* out, uint8_t digest[32]);
bool tree_manifest_digest(const TreeManifest& head, const TreeEntryList& entries,
                          uint8_t digest[32]);
// Removes what the manifest no longer lists, and the folders that leaves
// empty. False when one could not be removed (said on standard error).
// Those that could not be removed go into *left, so that the manifest keeps
// them under "removing" until a later run can.
bool tree_remove_outputs(TreeOut* out, const std::vector<std::string>& removals, size_t* removed,
                         std::vector<std::string>* left);

// ---- --dry-run (tree_dry_run.cpp) ---------------------------------------------

// A line per source on standard output, in the walk's order: what it would
// become, with the sizes. False when standard output could not take them.
bool tree_print_dry_run(const TreeRun& run);

// ---- Many machines (tree_merge_parts.cpp) -----------------------------------

// pixfold-tree --merge OUT PART...: the exit status.
int tree_merge_parts(const TreeOptions& o);

// ---- The summary (tree_summary.cpp) -------------------------------------------

// The tree as it now is, from the manifest about to be written.
std::string tree_summary(const std::vector<TreeEntry>& entries);
std::string tree_summary_refs(const TreeStore& old, const TreeStore& fresh,
                              const std::vector<TreeRef>& entries);
// The files that took long enough to matter (kTreeSlowSeconds or more),
// slowest first, at most kTreeSlowShown of them, with their times:
// "slowest: art/sky.png 4.2 s, art/sea.png 1.3 s"; empty when none did.
constexpr double kTreeSlowSeconds = 1.0;
constexpr size_t kTreeSlowShown = 3;
std::string tree_slowest(const TreeRun& run);

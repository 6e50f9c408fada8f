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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pixfold-tree/tree_options.h"
#include "pixfold-tree/tree_report.h"
#include "pixfold-tree/tree_run.h"
#include "platform/platform.h"
#include "tree/tree_manifest.h"
#include "tree/tree_out.h"
#include "tree/tree_plan.h"
#include "tree/tree_shard.h"
#include "tree/tree_walk.h"
#include "util/thread.h"

namespace {

std::string name_key(const std::string& rel) { return platform_name_key(rel); }
// For the plan: none where names are their own keys.
constexpr TreeNameKey kPlanKey = kPlatformNamesAreKeys ? nullptr : name_key;

// The manifest a run writes: its decision options, its shard and the
// outputs still to be removed (its entries come apart, from the stores).
TreeManifest next_head(const TreeOptionsRecord& decisions, const TreeOptions& options,
                       const std::string& listing, const std::vector<std::string>& removals) {
  TreeManifest next;
  next.has_options = true;
  next.options = decisions;
  next.has_shard = options.shard_count != 0;
  if (next.has_shard) next.shard = {options.shard_index, options.shard_count, listing};
  next.removing = removals;
  return next;
}

// Every run ends by comparing the manifest it would write with the file,
// which for an unchanged rerun of a large tree is a good part of its time
// (the whole manifest made again as text). That comparison, for the
// manifest as it stands were nothing to change, runs on a thread of its own
// beside the looks and the jobs; the end takes its answer only when
// nothing did change.
struct EarlyCheck {
  TreeOut* out = nullptr;
  TreeManifest head;
  const TreeStore* store = nullptr;
  std::atomic<bool> stop{false};
  bool same = false;
  int answer = -1;  // 1 the same, 0 not, -1 none (never started, or stopped)
  std::thread thread;
  bool started = false;

  void start() {
    auto check = [](void* user) {
      EarlyCheck* c = static_cast<EarlyCheck*>(user);
      c->same = tree_manifest_on_disk(c->out, c->head, tree_store_list(*c->store), &c->stop);
    };
    started = thread_start(&thread, check, this);
  }
  // Its answer, once it has one.
  int wait() {
    if (!started) return answer;
    thread.join();
    started = false;
    if (!stop.load()) answer = same ? 1 : 0;
    return answer;
  }
  // Stopped: the manifest is about to change, or the run ends early.
  void abandon() {
    stop = true;
    wait();
  }
  ~EarlyCheck() { abandon(); }
};

}  // namespace

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  TreeOptions options;
  int status = tree_parse_command_line(argc, argv, &options);
  if (status >= 0) return status;
  if (options.merge) return tree_merge_parts(options);
  TreeOut out;
  PlatformFileId out_id;
  bool out_missing = false;  // a dry run's OUT that is not there: nothing in it
  status = tree_open_folders(options, &out, &out_id, &out_missing);
  if (status != 0) return status;
  const bool dry = options.dry_run;
  // Two runs into one OUT would each write a manifest that forgets the
  // other's outputs.
  // Where the file system cannot lock (some network and FUSE ones), the
  // run goes on, but leaves any temporary files it finds: they may be
  // another run's, in progress. A dry run writes nothing, and reads a
  // manifest that is only ever replaced whole: it needs no lock.
  int lock = dry ? platform_lock_unavailable : platform_folder_lock(&out.root);
  if (lock == platform_lock_busy) {
    std::fprintf(stderr, "%s: %s: another pixfold-tree is writing there\n", kTreeProgram,
                 out.path.c_str());
    tree_out_close(&out);
    return 2;
  }

  TreeRun run;
  run.options = &options;
  run.src = options.paths[0];
  run.out = &out;
  run.start = run.last_progress = std::chrono::steady_clock::now();
  bool any_failed = false;

  // The previous manifest is read piece by piece into the store (the text
  // is never held whole), on a thread of its own while this one walks SRC:
  // the two wait on different files, and a rerun of a large tree is little
  // else. What either finds is said once both are done, as before.
  TreeManifest old;
  struct Reading {
    TreeOut* out;
    TreeManifest* head;
    TreeStore* store;
    bool untrusted;
  } reading = {&out, &old, &run.old, false};
  auto read = [](void* user) {
    Reading* r = static_cast<Reading*>(user);
    tree_read_manifest_store(r->out, r->head, r->store, &r->untrusted);
  };
  std::thread reader;
  const bool read_apart = !out_missing && thread_start(&reader, read, &reading);
  if (!out_missing && !read_apart) read(&reading);
  TreeWalk walk;
  tree_walk(run.src, out_missing ? nullptr : &out_id, options.follow, options.only_png, &walk);
  if (read_apart) reader.join();
  const bool untrusted = reading.untrusted;
  // Whether the manifest file still holds what the run found; once it does
  // not, the digest of what it held stands for it.
  bool disk_is_original = true;
  uint8_t original_digest[32] = {};
  bool original_known = false;
  if (untrusted) {
    std::fprintf(stderr, "%s: %s: not a manifest this program wrote; every file is done again\n",
                 kTreeProgram, tree_join(out.path, kTreeManifestName).c_str());
  }
  // A part's OUT lists only its shard's sources: a run for another part, or
  // for the whole tree, would take the others for sources that are gone.
  const bool sharded = options.shard_count != 0;
  if (old.has_shard ? !sharded || old.shard.index != options.shard_index ||
                          old.shard.count != options.shard_count
                    : sharded && !run.old.entries.empty()) {
    char held[64] = "a whole tree";
    if (old.has_shard) {
      std::snprintf(held, sizeof held, "part %u/%u of a tree", old.shard.index, old.shard.count);
    }
    char wanted[64] = "the whole tree";
    if (sharded) {
      std::snprintf(wanted, sizeof wanted, "part %u/%u", options.shard_index, options.shard_count);
    }
    std::fprintf(stderr, "%s: %s: holds %s, not %s; give each part an OUT of its own%s\n",
                 kTreeProgram, out.path.c_str(), held, wanted,
                 old.has_shard ? " and join them with --merge" : "");
    tree_out_close(&out);
    return 2;
  }
  TreeOptionsRecord decisions = tree_decision_options(options);
  run.decisions_same = tree_same_decisions(old, decisions);
  run.floor_raised_only = !run.decisions_same && tree_floor_raised_only(old, decisions);
  EarlyCheck early;
  const bool checks_early =
      !untrusted && !dry && !sharded && old.removing.empty() && !run.old.entries.empty();
  if (checks_early) {
    early.out = &out;
    early.head = next_head(decisions, options, std::string(), {});
    early.store = &run.old;
    early.start();
  }

  for (const std::string& name : walk.bad_names) {
    std::fprintf(stderr, "%s: %s; left out\n", kTreeProgram, name.c_str());
    any_failed = true;
  }
  for (const std::string& rel : walk.unreadable) {
    std::fprintf(stderr, "%s: %s: cannot read folder\n", kTreeProgram,
                 rel.empty() ? "." : rel.c_str());
    any_failed = true;
  }
  for (const std::string& rel : walk.unexamined) {
    std::fprintf(stderr, "%s: %s: cannot look at it; what was made of it stays\n", kTreeProgram,
                 rel.c_str());
    any_failed = true;
  }
  // Both are unknown to this run, not gone.
  std::vector<std::string> unknown = walk.unreadable;
  unknown.insert(unknown.end(), walk.unexamined.begin(), walk.unexamined.end());

  // Temporary files an earlier run could not remove (a kill): this
  // program's own names only, never one a manifest lists or a source has.
  // Only names of that shape can be removed, so only those are kept.
  std::set<std::string> keep;
  auto keep_if_temp = [&keep](std::string_view rel) {
    size_t slash = rel.rfind('/');
    if (tree_out_is_temp_name(rel.substr(slash == std::string_view::npos ? 0 : slash + 1))) {
      keep.insert(std::string(rel));
    }
  };
  // A folded output's name ends as no temporary name does.
  for (size_t i = 0; i < run.old.entries.size(); i++) {
    const TreeStoreEntry& e = run.old.entries[i];
    if (e.output_rule == tree_output_source) keep_if_temp(tree_store_source(run.old, i));
    if (e.output_rule == tree_output_other) keep_if_temp(tree_store_output(run.old, i));
  }
  for (const TreeFound& f : walk.found) keep_if_temp(tree_found_rel(f));
  if (lock == platform_lock_taken && !dry) tree_out_remove_stale(&out, keep);

  std::vector<bool> fold_free = tree_fold_names_free(walk.found, kPlanKey, kPlatformNameMax);
  std::vector<std::string> manifest_named;
  tree_make_jobs(&run, walk, fold_free, options.jobs, &manifest_named);
  for (const std::string& rel : manifest_named) {
    std::fprintf(stderr, "%s: %s: the manifest's name: left out\n", kTreeProgram, rel.c_str());
    any_failed = true;
  }
  run.outcomes.resize(run.jobs.size());
  if (dry) run.notes.assign(run.jobs.size(), TreeJobNote{});
  run.blocked.assign(run.jobs.size(), 0);

  if (options.html != nullptr) {
    run.report = tree_report_begin(options.html, run.src.c_str(), out.path.c_str());
    if (run.report == nullptr) {
      std::fprintf(stderr, "%s: %s: cannot write report\n", kTreeProgram, options.html);
      early.abandon();
      if (!out_missing) tree_out_close(&out);
      return 2;
    }
  }

  // An output rewritten under its own name would, for a moment, not hold
  // the bytes the manifest on disk lists for it. So before any job runs,
  // the manifest stops listing every output a job may rewrite (the rest,
  // and what is still to be removed, stay listed); the full one follows
  // once the outputs are in place. A run stopped meanwhile leaves those
  // outputs unlisted, never misdescribed, and the next run redoes them.
  if (!untrusted && !run.old.entries.empty() && !dry) {
    std::vector<bool> may_change(run.old.entries.size(), false);
    bool any_may_change = false;
    for (const TreeJob& job : run.jobs) {
      if (job.old != kTreeNoEntry && run.old.entries[job.old].action != tree_action_failed &&
          job.look != tree_look_unchanged) {
        may_change[job.old] = true;
        any_may_change = true;
      }
    }
    std::vector<TreeRef> first;
    if (any_may_change) {
      early.abandon();
      for (size_t i = 0; i < run.old.entries.size(); i++) {
        if (!may_change[i]) first.push_back({static_cast<uint32_t>(i), false});
      }
      original_known = tree_manifest_file_digest(&out, original_digest);
      disk_is_original = false;
    }
    const TreeRefs first_refs = {&run.old, &run.old, &first};
    if (any_may_change && !tree_write_manifest_list(&out, old, tree_refs_list(&first_refs))) {
      std::fprintf(stderr, "%s: %s: cannot write\n", kTreeProgram,
                   tree_join(out.path, kTreeManifestName).c_str());
      tree_out_close(&out);
      return 1;
    }
  }

  image_init_codecs();  // once, before any thread reads a picture
  tree_run_jobs(&run, options.jobs);

  const std::string listing = sharded ? tree_listing_digest(walk.found) : std::string();
  if (!dry) tree_keep_needed_sources(&run, &walk);
  TreeMerged merged;
  tree_merge(run.old, old.removing, run.fresh, run.outcomes, unknown, options.remove_gone, kPlanKey,
             &merged);
  size_t removed = 0;
  bool rewritten = false;
  for (int round = 0; round < 2 && !dry; round++) {
    // The entries are written from the stores, each made whole as it goes
    // out: a million entries are never held twice.
    TreeManifest next = next_head(decisions, options, listing, merged.removals);
    const TreeRefs refs = {&run.old, &run.fresh, &merged.entries};
    const TreeEntryList entries = tree_refs_list(&refs);
    // The early comparison holds when the merged manifest is the previous
    // one, entry for entry, and the file was not written since.
    bool as_before = round == 0 && disk_is_original && merged.removals.empty() &&
                     merged.entries.size() == run.old.entries.size();
    for (size_t i = 0; as_before && i < merged.entries.size(); i++) {
      as_before = !merged.entries[i].fresh && merged.entries[i].index == i;
    }
    const int early_answer = early.wait();
    // Compared with the file as it streams out: a manifest of a million
    // entries is never held as one text.
    const bool on_disk = as_before && early_answer >= 0
                             ? early_answer == 1
                             : tree_manifest_on_disk(&out, next, entries);
    bool changed = !merged.removals.empty() || untrusted;
    if (!changed && disk_is_original) {
      changed = !on_disk;
    } else if (!changed) {
      uint8_t digest[32];
      changed = !original_known || !tree_manifest_digest(next, entries, digest) ||
                std::memcmp(digest, original_digest, sizeof digest) != 0;
    }
    if (!on_disk) disk_is_original = false;
    if (!on_disk && !tree_write_manifest_list(&out, next, entries)) {
      std::fprintf(stderr, "%s: %s: cannot write\n", kTreeProgram,
                   tree_join(out.path, kTreeManifestName).c_str());
      any_failed = true;
      break;
    }
    rewritten = rewritten || changed;
    if (!merged.removals.empty()) {
      std::vector<std::string> left;
      if (!tree_remove_outputs(&out, merged.removals, &removed, &left)) any_failed = true;
      next.removing = left;
      disk_is_original = false;
      if (!tree_write_manifest_list(&out, next, entries)) {
        std::fprintf(stderr, "%s: %s: cannot write\n", kTreeProgram,
                     tree_join(out.path, kTreeManifestName).c_str());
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
      run.jobs[i].old = kTreeNoEntry;
      run.jobs[i].look = tree_look_redo;
      tree_do_job(&run, run.jobs[i], &run.outcomes[i]);
      if (options.json && !run.blocked[i]) tree_print_json_line(run, run.outcomes[i]);
      retry = true;
    }
    if (!retry) break;
    // The merged entries become the previous ones: the outcomes that refer
    // to the previous manifest's entries get copies of their own first.
    for (TreeOutcome& o : run.outcomes) {
      if (o.entry.fresh) continue;
      TreeEntry e;
      tree_store_get(run.old, o.entry.index, &e);
      if (!tree_store_add(&run.fresh, e)) std::abort();  // an entry the store held before
      o.entry = {static_cast<uint32_t>(run.fresh.entries.size() - 1), true};
    }
    TreeStore previous;
    TreeEntry e;
    for (TreeRef r : merged.entries) {
      tree_store_get(tree_ref_store(run.old, run.fresh, r), r.index, &e);
      if (!tree_store_add(&previous, e)) std::abort();
    }
    run.old = std::move(previous);
    tree_merge(run.old, {}, run.fresh, run.outcomes, unknown, options.remove_gone, kPlanKey,
               &merged);
  }

  for (size_t i = 0; i < run.jobs.size(); i++) {
    if (!run.blocked[i]) continue;
    const TreeOutcome& o = run.outcomes[i];
    const TreeEntry e = tree_outcome_entry(run, o);
    tree_report_failure(&run, e.source, e.error);
    if (options.json) tree_print_json_line(run, o);
  }
  size_t done = 0, unchanged = 0, failed = 0;
  for (const TreeOutcome& o : run.outcomes) {
    if (o.kind == tree_outcome_done) done++;
    if (o.kind == tree_outcome_unchanged) unchanged++;
    if (o.kind == tree_outcome_failed) failed++;
  }
  if (failed > 0) any_failed = true;
  std::string summary = tree_summary_refs(run.old, run.fresh, merged.entries);
  char this_run[200];
  std::snprintf(this_run, sizeof this_run,
                "this run: %zu done, %zu unchanged, %zu failed, %zu removed", done, unchanged,
                failed, removed);
  if (run.report != nullptr &&
      !tree_report_finish(run.report, (summary + "; " + this_run).c_str())) {
    std::fprintf(stderr, "%s: %s: cannot write report\n", kTreeProgram, options.html);
    any_failed = true;
  }
  if (!out_missing) tree_out_close(&out);
  if (dry && !options.json && !tree_print_dry_run(run)) any_failed = true;

  if (dry) {
    // What the run would remove; nothing was, nothing was written.
    for (const std::string& rel : merged.removals) {
      if (!options.json) std::printf("remove    %s\n", rel.c_str());
    }
    if (!options.quiet) {
      std::fprintf(stderr,
                   "%s: %s\n%s: dry run: %zu to do, %zu unchanged, %zu failed, %zu to remove; "
                   "nothing written in %s\n",
                   kTreeProgram, summary.c_str(), kTreeProgram, done, unchanged, failed,
                   merged.removals.size(), out.path.c_str());
    }
  } else if (!options.quiet) {
    std::fprintf(stderr, "%s: %s\n%s: %s\n", kTreeProgram, summary.c_str(), kTreeProgram, this_run);
    // The slowest files, for a person watching the run: like the progress
    // line, only on a terminal, so that what a log or a script reads stays
    // the same from one run to the next.
    std::string slowest = platform_stderr_is_terminal() ? tree_slowest(run) : std::string();
    if (!slowest.empty()) std::fprintf(stderr, "%s: %s\n", kTreeProgram, slowest.c_str());
    if (done == 0 && removed == 0 && !rewritten) {
      std::fprintf(stderr, "%s: %s is up to date: nothing rewritten\n", kTreeProgram,
                   out.path.c_str());
    }
  }
  // Lines that never reached their reader are a failed run, as for any
  // other output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: standard output: cannot write\n", kTreeProgram);
    any_failed = true;
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) any_failed = true;
  return any_failed ? 1 : 0;
}

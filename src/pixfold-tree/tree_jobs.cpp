// pixfold-tree's jobs: one source each, looked at, folded, kept or copied
// into OUT, on as many threads as the run may use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pixfold-tree/tree_run.h"
#include "tree/tree_fold.h"
#include "tree/tree_shard.h"
#include "tree/tree_source.h"
#include "util/names.h"
#include "util/thread.h"

namespace {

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

// A job's outcome while it is made: the entry whole, and the previous one
// (made from the store) when there is one.
struct Work {
  int kind;  // a TreeOutcomeKind
  TreeEntry entry;
  bool replaced;
  const TreeEntry* old;
};

void progress_clear(TreeRun* run) { progress_line_clear(&run->progress); }

// A line for a person at a terminal; called with the lock held.
void progress_show(TreeRun* run) {
  if (!run->progress_on) return;
  auto now = std::chrono::steady_clock::now();
  if (run->finished < run->jobs.size() &&
      now - run->last_progress < std::chrono::milliseconds(200)) {
    return;
  }
  run->last_progress = now;
  double elapsed = std::chrono::duration<double>(now - run->start).count();
  // The share done, by files and by bytes alike: the largest files go
  // first, so files alone would promise too much time and bytes alone
  // too little for a tree of many small files.
  double files = static_cast<double>(run->finished) / static_cast<double>(run->jobs.size());
  double bytes = run->bytes_total > 0
                     ? static_cast<double>(run->bytes_in) / static_cast<double>(run->bytes_total)
                     : files;
  double share = std::min(1.0, (files + bytes) / 2);
  double left = share > 0 ? elapsed * (1 - share) / share : 0.0;
  char line[200];
  std::snprintf(line, sizeof line, "%s: %zu/%zu files, %.1f MB -> %.1f MB, %ds left", kTreeProgram,
                run->finished, run->jobs.size(), run->bytes_in / 1e6, run->bytes_out / 1e6,
                static_cast<int>(left + 0.5));
  progress_line_show(&run->progress, line);
}

size_t job_index(const TreeRun* run, const TreeJob& job) {
  return static_cast<size_t>(&job - run->jobs.data());
}

// The source's path relative to SRC, as the entries and messages take it.
std::string source_rel(const TreeJob& job) { return std::string(tree_found_rel(*job.found)); }

// A failed file: said on standard error at once, unless it only found a
// folder in its place, which the end of the run may clear away (then it is
// said only if it still fails).
void fail(TreeRun* run, const TreeJob& job, Work* outcome, const std::string& reason,
          bool blocked = false) {
  TreeEntry& e = outcome->entry;
  outcome->kind = tree_outcome_failed;
  e.action = tree_action_failed;
  e.output.clear();
  e.output_bytes = 0;
  e.has_psnr = false;
  e.error = reason;
  run->blocked[job_index(run, job)] = blocked ? 1 : 0;
  if (!blocked) tree_report_failure(run, source_rel(job), reason);
}

TreeOutputState output_state(TreeRun* run, TreeOutLooker* looker, const std::string& rel) {
  TreeOutputState state = {false, 0, 0};
  PlatformEntry e;
  std::string where;
  if (rel.empty() || tree_out_entry_near(run->out, looker, rel, &e, &where) != tree_out_ok) {
    return state;
  }
  state.file = e.kind == platform_entry_file && !e.link;
  state.size = e.size;
  state.modified = e.modified;
  return state;
}

// Writes an output; on failure the outcome fails with the reason.
bool put_output(TreeRun* run, const TreeJob& job, Work* outcome, const std::string& rel,
                const uint8_t* data, size_t size) {
  std::string where;
  // A link where the output goes is replaced only when the manifest says
  // this program put a file there.
  bool ours = outcome->old != nullptr && outcome->old->output == rel;
  int result = tree_out_write(run->out, rel, ours, data, size, &where);
  if (result == tree_out_ok) return true;
  fail(run, job, outcome, write_reason(result, tree_join(run->out->path, rel), where),
       result == tree_out_is_folder);
  return false;
}

// A row of the report: with the pictures of a file done now, or from its
// manifest entry alone for one left as it was (nothing decoded again).
void add_report_row(TreeRun* run, const TreeEntry& e, const TreeFoldResult* fold) {
  if (run->report == nullptr || e.action == tree_action_copied || e.action == tree_action_failed) {
    return;
  }
  if (fold == nullptr) return tree_report_add_entry(run->report, e);
  if (e.action == tree_action_kept && e.has_psnr) {
    // A palette PNG ships: the row speaks of it, with its own figures.
    TreeReportRow row = {};
    row.source = e.source.c_str();
    row.output = e.output.c_str();
    row.width = fold->width;
    row.height = fold->height;
    row.original = &fold->original;
    row.png_bytes = e.source_bytes;
    row.jpeg_bytes = fold->measured ? fold->jpeg.size : fold->jpeg_passed;
    row.jpeg_stopped = fold->stopped;
    row.measured = true;
    row.psnr_colour = e.psnr_colour;
    row.psnr_alpha = e.psnr_alpha;
    row.max_alpha_error = -1;
    row.quantized = true;
    return tree_report_add(run->report, row);
  }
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

void do_png(TreeRun* run, const TreeJob& job, int look, Work* outcome) {
  TreeEntry& e = outcome->entry;
  TreeSource source;
  int read = tree_source_read(tree_join(run->src, source_rel(job)), &source);
  if (read != tree_source_ok) return fail(run, job, outcome, tree_source_error_text(read));
  e.sha256 = source.sha256;
  e.source_bytes = source.size;
  if (look == tree_look_hash && outcome->old->sha256 == source.sha256) {
    e = *outcome->old;
    outcome->kind = tree_outcome_unchanged;
    add_report_row(run, e, nullptr);
    tree_source_release(&source);
    return;
  }
  TreeFoldSettings settings = run->options->settings;
  settings.thumbnails = run->report != nullptr;
  TreeJobNote scratch = {};
  TreeJobNote& note = run->notes.empty() ? scratch : run->notes[job_index(run, job)];
  note.pick = tree_pick(*run->options, source_rel(job));
  settings.keep = note.pick == tree_pick_keep;
  settings.always = settings.always || note.pick == tree_pick_fold;
  TreeFoldResult fold;
  tree_fold_png(source.data, source.size, settings, &fold);
  note.measured = fold.measured;
  note.stopped = fold.stopped;
  note.jpeg_bytes = fold.measured ? fold.jpeg.size : fold.jpeg_passed;
  if (fold.decision == tree_fold_folded && !job.may_fold) {
    fold.decision = tree_fold_kept;
    tree_fold_optimise(source.data, source.size, settings, &fold);
  }
  e.has_size = fold.width > 0;
  e.width = fold.width;
  e.height = fold.height;
  if (fold.decision == tree_fold_failed) {
    fail(run, job, outcome, fold.error);
  } else if (fold.decision == tree_fold_folded) {
    e.action = tree_action_folded;
    e.output = tree_folded_name(source_rel(job));
    e.output_bytes = fold.jpeg.size;
    e.has_psnr = true;
    e.psnr_colour = fold.psnr_colour;
    e.psnr_alpha = fold.psnr_alpha;
    if (run->options->dry_run ||
        put_output(run, job, outcome, e.output, fold.jpeg.data, fold.jpeg.size)) {
      outcome->kind = tree_outcome_done;
    }
  } else {
    e.action = tree_action_kept;
    e.output = source_rel(job);
    // The palette PNG when it is the smallest, else the optimised PNG when
    // it is smaller, else the source's bytes.
    const uint8_t* bytes = fold.optimised.empty() ? source.data : fold.optimised.data();
    if (tree_kept_palette(fold, source.size)) {
      bytes = fold.palette.data();
      // Exact in both figures (only fully transparent pixels changed their
      // hidden colour) is what the manifest says of any kept PNG: nothing.
      e.has_psnr = !(std::isinf(fold.palette_psnr_colour) && std::isinf(fold.palette_psnr_alpha));
      e.psnr_colour = fold.palette_psnr_colour;
      e.psnr_alpha = fold.palette_psnr_alpha;
    }
    e.output_bytes = tree_kept_bytes(fold, source.size);
    if (run->options->dry_run || put_output(run, job, outcome, e.output, bytes, e.output_bytes)) {
      outcome->kind = tree_outcome_done;
    }
  }
  if (outcome->kind == tree_outcome_done) add_report_row(run, e, &fold);
  tree_fold_release(&fold);
  tree_source_release(&source);
}

// Files copied as they are: other files, and PNGs too large to be read
// into memory (kept).
void do_copy(TreeRun* run, const TreeJob& job, int look, int action, Work* outcome) {
  TreeEntry& e = outcome->entry;
  std::string source = tree_join(run->src, source_rel(job));
  if (look == tree_look_hash) {
    std::string hex;
    uint64_t bytes = 0;
    int result = tree_source_hash(source, &hex, &bytes);
    if (result != tree_source_ok) return fail(run, job, outcome, tree_source_error_text(result));
    if (hex == outcome->old->sha256) {
      e = *outcome->old;
      outcome->kind = tree_outcome_unchanged;
      return;
    }
  }
  e.action = action;
  e.output = source_rel(job);
  if (run->options->dry_run) {
    // Read through as the copy would be, so that a file that cannot be
    // read fails here too.
    int result = tree_source_hash(source, &e.sha256, &e.source_bytes);
    if (result != tree_source_ok) return fail(run, job, outcome, tree_source_error_text(result));
    e.output_bytes = e.source_bytes;
    outcome->kind = tree_outcome_done;
    return;
  }
  std::string target = tree_join(run->out->path, source_rel(job));
  std::string where;
  bool ours = outcome->old != nullptr && outcome->old->output == e.output;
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

// Whether an entry's decision holds under a raised floor (the upgrade to a
// default floor among them): so only the folds under it are done again.
bool decision_holds(const TreeRun& run, const TreeEntry& old) {
  if (!run.floor_raised_only) return false;
  const TreeOptions& o = *run.options;
  // The manifest's null (an exact figure) reads back as +infinity.
  const bool reaches = old.psnr_colour >= o.min_psnr && old.psnr_alpha >= o.min_psnr;
  // A quantised PNG is held to the new floor whatever the patterns say.
  if (old.action == tree_action_kept) return !old.has_psnr || reaches;
  if (old.action != tree_action_folded) return false;
  return o.always || tree_pick(o, old.source) == tree_pick_fold || reaches;
}

void worker(TreeRun* run) {
  for (;;) {
    // First the unchanged jobs in the walk's order, then run->order.
    const size_t k = run->next.fetch_add(1);
    size_t i;
    if (k < run->jobs.size()) {
      if (run->jobs[k].look != tree_look_unchanged) continue;
      i = k;
    } else if (k - run->jobs.size() < run->order.size()) {
      i = run->order[k - run->jobs.size()];
    } else {
      return;
    }
    TreeOutcome& outcome = run->outcomes[i];
    auto start = std::chrono::steady_clock::now();
    tree_do_job(run, run->jobs[i], &outcome);
    const float seconds =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> hold(run->lock);
    if (seconds >= kTreeSlowSeconds) run->slow.push_back({i, seconds});
    run->finished++;
    const TreeStoreEntry& e =
        tree_ref_store(run->old, run->fresh, outcome.entry).entries[outcome.entry.index];
    run->bytes_in += e.source_bytes;
    run->bytes_out += e.output_bytes;
    if (run->options->json && !run->blocked[i]) {
      progress_clear(run);
      tree_print_json_line(*run, outcome);  // a failed write shows in ferror(stdout) at the end
    }
    progress_show(run);
  }
}

}  // namespace

void tree_report_failure(TreeRun* run, const std::string& rel, const std::string& reason) {
  std::lock_guard<std::mutex> hold(run->lock);
  progress_clear(run);
  std::fprintf(stderr, "%s: %s: %s\n", kTreeProgram, rel.c_str(), reason.c_str());
}

namespace {

int first_look(TreeRun* run, const TreeJob& job, TreeOutLooker* looker) {
  if (job.old == kTreeNoEntry) return tree_look_redo;
  TreeEntry old;
  tree_store_get(run->old, job.old, &old);
  std::string expected = tree_expected_output(old, job.may_fold);
  TreeOutputState state = output_state(run, looker, expected);
  return tree_first_look(&old, *job.found, expected, state,
                         run->decisions_same || decision_holds(*run, old));
}

// What a job of tree_make_jobs's first pass holds for a source that is left
// out (found is null then).
constexpr int8_t kOtherShard = -1;
constexpr int8_t kManifestNamed = -2;

struct Looking {
  TreeRun* run;
  const TreeWalk* walk;
  const std::vector<bool>* fold_free;
  std::atomic<size_t> next{0};
};

// Sources are taken a run of them at a time: neighbours in the walk's order
// are neighbours in OUT, so each thread's held folder serves a whole run.
constexpr size_t kLookRun = 1024;

void look_runs(Looking* l) {
  TreeRun* run = l->run;
  const TreeOptions& o = *run->options;
  const size_t count = l->walk->found.size();
  const std::string manifest_key = platform_name_key(kTreeManifestName);
  TreeOutLooker looker;
  for (;;) {
    const size_t begin = l->next.fetch_add(kLookRun);
    if (begin >= count) break;
    const size_t end = std::min(count, begin + kLookRun);
    for (size_t i = begin; i < end; i++) {
      const TreeFound& f = l->walk->found[i];
      TreeJob& job = run->jobs[i];
      const std::string_view rel = tree_found_rel(f);
      if (o.shard_count != 0 && tree_shard_of(rel, o.shard_count) != o.shard_index) {
        job = {nullptr, kTreeNoEntry, false, kOtherShard};
        continue;
      }
      if (kPlatformNamesAreKeys ? rel == kTreeManifestName
                                : platform_name_key(std::string(rel)) == manifest_key) {
        job = {&f, kTreeNoEntry, false, kManifestNamed};
        continue;
      }
      const size_t previous = tree_store_find(run->old, rel);
      job = {&f, previous == SIZE_MAX ? kTreeNoEntry : static_cast<uint32_t>(previous),
             (*l->fold_free)[i], tree_look_redo};
      job.look = static_cast<int8_t>(first_look(run, job, &looker));
    }
  }
  tree_out_looker_close(&looker);
}

}  // namespace

void tree_make_jobs(TreeRun* run, const TreeWalk& walk, const std::vector<bool>& fold_free,
                    int jobs, std::vector<std::string>* manifest_named) {
  run->jobs.assign(walk.found.size(), TreeJob{});
  Looking looking;
  looking.run = run;
  looking.walk = &walk;
  looking.fold_free = &fold_free;
  const size_t runs = (walk.found.size() + kLookRun - 1) / kLookRun;
  if (static_cast<size_t>(jobs) > runs) jobs = runs == 0 ? 1 : static_cast<int>(runs);
  // Any thread the system refuses leaves its share to the others and to
  // this one.
  std::vector<std::thread> threads(static_cast<size_t>(jobs - 1));
  std::vector<bool> started(threads.size());
  auto work = [](void* user) { look_runs(static_cast<Looking*>(user)); };
  for (size_t i = 0; i < threads.size(); i++)
    started[i] = thread_start(&threads[i], work, &looking);
  look_runs(&looking);
  for (size_t i = 0; i < threads.size(); i++) {
    if (started[i]) threads[i].join();
  }
  // The sources left out go, the rest keep the walk's order.
  size_t kept = 0;
  for (size_t i = 0; i < run->jobs.size(); i++) {
    const TreeJob& job = run->jobs[i];
    if (job.look == kManifestNamed) manifest_named->emplace_back(tree_found_rel(*job.found));
    if (job.look == kOtherShard || job.look == kManifestNamed) continue;
    run->jobs[kept++] = job;
  }
  run->jobs.resize(kept);
  if (kept < walk.found.size()) run->jobs.shrink_to_fit();
}

namespace {

void do_job(TreeRun* run, const TreeJob& job, Work* outcome) {
  outcome->kind = tree_outcome_failed;
  run->blocked[job_index(run, job)] = 0;
  TreeEntry& e = outcome->entry;
  e.source = source_rel(job);
  if (job.found->kind == tree_found_broken_link) return fail(run, job, outcome, "broken link");
  if (job.found->kind == tree_found_not_regular) {
    return fail(run, job, outcome, "not a regular file");
  }
  int look = job.look;
  // A source rewritten after it was read but before its output was in
  // place would be older than that output, and never looked at again: the
  // file is done again until it holds still, and fails otherwise.
  const std::string path = tree_join(run->src, source_rel(job));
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
    outcome->kind = tree_outcome_failed;
    outcome->entry = TreeEntry{};
    outcome->entry.source = source_rel(job);
    outcome->replaced = false;
  }
}

}  // namespace

void tree_do_job(TreeRun* run, const TreeJob& job, TreeOutcome* outcome) {
  *outcome = {tree_outcome_failed, {0, true}, false};
  if (job.look == tree_look_unchanged && job.found->kind == tree_found_file) {
    // The previous entry stands: referred to, not copied.
    run->blocked[job_index(run, job)] = 0;
    outcome->kind = tree_outcome_unchanged;
    outcome->entry = {job.old, false};
    if (run->report != nullptr) {
      TreeEntry e;
      tree_store_get(run->old, job.old, &e);
      add_report_row(run, e, nullptr);
    }
    return;
  }
  TreeEntry old;
  Work work = {tree_outcome_failed, {}, false, nullptr};
  if (job.old != kTreeNoEntry) {
    tree_store_get(run->old, job.old, &old);
    work.old = &old;
  }
  do_job(run, job, &work);
  outcome->replaced = work.replaced;
  if (work.kind == tree_outcome_unchanged) {
    outcome->kind = tree_outcome_unchanged;
    outcome->entry = {job.old, false};
    return;
  }
  std::lock_guard<std::mutex> hold(run->lock);
  // Every entry made here is one the store takes (its texts well under
  // 4 GiB, one a source): a refusal would be a broken invariant.
  if (!tree_store_add(&run->fresh, work.entry)) std::abort();
  outcome->kind = work.kind;
  outcome->entry = {static_cast<uint32_t>(run->fresh.entries.size() - 1), true};
}

TreeEntry tree_outcome_entry(const TreeRun& run, const TreeOutcome& o) {
  TreeEntry e;
  tree_store_get(tree_ref_store(run.old, run.fresh, o.entry), o.entry.index, &e);
  return e;
}

bool tree_print_json_line(const TreeRun& run, const TreeOutcome& o) {
  std::string line = tree_entry_json(tree_outcome_entry(run, o));
  line.insert(line.size() - 1,
              o.kind == tree_outcome_unchanged ? ",\"unchanged\":true" : ",\"unchanged\":false");
  line += '\n';
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
}

void tree_keep_needed_sources(TreeRun* run, TreeWalk* walk) {
  std::vector<size_t> needed;
  for (size_t i = 0; i < run->jobs.size(); i++) {
    if (run->blocked[i]) needed.push_back(i);
  }
  for (const TreeSlowJob& s : run->slow) needed.push_back(s.job);
  TreeWalk kept;
  kept.found.reserve(needed.size());  // no move of a record a job points at
  for (size_t i : needed) {
    const TreeFound& f = *run->jobs[i].found;
    // A path the walk took fits again: a refusal would be a broken invariant.
    if (!tree_walk_add(&kept, tree_found_rel(f), f.kind, f.png, f.size, f.modified)) std::abort();
  }
  for (TreeJob& job : run->jobs) job.found = nullptr;
  for (size_t k = 0; k < needed.size(); k++) run->jobs[needed[k]].found = &kept.found[k];
  kept.unreadable = std::move(walk->unreadable);
  kept.unexamined = std::move(walk->unexamined);
  kept.bad_names = std::move(walk->bad_names);
  *walk = std::move(kept);  // the records stay where they are: jobs still point at them
}

void tree_run_jobs(TreeRun* run, int jobs) {
  if (static_cast<size_t>(jobs) > run->jobs.size()) {
    jobs = run->jobs.empty() ? 1 : static_cast<int>(run->jobs.size());
  }
  // The largest sources first, so that the last file to finish is a small
  // one and no worker is left alone with a large picture at the end; those
  // unchanged cost a look each and go first of all, in the walk's order
  // (the workers take them straight from jobs: an unchanged rerun of a
  // million files holds no order). Outcomes keep the walk's order whatever
  // the order of the work.
  run->order.clear();
  run->order.reserve(
      static_cast<size_t>(std::count_if(run->jobs.begin(), run->jobs.end(), [](const TreeJob& job) {
        return job.look != tree_look_unchanged;
      })));
  run->bytes_total = 0;
  for (size_t i = 0; i < run->jobs.size(); i++) {
    if (run->jobs[i].look != tree_look_unchanged) run->order.push_back(i);
    run->bytes_total += run->jobs[i].found->size;
  }
  std::stable_sort(run->order.begin(), run->order.end(), [run](size_t a, size_t b) {
    return run->jobs[a].found->size > run->jobs[b].found->size;
  });
  run->slow.clear();
  run->next = 0;
  run->progress_on = !run->options->quiet && platform_stderr_is_terminal();
  // The workers; any thread the system refuses leaves its share to the
  // others and to this one.
  std::vector<std::thread> threads(static_cast<size_t>(jobs - 1));
  std::vector<bool> started(threads.size());
  auto work = [](void* user) { worker(static_cast<TreeRun*>(user)); };
  for (size_t i = 0; i < threads.size(); i++) started[i] = thread_start(&threads[i], work, run);
  worker(run);
  for (size_t i = 0; i < threads.size(); i++) {
    if (started[i]) threads[i].join();
  }
  progress_clear(run);
}

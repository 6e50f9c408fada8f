// pixfold-tree --merge OUT PART...: the OUTs of the N parts of a tree, each
// made by pixfold-tree --shard K/N (on as many machines), joined into the
// OUT one run over the whole tree would have made, manifest included.
//
// Every part is checked before anything in OUT changes: its manifest, its
// place among the others (one tree, one N, each shard once, the same
// decision options), and its files against the manifest (each a file, not
// a link, of the listed size; a copied file, or a kept one of its source's
// size, also of the listed SHA-256, since it holds its source's bytes). A
// refused merge exits 2.
// Then OUT is written as a run writes it: the manifest first stops listing
// what is about to be rewritten, the files go in through temporary names,
// the full manifest follows, naming what it no longer lists under
// "removing", those go, and the manifest is written once more. A file
// whose entry and size in OUT are already the part's is left alone, so a
// merge after one part was made again rewrites only that part's files.
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pixfold-tree/tree_run.h"
#include "tree/tree_shard.h"
#include "util/sha256.h"
#include "util/thread.h"

namespace {

struct Part {
  TreeOut out;
  TreeManifest manifest;
};

// Whether the bytes read are the ones e lists: its size, and for a file
// that holds its source's bytes unchanged the source's SHA-256. A kept PNG
// smaller than its source was optimised, so only its size is known.
bool holds_entry(const TreeEntry& e, uint64_t size, const uint8_t digest[32]) {
  if (size != e.output_bytes) return false;
  if (e.action == tree_action_folded) return true;
  if (e.action == tree_action_kept && e.output_bytes < e.source_bytes) return true;
  char hex[65];
  sha256_to_hex(digest, hex);
  return e.sha256 == hex;
}

// Reads e's output below from and, when to is given, writes it through a
// temporary file into to, kept only when *matches: the bytes are the ones
// e lists (a part may change while it is read).
int copy_file(const TreeOut* from, TreeOut* to, const TreeEntry& e, bool* matches) {
  *matches = false;
  FILE* in = nullptr;
  std::string where;
  int opened = tree_out_open_read(from, e.output, &in, &where);
  if (opened != tree_out_ok) return opened;
  TreeOutFile file = {};
  if (to != nullptr) {
    int begun = tree_out_begin(to, e.output, false, &file, &where);
    if (begun != tree_out_ok) {
      std::fclose(in);
      return begun;
    }
  }
  Sha256 hash;
  sha256_init(&hash);
  uint64_t size = 0;
  bool ok = true;
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
    sha256_update(&hash, block, got);
    size += got;
    if (to != nullptr && std::fwrite(block, 1, got, tree_out_stream(&file)) != got) ok = false;
  }
  ok = ok && std::ferror(in) == 0;
  std::fclose(in);
  uint8_t digest[32];
  sha256_final(&hash, digest);
  *matches = holds_entry(e, size, digest);
  if (to != nullptr && tree_out_end(&file, ok && *matches) != tree_out_ok) ok = false;
  return ok ? tree_out_ok : tree_out_failed;
}

std::string describe(const Part& p) {
  char text[64];
  std::snprintf(text, sizeof text, " (part %u/%u)", p.manifest.shard.index, p.manifest.shard.count);
  return p.out.path + text;
}

// Says why the parts do not make one tree.
void say_refusal(const std::vector<Part>& parts, const TreeMergeCheck& c) {
  const std::string part = c.part < parts.size() ? describe(parts[c.part]) : std::string();
  const std::string other = c.other < parts.size() ? describe(parts[c.other]) : std::string();
  const char* p = kTreeProgram;
  switch (c.problem) {
    case tree_merge_not_part:
      std::fprintf(stderr, "%s: %s: not made by pixfold-tree --shard\n", p,
                   parts[c.part].out.path.c_str());
      break;
    case tree_merge_other_count:
      std::fprintf(stderr, "%s: %s and %s: parts of different numbers of parts\n", p, part.c_str(),
                   other.c_str());
      break;
    case tree_merge_twice:
      std::fprintf(stderr, "%s: %s and %s: the same part twice\n", p, part.c_str(), other.c_str());
      break;
    case tree_merge_missing:
      std::fprintf(stderr, "%s: part %u/%u is missing\n", p, c.shard,
                   parts[0].manifest.shard.count);
      break;
    case tree_merge_other_options:
      std::fprintf(stderr, "%s: %s and %s: made with other decision options\n", p, part.c_str(),
                   other.c_str());
      break;
    case tree_merge_other_tree:
      std::fprintf(stderr,
                   "%s: %s and %s: made from different source trees; run every part again\n", p,
                   part.c_str(), other.c_str());
      break;
    case tree_merge_stray:
      std::fprintf(stderr, "%s: %s: lists %s, which is not its part's\n", p, part.c_str(),
                   c.source.c_str());
      break;
    case tree_merge_unfinished:
      std::fprintf(stderr, "%s: %s: did not finish; run that part again\n", p, part.c_str());
      break;
    default:
      std::fprintf(stderr, "%s: two parts list one output, of %s\n", p, c.source.c_str());
      break;
  }
}

// ---- The outputs of the parts, on several threads ----------------------------

enum ItemState {
  item_unchecked = 0,
  item_bad_file = 1,   // not a file of the listed size in its part
  item_bad_bytes = 2,  // a kept or copied file whose bytes are not its source's
  item_in_place = 3,   // OUT lists it alike and holds a file of its size: left alone
  item_to_copy = 4,
  item_copied = 5,
  item_not_copied = 6,  // OUT could not be written, or the part not read
  item_changed = 7,     // the part's file changed while it was copied
};

struct Item {
  const Part* part;
  const TreeEntry* entry;
  int state;  // an ItemState, written by one worker
};

struct Work {
  std::vector<Item> items;
  TreeOut* out;                                                     // null while OUT is not there
  const std::unordered_map<std::string, const TreeEntry*>* before;  // OUT's entries by source
  std::atomic<size_t> next{0};
  void (*each)(Work* work, Item* item);
};

bool file_of_size(const TreeOut* folder, const std::string& rel, uint64_t size) {
  PlatformEntry seen;
  std::string where;
  return tree_out_entry(const_cast<TreeOut*>(folder), rel, &seen, &where) == tree_out_ok &&
         seen.kind == platform_entry_file && !seen.link && seen.size == size;
}

void check_item(Work* work, Item* item) {
  const TreeEntry& e = *item->entry;
  if (!file_of_size(&item->part->out, e.output, e.output_bytes)) {
    item->state = item_bad_file;
    return;
  }
  bool matches = true;
  if (e.action != tree_action_folded &&
      (copy_file(&item->part->out, nullptr, e, &matches) != tree_out_ok || !matches)) {
    item->state = item_bad_bytes;
    return;
  }
  item->state = item_to_copy;
  if (work->out == nullptr) return;
  auto it = work->before->find(e.source);
  if (it != work->before->end() && tree_entry_json(*it->second) == tree_entry_json(e) &&
      file_of_size(work->out, e.output, e.output_bytes)) {
    item->state = item_in_place;
  }
}

void copy_item(Work* work, Item* item) {
  if (item->state != item_to_copy) return;
  bool matches = false;
  int copied = copy_file(&item->part->out, work->out, *item->entry, &matches);
  item->state = copied != tree_out_ok ? item_not_copied : matches ? item_copied : item_changed;
}

void work_on(void* user) {
  Work* work = static_cast<Work*>(user);
  for (size_t i; (i = work->next.fetch_add(1)) < work->items.size();) {
    work->each(work, &work->items[i]);
  }
}

// Does each item on up to jobs threads (this one among them); a thread
// the system refuses leaves its share to the others.
void run_work(Work* work, int jobs, void (*each)(Work* work, Item* item)) {
  work->each = each;
  work->next = 0;
  std::vector<std::thread> threads(static_cast<size_t>(jobs > 1 ? jobs - 1 : 0));
  std::vector<bool> started(threads.size());
  for (size_t i = 0; i < threads.size(); i++) started[i] = thread_start(&threads[i], work_on, work);
  work_on(work);
  for (size_t i = 0; i < threads.size(); i++) {
    if (started[i]) threads[i].join();
  }
}

bool write_manifest(TreeOut* out, const TreeManifest& manifest) {
  if (tree_write_manifest(out, manifest)) return true;
  std::fprintf(stderr, "%s: %s: cannot write\n", kTreeProgram,
               tree_join(out->path, kTreeManifestName).c_str());
  return false;
}

void close_all(std::vector<Part>* parts, TreeOut* out, bool out_open) {
  for (Part& part : *parts) tree_out_close(&part.out);
  if (out_open) tree_out_close(out);
}

// Takes an open part for this merge and reads its manifest; 0, or 2 after
// saying why not.
int read_part(Part* part) {
  const char* path = part->out.path.c_str();
  if (platform_folder_lock(&part->out.root) == platform_lock_busy) {
    std::fprintf(stderr, "%s: %s: another pixfold-tree is writing there\n", kTreeProgram, path);
    return 2;
  }
  bool untrusted = false;
  if (!tree_read_manifest(&part->out, &part->manifest, &untrusted)) {
    std::fprintf(stderr, "%s: %s: %s\n", kTreeProgram, path,
                 untrusted ? "not a manifest this program wrote"
                           : "no manifest: that part did not finish; run it again");
    return 2;
  }
  return 0;
}

}  // namespace

int tree_merge_parts(const TreeOptions& o) {
  const char* out_path = o.paths[0];
  std::vector<Part> parts(o.paths.size() - 1);
  TreeOut out;
  bool out_open = false;
  auto refuse = [&](int status) {
    close_all(&parts, &out, out_open);
    return status;
  };
  std::vector<PlatformFileId> ids(parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    // One folder named twice would find its own lock taken.
    if (tree_out_open(o.paths[i + 1], false, &parts[i].out) != tree_out_ok ||
        !platform_folder_id(&parts[i].out.root, &ids[i])) {
      std::fprintf(stderr, "%s: %s: not a folder\n", kTreeProgram, o.paths[i + 1]);
      return refuse(2);
    }
    for (size_t j = 0; j < i; j++) {
      if (platform_same_file(ids[j], ids[i])) {
        std::fprintf(stderr, "%s: %s and %s: the same part twice\n", kTreeProgram, o.paths[j + 1],
                     o.paths[i + 1]);
        return refuse(2);
      }
    }
  }
  for (size_t i = 0; i < parts.size(); i++) {
    if (read_part(&parts[i]) != 0) return refuse(2);
  }
  std::vector<TreeManifest> manifests;
  manifests.reserve(parts.size());
  for (const Part& part : parts) manifests.push_back(part.manifest);
  TreeMergeCheck check;
  TreeManifest merged;
  if (tree_merge_check(manifests, &check, &merged) != tree_merge_ok) {
    say_refusal(parts, check);
    return refuse(2);
  }
  manifests.clear();

  // OUT as it is, if it is there: made only once the parts pass.
  TreeManifest old = {};
  bool untrusted = false;
  if (tree_out_open(out_path, false, &out) == tree_out_ok) {
    out_open = true;
    PlatformFileId out_id;
    if (!platform_folder_id(&out.root, &out_id)) {
      std::fprintf(stderr, "%s: %s: cannot tell which folder it is\n", kTreeProgram, out_path);
      return refuse(2);
    }
    for (Part& part : parts) {
      PlatformFileId id;
      if (!platform_folder_id(&part.out.root, &id) || platform_same_file(id, out_id) ||
          platform_folder_inside(part.out.path.c_str(), &out.root) != 0) {
        std::fprintf(stderr, "%s: %s: a part cannot be, or lie inside, OUT %s\n", kTreeProgram,
                     part.out.path.c_str(), out_path);
        return refuse(2);
      }
    }
    if (platform_folder_lock(&out.root) == platform_lock_busy) {
      std::fprintf(stderr, "%s: %s: another pixfold-tree is writing there\n", kTreeProgram,
                   out_path);
      return refuse(2);
    }
    tree_read_manifest(&out, &old, &untrusted);
    if (old.has_shard) {
      std::fprintf(stderr, "%s: %s: holds part %u/%u of a tree; merge into an OUT of its own\n",
                   kTreeProgram, out_path, old.shard.index, old.shard.count);
      return refuse(2);
    }
  }

  // Every output of every part, checked on o.jobs threads; a failure is
  // said for the first such output in the parts' order.
  std::unordered_map<std::string, const TreeEntry*> before;
  for (const TreeEntry& e : old.entries) before[e.source] = &e;
  Work work = {};
  work.out = out_open ? &out : nullptr;
  work.before = &before;
  for (const Part& part : parts) {
    for (const TreeEntry& e : part.manifest.entries) {
      if (!e.output.empty()) work.items.push_back({&part, &e, item_unchecked});
    }
  }
  run_work(&work, o.jobs, check_item);
  std::vector<const Item*> to_copy;
  std::set<std::string> writing;
  for (const Item& item : work.items) {
    if (item.state == item_bad_file || item.state == item_bad_bytes) {
      std::fprintf(stderr, "%s: %s: %s %s\n", kTreeProgram, describe(*item.part).c_str(),
                   item.entry->output.c_str(),
                   item.state == item_bad_file ? "is not the file its manifest lists"
                                               : "does not hold the bytes its manifest lists");
      return refuse(2);
    }
    if (item.state == item_in_place) continue;
    to_copy.push_back(&item);
    writing.insert(item.entry->output);
  }

  if (!out_open) {
    if (tree_out_open(out_path, true, &out) != tree_out_ok) {
      std::fprintf(stderr, "%s: %s: cannot create folder\n", kTreeProgram, out_path);
      return refuse(2);
    }
    out_open = true;
    platform_folder_lock(&out.root);
  }
  if (untrusted) {
    std::fprintf(stderr, "%s: %s: not a manifest this program wrote; every file is copied\n",
                 kTreeProgram, tree_join(out.path, kTreeManifestName).c_str());
  }

  // What OUT lists and no part does any more goes, as it goes for a run.
  std::set<std::string> listed;
  for (const TreeEntry& e : merged.entries) {
    if (!e.output.empty()) listed.insert(e.output);
  }
  std::set<std::string> removals(old.removing.begin(), old.removing.end());
  for (const TreeEntry& e : old.entries) {
    if (!e.output.empty() && listed.count(e.output) == 0) removals.insert(e.output);
  }
  for (const std::string& rel : writing) removals.erase(rel);

  TreeManifest first = old;
  first.entries.clear();
  for (const TreeEntry& e : old.entries) {
    if (writing.count(e.output) == 0) first.entries.push_back(e);
  }
  if (!untrusted && first.entries.size() != old.entries.size() && !write_manifest(&out, first)) {
    return refuse(1);
  }

  work.out = &out;
  run_work(&work, o.jobs, copy_item);
  for (const Item& item : work.items) {
    if (item.state == item_not_copied || item.state == item_changed) {
      std::fprintf(stderr, "%s: %s: cannot copy from %s%s\n", kTreeProgram,
                   tree_join(out.path, item.entry->output).c_str(), describe(*item.part).c_str(),
                   item.state == item_changed ? ": it changed while read" : "");
      return refuse(1);
    }
  }

  bool any_failed = false;
  size_t removed = 0;
  merged.removing.assign(removals.begin(), removals.end());
  if (!write_manifest(&out, merged)) return refuse(1);
  if (!merged.removing.empty()) {
    std::vector<std::string> left;
    if (!tree_remove_outputs(&out, merged.removing, &removed, &left)) any_failed = true;
    merged.removing = left;
    if (!write_manifest(&out, merged)) return refuse(1);
  }
  // As a run over the whole tree exits 1 while a file fails, so does the
  // merge that brings that failure into OUT.
  size_t failed = 0;
  for (const TreeEntry& e : merged.entries) failed += e.action == tree_action_failed;
  if (failed > 0) {
    std::fprintf(stderr, "%s: %zu files failed in the parts; the manifest lists why\n",
                 kTreeProgram, failed);
    any_failed = true;
  }
  if (!o.quiet) {
    std::fprintf(stderr,
                 "%s: %zu parts merged into %s: %zu files copied, %zu unchanged, %zu removed\n",
                 kTreeProgram, parts.size(), out.path.c_str(), to_copy.size(),
                 work.items.size() - to_copy.size(), removed);
  }
  close_all(&parts, &out, out_open);
  return any_failed ? 1 : 0;
}

#include "tree/tree_plan.h"

#include <algorithm>
#include <map>
#include <utility>

#include "util/names.h"

namespace {

// rel is folder, or lies in it.
bool under(const std::string& rel, const std::string& folder) {
  if (folder.empty() || rel == folder) return true;  // SRC itself, or that very entry
  return rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
         rel[folder.size()] == '/';
}

bool under_any(const std::string& rel, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (under(rel, f)) return true;
  }
  return false;
}

size_t leaf_length(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel.size() : rel.size() - slash - 1;
}

const TreeEntry* find_old(const std::vector<TreeEntry>& old, const std::string& source) {
  auto it = std::lower_bound(old.begin(), old.end(), source,
                             [](const TreeEntry& e, const std::string& s) { return e.source < s; });
  return it != old.end() && it->source == source ? &*it : nullptr;
}

TreeEntry failed_entry(const TreeEntry& e) {
  TreeEntry f = e;
  f.action = tree_action_failed;
  f.output.clear();
  f.output_bytes = 0;
  f.has_psnr = false;
  return f;
}

}  // namespace

std::vector<bool> tree_fold_names_free(const std::vector<TreeFound>& found, TreeNameKey key,
                                       size_t name_max) {
  // Sorted vectors rather than a tree of a million nodes: the names taken
  // (every source, every folder on a source's way, the manifest), then the
  // folded names in the walk's order, each free to the first PNG that
  // wants it when no source or folder has it.
  std::vector<std::string> taken;
  taken.reserve(found.size() + 1);
  taken.push_back(key(kTreeManifestName));
  for (size_t i = 0; i < found.size(); i++) {
    const std::string& rel = found[i].rel;
    taken.push_back(key(rel));
    // The folders on a source's way are names in OUT too; those of the
    // source before it (found is sorted, so a folder's sources are
    // neighbours) are in already.
    const std::string* before = i > 0 ? &found[i - 1].rel : nullptr;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      if (before != nullptr && before->size() > slash && (*before)[slash] == '/' &&
          before->compare(0, slash, rel, 0, slash) == 0) {
        continue;
      }
      taken.push_back(key(rel.substr(0, slash)));
    }
  }
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());

  std::vector<std::pair<std::string, size_t>> wanted;  // folded name's key, source index
  for (size_t i = 0; i < found.size(); i++) {
    if (!found[i].png) continue;
    std::string name = tree_folded_name(found[i].rel);
    if (leaf_length(name) > name_max) continue;
    wanted.emplace_back(key(name), i);
  }
  std::sort(wanted.begin(), wanted.end());  // by name, then by the walk's order
  std::vector<bool> free(found.size(), false);
  for (size_t k = 0; k < wanted.size(); k++) {
    if (k > 0 && wanted[k].first == wanted[k - 1].first) continue;
    free[wanted[k].second] = !std::binary_search(taken.begin(), taken.end(), wanted[k].first);
  }
  return free;
}

bool tree_outputs_follow_sources(const std::vector<TreeEntry>& entries) {
  for (const TreeEntry& e : entries) {
    // A source by the manifest's own name is left out of every run.
    if (e.source == kTreeManifestName) return false;
    bool png = tree_has_png_extension(e.source);
    switch (e.action) {
      case tree_action_failed:
        if (!e.output.empty()) return false;
        break;
      case tree_action_folded:
        if (!png || e.output != tree_folded_name(e.source)) return false;
        break;
      case tree_action_kept:
        if (!png || e.output != e.source) return false;
        break;
      default:
        if (png || e.output != e.source) return false;
        break;
    }
  }
  return true;
}

bool tree_manifest_trusted(const char* text, size_t size, TreeManifest* manifest) {
  if (tree_manifest_parse(text, size, manifest) && tree_outputs_follow_sources(manifest->entries) &&
      std::count(manifest->removing.begin(), manifest->removing.end(), kTreeManifestName) == 0) {
    return true;
  }
  *manifest = {};
  return false;
}

std::string tree_expected_output(const TreeEntry& old, bool may_fold) {
  if (old.action == tree_action_folded) return may_fold ? tree_folded_name(old.source) : "";
  if (old.action == tree_action_failed) return "";
  return old.source;
}

int tree_first_look(const TreeEntry* old, const TreeFound& found,
                    const std::string& expected_output, const TreeOutputState& output,
                    bool decisions_same) {
  if (old == nullptr || old->action == tree_action_failed) return tree_look_redo;
  if (found.kind != tree_found_file) return tree_look_redo;
  // A PNG is folded or kept, anything else copied: a mismatch means the
  // previous entry was made by other rules.
  if (found.png != (old->action != tree_action_copied)) return tree_look_redo;
  // The decision options are inputs of a PNG's decision, as a compiler's
  // flags are of an object file.
  if (found.png && !decisions_same) return tree_look_redo;
  if (expected_output.empty() || old->output != expected_output) return tree_look_redo;
  if (!output.file || output.size != old->output_bytes) return tree_look_redo;
  if (found.size != old->source_bytes) return tree_look_redo;
  if (found.modified < output.modified) return tree_look_unchanged;
  return tree_look_hash;
}

void tree_merge(const std::vector<TreeEntry>& old, const std::vector<std::string>& old_removing,
                const std::vector<TreeOutcome>& outcomes,
                const std::vector<std::string>& unreadable, bool remove_gone, TreeNameKey key,
                TreeMerged* merged) {
  *merged = {};
  // This run's claims first: an output written or left standing for a
  // source that is here.
  std::map<std::string, std::string> claimed;  // output key -> source
  for (const TreeOutcome& o : outcomes) {
    if (o.kind != tree_outcome_failed && !o.entry.output.empty()) {
      claimed[key(o.entry.output)] = o.entry.source;
    }
  }
  auto claimed_by_other = [&](const TreeEntry& e) {
    auto it = claimed.find(key(e.output));
    return it != claimed.end() && it->second != e.source;
  };
  std::vector<const std::string*> here;  // the sources of the outcomes, sorted
  here.reserve(outcomes.size());
  auto by_text = [](const std::string* a, const std::string* b) { return *a < *b; };
  for (size_t i = 0; i < outcomes.size(); i++) {
    const TreeOutcome& o = outcomes[i];
    here.push_back(&o.entry.source);
    if (o.kind != tree_outcome_failed) {
      merged->entries.push_back(o.entry);
      continue;
    }
    const TreeEntry* previous = find_old(old, o.entry.source);
    if (previous != nullptr && previous->action != tree_action_failed && !o.replaced &&
        !claimed_by_other(*previous)) {
      merged->entries.push_back(*previous);
      merged->kept_previous.push_back(i);
      claimed[key(previous->output)] = previous->source;
    } else {
      merged->entries.push_back(failed_entry(o.entry));
    }
  }
  std::sort(here.begin(), here.end(), by_text);
  for (const TreeEntry& e : old) {
    if (std::binary_search(here.begin(), here.end(), &e.source, by_text)) continue;
    bool unknown = under_any(e.source, unreadable);
    if (e.action == tree_action_failed) {
      if (unknown) merged->entries.push_back(e);
      continue;
    }
    if (claimed_by_other(e)) continue;
    if (unknown || !remove_gone) {
      merged->entries.push_back(e);
      claimed[key(e.output)] = e.source;
    }
  }
  std::sort(merged->entries.begin(), merged->entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.source < b.source; });

  std::vector<std::string> listed;
  listed.reserve(merged->entries.size());
  for (const TreeEntry& e : merged->entries) {
    if (!e.output.empty()) listed.push_back(key(e.output));
  }
  std::sort(listed.begin(), listed.end());
  auto is_listed = [&listed](const std::string& k) {
    return std::binary_search(listed.begin(), listed.end(), k);
  };
  std::vector<std::string>& removals = merged->removals;
  for (const TreeEntry& e : old) {
    if (!e.output.empty() && !is_listed(key(e.output))) removals.push_back(e.output);
  }
  for (const std::string& r : old_removing) {
    if (!is_listed(key(r))) removals.push_back(r);
  }
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
}

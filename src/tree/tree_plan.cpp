#include "tree/tree_plan.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "tree/tree_shard.h"
#include "util/names.h"

namespace {

// rel is folder, or lies in it.
bool under(std::string_view rel, const std::string& folder) {
  if (folder.empty() || rel == folder) return true;  // SRC itself, or that very entry
  return rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
         rel[folder.size()] == '/';
}

bool under_any(std::string_view rel, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (under(rel, f)) return true;
  }
  return false;
}

size_t leaf_length(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel.size() : rel.size() - slash - 1;
}

// Sets of a million names are held as their hashes (the shards' FNV-1a),
// a name compared in full only where two hashes meet.
uint64_t name_hash(std::string_view text) { return tree_shard_hash(text); }

// The hash of a name's key, and whether two names have one key (see
// TreeNameKey: without a key function, no name is copied).
uint64_t key_hash(TreeNameKey key, std::string_view name) {
  return key == nullptr ? name_hash(name) : name_hash(key(std::string(name)));
}
bool same_key(TreeNameKey key, std::string_view a, std::string_view b) {
  return key == nullptr ? a == b : key(std::string(a)) == key(std::string(b));
}

// A hash and what it was made from (an index whose meaning the user knows).
struct Hashed {
  uint64_t hash;
  uint32_t item;
  uint32_t extra;
};

bool by_hash(const Hashed& a, const Hashed& b) {
  return a.hash != b.hash ? a.hash < b.hash : a.item < b.item;
}

// The range of sorted with hash h.
std::pair<const Hashed*, const Hashed*> with_hash(const std::vector<Hashed>& sorted, uint64_t h) {
  auto range = std::equal_range(sorted.begin(), sorted.end(), Hashed{h, 0, 0},
                                [](const Hashed& a, const Hashed& b) { return a.hash < b.hash; });
  return {sorted.data() + (range.first - sorted.begin()),
          sorted.data() + (range.second - sorted.begin())};
}

}  // namespace

std::vector<bool> tree_fold_names_free(const std::vector<TreeFound>& found, TreeNameKey key,
                                       size_t name_max) {
  std::vector<bool> free(found.size(), false);
  if (found.size() >= UINT32_MAX) return free;  // past what a Hashed can index: no fold named
  // The names taken (every source, every folder on a source's way, the
  // manifest), then the folded names in the walk's order, each free to the
  // first PNG that wants it when no source or folder has it. Held as hashes
  // of their keys and where the name comes from (found[item].rel cut to
  // extra bytes; item found.size() for the manifest): 16 bytes a name, not
  // the name, for a million of them.
  const uint32_t manifest = static_cast<uint32_t>(found.size());
  auto name_of = [&](const Hashed& h) {
    return h.item == manifest ? std::string_view(kTreeManifestName)
                              : std::string_view(found[h.item].rel, h.extra);
  };
  std::vector<Hashed> taken;
  taken.reserve(found.size() + found.size() / 64 + 1);
  taken.push_back({key_hash(key, kTreeManifestName), manifest, 0});
  for (size_t i = 0; i < found.size(); i++) {
    const std::string_view rel = tree_found_rel(found[i]);
    const uint32_t item = static_cast<uint32_t>(i);
    if (rel.size() >= UINT32_MAX) continue;  // no such name reaches OUT
    taken.push_back({key_hash(key, rel), item, static_cast<uint32_t>(rel.size())});
    // The folders on a source's way are names in OUT too; those of the
    // source before it (found is sorted, so a folder's sources are
    // neighbours) are in already.
    const std::string_view before = i > 0 ? tree_found_rel(found[i - 1]) : std::string_view();
    for (size_t slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
      if (before.size() > slash && before[slash] == '/' &&
          before.substr(0, slash) == rel.substr(0, slash)) {
        continue;
      }
      taken.push_back({key_hash(key, rel.substr(0, slash)), item, static_cast<uint32_t>(slash)});
    }
  }
  std::sort(taken.begin(), taken.end(), by_hash);
  auto is_taken = [&](const std::string& name) {
    auto [from, to] = with_hash(taken, key_hash(key, name));
    for (const Hashed* p = from; p < to; p++) {
      if (same_key(key, name_of(*p), name)) return true;
    }
    return false;
  };

  std::vector<Hashed> wanted;  // folded names' keys; item: the source
  wanted.reserve(static_cast<size_t>(
      std::count_if(found.begin(), found.end(), [](const TreeFound& f) { return f.png; })));
  for (size_t i = 0; i < found.size(); i++) {
    if (!found[i].png) continue;
    std::string name = tree_folded_name(std::string(tree_found_rel(found[i])));
    if (leaf_length(name) > name_max) continue;
    wanted.push_back({key_hash(key, name), static_cast<uint32_t>(i), 0});
  }
  std::sort(wanted.begin(), wanted.end(), by_hash);  // by hash, then by the walk's order
  auto wanted_name = [&](size_t k) {
    return tree_folded_name(std::string(tree_found_rel(found[wanted[k].item])));
  };
  for (size_t k = 0; k < wanted.size(); k++) {
    const std::string name = wanted_name(k);
    bool first = true;  // no PNG before it in the walk wants the same name
    for (size_t b = k; b > 0 && wanted[b - 1].hash == wanted[k].hash && first; b--) {
      first = !same_key(key, wanted_name(b - 1), name);
    }
    if (first) free[wanted[k].item] = !is_taken(name);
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

bool tree_store_follows_sources(const TreeStore& store) {
  for (const TreeStoreEntry& e : store.entries) {
    std::string_view source = tree_store_text(store, e.source);
    // A source by the manifest's own name is left out of every run.
    if (source == kTreeManifestName) return false;
    bool png = tree_has_png_extension(std::string(source));
    switch (e.action) {
      case tree_action_failed:
        if (e.output_rule != tree_output_none) return false;
        break;
      case tree_action_folded:
        if (!png || e.output_rule != tree_output_folded) return false;
        break;
      case tree_action_kept:
        if (!png || e.output_rule != tree_output_source) return false;
        break;
      default:
        if (png || e.output_rule != tree_output_source) return false;
        break;
    }
  }
  return true;
}

bool tree_manifest_read_trusted(size_t (*get)(void* user, char* data, size_t size), void* user,
                                TreeManifest* head, TreeStore* store) {
  if (tree_manifest_read(get, user, head, store) && tree_store_follows_sources(*store) &&
      std::count(head->removing.begin(), head->removing.end(), kTreeManifestName) == 0) {
    return true;
  }
  *head = {};
  *store = {};
  return false;
}

void tree_merge(const TreeStore& old, const std::vector<std::string>& old_removing,
                const TreeStore& fresh, const std::vector<TreeOutcome>& outcomes,
                const std::vector<std::string>& unreadable, bool remove_gone, TreeNameKey key,
                TreeMerged* merged) {
  *merged = {};
  auto store_of = [&](TreeRef r) -> const TreeStore& { return tree_ref_store(old, fresh, r); };
  auto source = [&](TreeRef r) { return tree_store_source(store_of(r), r.index); };
  auto output = [&](TreeRef r) { return tree_store_output(store_of(r), r.index); };
  std::string buffer, other;  // for tree_store_output_view

  auto failed = [&](TreeRef r) {
    return store_of(r).entries[r.index].action == tree_action_failed;
  };
  if (outcomes.size() >= UINT32_MAX) return;  // more than any store holds
  {
    // This run's claims first: an output written or left standing for a
    // source that is here; of two outcomes claiming one name, the later
    // holds it. As hashes (item: the outcome), not a map of a million names.
    std::vector<Hashed> claims;
    claims.reserve(outcomes.size());
    for (size_t i = 0; i < outcomes.size(); i++) {
      if (outcomes[i].kind == tree_outcome_failed) continue;
      const TreeRef r = outcomes[i].entry;
      std::string_view out = tree_store_output_view(store_of(r), r.index, &buffer);
      if (!out.empty()) claims.push_back({key_hash(key, out), static_cast<uint32_t>(i), 0});
    }
    std::sort(claims.begin(), claims.end(), by_hash);
    // The claims made while merging (the few entries kept from the previous
    // run), over those.
    std::map<std::string, std::string> later;
    auto key_text = [&](const std::string& name) { return key == nullptr ? name : key(name); };
    auto claimed_by_other = [&](TreeRef e) {
      const std::string out = output(e);
      auto it = later.find(key_text(out));
      if (it != later.end()) return it->second != source(e);
      auto [from, to] = with_hash(claims, key_hash(key, out));
      for (const Hashed* p = to; p > from; p--) {
        TreeRef r = outcomes[p[-1].item].entry;
        if (same_key(key, tree_store_output_view(store_of(r), r.index, &buffer), out)) {
          return source(r) != source(e);
        }
      }
      return false;
    };
    auto claim = [&](TreeRef e) { later[key_text(output(e))] = std::string(source(e)); };

    std::vector<uint32_t> here(outcomes.size());  // the outcomes, by source
    for (size_t i = 0; i < here.size(); i++) here[i] = static_cast<uint32_t>(i);
    auto by_source = [&](uint32_t a, uint32_t b) {
      return source(outcomes[a].entry) < source(outcomes[b].entry);
    };
    if (!std::is_sorted(here.begin(), here.end(), by_source)) {
      std::sort(here.begin(), here.end(), by_source);
    }
    // Asked of the previous entries in their order (by source), so one
    // pass along here answers them all.
    size_t here_at = 0;
    std::string_view asked;
    auto is_here = [&](std::string_view s) {
      if (s < asked) here_at = 0;  // not in order after all: from the start
      asked = s;
      while (here_at < here.size() && source(outcomes[here[here_at]].entry) < s) here_at++;
      return here_at < here.size() && source(outcomes[here[here_at]].entry) == s;
    };

    merged->entries.reserve(outcomes.size());
    for (size_t i = 0; i < outcomes.size(); i++) {
      const TreeOutcome& o = outcomes[i];
      if (o.kind != tree_outcome_failed) {
        merged->entries.push_back(o.entry);
        continue;
      }
      const size_t previous = tree_store_find(old, source(o.entry));
      const TreeRef p = {static_cast<uint32_t>(previous), false};
      if (previous != SIZE_MAX && !failed(p) && !o.replaced && !claimed_by_other(p)) {
        merged->entries.push_back(p);
        merged->kept_previous.push_back(i);
        claim(p);
      } else {
        merged->entries.push_back(o.entry);
      }
    }
    for (size_t j = 0; j < old.entries.size(); j++) {
      const TreeRef e = {static_cast<uint32_t>(j), false};
      if (is_here(source(e))) continue;
      bool unknown = under_any(source(e), unreadable);
      if (failed(e)) {
        if (unknown) merged->entries.push_back(e);
        continue;
      }
      if (claimed_by_other(e)) continue;
      if (unknown || !remove_gone) {
        merged->entries.push_back(e);
        claim(e);
      }
    }
  }
  auto by_source = [&](TreeRef a, TreeRef b) { return source(a) < source(b); };
  if (!std::is_sorted(merged->entries.begin(), merged->entries.end(), by_source)) {
    std::sort(merged->entries.begin(), merged->entries.end(), by_source);
  }

  std::vector<Hashed> listed;  // item: the merged entry
  listed.reserve(merged->entries.size());
  for (size_t i = 0; i < merged->entries.size(); i++) {
    const TreeRef r = merged->entries[i];
    std::string_view out = tree_store_output_view(store_of(r), r.index, &buffer);
    if (!out.empty()) listed.push_back({key_hash(key, out), static_cast<uint32_t>(i), 0});
  }
  std::sort(listed.begin(), listed.end(), by_hash);
  auto is_listed = [&](std::string_view name) {
    auto [from, to] = with_hash(listed, key_hash(key, name));
    for (const Hashed* p = from; p < to; p++) {
      const TreeRef r = merged->entries[p->item];
      if (same_key(key, tree_store_output_view(store_of(r), r.index, &other), name)) return true;
    }
    return false;
  };
  std::vector<std::string>& removals = merged->removals;
  for (size_t j = 0; j < old.entries.size(); j++) {
    std::string_view out = tree_store_output_view(old, j, &buffer);
    if (!out.empty() && !is_listed(out)) removals.emplace_back(out);
  }
  for (const std::string& r : old_removing) {
    if (!is_listed(r)) removals.push_back(r);
  }
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
}

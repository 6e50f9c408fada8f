/*
 * Splits a tree's sources among shards by a hash of their paths and later checks that a set of
 * part manifests fits together again. tree_shard_of is used on both sides: it names the shard of a
 * source, and tree_merge_check applies it to every entry to find those listed in the wrong part.
 * The functions share no state and pass results through their return values and out parameters.
 */
#include "tree/tree_shard.h"

#include <algorithm>

#include "util/sha256.h"

uint64_t tree_shard_hash(std::string_view rel) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : rel) {
    // Through unsigned char, so bytes of 0x80 and more hash alike whether char is signed or not.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// count must not be 0. A hash ending in the decimal digit 7 with count 10 gives part 8.
uint32_t tree_shard_of(std::string_view rel, uint32_t count) {
  return static_cast<uint32_t>(tree_shard_hash(rel) % count) + 1;
}

namespace {

// Decimal digits up to the first non-digit; false for none, or beyond max.
const char* read_number(const char* p, uint32_t max, uint32_t* value) {
  const char* start = p;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Tested after every digit, so n never exceeds max before the next multiplication and a long
    // run of digits cannot overflow.
    if (n > max) return nullptr;
    p++;
  }
  if (p == start) return nullptr;
  *value = static_cast<uint32_t>(n);
  return p;
}

// Every decision option: parts that decided their files differently would
// not join into the tree one run makes.
bool same_options(const TreeManifest& a, const TreeManifest& b) {
  const TreeOptionsRecord& x = a.options;
  const TreeOptionsRecord& y = b.options;
  // Missing options on either side count as a difference, even when a manifest is compared with
  // itself. The PSNR limit is compared only when one is set.
  return a.has_options && b.has_options && x.min_saving == y.min_saving &&
         x.has_min_psnr == y.has_min_psnr && (!x.has_min_psnr || x.min_psnr == y.min_psnr) &&
         x.always == y.always && x.quality == y.quality && x.keep == y.keep && x.fold == y.fold &&
         x.strip == y.strip && x.quantize == y.quantize;
}

}  // namespace

// "2/4" gives 2 and 4, while "0/4", "5/4" and "2/4x" are refused. The outputs are written only on
// success.
bool tree_shard_parse(const char* text, uint32_t* index, uint32_t* count) {
  uint32_t k = 0, n = 0;
  const char* p = read_number(text, kTreeShardMax, &k);
  if (p == nullptr || *p != '/') return false;
  p = read_number(p + 1, kTreeShardMax, &n);
  if (p == nullptr || *p != '\0' || k < 1 || k > n) return false;
  *index = k;
  *count = n;
  return true;
}

std::string tree_listing_digest(const std::vector<TreeFound>& found) {
  Sha256 hash;
  sha256_init(&hash);
  for (const TreeFound& f : found) {
    sha256_update(&hash, f.rel, f.rel_size);
    // The separator keeps the names "ab", "c" from hashing like "a", "bc".
    sha256_update(&hash, "\n", 1);
  }
  uint8_t digest[32];
  sha256_final(&hash, digest);
  char hex[65];
  sha256_to_hex(digest, hex);
  return hex;
}

int tree_merge_check(const std::vector<TreeManifest>& parts, TreeMergeCheck* check,
                     TreeManifest* merged) {
  *check = TreeMergeCheck{};
  *merged = TreeManifest{};
  auto fail = [check](int problem, size_t part, size_t other) {
    check->problem = problem;
    check->part = part;
    check->other = other;
    return problem;
  };
  if (parts.empty()) return fail(tree_merge_missing, 0, 0);
  for (size_t i = 0; i < parts.size(); i++) {
    if (!parts[i].has_shard) return fail(tree_merge_not_part, i, i);
  }
  const TreeManifest& first = parts[0];
  // Maps a shard number to the part that holds it, with parts.size() meaning none yet; slot 0
  // stays unused. With three parts it starts as 3, 3, 3, 3, and if part 0 is shard 2, holder[2]
  // becomes 0.
  std::vector<size_t> holder(first.shard.count + size_t{1}, parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    const TreeManifest& p = parts[i];
    // Must come before holder is indexed, because its length follows from the first part's count.
    if (p.shard.count != first.shard.count) return fail(tree_merge_other_count, i, 0);
    if (holder[p.shard.index] != parts.size()) {
      return fail(tree_merge_twice, i, holder[p.shard.index]);
    }
    holder[p.shard.index] = i;
    if (!same_options(p, first)) return fail(tree_merge_other_options, i, 0);
    if (p.shard.sources != first.shard.sources) return fail(tree_merge_other_tree, i, 0);
    if (!p.removing.empty()) return fail(tree_merge_unfinished, i, i);
    for (const TreeEntry& e : p.entries) {
      if (tree_shard_of(e.source, p.shard.count) != p.shard.index) {
        check->source = e.source;
        return fail(tree_merge_stray, i, i);
      }
    }
  }
  for (uint32_t k = 1; k <= first.shard.count; k++) {
    if (holder[k] == parts.size()) {
      check->shard = k;
      return fail(tree_merge_missing, 0, 0);
    }
  }

  merged->has_options = true;
  merged->options = first.options;
  size_t total = 0;
  for (const TreeManifest& p : parts) total += p.entries.size();
  merged->entries.reserve(total);
  for (const TreeManifest& p : parts) {
    merged->entries.insert(merged->entries.end(), p.entries.begin(), p.entries.end());
  }
  // Each part is sorted and the parts hold different sources.
  std::sort(merged->entries.begin(), merged->entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.source < b.source; });
  if (!tree_manifest_valid(*merged)) {
    // Sources differ across shards, so only two outputs of one name remain.
    std::vector<const TreeEntry*> by_output;
    // The pointers lead into merged->entries, so that vector must stay untouched until the search
    // is over.
    for (const TreeEntry& e : merged->entries) {
      if (!e.output.empty()) by_output.push_back(&e);
    }
    std::sort(by_output.begin(), by_output.end(),
              [](const TreeEntry* a, const TreeEntry* b) { return a->output < b->output; });
    // Sorting has made equal outputs neighbours. With several collisions, the last pair found is
    // the one reported.
    for (size_t i = 1; i < by_output.size(); i++) {
      if (by_output[i - 1]->output == by_output[i]->output) check->source = by_output[i]->source;
    }
    *merged = TreeManifest{};
    return fail(tree_merge_collision, 0, 0);
  }
  return tree_merge_ok;
}

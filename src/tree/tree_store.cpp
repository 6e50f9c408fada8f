/*
 * Keeps manifest entries in compact form and turns them back into TreeEntry values on demand.
 * tree_store_add packs an entry into a fixed-size record, puts its source name into an arena of
 * character blocks and replaces the output name by a rule wherever the source name can give it
 * back. tree_store_get reverses this, and the list functions offer the same decoding through a
 * callback, over one store or over references into two. Entries stay in the order they were added,
 * which tree_store_find needs to be the order of their sources.
 */
#include "tree/tree_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/names.h"
#include "util/sha256.h"

namespace {

// Blocks, side texts and entries are addressed by 32-bit numbers, so additions are refused before
// a count outgrows them.
constexpr uint32_t kMaxIndex = std::numeric_limits<uint32_t>::max();

// Copies text into the arena: into the last block when it fits, else into
// a new block (of its own size when it is larger than a block).
bool put_text(TreeStore* store, const std::string& text, TreeText* at) {
  if (text.size() >= kMaxIndex || store->blocks.size() >= kMaxIndex) return false;
  const uint32_t size = static_cast<uint32_t>(text.size());
  // A block of its own size counts as full whatever used says: used may then exceed
  // kTreeStoreBlock, and the subtraction no longer tells the room left. Space left at the end of
  // an abandoned block is not used again.
  if (store->blocks.empty() || kTreeStoreBlock - store->used < size ||
      store->block_sizes.back() != kTreeStoreBlock) {
    const uint32_t room = std::max(size, kTreeStoreBlock);
    store->blocks.emplace_back(new char[room]);
    store->block_sizes.push_back(room);
    store->used = 0;
  }
  at->block = static_cast<uint32_t>(store->blocks.size() - 1);
  at->offset = store->used;
  at->size = size;
  if (size > 0) std::memcpy(store->blocks.back().get() + store->used, text.data(), size);
  store->used += size;
  return true;
}

// Uppercase digits are refused: only the bytes are stored, so their spelling could not be given
// back.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lowercase hex digits into 32 bytes; false for anything else.
bool hash_bytes(const std::string& hex, uint8_t bytes[32]) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a7" becomes 10 * 16 + 7 = 167.
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

// Every check that can refuse the entry comes before entries and texts are changed, so after false
// both are as they were.
bool tree_store_add(TreeStore* store, const TreeEntry& e) {
  if (store->entries.size() >= kMaxIndex) return false;
  TreeStoreEntry s = {};
  s.action = static_cast<uint8_t>(e.action);
  s.has_size = e.has_size;
  // Values whose flag is off are stored as zero, so whatever e held there does not come back from
  // tree_store_get.
  s.width = e.has_size ? e.width : 0;
  s.height = e.has_size ? e.height : 0;
  s.source_bytes = e.source_bytes;
  s.output_bytes = e.output_bytes;
  s.has_psnr = e.has_psnr;
  s.psnr_colour = e.has_psnr ? e.psnr_colour : 0;
  s.psnr_alpha = e.has_psnr ? e.psnr_alpha : 0;
  s.has_sha256 = !e.sha256.empty();
  if (s.has_sha256 && !hash_bytes(e.sha256, s.sha256)) return false;
  // Which rule gives the output: the one the action names first, so that a
  // store of this program's manifests holds no output at all.
  if (e.output.empty()) {
    // The rule must reproduce the output exactly. A folded entry whose output equals its source
    // therefore falls through to tree_output_other and keeps its text.
    s.output_rule = tree_output_none;
  } else if (e.action != tree_action_folded && e.output == e.source) {
    s.output_rule = tree_output_source;
  } else if (e.action == tree_action_folded && e.output == tree_folded_name(e.source)) {
    s.output_rule = tree_output_folded;
  } else {
    s.output_rule = tree_output_other;
  }
  s.has_error = !e.error.empty();
  // One side text an entry: an error belongs to a failed entry, which has
  // no output.
  if (s.has_error && s.output_rule == tree_output_other) return false;
  // One index, s.text, serves both kinds of text; output_rule and has_error tell a reader which
  // one it is. That is why an entry needing both is refused above.
  const std::string* side = s.output_rule == tree_output_other ? &e.output
                            : s.has_error                      ? &e.error
                                                               : nullptr;
  if (side != nullptr && store->texts.size() >= kMaxIndex) return false;
  // The arena only grows: a refusal past this point would leave the name
  // unused in it, which costs room but no meaning.
  if (!put_text(store, e.source, &s.source)) return false;
  if (side != nullptr) {
    // Taken before the push, so it is the index the new text gets.
    s.text = static_cast<uint32_t>(store->texts.size());
    store->texts.push_back(*side);
  }
  store->entries.push_back(s);
  return true;
}

// The view points into the store or, for a folded name, into *buffer, so it must not be used after
// either has changed or gone.
std::string_view tree_store_output_view(const TreeStore& store, size_t i, std::string* buffer) {
  const TreeStoreEntry& s = store.entries[i];
  switch (s.output_rule) {
    case tree_output_source:
      return tree_store_text(store, s.source);
    case tree_output_folded:
      *buffer = tree_folded_name(std::string(tree_store_text(store, s.source)));
      return *buffer;
    case tree_output_other:
      return store.texts[s.text];
    default:
      return std::string_view();
  }
}

std::string tree_store_output(const TreeStore& store, size_t i) {
  std::string buffer;
  // Copied into a string of its own because the view may refer to the local buffer.
  return std::string(tree_store_output_view(store, i, &buffer));
}

// Optional fields are cleared when absent, so one TreeEntry can be reused for many calls without
// keeping the previous entry's hash or error.
void tree_store_get(const TreeStore& store, size_t i, TreeEntry* e) {
  const TreeStoreEntry& s = store.entries[i];
  e->source.assign(tree_store_text(store, s.source));
  e->output = tree_store_output(store, i);
  e->action = s.action;
  e->has_size = s.has_size;
  e->width = s.width;
  e->height = s.height;
  e->source_bytes = s.source_bytes;
  e->output_bytes = s.output_bytes;
  e->has_psnr = s.has_psnr;
  e->psnr_colour = s.psnr_colour;
  e->psnr_alpha = s.psnr_alpha;
  if (s.has_sha256) {
    char hex[65];
    sha256_to_hex(s.sha256, hex);
    e->sha256.assign(hex, 64);
  } else {
    e->sha256.clear();
  }
  if (s.has_error) {
    e->error = store.texts[s.text];
  } else {
    e->error.clear();
  }
}

// Binary search, valid only while the entries are sorted by source in byte order. SIZE_MAX means
// the source is not there.
size_t tree_store_find(const TreeStore& store, std::string_view source) {
  auto it = std::lower_bound(store.entries.begin(), store.entries.end(), source,
                             [&store](const TreeStoreEntry& e, std::string_view s) {
                               return tree_store_text(store, e.source) < s;
                             });
  // lower_bound gives the first source not below the wanted one, which may be a different name or
  // the end.
  if (it == store.entries.end() || tree_store_text(store, it->source) != source) return SIZE_MAX;
  return static_cast<size_t>(it - store.entries.begin());
}

void tree_store_to_entries(const TreeStore& store, std::vector<TreeEntry>* entries) {
  entries->resize(store.entries.size());
  for (size_t i = 0; i < store.entries.size(); i++) tree_store_get(store, i, &(*entries)[i]);
}

// Stops at the first refused entry; the store then holds those before it.
bool tree_store_from_entries(const std::vector<TreeEntry>& entries, TreeStore* store) {
  *store = TreeStore{};
  store->entries.reserve(entries.size());
  for (const TreeEntry& e : entries) {
    if (!tree_store_add(store, e)) return false;
  }
  return true;
}

// The list refers to the store without copying it, so the store must outlive it. The length is
// taken now, and entries added later are not counted.
TreeEntryList tree_store_list(const TreeStore& store) {
  auto get = [](const void* user, size_t i, TreeEntry* e) {
    tree_store_get(*static_cast<const TreeStore*>(user), i, e);
  };
  return {store.entries.size(), get, &store};
}

TreeEntryList tree_refs_list(const TreeRefs* refs) {
  auto get = [](const void* user, size_t i, TreeEntry* e) {
    const TreeRefs* r = static_cast<const TreeRefs*>(user);
    // ref.fresh chooses the store and ref.index the entry within it, so one list can draw on both
    // stores in any order. The references and both stores must live as long as the list.
    const TreeRef ref = (*r->refs)[i];
    tree_store_get(ref.fresh ? *r->fresh : *r->old, ref.index, e);
  };
  return {refs->refs->size(), get, refs};
}

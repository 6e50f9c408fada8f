// A manifest's entries held compactly, for trees of a million files: every
// path in one arena of large blocks (no allocation per name), the SHA-256
// as its 32 bytes, the output not held at all when it is the name the
// entry's action gives its source (the rule every manifest this program
// writes follows), and texts that few entries have (errors, outputs that
// follow no rule) in a side table. About 100 bytes an entry beside its
// source's name, where a TreeEntry takes some 350.
//
// TreeEntry stays the type of a whole entry: tree_store_get makes one
// where code needs it (a --json line, a report row, a job redone).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree_manifest.h"

// A text in the store's arena.
struct TreeText {
  uint32_t block;   // index into TreeStore::blocks
  uint32_t offset;  // of its first byte in that block
  uint32_t size;    // bytes, 0..UINT32_MAX
};

enum TreeOutputRule {
  tree_output_none = 0,    // a failed entry: no output
  tree_output_source = 1,  // the source's own name (kept, copied)
  tree_output_folded = 2,  // tree_folded_name of the source
  tree_output_other = 3,   // none of these: TreeStore::texts[text]
};

struct TreeStoreEntry {
  TreeText source;
  uint32_t text;        // index into TreeStore::texts: the error of a failed entry, the output
                        //   of a tree_output_other one; unused otherwise
  uint8_t action;       // a TreeAction
  uint8_t output_rule;  // a TreeOutputRule
  bool has_size;        // width and height hold
  bool has_sha256;      // sha256 holds (false only for a failed entry)
  bool has_psnr;        // the PSNR figures hold
  bool has_error;       // texts[text] is the error
  uint32_t width;       // 1..2^31-1
  uint32_t height;      // 1..2^31-1
  uint64_t source_bytes;
  uint64_t output_bytes;
  double psnr_colour;  // dB, +infinity for an exact fold
  double psnr_alpha;
  uint8_t sha256[32];
};

struct TreeStore {
  std::vector<TreeStoreEntry> entries;
  std::vector<std::string> texts;               // errors, and outputs of no rule
  std::vector<std::unique_ptr<char[]>> blocks;  // the arena: kTreeStoreBlock bytes each, or
  std::vector<uint32_t> block_sizes;            //   one text's size for a larger text
  uint32_t used = 0;                            // bytes taken in blocks.back()
};

// 1 MiB: a million names of 40 bytes fill 40 blocks, and the arena never
// moves a name once written (no doubling, no copy of the whole).
constexpr uint32_t kTreeStoreBlock = 1u << 20;

// Appends an entry (its fields as tree_manifest_valid requires them).
// False, with the store as it was, past what the store can index: 2^32 - 1
// entries, texts, blocks, or a text of 4 GiB.
bool tree_store_add(TreeStore* store, const TreeEntry& entry);

// Entry i whole, into *entry (its strings' room reused).
void tree_store_get(const TreeStore& store, size_t i, TreeEntry* entry);

inline std::string_view tree_store_text(const TreeStore& store, const TreeText& text) {
  return std::string_view(store.blocks[text.block].get() + text.offset, text.size);
}

inline std::string_view tree_store_source(const TreeStore& store, size_t i) {
  return tree_store_text(store, store.entries[i].source);
}

// Entry i's output ("" for a failed entry).
std::string tree_store_output(const TreeStore& store, size_t i);
// The same as a view into the store, copied into *buffer only when the
// store does not hold its text (a folded name): no allocation a name where
// a million of them are looked at.
std::string_view tree_store_output_view(const TreeStore& store, size_t i, std::string* buffer);

// The entry whose source is source, or SIZE_MAX; the entries sorted by
// source, as a manifest's are.
size_t tree_store_find(const TreeStore& store, std::string_view source);

// A whole list of entries as a TreeManifest holds them, and back.
void tree_store_to_entries(const TreeStore& store, std::vector<TreeEntry>* entries);
bool tree_store_from_entries(const std::vector<TreeEntry>& entries, TreeStore* store);

// An entry of one of two stores: the previous manifest's (fresh false) or
// this run's new ones (fresh true).
struct TreeRef {
  uint32_t index;
  bool fresh;
};

// Entries of two stores, in the order of refs: the manifest a run writes.
struct TreeRefs {
  const TreeStore* old;
  const TreeStore* fresh;
  const std::vector<TreeRef>* refs;
};

// refs as a list for tree_manifest_emit_list; *refs outlives the list.
TreeEntryList tree_refs_list(const TreeRefs* refs);

inline const TreeStore& tree_ref_store(const TreeStore& old, const TreeStore& fresh, TreeRef ref) {
  return ref.fresh ? fresh : old;
}

// The entries of the store as a list for tree_manifest_emit_list.
TreeEntryList tree_store_list(const TreeStore& store);

// Reads a manifest piece by piece: get puts up to size bytes of the text
// into data and says how many, 0 at its end. Accepts exactly what
// tree_manifest_parse accepts; the entries go into *store and the rest into
// *head (whose entries stay empty). False (both cleared) otherwise. Holds
// the longest single value of the text at a time, not the text.
bool tree_manifest_read(size_t (*get)(void* user, char* data, size_t size), void* user,
                        TreeManifest* head, TreeStore* store);

// Fuzzes tree_manifest_read, the reader that takes a manifest piece by
// piece into the compact store, against tree_manifest_parse, which reads
// the whole text: both must accept exactly the same texts and find the
// same manifest in them, whatever the size of the pieces. The piece size
// comes from the input's length, so one corpus tries pieces of one byte,
// a few bytes and more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tree/tree_manifest.h"
#include "tree/tree_store.h"

namespace {

struct Pieces {
  const char* text;
  size_t size;
  size_t at;
  size_t piece;
};

size_t give(void* user, char* data, size_t size) {
  Pieces* p = static_cast<Pieces*>(user);
  size_t n = std::min({size, p->piece, p->size - p->at});
  std::memcpy(data, p->text + p->at, n);
  p->at += n;
  return n;
}

// Both readers' manifests, compared through the writer: the same text
// means the same options, removals, shard record and entries.
bool same(const TreeManifest& whole, const TreeManifest& head, const TreeStore& store) {
  std::string a, b;
  if (!tree_manifest_json(whole, &a)) return false;
  auto put = [](void* user, const char* data, size_t size) {
    static_cast<std::string*>(user)->append(data, size);
    return true;
  };
  if (!head.entries.empty() || !tree_manifest_emit_list(head, tree_store_list(store), put, &b)) {
    return false;
  }
  return a == b && whole.has_options == head.has_options && whole.has_shard == head.has_shard;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  TreeManifest whole;
  const bool parsed = tree_manifest_parse(text, size, &whole);
  static const size_t kPieces[] = {1, 2, 3, 7, 64, 1 << 16};
  Pieces pieces = {text, size, 0, kPieces[size % 6]};
  TreeManifest head;
  TreeStore store;
  const bool read = tree_manifest_read(give, &pieces, &head, &store);
  if (parsed != read) std::abort();
  if (!read && (!store.entries.empty() || head.has_options || !head.removing.empty())) {
    std::abort();
  }
  if (read && !same(whole, head, store)) std::abort();
  return 0;
}

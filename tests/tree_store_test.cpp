// The compact entry store and the reader that fills it piece by piece:
// the reader against tree_manifest_parse (the same texts accepted, the same
// manifest found), and entries through the store and back unchanged.
#include "tree/tree_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/names.h"

namespace {

struct Pieces {
  const std::string* text;
  size_t at;
  size_t piece;
};

size_t give(void* user, char* data, size_t size) {
  Pieces* p = static_cast<Pieces*>(user);
  size_t n = std::min({size, p->piece, p->text->size() - p->at});
  std::memcpy(data, p->text->data() + p->at, n);
  p->at += n;
  return n;
}

std::string emitted(const TreeManifest& head, const TreeStore& store) {
  std::string text;
  auto put = [](void* user, const char* data, size_t size) {
    static_cast<std::string*>(user)->append(data, size);
    return true;
  };
  EXPECT_TRUE(tree_manifest_emit_list(head, tree_store_list(store), put, &text));
  return text;
}

// Both readers on text, in pieces of piece bytes: the same verdict and,
// once written again, the same manifest.
void expect_same_reading(const std::string& text, size_t piece) {
  TreeManifest whole;
  const bool parsed = tree_manifest_parse(text.data(), text.size(), &whole);
  Pieces pieces = {&text, 0, piece};
  TreeManifest head;
  TreeStore store;
  const bool read = tree_manifest_read(give, &pieces, &head, &store);
  ASSERT_EQ(parsed, read) << "pieces of " << piece << ": " << text;
  if (!read) {
    EXPECT_TRUE(store.entries.empty());
    return;
  }
  std::string expected;
  ASSERT_TRUE(tree_manifest_json(whole, &expected));
  EXPECT_EQ(emitted(head, store), expected);
}

std::vector<std::string> corpus() {
  std::vector<std::string> texts;
  const std::filesystem::path folder =
      std::filesystem::path(PIXFOLD_SOURCE_DIR) / "fuzz" / "corpus" / "manifest_fuzz";
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    texts.push_back(bytes.str());
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

TreeEntry entry(const std::string& source, int action, const std::string& output) {
  TreeEntry e = {};
  e.source = source;
  e.output = output;
  e.action = action;
  e.source_bytes = 100;
  e.output_bytes = action == tree_action_failed ? 0 : 60;
  e.sha256 = std::string(64, 'c');
  if (action == tree_action_folded) {
    e.has_size = true;
    e.width = 3;
    e.height = 5;
    e.has_psnr = true;
    e.psnr_colour = 41.25;
    e.psnr_alpha = HUGE_VAL;
  }
  if (action == tree_action_failed) e.error = "not a PNG";
  return e;
}

// Every seed manifest, every prefix of it and every text with one byte
// left out, read in pieces from one byte to all at once: the two readers
// never disagree.
TEST(TreeStore, ReaderAgreesWithParse) {
  size_t accepted = 0;
  for (const std::string& text : corpus()) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      expect_same_reading(text, piece);
    }
    // Cut and damaged at up to some 300 places a seed, every byte near its
    // ends (the fuzz target, manifest_stream_fuzz, tries everywhere).
    const size_t step = text.size() > 300 ? text.size() / 200 : 1;
    for (size_t cut = 0; cut < text.size(); cut += cut < 50 || cut + 50 > text.size() ? 1 : step) {
      expect_same_reading(text.substr(0, cut), 2);
      expect_same_reading(text.substr(0, cut) + text.substr(cut + 1), 5);
    }
    TreeManifest m;
    accepted += tree_manifest_parse(text.data(), text.size(), &m);
  }
  EXPECT_GE(accepted, 5u);  // the seeds hold both kinds
}

// Outputs that follow no naming rule are held as texts of their own, and
// come back, as do errors, figures and hashes.
TEST(TreeStore, EntriesComeBackWhole) {
  std::vector<TreeEntry> entries = {
      entry("a.png", tree_action_folded, "a_png.jpg"),
      entry("b.png", tree_action_folded, "elsewhere/b.jpg"),  // no rule gives it
      entry("c.png", tree_action_kept, "c.png"),
      entry("d.txt", tree_action_copied, "other.txt"),  // no rule gives it
      entry("e.PNG", tree_action_failed, ""),
      entry("f.txt", tree_action_copied, "f.txt"),
  };
  entries[4].sha256.clear();
  TreeStore store;
  ASSERT_TRUE(tree_store_from_entries(entries, &store));
  const int rules[] = {tree_output_folded, tree_output_other, tree_output_source,
                       tree_output_other,  tree_output_none,  tree_output_source};
  ASSERT_EQ(store.entries.size(), entries.size());
  std::vector<TreeEntry> back;
  tree_store_to_entries(store, &back);
  for (size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(entries[i].source);
    EXPECT_EQ(store.entries[i].output_rule, rules[i]);
    EXPECT_EQ(tree_entry_json(back[i]), tree_entry_json(entries[i]));
    EXPECT_EQ(tree_store_output(store, i), entries[i].output);
    EXPECT_EQ(tree_store_find(store, entries[i].source), i);
  }
  EXPECT_EQ(store.texts.size(), 3u);  // two outputs, one error
  EXPECT_EQ(tree_store_find(store, "b.pn"), SIZE_MAX);
  EXPECT_EQ(tree_store_find(store, "g"), SIZE_MAX);
  // Two entries with one output are refused by the list's rules as by the
  // manifest's.
  entries[3].output = "a_png.jpg";
  ASSERT_TRUE(tree_store_from_entries(entries, &store));
  TreeManifest head;
  EXPECT_FALSE(tree_manifest_list_valid(head, tree_store_list(store)));
}

// Many names fill many blocks, a name longer than a block gets one of its
// own, and every name comes back as it went in; a manifest of them reads
// back the same in pieces.
TEST(TreeStore, NamesAcrossBlocks) {
  TreeManifest m;
  const std::string long_name = std::string(kTreeStoreBlock + 10, 'x') + ".txt";
  for (int i = 0; i < 40000; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "set%02d/pack%04d/sprite%07d.png", i / 10000, i / 500, i);
    m.entries.push_back(entry(name, i % 3 == 0 ? tree_action_folded : tree_action_kept,
                              i % 3 == 0 ? tree_folded_name(name) : name));
    if (i == 20000) m.entries.push_back(entry("set02/" + long_name, tree_action_copied, ""));
  }
  m.entries[20001].output = m.entries[20001].source;
  std::sort(m.entries.begin(), m.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.source < b.source; });
  TreeStore store;
  ASSERT_TRUE(tree_store_from_entries(m.entries, &store));
  EXPECT_GT(store.blocks.size(), 2u);
  EXPECT_TRUE(store.texts.empty());
  for (size_t i = 0; i < m.entries.size(); i++) {
    ASSERT_EQ(tree_store_source(store, i), m.entries[i].source);
  }
  std::string text;
  ASSERT_TRUE(tree_manifest_json(m, &text));
  expect_same_reading(text, size_t{1} << 16);
}

}  // namespace

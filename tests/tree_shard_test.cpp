/*
 * Exercises the splitting of a tree into numbered parts and the joining of those parts again. A
 * source path is hashed, the hash picks its part, and each part's manifest carries a record of its
 * index, the part count and a 64-character value for the listing of sources. The first tests pin
 * the hash, the "k/N" text and the record's trip through JSON. The merge tests then build one
 * whole manifest, deal its entries out with tree_shard_of, and hand the parts to tree_merge_check,
 * which must either give the whole back or name the fault.
 */
#include "tree/tree_shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tree/tree_manifest.h"

namespace {

// Shared by every part that make_tree builds, so a merge sees them as parts of one tree; the
// "another tree" case changes it in a single part.
const std::string kListing(64, 'a');

TEST(TreeShardHash, PublishedFnv1a64Vectors) {
  // From the FNV reference test suite (Fowler, Noll, Vo).
  struct Case {
    const char* text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(tree_shard_hash(c.text), c.hash) << c.text;
  // The part is the hash mod N, plus 1: 0xaf63dc4c8601ec8c is
  // 12638187200555641996, whose digit sum 88 leaves 1 when divided by 3.
  EXPECT_EQ(tree_shard_of("a", 3), 2u);
  // With N = 1 the remainder is 0 for any hash, so the one part takes every source.
  EXPECT_EQ(tree_shard_of("a", 1), 1u);
}

TEST(TreeShardParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t index, count;
  };
  // The index runs from 1 to the count and the count stops at 1000000. Both numbers must be bare
  // digits with nothing before, between or after them but the slash.
  const Case cases[] = {
      {"1/1", true, 1, 1},
      {"2/3", true, 2, 3},
      {"3/3", true, 3, 3},
      {"1000000/1000000", true, 1000000, 1000000},
      {"0/3", false, 0, 0},
      {"4/3", false, 0, 0},
      {"1/0", false, 0, 0},
      {"1/1000001", false, 0, 0},
      {"1", false, 0, 0},
      {"1/", false, 0, 0},
      {"/3", false, 0, 0},
      {"1/3 ", false, 0, 0},
      {"+1/3", false, 0, 0},
      {"1/3/4", false, 0, 0},
      {"99999999999/3", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t index = 0, count = 0;
    EXPECT_EQ(tree_shard_parse(c.text, &index, &count), c.ok) << c.text;
    // After a refusal the outputs are not looked at, so the zeros in the failing rows are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(index, c.index) << c.text;
      EXPECT_EQ(count, c.count) << c.text;
    }
  }
}

// Both byte counts are the length of the path, 5 for "x.txt", so entries can be made without real
// files.
TreeEntry copied(const std::string& source) {
  TreeEntry e = {};
  e.source = source;
  e.output = source;
  e.action = tree_action_copied;
  e.source_bytes = e.output_bytes = source.size();
  e.sha256 = std::string(64, 'b');
  return e;
}

TEST(TreeShardManifest, RecordRoundTripsAndIsChecked) {
  TreeManifest m;
  m.has_options = true;
  m.options = {10, false, 0, false, 80, {}, {}};
  m.has_shard = true;
  m.shard = {2, 3, kListing};
  m.entries = {copied("x.txt")};
  std::string text;
  ASSERT_TRUE(tree_manifest_json(m, &text));
  EXPECT_NE(text.find(",\"shard\":{\"index\":2,\"count\":3,\"sources\":\"" + kListing + "\"}"),
            std::string::npos)
      << text;
  TreeManifest back;
  ASSERT_TRUE(tree_manifest_parse(text.data(), text.size(), &back));
  EXPECT_TRUE(back.has_shard);
  EXPECT_EQ(back.shard.index, 2u);
  EXPECT_EQ(back.shard.count, 3u);
  EXPECT_EQ(back.shard.sources, kListing);

  // Records no writer makes are neither written nor read.
  const TreeShardRecord wrong[] = {
      {0, 3, kListing}, {4, 3, kListing},
      {1, 0, kListing}, {1, kTreeShardMax + 1, kListing},
      {1, 3, "abc"},    {1, 3, std::string(64, 'G')},
  };
  // Each record is tried twice. The writer refuses to produce it, so the reader's turn needs it
  // spliced into the good text from above.
  for (const TreeShardRecord& w : wrong) {
    TreeManifest bad = m;
    bad.shard = w;
    std::string none;
    EXPECT_FALSE(tree_manifest_json(bad, &none)) << w.index << "/" << w.count << " " << w.sources;
    std::string edited = text;
    // Large enough for two 10-digit numbers and 64 characters of sources: 116 characters and the
    // terminating zero.
    char record[128];
    std::snprintf(record, sizeof record, "{\"index\":%u,\"count\":%u,\"sources\":\"%s\"}", w.index,
                  w.count, w.sources.c_str());
    size_t at = edited.find("{\"index\"");
    // No sources value holds a brace, so the first '}' after the start closes the record; the + 1
    // replaces that brace too.
    edited.replace(at, edited.find('}', at) + 1 - at, record);
    EXPECT_FALSE(tree_manifest_parse(edited.data(), edited.size(), &back)) << edited;
  }
}

// The parts of a tree as three --shard runs would record them.
struct Tree {
  TreeManifest whole;
  std::vector<TreeManifest> parts;
};

// Part k ends up at parts[k - 1], which the edits in RefusesEachFault rely on.
Tree make_tree(uint32_t count) {
  Tree t;
  t.whole.has_options = true;
  t.whole.options = {10, true, 30, false, 80, {}, {}};
  for (int i = 0; i < 40; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%02d.txt", i % 3, i);
    t.whole.entries.push_back(copied(name));
  }
  // The loop deals names out as d0, d1, d2, d0 and so on, so they need sorting by source. The
  // parts are filtered from this list in order and stay sorted as well.
  std::sort(t.whole.entries.begin(), t.whole.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.source < b.source; });
  for (uint32_t k = 1; k <= count; k++) {
    TreeManifest p;
    p.has_options = true;
    p.options = t.whole.options;
    p.has_shard = true;
    p.shard = {k, count, kListing};
    for (const TreeEntry& e : t.whole.entries) {
      if (tree_shard_of(e.source, count) == k) p.entries.push_back(e);
    }
    t.parts.push_back(p);
  }
  return t;
}

TEST(TreeMergeCheck, JoinsThePartsIntoTheWholeTree) {
  Tree t = make_tree(3);
  // An empty part would make the join prove less.
  for (const TreeManifest& p : t.parts) EXPECT_FALSE(p.entries.empty());
  // In any order.
  std::vector<TreeManifest> parts = {t.parts[2], t.parts[0], t.parts[1]};
  TreeMergeCheck check;
  TreeManifest merged;
  ASSERT_EQ(tree_merge_check(parts, &check, &merged), tree_merge_ok);
  std::string got, want;
  ASSERT_TRUE(tree_manifest_json(merged, &got));
  ASSERT_TRUE(tree_manifest_json(t.whole, &want));
  // Comparing the JSON covers options and entries at once, and a shard record left in the merged
  // manifest would show up, as the whole one sets none.
  EXPECT_EQ(got, want);
}

TEST(TreeMergeCheck, RefusesEachFault) {
  struct Case {
    const char* name;
    // Changes the three good parts in place, [0] being part 1, to plant the fault that problem
    // names.
    void (*edit)(std::vector<TreeManifest>* parts);
    int problem;
  };
  const Case cases[] = {
      {"whole tree among the parts",
       [](std::vector<TreeManifest>* p) { (*p)[1].has_shard = false; }, tree_merge_not_part},
      {"other N", [](std::vector<TreeManifest>* p) { (*p)[2].shard.count = 4; },
       tree_merge_other_count},
      {"a part twice", [](std::vector<TreeManifest>* p) { p->push_back((*p)[0]); },
       tree_merge_twice},
      {"a part missing", [](std::vector<TreeManifest>* p) { p->pop_back(); }, tree_merge_missing},
      {"other floor", [](std::vector<TreeManifest>* p) { (*p)[1].options.min_psnr = 31; },
       tree_merge_other_options},
      {"other quality", [](std::vector<TreeManifest>* p) { (*p)[2].options.quality = 90; },
       tree_merge_other_options},
      {"other --keep", [](std::vector<TreeManifest>* p) { (*p)[0].options.keep = {"ui/**"}; },
       tree_merge_other_options},
      {"other --fold", [](std::vector<TreeManifest>* p) { (*p)[1].options.fold = {"*.png"}; },
       tree_merge_other_options},
      {"--strip in one", [](std::vector<TreeManifest>* p) { (*p)[2].options.strip = true; },
       tree_merge_other_options},
      {"--quantize in one", [](std::vector<TreeManifest>* p) { (*p)[0].options.quantize = true; },
       tree_merge_other_options},
      {"no options", [](std::vector<TreeManifest>* p) { (*p)[0].has_options = false; },
       tree_merge_other_options},
      {"another tree",
       [](std::vector<TreeManifest>* p) { (*p)[2].shard.sources = std::string(64, 'c'); },
       tree_merge_other_tree},
      {"a stray source",
       [](std::vector<TreeManifest>* p) { (*p)[0].entries.push_back((*p)[1].entries.back()); },
       tree_merge_stray},
      {"unfinished", [](std::vector<TreeManifest>* p) { (*p)[1].removing = {"old.txt"}; },
       tree_merge_unfinished},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the edit before it altered its parts.
    Tree t = make_tree(3);
    c.edit(&t.parts);
    TreeMergeCheck check;
    TreeManifest merged;
    EXPECT_EQ(tree_merge_check(t.parts, &check, &merged), c.problem) << c.name;
    // A refused merge must not hand back entries from the parts it had already accepted.
    EXPECT_TRUE(merged.entries.empty()) << c.name;
  }
}

}  // namespace

// pixfold-tree's planning rules on their own: what a rerun redoes, keeps
// and removes, given the previous manifest, the options, what the walk
// found in SRC and what stands in OUT.
#include "tree/tree_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds a whole manifest entry. The default sizes are chosen to fit the helpers below: 100 source
// bytes equal found()'s default size, and 60 output bytes equal the output state the first-look
// test calls intact. A failed entry gets zero output bytes and an error text, but still the dummy
// hash, which failure() clears again.
TreeEntry entry(const std::string& source, int action, const std::string& output,
                uint64_t source_bytes = 100, uint64_t output_bytes = 60) {
  TreeEntry e = {};
  e.source = source;
  e.action = action;
  e.output = output;
  e.source_bytes = source_bytes;
  e.output_bytes = action == tree_action_failed ? 0 : output_bytes;
  e.sha256 = std::string(64, 'a');
  if (action == tree_action_failed) e.error = "cannot read file";
  return e;
}

// A source as the walk records it, its path in an arena that outlives
// every test here.
TreeFound found(const std::string& rel, uint64_t size = 100, int64_t modified = 10,
                int kind = tree_found_file) {
  static TreeWalk arena;
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
  // cannot stand in a function that returns one.
  EXPECT_TRUE(tree_walk_add(&arena, rel, kind, tree_has_png_extension(rel), size, modified));
  return arena.found.back();
}

// The identity key: two names clash only when they are equal byte for byte. The merge test also
// compares against this function's address to decide whether to repeat a case with a null key.
std::string same(const std::string& rel) { return rel; }

// Folds only ASCII A to Z, by adding 32, so "A_png.jpg" becomes "a_png.jpg"; every other byte
// passes through. It imitates a file system where letter case does not count.
std::string lower(const std::string& rel) {
  std::string k = rel;
  for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return k;
}

// The row "same size, older than its output" is the baseline that needs no work; most other rows
// change one thing from it and show whether that forces a redo or only a hash of the source.
TEST(TreePlan, FirstLook) {
  const TreeEntry folded = entry("a.png", tree_action_folded, "a_png.jpg");
  const TreeEntry kept = entry("a.png", tree_action_kept, "a.png", 100, 100);
  const TreeEntry copied = entry("a.txt", tree_action_copied, "a.txt", 100, 100);
  const TreeEntry failed = entry("a.png", tree_action_failed, "");
  // In order: the output exists, has 60 bytes, was modified at 20. The 60 matches the folded entry
  // only; rows built on the kept or copied entry pass {true, 100, 20} instead, since those outputs
  // are as large as their source.
  const TreeOutputState intact = {true, 60, 20};  // written after the source (10)
  struct Case {
    const char* what;
    // Null when the previous manifest has no entry for the source.
    const TreeEntry* old;
    TreeFound found;
    // The output name this run would give the source, empty when there is none to use. A fold
    // whose name is no longer free arrives here as empty and must be redone.
    std::string expected;
    TreeOutputState output;
    // False when the options that decide between folding and keeping changed since the last run.
    // That makes a PNG's old result void, whether folded or kept, but a plain copy does not depend
    // on them and stays unchanged.
    bool decisions_same;
    int look;
  };
  // Times decide only once the sizes agree. A source of 101 bytes against a recorded 100 has
  // surely changed, so it is redone without hashing. At equal size, a source modified at 10 with
  // an output from 20 is unchanged, while 30 against 20 needs a hash. So does 20 against 20,
  // because within one tick nobody can tell which write came last.
  const Case cases[] = {
      {"no previous entry", nullptr, found("a.png"), "", intact, true, tree_look_redo},
      {"previously failed", &failed, found("a.png"), "", intact, true, tree_look_redo},
      {"same size, older than its output", &folded, found("a.png"), "a_png.jpg", intact, true,
       tree_look_unchanged},
      {"touched after its output", &folded, found("a.png", 100, 30), "a_png.jpg", intact, true,
       tree_look_hash},
      {"modified in the output's very tick", &folded, found("a.png", 100, 20), "a_png.jpg", intact,
       true, tree_look_hash},
      {"another size", &folded, found("a.png", 101), "a_png.jpg", intact, true, tree_look_redo},
      {"output missing", &folded, found("a.png"), "a_png.jpg", {false, 0, 0}, true, tree_look_redo},
      {"output of another size",
       &folded,
       found("a.png"),
       "a_png.jpg",
       {true, 61, 20},
       true,
       tree_look_redo},
      {"decision options changed, PNG", &folded, found("a.png"), "a_png.jpg", intact, false,
       tree_look_redo},
      {"decision options changed, kept PNG",
       &kept,
       found("a.png"),
       "a.png",
       {true, 100, 20},
       false,
       tree_look_redo},
      {"decision options changed, copied file",
       &copied,
       found("a.txt"),
       "a.txt",
       {true, 100, 20},
       false,
       tree_look_unchanged},
      {"the fold lost its name", &folded, found("a.png"), "", intact, true, tree_look_redo},
      {"a PNG whose entry says copied",
       &copied,
       found("a.txt.png"),
       "a.txt",
       {true, 100, 20},
       true,
       tree_look_redo},
      {"now a broken link", &folded, found("a.png", 0, 0, tree_found_broken_link), "a_png.jpg",
       intact, true, tree_look_redo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_first_look(c.old, c.found, c.expected, c.output, c.decisions_same), c.look)
        << c.what;
  }
}

// The flag says whether the fold name is free. Only a folded entry depends on it: without the name
// it yields an empty string, which tree_first_look answers with a redo. A kept entry writes under
// its own name, so the flag changes nothing.
TEST(TreePlan, ExpectedOutput) {
  EXPECT_EQ(tree_expected_output(entry("d/a.png", tree_action_folded, "d/a_png.jpg"), true),
            "d/a_png.jpg");
  EXPECT_EQ(tree_expected_output(entry("d/a.png", tree_action_folded, "d/a_png.jpg"), false), "");
  EXPECT_EQ(tree_expected_output(entry("d/a.png", tree_action_kept, "d/a.png"), false), "d/a.png");
}

TEST(TreePlan, FoldedNamesAreFreeOnce) {
  // Folding swaps ".png" for "_png.jpg", four bytes more, which is what carries this name over the
  // limit of 255.
  std::string long_leaf(250, 'n');  // 254 bytes as a PNG, 258 folded
  // Added out of order on purpose. The file d_png.jpg/x.txt is there only for its folder, whose
  // name takes away the fold name of d.png although no file is called that.
  TreeWalk walk;
  for (const std::string& rel :
       {std::string("d_png.jpg/x.txt"), std::string("b.png"), std::string("a.PNG"),
        std::string("A.png"), std::string("b_png.jpg"), long_leaf + ".png", std::string("c.txt"),
        std::string("d.png")}) {
    ASSERT_TRUE(tree_walk_add(&walk, rel, tree_found_file, tree_has_png_extension(rel), 100, 10));
  }
  // Sorting has to come before the names are judged: the answers are matched to the files by
  // index, and order decides which of two clashing names wins.
  tree_walk_sort(&walk);
  const std::vector<TreeFound>& f = walk.found;
  std::vector<bool> free = tree_fold_names_free(f, same, 255);
  // Under this key A_png.jpg and a_png.jpg are one name, so only one of the two sources can have
  // it.
  std::vector<bool> free_folded = tree_fold_names_free(f, lower, 255);
  // Without a key function, names are their own keys: the same answers.
  EXPECT_EQ(tree_fold_names_free(f, nullptr, 255), free);
  for (size_t i = 0; i < f.size(); i++) {
    const std::string rel(tree_found_rel(f[i]));
    SCOPED_TRACE(rel);
    if (rel == "d.png") {
      EXPECT_FALSE(free[i]);  // d_png.jpg is a source folder's name
    } else if (rel == "A.png" || rel == "a.PNG") {
      EXPECT_TRUE(free[i]);  // A_png.jpg and a_png.jpg differ here
    } else if (rel == "b.png" || rel == "c.txt" || rel == "b_png.jpg" || rel.size() > 200) {
      // b_png.jpg is a source's own name; a folded name past 255 bytes
      // cannot be made; a non-PNG never folds.
      EXPECT_FALSE(free[i]);
      // These names are lost for reasons that have nothing to do with letter case, so both keys
      // must agree.
      EXPECT_FALSE(free_folded[i]);
    }
  }
  // Where letter case does not count, the second of A.png / a.PNG loses.
  size_t first = 0, second = 1;  // "A.png" sorts before "a.PNG"
  // Pins the order the two indices rely on. If the sort changed, the test stops here instead of
  // blaming the wrong file below.
  ASSERT_EQ(tree_found_rel(f[first]), "A.png");
  ASSERT_EQ(tree_found_rel(f[second]), "a.PNG");
  EXPECT_TRUE(free_folded[first]);
  EXPECT_FALSE(free_folded[second]);
}

// An outcome with its entry whole; the test puts it in the stores.
struct Happened {
  int kind;
  TreeEntry entry;
  // True when the previous output had already been overwritten by the time the outcome was known,
  // so it can no longer be kept.
  bool replaced;
};

// One call of tree_merge: its inputs first, then what the merged manifest and the removal list
// must hold.
struct MergeCase {
  const char* what;
  std::vector<TreeEntry> old;
  // Removals the previous manifest listed and that may still be waiting to be carried out.
  std::vector<std::string> old_removing;
  std::vector<Happened> outcomes;
  // Folders the walk could not read, relative to SRC; the empty string is SRC itself. Anything
  // recorded beneath them is kept even with remove_gone set.
  std::vector<std::string> unreadable;
  bool remove_gone;
  TreeNameKey key;
  std::vector<std::string> sources;  // of the merged entries, in order
  std::vector<std::string> outputs;  // "" for a failed entry
  std::vector<std::string> removals;
};

Happened done(const TreeEntry& e) { return {tree_outcome_done, e, false}; }
// Only the source name of this entry is used: the merge test looks it up among the case's old
// entries, so it must be listed there too.
Happened unchanged(const TreeEntry& e) { return {tree_outcome_unchanged, e, false}; }
Happened failure(const std::string& source) {
  TreeEntry e = entry(source, tree_action_failed, "");
  e.sha256.clear();
  return {tree_outcome_failed, e, false};
}
// The same failure, but with the old output already overwritten. The merge then lists the source
// as failed and puts the old output up for removal, instead of keeping the previous entry.
Happened failure_after_writing(const std::string& source) {
  Happened o = failure(source);
  o.replaced = true;
  return o;
}

TEST(TreePlan, Merge) {
  // The first two share a source but not an output, so going from one to the other leaves
  // a_png.jpg behind to be removed. The other two sit in d and d/e, so an unreadable d/e protects
  // the second but not the first.
  const TreeEntry a_folded = entry("a.png", tree_action_folded, "a_png.jpg");
  const TreeEntry a_kept = entry("a.png", tree_action_kept, "a.png", 100, 100);
  const TreeEntry b_copied = entry("d/b.txt", tree_action_copied, "d/b.txt", 5, 5);
  const TreeEntry c_copied = entry("d/e/c.txt", tree_action_copied, "d/e/c.txt", 5, 5);
  // The rule behind many rows is that an output written in this run must never be listed for
  // removal. When the new source a_png.jpg takes the name that the vanished a.png had folded to,
  // the old entry is dropped and its output is not listed, or finishing the removals would delete
  // the fresh copy. With the lower key the same holds for A_png.jpg; with the plain key that is a
  // separate file and does get removed.
  const MergeCase cases[] = {
      {"a failed source keeps its previous output and entry",
       {a_folded},
       {},
       {failure("a.png")},
       {},
       true,
       same,
       {"a.png"},
       {"a_png.jpg"},
       {}},
      {"a source that failed after its output was rewritten loses the output",
       {a_folded},
       {},
       {failure_after_writing("a.png")},
       {},
       true,
       same,
       {"a.png"},
       {""},
       {"a_png.jpg"}},
      {"a failed source with no previous output is listed as failed",
       {},
       {},
       {failure("a.png")},
       {},
       true,
       same,
       {"a.png"},
       {""},
       {}},
      {"a vanished source stays without --delete",
       {a_folded, b_copied},
       {},
       {unchanged(a_folded)},
       {},
       false,
       same,
       {"a.png", "d/b.txt"},
       {"a_png.jpg", "d/b.txt"},
       {}},
      {"a vanished source goes with --delete",
       {a_folded, b_copied},
       {},
       {unchanged(a_folded)},
       {},
       true,
       same,
       {"a.png"},
       {"a_png.jpg"},
       {"d/b.txt"}},
      {"an unreadable folder's sources are unknown, not gone",
       {a_folded, b_copied, c_copied},
       {},
       {unchanged(a_folded)},
       {"d/e"},
       true,
       same,
       {"a.png", "d/e/c.txt"},
       {"a_png.jpg", "d/e/c.txt"},
       {"d/b.txt"}},
      {"an unreadable SRC keeps everything",
       {a_folded, b_copied},
       {},
       {},
       {""},
       true,
       same,
       {"a.png", "d/b.txt"},
       {"a_png.jpg", "d/b.txt"},
       {}},
      {"a replaced output is removed after the manifest",
       {a_folded},
       {},
       {done(a_kept)},
       {},
       false,
       same,
       {"a.png"},
       {"a.png"},
       {"a_png.jpg"}},
      {"the previous run's removals are finished, unless listed again",
       {a_kept},
       {"a_png.jpg", "x.txt"},
       {done(entry("x.txt", tree_action_copied, "x.txt"))},
       {},
       false,
       same,
       {"a.png", "x.txt"},
       {"a.png", "x.txt"},
       {"a_png.jpg"}},
      {"a new source takes a vanished entry's output",
       {a_folded},
       {},
       {done(entry("a_png.jpg", tree_action_copied, "a_png.jpg"))},
       {},
       false,
       same,
       {"a_png.jpg"},
       {"a_png.jpg"},
       {}},
      {"a failed source whose old output another source now takes",
       {a_folded},
       {},
       {failure("a.png"), done(entry("a_png.jpg", tree_action_copied, "a_png.jpg"))},
       {},
       false,
       same,
       {"a.png", "a_png.jpg"},
       {"", "a_png.jpg"},
       {}},
      {"a name spelled in another case is the same file where case folds",
       {entry("A.png", tree_action_folded, "A_png.jpg")},
       {},
       {done(entry("a_png.jpg", tree_action_copied, "a_png.jpg"))},
       {},
       true,
       lower,
       {"a_png.jpg"},
       {"a_png.jpg"},
       {}},
      {"... and two files where it does not",
       {entry("A.png", tree_action_folded, "A_png.jpg")},
       {},
       {done(entry("a_png.jpg", tree_action_copied, "a_png.jpg"))},
       {},
       true,
       same,
       {"a_png.jpg"},
       {"a_png.jpg"},
       {"A_png.jpg"}},
      {"a previously failed entry of a vanished source is dropped",
       {entry("z.png", tree_action_failed, "")},
       {},
       {},
       {},
       false,
       same,
       {},
       {},
       {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TreeStore old, fresh;
    ASSERT_TRUE(tree_store_from_entries(c.old, &old));
    // An unchanged outcome refers to its previous entry; the others to
    // entries of this run.
    std::vector<TreeOutcome> outcomes;
    for (const Happened& h : c.outcomes) {
      // Starts as a reference to entry 0 of this run's store; one of the branches below then fills
      // in the real index, and the unchanged branch also switches to the old store.
      TreeOutcome o = {h.kind, {0, true}, h.replaced};
      if (h.kind == tree_outcome_unchanged) {
        size_t i = tree_store_find(old, h.entry.source);
        ASSERT_NE(i, SIZE_MAX);
        o.entry = {static_cast<uint32_t>(i), false};
      } else {
        ASSERT_TRUE(tree_store_add(&fresh, h.entry));
        // The entry just added is the last one in the store.
        o.entry.index = static_cast<uint32_t>(fresh.entries.size() - 1);
      }
      outcomes.push_back(o);
    }
    TreeMerged merged;
    tree_merge(old, c.old_removing, fresh, outcomes, c.unreadable, c.remove_gone, c.key, &merged);
    if (c.key == same) {
      // Without a key function, names are their own keys: the same merge.
      TreeMerged bare;
      tree_merge(old, c.old_removing, fresh, outcomes, c.unreadable, c.remove_gone, nullptr, &bare);
      // Fatal, because the loop below indexes both lists by the size of one.
      ASSERT_EQ(bare.entries.size(), merged.entries.size());
      for (size_t i = 0; i < bare.entries.size(); i++) {
        EXPECT_EQ(bare.entries[i].index, merged.entries[i].index);
        EXPECT_EQ(bare.entries[i].fresh, merged.entries[i].fresh);
      }
      EXPECT_EQ(bare.removals, merged.removals);
      EXPECT_EQ(bare.kept_previous, merged.kept_previous);
    }
    std::vector<TreeEntry> entries;
    for (TreeRef r : merged.entries) {
      entries.emplace_back();
      // A merged reference is only an index and a flag, so it has meaning only with the same two
      // stores that went into the merge. The flag picks the store, and the entry is copied out
      // whole.
      tree_store_get(tree_ref_store(old, fresh, r), r.index, &entries.back());
    }
    std::vector<std::string> sources, outputs;
    for (const TreeEntry& e : entries) {
      sources.push_back(e.source);
      outputs.push_back(e.output);
      // What a manifest says of a failed file: no output, its error.
      if (e.action == tree_action_failed) {
        EXPECT_FALSE(e.error.empty());
      }
    }
    // Whole lists are compared, so order counts as well as content.
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(merged.removals, c.removals);
  }
}

// An output name read from a manifest is accepted only if it follows from the source and the
// action: the fold name for a folded PNG, the source's own name for a kept PNG or a copied
// non-PNG, nothing for a failure. The manifest's own name is refused even as a plain copy.
TEST(TreePlan, OutputsFollowSources) {
  struct Case {
    TreeEntry e;
    bool good;
  };
  const Case cases[] = {
      {entry("d/a.png", tree_action_folded, "d/a_png.jpg"), true},
      {entry("d/a.png", tree_action_kept, "d/a.png"), true},
      {entry("d/a.txt", tree_action_copied, "d/a.txt"), true},
      {entry("d/a.png", tree_action_failed, ""), true},
      {entry("a.txt", tree_action_copied, "link/victim.txt"), false},
      {entry("a.png", tree_action_folded, "b_png.jpg"), false},
      {entry("a.txt", tree_action_folded, "a_png.jpg"), false},
      {entry("a.png", tree_action_copied, "a.png"), false},
      {entry("a.png", tree_action_failed, "a.png"), false},
      {entry("pixfold-manifest.json", tree_action_copied, "pixfold-manifest.json"), false},
  };
  for (const Case& c : cases) {
    // Each row is checked as a list of one, so no row can influence another.
    EXPECT_EQ(tree_outputs_follow_sources({c.e}), c.good) << c.e.source << " -> " << c.e.output;
  }
}

}  // namespace

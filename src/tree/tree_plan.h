// pixfold-tree's rules for a run, apart from the disk: what a rerun redoes,
// keeps and removes, given the previous manifest, the options and what the
// walk and a look at OUT found. Pure functions, so that every rule is
// tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree_manifest.h"
#include "tree/tree_store.h"
#include "tree/tree_walk.h"

// How names are compared where the outputs live (folded case on Windows).
// A null key: each name is its own key (a case-sensitive file system), and
// names are compared and hashed where they lie, never copied.
typedef std::string (*TreeNameKey)(const std::string& rel);

// For each source found (sorted by rel), whether its PNG may take its
// folded name: the name is no source's own (every source keeps its own
// name in OUT), no earlier PNG's folded name, and its last component fits
// in name_max bytes. False for a source that is not a PNG.
std::vector<bool> tree_fold_names_free(const std::vector<TreeFound>& found, TreeNameKey key,
                                       size_t name_max);

// The manifest's name in OUT.
constexpr char kTreeManifestName[] = "pixfold-manifest.json";

// Every entry's output is the one its action gives its source (a folded
// PNG's JPEG name, or the source's own name), and no source has the
// manifest's own name: a manifest that says otherwise was not written by
// this program and is not acted on.
bool tree_outputs_follow_sources(const std::vector<TreeEntry>& entries);
bool tree_store_follows_sources(const TreeStore& store);

// A manifest's text as far as anything acts on it: tree_manifest_parse
// accepts it, its outputs follow their sources, and it does not list the
// manifest itself for removal. False (*manifest cleared) otherwise.
bool tree_manifest_trusted(const char* text, size_t size, TreeManifest* manifest);
// The same, read piece by piece (tree_manifest_read) into *head and *store.
bool tree_manifest_read_trusted(size_t (*get)(void* user, char* data, size_t size), void* user,
                                TreeManifest* head, TreeStore* store);

// What is at an output's place in OUT now.
struct TreeOutputState {
  bool file;  // a regular file (not a link, not a folder)
  uint64_t size;
  int64_t modified;
};

enum TreeLook {
  tree_look_unchanged = 0,  // the previous output stands: nothing is read
  tree_look_hash = 1,       // read the source; unchanged when its SHA-256 is the manifest's
  tree_look_redo = 2,       // do the file again
};

// The first look at a source. expected_output is the output the previous
// entry's action would have now (empty when a fold may no longer take its
// name); decisions_same tells that the previous run decided with this
// run's decision options. As make does: a source of the recorded size, last
// modified before its output was written, is the one the output was made
// from.
int tree_first_look(const TreeEntry* old, const TreeFound& found,
                    const std::string& expected_output, const TreeOutputState& output,
                    bool decisions_same);

// The output the previous entry's action gives the source now.
std::string tree_expected_output(const TreeEntry& old, bool may_fold);

enum TreeOutcomeKind {
  tree_outcome_unchanged = 0,  // entry: the previous one, as it stands
  tree_outcome_done = 1,       // entry: the new one, its output in place
  tree_outcome_failed = 2,     // entry: failed, with its error (sha256 empty when not read)
};

struct TreeOutcome {
  int kind;       // a TreeOutcomeKind
  TreeRef entry;  // unchanged: the previous manifest's entry (not fresh); done, failed: this
                  //   run's (fresh), a failed one with no output, no figures and its error
  bool replaced;  // failed after its output was rewritten: the previous entry no longer
                  //   describes that output, which is removed
};

struct TreeMerged {
  std::vector<TreeRef> entries;       // the new manifest's, sorted by source
  std::vector<std::string> removals;  // outputs no entry lists any more: removed once the
                                      // manifest is written, sorted
  std::vector<size_t> kept_previous;  // indices of outcomes that failed but keep their
                                      // previous entry and output
};

// Joins this run's outcomes (one per source of the walk, in its order) with
// the previous manifest (old; fresh holds this run's new entries): a failed
// source keeps its previous output and entry; a source that is, or lies
// under, an entry of unreadable (a folder that could not be listed, an
// entry that could not be looked at) is unknown, and keeps its entry; a
// vanished source keeps its entry unless remove_gone; an output listed by
// no new entry is removed, and so is every name the previous run left to
// remove; a name claimed by a new entry is never removed, and an old entry
// whose output a new one takes is dropped.
void tree_merge(const TreeStore& old, const std::vector<std::string>& old_removing,
                const TreeStore& fresh, const std::vector<TreeOutcome>& outcomes,
                const std::vector<std::string>& unreadable, bool remove_gone, TreeNameKey key,
                TreeMerged* merged);

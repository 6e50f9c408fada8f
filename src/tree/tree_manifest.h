// OUT/pixfold-manifest.json: what pixfold-tree made of every source file, for
// the engine that loads the tree and for the next run, which redoes only
// what changed. One object:
//   {"version":1,"options":{...},"shard":{...},"removing":[...],
//    "files":[{entry},...]}
// "options" and "removing" are absent from the manifests of older runs (and
// "removing" whenever it would be empty), "shard" from every OUT but one
// made by pixfold-tree --shard; the entries are sorted by "source"
// (byte order of the UTF-8 text), each with exactly the keys of TreeEntry
// below, in that order. The format stays "version":1: a later key goes at
// the top level, where readers skip what they do not know.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum TreeAction {
  tree_action_failed = 0,
  tree_action_folded = 1,  // output: the stacked JPEG, rel/name_png.jpg
  tree_action_kept = 2,    // output: a PNG, rel/name.png: the source's pixels, or quantised
  tree_action_copied = 3,  // output: another file, unchanged
};

struct TreeEntry {
  std::string source;     // "source": relative to SRC, tree_path_is_normal
  std::string output;     // "output": relative to OUT; null (empty here) exactly for a failed file
  int action;             // "action": a TreeAction
  bool has_size;          // "width", "height": PNGs whose header was read; null otherwise
  uint32_t width;         // 1..2^31-1
  uint32_t height;        // 1..2^31-1
  uint64_t source_bytes;  // "source_bytes"
  uint64_t output_bytes;  // "output_bytes": 0 for a failed file
  // "psnr_colour", "psnr_alpha": every folded file, and a kept PNG that ships
  // quantised to a palette (then not both +infinity, which would read back
  // as a plain kept PNG); null otherwise.
  bool has_psnr;
  double psnr_colour;  // dB, >= 0; +infinity (an exact figure) is written as null,
  double psnr_alpha;   //   as pixfold-unfold --json writes it
  std::string sha256;  // "sha256": of the source's bytes, 64 lowercase hex digits; null
                       //   (empty here) for a file that failed before it was hashed
  std::string error;   // "error": the reason, exactly for a failed file; null (empty) otherwise
};

// The options that decided the files ("options"): a later run that is given
// others knows its earlier decisions no longer hold.
// The keys after "always" came later: a manifest without them was made
// with what they default to, which is what those runs did (quality 80, no
// patterns), so an upgrade alone redoes nothing.
struct TreeOptionsRecord {
  double min_saving = 10;         // "min_saving": the percentage as given to --min-saving; finite
  bool has_min_psnr = false;      // "min_psnr": null when there was no floor
  double min_psnr = 0;            // dB; finite
  bool always = false;            // "always": --always
  int quality = 80;               // "quality": 1..100, --quality
  std::vector<std::string> keep;  // "keep": the --keep patterns in their order; [] when none
  std::vector<std::string> fold;  // "fold": the --fold patterns
  // "strip": --strip. Absent from the manifests of runs that copied kept
  // PNGs unchanged; read as false, so an upgrade decides nothing again
  // (their kept PNGs are optimised as their sources change).
  bool strip = false;
  // "quantize": --quantize. Absent from the manifests of earlier runs, which
  // shipped every kept PNG losslessly: read as false, so an upgrade alone
  // redoes nothing.
  bool quantize = false;
};

// The part of a tree a --shard run made ("shard"): the sources whose
// tree_shard_of is index, out of count parts. An OUT with this record
// lists only those; pixfold-tree --merge joins the parts into one OUT.
struct TreeShardRecord {
  uint32_t index;       // "index": 1..count
  uint32_t count;       // "count": 1..kTreeShardMax
  std::string sources;  // "sources": tree_listing_digest of every source the run found,
                        //   in every part: 64 lowercase hex digits
};

constexpr uint32_t kTreeShardMax = 1000000;

struct TreeManifest {
  bool has_options = false;  // "options" present
  TreeOptionsRecord options;
  std::vector<std::string> removing;  // "removing": outputs a run replaced and is about to
                                      //   remove; sorted, unique, tree_path_is_normal
  std::vector<TreeEntry> entries;     // "files": sorted strictly by source
  bool has_shard = false;             // "shard" present
  TreeShardRecord shard = {};
};

const char* tree_action_name(int action);

// A relative path as the manifest holds it, and the only kind a run acts on
// (reads, writes or removes below SRC or OUT): non-empty, valid UTF-8
// without control characters (U+0000..U+001F, U+007F), '/' between
// components, none of them empty, "." or "..", no leading '/'.
// "art/hero.png" passes; "art//hero.png", "./a", "a/../b", "/a" do not.
// '\' and ':' are plain characters of a POSIX name; on Windows no file has
// them, and the layer below refuses them in a name.
bool tree_path_is_normal(const std::string& rel);

// One entry as a JSON object on one line, no newline (the --json lines).
// Always valid UTF-8: bytes of a name that are not UTF-8 come out as U+FFFD.
std::string tree_entry_json(const TreeEntry& entry);

// True when the manifest obeys every rule that tree_manifest_parse enforces
// (the comments above, entries sorted strictly by source, no two with the
// same output): exactly what the writers below agree to write.
bool tree_manifest_valid(const TreeManifest& manifest);

// The whole manifest text into *text. False (*text untouched) when
// tree_manifest_valid is not: a manifest the next run would refuse is never
// written. Without options and removals, the text is the one earlier
// versions wrote for the same entries.
bool tree_manifest_json(const TreeManifest& manifest, std::string* text);

// The same text handed to put piece by piece (some 64 kB each), for
// manifests too large to hold as one string: written, hashed or compared
// with a file as it comes. False when the manifest is not valid (put is
// never called) or put returns false (it is not called again).
bool tree_manifest_emit(const TreeManifest& manifest,
                        bool (*put)(void* user, const char* data, size_t size), void* user);

// Entries made one at a time, for lists that are not held as TreeEntry:
// get fills *entry with entry i (0..count-1), reusing its strings' room.
struct TreeEntryList {
  size_t count;
  void (*get)(const void* user, size_t i, TreeEntry* entry);
  const void* user;
};

// tree_manifest_valid of head (its own entries left out) with entries.
bool tree_manifest_list_valid(const TreeManifest& head, const TreeEntryList& entries);

// tree_manifest_emit of head (its own entries left out) with entries: the
// same rules checked, the same text.
bool tree_manifest_emit_list(const TreeManifest& head, const TreeEntryList& entries,
                             bool (*put)(void* user, const char* data, size_t size), void* user);

// tree_manifest_emit into a file. False when the manifest is not valid
// (nothing is written) or a write fails.
bool tree_manifest_write(FILE* file, const TreeManifest& manifest);

// Parses a manifest. False (*manifest cleared) for anything that is not
// valid UTF-8 JSON of the shape above obeying tree_manifest_valid: a damaged
// or foreign file is not trusted in any part. Top-level keys other than
// "version", "options", "shard", "removing" and "files" are skipped (a later
// version's additions); any key is refused twice.
bool tree_manifest_parse(const char* text, size_t size, TreeManifest* manifest);

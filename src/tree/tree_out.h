// pixfold-tree's only way into OUT: every path below it is reached one
// folder at a time from a handle on OUT, and a symbolic link met on the way
// (or, unless the caller owns the name, at the end) is refused, never
// followed. So neither a link inside OUT nor a manifest entry whose path runs
// through one can make the program write or remove anything outside OUT.
//
// rel is a '/'-separated path relative to OUT that the caller has already
// found normalised: no empty, "." or ".." component, no leading '/', no NUL.
// where, when a call fails on a part of rel, receives OUT as the user spelled
// it joined with the part of rel that is in the way ("OUT/sub"), for the
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/output_file.h"

struct TreeOut {
  PlatformFolder root;
  std::string path;  // OUT as the user spelled it, for messages
};

enum TreeOutResult {
  tree_out_ok = 0,
  tree_out_link = 1,        // a link in the way (at *where)
  tree_out_not_folder = 2,  // a file or another non-folder where a folder is needed (at *where)
  tree_out_is_folder = 3,   // a folder where the file goes
  tree_out_failed = 4,      // a system error: disk full, permissions, ...
  tree_out_missing = 5,     // tree_out_open_read: nothing at rel
};

// Opens OUT. With create_parents, OUT and the folders above it that are
// missing are made first, as mkdir -p does; without, OUT must be there.
// tree_out_not_folder when a part of the path that exists is not a folder
// (nothing is made then).
int tree_out_open(const char* path, bool create_parents, TreeOut* out);
void tree_out_close(TreeOut* out);

// A file being written at rel: an OutputFile in the held folder rel is in,
// renamed over rel's last component at the end.
struct TreeOutFile {
  OutputFile output;      // made in parent; output.open while the file is begun
  PlatformFolder parent;  // the folder rel is in, held until tree_out_end
  std::string leaf;       // rel's last component
};

// Makes rel's missing folders (never through a link), then a temporary file
// in the last of them. A link already at rel: tree_out_link without
// replace_link; with it, the link itself is replaced at the end (the caller
// put a file there before and owns the name). A folder at rel:
// tree_out_is_folder.
int tree_out_begin(TreeOut* out, const std::string& rel, bool replace_link, TreeOutFile* file,
                   std::string* where);

inline FILE* tree_out_stream(TreeOutFile* file) { return output_file_stream(&file->output); }

// With keep, and every byte flushed, the file replaces rel in one step
// (tree_out_ok); otherwise the temporary file is removed and rel is
// untouched. Always releases file.
int tree_out_end(TreeOutFile* file, bool keep);

// A whole file from memory: begin, write, end.
int tree_out_write(TreeOut* out, const std::string& rel, bool replace_link, const uint8_t* data,
                   size_t size, std::string* where);

// What is at rel, not following it (a link there: entry->link). A link on
// the way: tree_out_link. Nothing there, or a file where one of rel's
// folders would be: kind platform_entry_missing.
int tree_out_entry(TreeOut* out, const std::string& rel, PlatformEntry* entry, std::string* where);

// tree_out_entry for many paths, each looked at once, best in the order of
// their folders: the folder of the last path stays open (reached as
// tree_out_entry reaches it, never through a link), so that the paths of
// one folder cost a look each, not an opening of every folder on their way.
// For a time in which nothing else changes OUT (the first look of a run).
struct TreeOutLooker {
  std::string folder;     // rel of the folder held, "" for OUT; valid while known
  PlatformFolder handle;  // open when known and result is tree_out_ok and !absent
  bool known = false;
  int result = tree_out_ok;  // the folder's tree_out_entry result
  bool absent = false;       // the folder is missing: nothing in it
  std::string where;         // for a result other than tree_out_ok
};
int tree_out_entry_near(TreeOut* out, TreeOutLooker* looker, const std::string& rel,
                        PlatformEntry* entry, std::string* where);
void tree_out_looker_close(TreeOutLooker* looker);

// True for the names of the temporary files a run writes (".pixfold-" and
// six letters or digits): the only names tree_out_remove_stale removes.
bool tree_out_is_temp_name(std::string_view leaf);

// Opens the regular file at rel for reading ("rb"), neither on the way nor
// at rel following a link: what is read is always a file inside OUT. A
// link on the way or at rel: tree_out_link; a folder or another non-file
// at rel, or a file where a folder of rel would be: tree_out_not_folder
// with *where naming it; nothing there: tree_out_missing. Takes out as
// const, so several threads may read one OUT at once.
int tree_out_open_read(const TreeOut* out, const std::string& rel, FILE** file, std::string* where);

// Removes the file at rel, or the link itself when rel is one; nothing
// there is tree_out_ok. A link on the way (tree_out_link) or a folder at rel
// (tree_out_is_folder) is refused and nothing is removed.
int tree_out_remove(TreeOut* out, const std::string& rel, std::string* where);

// Removes the folders rel is in that are now empty, deepest first, stopping
// at OUT, at the first one that is not empty and at anything that is not a
// folder. tree_out_failed only for a system error.
int tree_out_prune(TreeOut* out, const std::string& rel);

// Removes the temporary files an interrupted or killed run of this program
// left anywhere below OUT: regular files named ".pixfold-" and exactly six
// letters or digits whose rel is not in keep (names a manifest lists as
// outputs). Links are neither removed nor entered. Returns how many went.
// Only while holding OUT's lock (platform_folder_lock on out->root): another
// run's files are in progress, not stale.
size_t tree_out_remove_stale(TreeOut* out, const std::set<std::string>& keep);

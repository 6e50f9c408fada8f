// pixfold-tree's walk of SRC: every entry found, in byte order of its
// relative path, so that each one ends as an output or a reported failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

enum TreeFoundKind {
  tree_found_file = 0,         // a regular file (or a link to one)
  tree_found_broken_link = 1,  // a symbolic link whose target is missing
  tree_found_not_regular = 2,  // a device, a pipe, a socket: never opened
};

// A source's path is held in the walk's arena: a million sources cost no
// allocation each, where a std::string took 32 bytes of the record and a
// heap block of its own for any path past the 15 bytes it holds in place.
struct TreeFound {
  const char* rel;    // rel_size bytes in TreeWalk::blocks (read it with tree_found_rel)
  uint32_t rel_size;  // bytes
  uint8_t kind;       // a TreeFoundKind
  bool png;           // the name ends in .png, any letter case
  uint64_t size;      // of a file, as the walk saw it
  int64_t modified;   // the latest of its modification and status-change times (and its
                      //   link's), as the walk saw them
};

// What each of a million sources costs beside its name.
static_assert(sizeof(TreeFound) <= 32, "a source's record grew");

struct TreeWalk {
  std::vector<TreeFound> found;                 // sorted by rel
  std::vector<std::unique_ptr<char[]>> blocks;  // the arena of the found paths: never moved
                                                //   once written, so a TreeWalk may be moved
  uint32_t used = 0;                            // bytes taken in blocks.back()
  std::vector<std::string> unreadable;          // folders that could not be listed ("" is SRC)
  std::vector<std::string> unexamined;          // entries listed that could not be looked at
  std::vector<std::string> bad_names;  // "name: reason" for names that are not UTF-8 or hold
                                       //   a control character (those bytes as \xNN)
};

// Walks src. out (when known) is skipped where it lies inside src; links to
// folders are followed only with follow (never twice around a loop); with
// only_png, entries whose name does not end in .png are left out.
void tree_walk(const std::string& src, const PlatformFileId* out, bool follow, bool only_png,
               TreeWalk* walk);

// Relative to SRC, '/'-separated, valid UTF-8; valid while its walk lives.
inline std::string_view tree_found_rel(const TreeFound& found) {
  return std::string_view(found.rel, found.rel_size);
}

// Appends a source, its path copied into the walk's arena. False, with the
// walk as it was, for a path of 4 GiB or more.
bool tree_walk_add(TreeWalk* walk, std::string_view rel, int kind, bool png, uint64_t size,
                   int64_t modified);

// Sorts found by rel (byte order) and gives back the list's spare room.
void tree_walk_sort(TreeWalk* walk);

bool tree_has_png_extension(std::string_view name);

// A name as printable text: bytes that are not valid UTF-8, and control
// characters, as \xNN.
std::string tree_printable_name(const std::string& name);

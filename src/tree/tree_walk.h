// pixfold-tree's walk of SRC: every entry found, in byte order of its
// relative path, so that each one ends as an output or a reported failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

enum TreeFoundKind {
  tree_found_file = 0,         // a regular file (or a link to one)
  tree_found_broken_link = 1,  // a symbolic link whose target is missing
  tree_found_not_regular = 2,  // a device, a pipe, a socket: never opened
};

struct TreeFound {
  std::string rel;   // relative to SRC, '/'-separated, valid UTF-8
  int kind;          // a TreeFoundKind
  bool png;          // the name ends in .png, any letter case
  uint64_t size;     // of a file, as the walk saw it
  int64_t modified;  // the latest of its modification and status-change times (and its
                     //   link's), as the walk saw them
};

struct TreeWalk {
  std::vector<TreeFound> found;         // sorted by rel
  std::vector<std::string> unreadable;  // folders that could not be listed ("" is SRC)
  std::vector<std::string> unexamined;  // entries listed that could not be looked at
  std::vector<std::string> bad_names;   // "name: reason" for names that are not UTF-8 or hold
                                        //   a control character (those bytes as \xNN)
};

// Walks src. out (when known) is skipped where it lies inside src; links to
// folders are followed only with follow (never twice around a loop); with
// only_png, entries whose name does not end in .png are left out.
void tree_walk(const std::string& src, const PlatformFileId* out, bool follow, bool only_png,
               TreeWalk* walk);

bool tree_has_png_extension(const std::string& name);

// A name as printable text: bytes that are not valid UTF-8, and control
// characters, as \xNN.
std::string tree_printable_name(const std::string& name);

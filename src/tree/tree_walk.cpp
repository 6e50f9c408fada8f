#include "tree/tree_walk.h"

#include <algorithm>
#include <cstdio>

#include "util/utf8.h"

namespace {

// 1 MiB: 200,000 paths of 40 bytes fill 8 blocks, and no path moves once
// written (no doubling, no copy of the whole). A longer path takes a block
// of its own.
constexpr size_t kTreeWalkBlock = size_t{1} << 20;

std::string join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  if (!folder.empty() && platform_is_separator(folder.back())) return folder + rel;
  return folder + "/" + rel;
}

bool has_control(const std::string& name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

struct Walker {
  std::string src;
  const PlatformFileId* out;
  bool follow;
  bool only_png;
  std::vector<PlatformFileId> ancestors;  // folders on the way down, for link loops
  TreeWalk* walk;
};

// The folder is held open while its entries are looked at, each by its
// name in it: a look then costs what find's does, not a walk of the whole
// path from the root for every file.
void walk_folder(Walker* w, const PlatformFolder* folder, const std::string& rel) {
  std::vector<std::string> names;
  auto add = [](void* user, const char* name) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
  };
  // A folder that may be listed but not searched is listed by its path
  // (its entries then cannot be looked at, and are reported so).
  bool listed = platform_list_folder_at(folder, add, &names);
  if (!listed) {
    names.clear();
    listed = platform_list_folder(join(w->src, rel).c_str(), add, &names);
  }
  if (!listed) {
    w->walk->unreadable.push_back(rel);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    // A name that is not UTF-8, or holds a control character, cannot be
    // written into the manifest or the JSON lines that engines read: it is
    // reported, and nothing below it is done.
    const char* bad = !utf8_valid(name.data(), name.size()) ? "name is not valid UTF-8"
                      : has_control(name)                   ? "name holds a control character"
                                                            : nullptr;
    if (bad != nullptr) {
      w->walk->bad_names.push_back(tree_printable_name(child) + ": " + bad);
      continue;
    }
    std::string path = join(w->src, child);
    PlatformEntry entry;
    platform_entry_at(folder, name.c_str(), &entry);
    bool png = tree_has_png_extension(name);
    if (entry.kind == platform_entry_missing && !entry.link) {
      // Listed but not looked at: gone meanwhile, or in a folder that can
      // be listed but not searched, or past the longest path the system
      // takes. Not known to be gone: reported, and what was made of it
      // stays.
      w->walk->unexamined.push_back(child);
      continue;
    }
    // A path past what a TreeFound holds (4 GiB) is not one a system
    // gives; were it met, it is reported as not looked at.
    auto add = [w, &child](int kind, bool is_png, uint64_t size, int64_t modified) {
      if (!tree_walk_add(w->walk, child, kind, is_png, size, modified)) {
        w->walk->unexamined.push_back(child);
      }
    };
    // The make rule (a source older than its output is unchanged) looks at
    // the latest of the modification and status-change times: a file moved
    // or linked into place keeps an old modification time, but not an old
    // change time, and neither does a link made anew.
    int64_t latest = entry.changed;
    const bool through_link = entry.link;
    if (entry.link) {
      platform_entry_info(path.c_str(), true, &entry);
      if (entry.kind == platform_entry_missing) {
        if (!w->only_png || png) {
          add(tree_found_broken_link, png, 0, 0);
        }
        continue;
      }
      if (entry.kind == platform_entry_folder && !w->follow) continue;
    }
    if (entry.kind == platform_entry_folder) {
      // A folder met through a link (--follow) is opened by its path, the
      // link followed; any other by its name here, never through a link.
      PlatformFolder below;
      int opened = through_link ? platform_folder_open(path.c_str(), &below)
                                : platform_folder_open_at(folder, name.c_str(), false, &below);
      PlatformFileId id;
      if (opened != platform_at_ok || !platform_folder_id(&below, &id)) {
        if (opened == platform_at_ok) platform_folder_close(&below);
        w->walk->unreadable.push_back(child);
        continue;
      }
      bool skip = w->out != nullptr && platform_same_file(id, *w->out);
      for (const PlatformFileId& a : w->ancestors) skip = skip || platform_same_file(a, id);
      if (!skip) {
        w->ancestors.push_back(id);
        walk_folder(w, &below, child);
        w->ancestors.pop_back();
      }
      platform_folder_close(&below);
      continue;
    }
    if (w->only_png && !png) continue;
    if (entry.kind == platform_entry_file) {
      latest = std::max({latest, entry.modified, entry.changed});
      add(tree_found_file, png, entry.size, latest);
    } else if (entry.kind == platform_entry_missing) {
      continue;  // gone between the look and the look through the link
    } else {
      add(tree_found_not_regular, png, 0, 0);
    }
  }
}

}  // namespace

bool tree_walk_add(TreeWalk* walk, std::string_view rel, int kind, bool png, uint64_t size,
                   int64_t modified) {
  if (rel.size() != static_cast<uint32_t>(rel.size())) return false;
  char* at;
  if (rel.size() > kTreeWalkBlock) {
    walk->blocks.emplace_back(new char[rel.size()]);
    at = walk->blocks.back().get();
    walk->used =
        static_cast<uint32_t>(kTreeWalkBlock);  // that block is full: the next path opens one
  } else {
    if (walk->blocks.empty() || kTreeWalkBlock - walk->used < rel.size()) {
      walk->blocks.emplace_back(new char[kTreeWalkBlock]);
      walk->used = 0;
    }
    at = walk->blocks.back().get() + walk->used;
    walk->used += static_cast<uint32_t>(rel.size());
  }
  std::copy(rel.begin(), rel.end(), at);
  walk->found.push_back(
      {at, static_cast<uint32_t>(rel.size()), static_cast<uint8_t>(kind), png, size, modified});
  return true;
}

void tree_walk_sort(TreeWalk* walk) {
  std::sort(walk->found.begin(), walk->found.end(), [](const TreeFound& a, const TreeFound& b) {
    return tree_found_rel(a) < tree_found_rel(b);
  });
  walk->found.shrink_to_fit();
}

bool tree_has_png_extension(std::string_view name) {
  if (name.size() < 4) return false;
  const char* e = name.data() + name.size() - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'p' && (e[2] | 0x20) == 'n' && (e[3] | 0x20) == 'g';
}

std::string tree_printable_name(const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t length = utf8_sequence(name.data() + i, name.size() - i);
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (length == 0 || c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(name[i]));
      out += hex;
      i++;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

void tree_walk(const std::string& src, const PlatformFileId* out, bool follow, bool only_png,
               TreeWalk* walk) {
  *walk = {};
  Walker w = {src, out, follow, only_png, {}, walk};
  PlatformFolder root;
  if (platform_folder_open(src.c_str(), &root) != platform_at_ok) {
    walk->unreadable.push_back("");
    return;
  }
  PlatformFileId root_id;
  if (platform_folder_id(&root, &root_id)) w.ancestors.push_back(root_id);
  walk_folder(&w, &root, "");
  platform_folder_close(&root);
  tree_walk_sort(walk);
  std::sort(walk->unreadable.begin(), walk->unreadable.end());
}

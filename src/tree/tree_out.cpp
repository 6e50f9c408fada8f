#include "tree/tree_out.h"

#include <cstring>
#include <vector>

namespace {

// OUT as spelled, joined with the first length bytes of rel.
std::string out_path(const TreeOut* out, const std::string& rel, size_t length) {
  std::string path = out->path;
  if (!path.empty() && !platform_is_separator(path.back())) path += '/';
  return path + rel.substr(0, length);
}

int folder_result(int at_result) {
  switch (at_result) {
    case platform_at_ok:
      return tree_out_ok;
    case platform_at_link:
      return tree_out_link;
    case platform_at_wrong_kind:
      return tree_out_not_folder;
    default:
      return tree_out_failed;
  }
}

// Opens the folder rel is in, one component at a time from OUT, each one
// opened before the one above it is let go; *folder is a handle of its own
// (a copy of OUT's for a bare name). With create, missing folders are made.
// Returns a PlatformAtResult: on failure, where (when given) names the
// component that stopped it.
int open_folder_of(const TreeOut* out, const std::string& rel, bool create, PlatformFolder* folder,
                   size_t* leaf_at, std::string* where) {
  if (!platform_folder_duplicate(&out->root, folder)) return platform_at_failed;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string name = rel.substr(start, slash - start);
    PlatformFolder child;
    int result = platform_folder_open_at(folder, name.c_str(), create, &child);
    platform_folder_close(folder);
    if (result != platform_at_ok) {
      if (where != nullptr) *where = out_path(out, rel, slash);
      return result;
    }
    *folder = child;
  }
  *leaf_at = start;
  return platform_at_ok;
}

bool is_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".pixfold-" and six letters or digits: the platform layer's temporary
// names, and nothing a user would call a file.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".pixfold-";
  constexpr size_t kPrefixLength = kPrefix.size();
  if (name.size() != kPrefixLength + 6 || name.substr(0, kPrefixLength) != kPrefix) return false;
  for (size_t i = kPrefixLength; i < kPrefixLength + 6; i++) {
    if (!is_alphanumeric(name[i])) return false;
  }
  return true;
}

// The stale temporary files in folder and the folders below it (prefix:
// folder's rel and '/', or empty for OUT). One handle per level is held;
// a folder that cannot be opened is left as it is.
// Only what may be a folder or is named as a temporary file is looked at:
// in a tree of a million outputs, the listing alone tells the rest apart.
size_t remove_stale_in(const PlatformFolder* folder, const std::string& prefix,
                       const std::set<std::string>& keep) {
  std::vector<std::string> names;
  auto add = [](void* user, const char* name, bool not_folder) {
    if (!not_folder || is_temp_name(name))
      static_cast<std::vector<std::string>*>(user)->push_back(name);
  };
  if (!platform_list_folder_kinds_at(folder, add, &names)) return 0;
  size_t removed = 0;
  for (const std::string& name : names) {
    PlatformEntry entry;
    platform_entry_at(folder, name.c_str(), &entry);
    if (entry.link) continue;
    std::string rel = prefix + name;
    if (entry.kind == platform_entry_folder) {
      // Refuses a link that took the folder's place since the look above.
      PlatformFolder child;
      if (platform_folder_open_at(folder, name.c_str(), false, &child) == platform_at_ok) {
        removed += remove_stale_in(&child, rel + "/", keep);
        platform_folder_close(&child);
      }
    } else if (entry.kind == platform_entry_file && is_temp_name(name) && keep.count(rel) == 0 &&
               platform_remove_at(folder, name.c_str()) == platform_at_ok) {
      removed++;
    }
  }
  return removed;
}

}  // namespace

int tree_out_open(const char* path, bool create_parents, TreeOut* out) {
  out->path = path;
  if (create_parents) {
    // Every prefix that ends before a separator, then the whole path: each
    // that exists must be a folder (followed through links: the user named
    // this path), each that is missing is made. Checked all first, so a
    // refusal makes nothing.
    std::vector<std::string> prefixes;
    for (size_t i = 1; i <= out->path.size(); i++) {
      if (i < out->path.size() && !platform_is_separator(out->path[i])) continue;
      if (platform_is_separator(out->path[i - 1])) continue;  // "a//b", "/" itself
      prefixes.push_back(out->path.substr(0, i));
    }
    std::vector<bool> missing;
    for (const std::string& prefix : prefixes) {
      PlatformEntry entry;
      platform_entry_info(prefix.c_str(), true, &entry);
      if (entry.kind != platform_entry_missing && entry.kind != platform_entry_folder) {
        return tree_out_not_folder;
      }
      missing.push_back(entry.kind == platform_entry_missing);
    }
    for (size_t i = 0; i < prefixes.size(); i++) {
      if (missing[i] && !platform_make_folder(prefixes[i].c_str())) return tree_out_failed;
    }
  }
  int result = platform_folder_open(path, &out->root);
  if (result == platform_at_ok) return tree_out_ok;
  return result == platform_at_wrong_kind ? tree_out_not_folder : tree_out_failed;
}

void tree_out_close(TreeOut* out) { platform_folder_close(&out->root); }

int tree_out_begin(TreeOut* out, const std::string& rel, bool replace_link, TreeOutFile* file,
                   std::string* where) {
  file->output.open = false;
  size_t leaf_at = 0;
  int result = open_folder_of(out, rel, true, &file->parent, &leaf_at, where);
  if (result != platform_at_ok) return folder_result(result);
  file->leaf = rel.substr(leaf_at);
  PlatformEntry entry;
  platform_entry_at(&file->parent, file->leaf.c_str(), &entry);
  result = tree_out_ok;
  if (entry.link) {
    if (!replace_link) result = tree_out_link;
  } else if (entry.kind == platform_entry_folder) {
    result = tree_out_is_folder;
  }
  if (result == tree_out_ok &&
      !output_file_begin_at(&file->output, &file->parent, output_file_buffer_default)) {
    result = tree_out_failed;
  }
  if (result != tree_out_ok) {
    platform_folder_close(&file->parent);
    *where = out_path(out, rel, rel.size());
    return result;
  }
  return tree_out_ok;
}

int tree_out_end(TreeOutFile* file, bool keep) {
  if (!file->output.open) return tree_out_failed;
  bool replaced = output_file_finish(&file->output, file->leaf.c_str(), keep);
  platform_folder_close(&file->parent);
  return replaced ? tree_out_ok : tree_out_failed;
}

int tree_out_write(TreeOut* out, const std::string& rel, bool replace_link, const uint8_t* data,
                   size_t size, std::string* where) {
  TreeOutFile file;
  int result = tree_out_begin(out, rel, replace_link, &file, where);
  if (result != tree_out_ok) return result;
  result = tree_out_end(&file, output_file_write(&file.output, data, size));
  if (result != tree_out_ok) *where = out_path(out, rel, rel.size());
  return result;
}

// Opens the folder rel is in, for a look or a removal. *absent when that
// folder is missing or a file stands where one of its folders would be:
// nothing is at rel then, and no folder is open.
int open_existing_folder_of(TreeOut* out, const std::string& rel, PlatformFolder* folder,
                            size_t* leaf_at, std::string* where, bool* absent) {
  std::string stopped_at;
  int result = open_folder_of(out, rel, false, folder, leaf_at, &stopped_at);
  *absent = result == platform_at_missing || result == platform_at_wrong_kind;
  if (*absent || result == platform_at_ok) return tree_out_ok;
  *where = stopped_at;
  return folder_result(result);
}

int tree_out_entry(TreeOut* out, const std::string& rel, PlatformEntry* entry, std::string* where) {
  *entry = {};
  PlatformFolder folder;
  size_t leaf_at = 0;
  bool absent = false;
  int result = open_existing_folder_of(out, rel, &folder, &leaf_at, where, &absent);
  if (result != tree_out_ok || absent) return result;
  platform_entry_at(&folder, rel.c_str() + leaf_at, entry);
  platform_folder_close(&folder);
  return tree_out_ok;
}

int tree_out_entry_near(TreeOut* out, TreeOutLooker* looker, const std::string& rel,
                        PlatformEntry* entry, std::string* where) {
  *entry = {};
  size_t slash = rel.rfind('/');
  size_t leaf_at = slash == std::string::npos ? 0 : slash + 1;
  if (!looker->known || looker->folder.size() + (leaf_at > 0 ? 1 : 0) != leaf_at ||
      rel.compare(0, looker->folder.size(), looker->folder) != 0) {
    tree_out_looker_close(looker);
    looker->folder = rel.substr(0, leaf_at > 0 ? leaf_at - 1 : 0);
    size_t at = 0;
    looker->result =
        open_existing_folder_of(out, rel, &looker->handle, &at, &looker->where, &looker->absent);
    looker->known = true;
  }
  if (looker->result != tree_out_ok) {
    *where = looker->where;
    return looker->result;
  }
  if (!looker->absent) platform_entry_at(&looker->handle, rel.c_str() + leaf_at, entry);
  return tree_out_ok;
}

void tree_out_looker_close(TreeOutLooker* looker) {
  if (looker->known && looker->result == tree_out_ok && !looker->absent) {
    platform_folder_close(&looker->handle);
  }
  looker->known = false;
}

bool tree_out_is_temp_name(std::string_view leaf) { return is_temp_name(leaf); }

int tree_out_open_read(const TreeOut* out, const std::string& rel, FILE** file,
                       std::string* where) {
  *file = nullptr;
  PlatformFolder folder;
  size_t leaf_at = 0;
  int result = open_folder_of(out, rel, false, &folder, &leaf_at, where);
  if (result == platform_at_ok) {
    result = platform_open_read_at(&folder, rel.c_str() + leaf_at, file);
    platform_folder_close(&folder);
    if (result != platform_at_ok) *where = out_path(out, rel, rel.size());
  }
  return result == platform_at_missing ? tree_out_missing : folder_result(result);
}

int tree_out_remove(TreeOut* out, const std::string& rel, std::string* where) {
  PlatformFolder folder;
  size_t leaf_at = 0;
  bool absent = false;
  int result = open_existing_folder_of(out, rel, &folder, &leaf_at, where, &absent);
  if (result != tree_out_ok || absent) return result;
  result = platform_remove_at(&folder, rel.c_str() + leaf_at);
  platform_folder_close(&folder);
  if (result == platform_at_ok) return tree_out_ok;
  *where = out_path(out, rel, rel.size());
  return result == platform_at_wrong_kind ? tree_out_is_folder : tree_out_failed;
}

int tree_out_prune(TreeOut* out, const std::string& rel) {
  // chain[i] is the folder of rel's first i components, chain[0] OUT.
  std::vector<std::string> names;
  for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos;
       start = slash + 1) {
    names.push_back(rel.substr(start, slash - start));
  }
  std::vector<PlatformFolder> chain(1);
  if (!platform_folder_duplicate(&out->root, &chain[0])) return tree_out_failed;
  for (const std::string& name : names) {
    // Gone already, a link or a file: the folders opened so far are pruned,
    // and the one holding what stopped the walk is not empty unless the
    // name is missing.
    PlatformFolder child;
    if (platform_folder_open_at(&chain.back(), name.c_str(), false, &child) != platform_at_ok) {
      break;
    }
    chain.push_back(child);
  }
  int result = tree_out_ok;
  // A folder is let go before it is removed (on Windows a held folder
  // cannot be).
  while (chain.size() > 1) {
    platform_folder_close(&chain.back());
    chain.pop_back();
    int removed = platform_remove_folder_at(&chain.back(), names[chain.size() - 1].c_str());
    if (removed == platform_at_failed) result = tree_out_failed;
    if (removed != platform_at_ok) break;
  }
  for (PlatformFolder& folder : chain) platform_folder_close(&folder);
  return result;
}

size_t tree_out_remove_stale(TreeOut* out, const std::set<std::string>& keep) {
  return remove_stale_in(&out->root, "", keep);
}

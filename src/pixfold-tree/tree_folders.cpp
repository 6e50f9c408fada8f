// pixfold-tree's SRC and OUT on disk: opening them, the manifest's file,
// and the removal of outputs the manifest no longer lists.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pixfold-tree/tree_run.h"
#include "util/sha256.h"

namespace {

// Cuts after the last separator and keeps it, so a file directly under the root still gives the
// root: "out/r.html" gives "out/", "/r.html" gives "/", and a bare "r.html" gives ".".
std::string folder_of(const char* file) {
  std::string path = file;
  size_t cut = path.size();
  while (cut > 0 && !platform_is_separator(path[cut - 1])) cut--;
  return cut == 0 ? std::string(".") : path.substr(0, cut);
}

// A file of OUT whole, reached as every path below OUT is: never through
// a link.
// size is what a look found, room made for at once; a file that grew since
// is read whole all the same.
int read_out_file(TreeOut* out, const char* rel, uint64_t size, std::string* text) {
  FILE* file = nullptr;
  std::string where;
  int opened = tree_out_open_read(out, rel, &file, &where);
  if (opened != tree_out_ok) return opened;
  text->clear();
  // The size is only a hint: one of 2^40 or more reserves nothing, so an absurd figure cannot
  // demand a huge allocation, and the loop below reads to the end either way.
  if (size < (uint64_t{1} << 40)) text->reserve(static_cast<size_t>(size) + 1);
  char block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text->append(block, got);
  // fread returns 0 at the end and on an error alike; only ferror tells them apart, and it must be
  // asked before the close.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? tree_out_failed : tree_out_ok;
}

}  // namespace

// Returns 0 to go on, or 2 after printing the reason. After 0, out is open and out_id set, unless
// *missing is true: then only out->path is set, and out->root and out_id must not be used. After
// 2, out is not left open.
int tree_open_folders(const TreeOptions& o, TreeOut* out, PlatformFileId* out_id, bool* missing) {
  *missing = false;
  const char* src = o.paths[0];
  const char* out_path = o.paths[1];
  PlatformEntry s;
  platform_entry_info(src, true, &s);
  if (s.kind != platform_entry_folder) {
    std::fprintf(stderr, "%s: %s: not a folder\n", kTreeProgram, src);
    return 2;
  }
  PlatformFolder source;
  if (platform_folder_open(src, &source) != platform_at_ok) {
    std::fprintf(stderr, "%s: %s: cannot read folder\n", kTreeProgram, src);
    return 2;
  }
  // The report is the one file written outside OUT: never over a source,
  // never among the outputs.
  if (o.html != nullptr) {
    std::string folder = folder_of(o.html);
    PlatformEntry f;
    platform_entry_info(folder.c_str(), true, &f);
    if (f.kind != platform_entry_folder) {
      std::fprintf(stderr, "%s: %s: cannot write report\n", kTreeProgram, o.html);
      platform_folder_close(&source);
      return 2;
    }
    // Not only 1 refuses: a negative answer means the walk up could not be made, and a report that
    // might land among the sources is refused too.
    int in_src = platform_folder_inside(folder.c_str(), &source);
    if (in_src != 0) {
      std::fprintf(stderr, "%s: the report %s would be inside SRC %s\n", kTreeProgram, o.html, src);
      platform_folder_close(&source);
      return 2;
    }
  }
  PlatformFileId src_id;
  // A failure here is only remembered, because it matters only if OUT already exists: a folder
  // created below cannot be SRC.
  bool src_known = platform_folder_id(&source, &src_id);
  platform_folder_close(&source);

  // This first open does not create OUT, so the checks on an existing folder come before anything
  // is made, and a dry run leaves the disk as it was.
  int opened = tree_out_open(out_path, false, out);
  if (opened == tree_out_not_folder) {
    std::fprintf(stderr, "%s: %s: is not a folder, or lies inside a file\n", kTreeProgram,
                 out_path);
    return 2;
  }
  if (opened == tree_out_ok) {
    if (!platform_folder_id(&out->root, out_id) || !src_known) {
      std::fprintf(stderr, "%s: %s: cannot tell which folder it is\n", kTreeProgram, out_path);
      tree_out_close(out);
      return 2;
    }
    // Compares identities, not paths, so two spellings of one folder are caught.
    if (platform_same_file(src_id, *out_id)) {
      std::fprintf(stderr, "%s: SRC and OUT are the same folder\n", kTreeProgram);
      tree_out_close(out);
      return 2;
    }
    // SRC inside OUT: the mirror could land on the sources themselves.
    // Where the walk up cannot be made, nothing is risked.
    int inside = platform_folder_inside(src, &out->root);
    if (inside != 0) {
      if (inside > 0) {
        std::fprintf(stderr, "%s: SRC %s is inside OUT %s\n", kTreeProgram, src, out_path);
      } else {
        std::fprintf(stderr, "%s: cannot tell whether SRC %s is inside OUT %s\n", kTreeProgram, src,
                     out_path);
      }
      tree_out_close(out);
      return 2;
    }
    // Needed only in this branch: the report's folder was found to exist above, so it cannot lie
    // in an OUT that does not.
    if (o.html != nullptr && platform_folder_inside(folder_of(o.html).c_str(), &out->root) != 0) {
      std::fprintf(stderr, "%s: the report %s would be inside OUT %s\n", kTreeProgram, o.html,
                   out_path);
      tree_out_close(out);
      return 2;
    }
    return 0;
  }
  // OUT does not exist yet: nothing can lie inside it.
  if (o.dry_run) {
    out->path = out_path;
    *missing = true;
    return 0;
  }
  opened = tree_out_open(out_path, true, out);
  if (opened != tree_out_ok || !platform_folder_id(&out->root, out_id)) {
    std::fprintf(stderr, "%s: %s: cannot create folder\n", kTreeProgram, out_path);
    // The open may have succeeded and only the identity failed; then the folder is still held and
    // has to be closed.
    if (opened == tree_out_ok) tree_out_close(out);
    return 2;
  }
  return 0;
}

// Three answers: true with the manifest filled; false with *untrusted false when there is none;
// false with *untrusted true when something is there, or the look failed, and it cannot be relied
// on. The manifest is empty whenever the answer is false.
bool tree_read_manifest(TreeOut* out, TreeManifest* manifest, bool* untrusted) {
  *manifest = {};
  *untrusted = false;
  PlatformEntry e;
  std::string where;
  int looked = tree_out_entry(out, kTreeManifestName, &e, &where);
  if (looked == tree_out_ok && e.kind == platform_entry_missing) return false;
  std::string text;
  if (looked != tree_out_ok || e.kind != platform_entry_file || e.link ||
      read_out_file(out, kTreeManifestName, e.size, &text) != tree_out_ok ||
      !tree_manifest_trusted(text.data(), text.size(), manifest)) {
    *manifest = {};
    *untrusted = true;
    return false;
  }
  return true;
}

// Answers as tree_read_manifest does, but the parser pulls the text through get piece by piece, so
// the file is never held whole as one string.
bool tree_read_manifest_store(TreeOut* out, TreeManifest* head, TreeStore* store, bool* untrusted) {
  *head = {};
  *store = {};
  *untrusted = false;
  PlatformEntry e;
  std::string where;
  int looked = tree_out_entry(out, kTreeManifestName, &e, &where);
  if (looked == tree_out_ok && e.kind == platform_entry_missing) return false;
  FILE* file = nullptr;
  bool trusted = looked == tree_out_ok && e.kind == platform_entry_file && !e.link &&
                 tree_out_open_read(out, kTreeManifestName, &file, &where) == tree_out_ok;
  if (trusted) {
    auto get = [](void* user, char* data, size_t size) {
      return std::fread(data, 1, size, static_cast<FILE*>(user));
    };
    // A read error reaches the parser as a short read, much like the file's end, so ferror is
    // asked as well before the text is accepted.
    trusted = tree_manifest_read_trusted(get, file, head, store) && std::ferror(file) == 0;
    std::fclose(file);
  }
  // Reached by a failed look or open as well as a refused text; the parser may have filled part of
  // head and store, so both are emptied.
  if (!trusted) {
    *head = {};
    *store = {};
    *untrusted = true;
  }
  return trusted;
}

bool tree_write_manifest_list(TreeOut* out, const TreeManifest& head,
                              const TreeEntryList& entries) {
  // Checked before tree_out_begin, so an invalid list returns without starting a write.
  if (!tree_manifest_list_valid(head, entries)) return false;
  TreeOutFile file;
  std::string where;
  if (tree_out_begin(out, kTreeManifestName, true, &file, &where) != tree_out_ok) return false;
  auto put = [](void* user, const char* data, size_t size) {
    return std::fwrite(data, 1, size, static_cast<FILE*>(user)) == size;
  };
  bool written = tree_manifest_emit_list(head, entries, put, tree_out_stream(&file));
  // Called after a failed emit too, with written false, so that the begun file is ended on both
  // paths.
  return tree_out_end(&file, written) == tree_out_ok;
}

bool tree_write_manifest(TreeOut* out, const TreeManifest& manifest) {
  if (!tree_manifest_valid(manifest)) return false;
  TreeOutFile file;
  std::string where;
  if (tree_out_begin(out, kTreeManifestName, true, &file, &where) != tree_out_ok) return false;
  bool written = tree_manifest_write(tree_out_stream(&file), manifest);
  return tree_out_end(&file, written) == tree_out_ok;
}

// False means "not shown to be the same": the file may differ, be absent or unreadable, or stop
// may have been set midway.
bool tree_manifest_on_disk(TreeOut* out, const TreeManifest& head, const TreeEntryList& entries,
                           const std::atomic<bool>* stop) {
  FILE* file = nullptr;
  std::string where;
  if (tree_out_open_read(out, kTreeManifestName, &file, &where) != tree_out_ok) return false;
  // Each piece of the text against as many bytes of the file, and the
  // file's end where the text ends.
  struct Compare {
    FILE* file;
    std::vector<char> bytes;
    const std::atomic<bool>* stop;
  } compare = {file, {}, stop};
  auto put = [](void* user, const char* data, size_t size) {
    Compare* c = static_cast<Compare*>(user);
    // Looked at once per piece, and a false from put is how the comparison is cut short. Relaxed
    // order is enough, as no other data is read on the strength of the flag.
    if (c->stop != nullptr && c->stop->load(std::memory_order_relaxed)) return false;
    c->bytes.resize(size);
    return std::fread(c->bytes.data(), 1, size, c->file) == size &&
           std::memcmp(c->bytes.data(), data, size) == 0;
  };
  // Matching pieces prove only that the file begins with the text: for 100 bytes of text and a
  // file of 101, fgetc returns a byte and the answer is false. EOF also stands for a read error,
  // hence ferror.
  bool same = tree_manifest_emit_list(head, entries, put, &compare) && std::fgetc(file) == EOF &&
              std::ferror(file) == 0;
  std::fclose(file);
  return same;
}

// The digest counts only when true is returned: a failed open leaves it unwritten, and a failed
// read leaves the hash of the part that was read.
bool tree_manifest_file_digest(TreeOut* out, uint8_t digest[32]) {
  FILE* file = nullptr;
  std::string where;
  if (tree_out_open_read(out, kTreeManifestName, &file, &where) != tree_out_ok) return false;
  Sha256 hash;
  sha256_init(&hash);
  std::vector<char> block(1 << 16);
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
    sha256_update(&hash, block.data(), got);
  }
  bool read = std::ferror(file) == 0;
  std::fclose(file);
  sha256_final(&hash, digest);
  return read;
}

// Hashes the text tree_write_manifest_list would emit for the same head and entries, without a
// file, so it can be compared with tree_manifest_file_digest. On false the digest is still
// written, but covers only what was emitted.
bool tree_manifest_digest(const TreeManifest& head, const TreeEntryList& entries,
                          uint8_t digest[32]) {
  Sha256 hash;
  sha256_init(&hash);
  auto put = [](void* user, const char* data, size_t size) {
    sha256_update(static_cast<Sha256*>(user), data, size);
    return true;
  };
  bool valid = tree_manifest_emit_list(head, entries, put, &hash);
  sha256_final(&hash, digest);
  return valid;
}

// Goes on past failures. With one path already gone, one removed and one that is a folder,
// *removed grows by 1, left gains the folder's path and the result is false. Both are added to,
// not reset.
bool tree_remove_outputs(TreeOut* out, const std::vector<std::string>& removals, size_t* removed,
                         std::vector<std::string>* left) {
  bool ok = true;
  for (const std::string& rel : removals) {
    PlatformEntry e;
    std::string where;
    int looked = tree_out_entry(out, rel, &e, &where);
    if (looked == tree_out_ok && e.kind == platform_entry_missing) continue;
    // A failed look takes the place of the removal's result, so nothing is removed through a path
    // that could not be examined.
    int result = looked == tree_out_ok ? tree_out_remove(out, rel, &where) : looked;
    if (result != tree_out_ok) {
      std::string target = tree_join(out->path, rel);
      std::string why = result == tree_out_link        ? ": " + where + " is a link, not followed"
                        : result == tree_out_is_folder ? ": it is a folder"
                                                       : "";
      std::fprintf(stderr, "%s: %s: cannot remove%s\n", kTreeProgram, target.c_str(), why.c_str());
      left->push_back(rel);
      ok = false;
      continue;
    }
    (*removed)++;
    tree_out_prune(out, rel);
  }
  return ok;
}

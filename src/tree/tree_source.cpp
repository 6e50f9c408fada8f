#include "tree/tree_source.h"

#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "util/alloc.h"
#include "util/sha256.h"

namespace {

// Reads of a file that keeps changing, before it counts as failed.
constexpr int kAttempts = 3;
constexpr size_t kBlock = 1 << 20;

std::string hex_of(Sha256* hash) {
  uint8_t digest[32];
  sha256_final(hash, digest);
  char hex[65];
  sha256_to_hex(digest, hex);
  return hex;
}

bool same_state(const PlatformEntry& a, const PlatformEntry& b) {
  return a.kind == b.kind && a.size == b.size && a.modified == b.modified;
}

// The file is as it was when it was opened, and the path still names a
// file in that state (not one renamed over it meanwhile).
bool still_same(FILE* file, const std::string& path, const PlatformEntry& before) {
  PlatformEntry after, named;
  if (!platform_file_info(file, &after)) return false;
  platform_entry_info(path.c_str(), true, &named);
  return same_state(before, after) && same_state(before, named);
}

// One pass over the file: every block goes to each(user, data, size).
// tree_source_ok, tree_source_unreadable or tree_source_changing.
// The file at path opened for reading, with its state as it is opened;
// null (*result says why) when it cannot be, or is no longer a file.
FILE* open_source(const std::string& path, PlatformEntry* before, int* result) {
  *result = tree_source_unreadable;
  // Opening a pipe put in the file's place since the walk would wait for a
  // writer, holding OUT meanwhile: only a regular file is opened.
  PlatformEntry named;
  platform_entry_info(path.c_str(), true, &named);
  if (named.kind != platform_entry_file) return nullptr;
  FILE* in = platform_fopen(path.c_str(), "rb");
  if (in == nullptr) return nullptr;
  if (!platform_file_info(in, before) || before->kind != platform_entry_file) {
    std::fclose(in);
    return nullptr;
  }
  *result = tree_source_ok;
  return in;
}

template <typename Each>
int read_once(const std::string& path, Each each, uint64_t* bytes) {
  PlatformEntry before;
  int opened;
  FILE* in = open_source(path, &before, &opened);
  if (in == nullptr) return opened;
  std::vector<uint8_t> block(kBlock);
  *bytes = 0;
  int result = tree_source_ok;
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), in);
    *bytes += got;
    if (got > 0 && !each(block.data(), got)) {
      result = tree_source_unwritable;
      break;
    }
    if (got < block.size()) {
      if (std::ferror(in)) result = tree_source_unreadable;
      break;
    }
  }
  if (result == tree_source_ok && (*bytes != before.size || !still_same(in, path, before))) {
    result = tree_source_changing;
  }
  std::fclose(in);
  return result;
}

}  // namespace

const char* tree_source_error_text(int result) {
  switch (result) {
    case tree_source_changing:
      return "changed while being read";
    case tree_source_too_large:
      return "too large to read";
    case tree_source_unwritable:
      return "cannot write";
    default:
      return "cannot read file";
  }
}

int tree_source_read(const std::string& path, TreeSource* source) {
  *source = {nullptr, 0, std::string()};
  int result = tree_source_unreadable;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    PlatformEntry before;
    int opened;
    FILE* in = open_source(path, &before, &opened);
    if (in == nullptr) return opened;
    if (before.size >= kTreeSourceMaxBytes) {
      std::fclose(in);
      return tree_source_too_large;
    }
    size_t size = static_cast<size_t>(before.size);
    // One byte more than the size, so that a file grown meanwhile shows.
    auto* data = static_cast<uint8_t*>(track_alloc(size + 1));
    if (data == nullptr) {
      std::fclose(in);
      return tree_source_unreadable;
    }
    size_t got = std::fread(data, 1, size + 1, in);
    bool failed = std::ferror(in) != 0;
    bool same = !failed && got == size && still_same(in, path, before);
    std::fclose(in);
    if (failed) {
      track_free(data);
      return tree_source_unreadable;
    }
    if (!same) {
      track_free(data);
      result = tree_source_changing;
      continue;
    }
    source->data = data;
    source->size = size;
    Sha256 hash;
    sha256_init(&hash);
    sha256_update(&hash, data, size);
    source->sha256 = hex_of(&hash);
    return tree_source_ok;
  }
  return result;
}

void tree_source_release(TreeSource* source) {
  if (source->data != nullptr) track_free(source->data);
  source->data = nullptr;
  source->size = 0;
}

int tree_source_hash(const std::string& path, std::string* sha256, uint64_t* bytes) {
  int result = tree_source_unreadable;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    Sha256 hash;
    sha256_init(&hash);
    auto each = [&hash](const uint8_t* data, size_t size) {
      sha256_update(&hash, data, size);
      return true;
    };
    result = read_once(path, each, bytes);
    if (result == tree_source_ok) {
      *sha256 = hex_of(&hash);
      return result;
    }
    if (result != tree_source_changing) return result;
  }
  return result;
}

int tree_source_copy(const std::string& path, TreeOut* out, const std::string& rel,
                     bool replace_link, std::string* sha256, uint64_t* bytes, int* written,
                     std::string* where) {
  *written = tree_out_ok;
  int result = tree_source_unreadable;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    TreeOutFile file;
    *written = tree_out_begin(out, rel, replace_link, &file, where);
    if (*written != tree_out_ok) return tree_source_unwritable;
    Sha256 hash;
    sha256_init(&hash);
    FILE* stream = tree_out_stream(&file);
    auto each = [&hash, stream](const uint8_t* data, size_t size) {
      sha256_update(&hash, data, size);
      return std::fwrite(data, 1, size, stream) == size;
    };
    result = read_once(path, each, bytes);
    int ended = tree_out_end(&file, result == tree_source_ok);
    if (result == tree_source_ok && ended != tree_out_ok) {
      *written = ended;
      return tree_source_unwritable;
    }
    if (result == tree_source_ok) {
      *sha256 = hex_of(&hash);
      return result;
    }
    if (result != tree_source_changing) return result;
  }
  return result;
}

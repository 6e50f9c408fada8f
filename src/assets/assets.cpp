/*
 * Turns a source name into RGBA pixels by way of a manifest that is read once. assets_open builds
 * the set from the output folder and its manifest; assets_load then goes from the name to its
 * entry, from the entry to the file's bytes, and from the bytes to pixels through the JPEG or the
 * PNG path. Each step translates the codes of the module it calls into an AssetsResult. The set is
 * only read after opening and no file bytes are kept in it, so loading a source twice reads and
 * decodes it twice.
 */
#include "assets/assets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "convert/convert_stream.h"
#include "jpeg/jpeg_dec.h"
#include "png/png.h"
#include "png/png_rgba.h"
#include "tree/tree_manifest.h"
#include "tree/tree_out.h"
#include "tree/tree_plan.h"
#include "util/checked.h"

// Holds the open folder and the entries together. The entries must not change once assets_open has
// returned: find_entry searches them by their order, and assets_output hands out pointers into
// their strings.
struct AssetSet {
  TreeOut out;
  std::vector<TreeEntry> entries;  // the manifest's, sorted strictly by source
};

namespace {

// Every byte count in the library stays below 2 GiB (unfold_too_large,
// kPngRgbaMaxBytes).
constexpr uint64_t kMaxFileBytes = (uint64_t{1} << 31) - 1;

// A whole file opened by tree_out_open_read, closed here. assets_ok, or
// assets_too_large, assets_no_memory, unreadable (the caller's code for a
// failed read).
int read_all(FILE* file, std::vector<uint8_t>* data, int unreadable) {
  int64_t size = 0;
  int result = assets_ok;
  if (!platform_regular_file_size(file, &size) || size < 0) {
    result = unreadable;
  } else if (static_cast<uint64_t>(size) > kMaxFileBytes) {
    // The limit itself still passes: 2147483647 bytes are read, 2147483648 are refused before
    // anything is allocated.
    result = assets_too_large;
  } else {
    try {
      data->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      // Caught here and not left to the callers' handlers, so that the fclose below still runs.
      result = assets_no_memory;
    }
    // The file is read to its end: one that grew since it was sized is
    // not the one sized, and is refused rather than cut.
    if (result == assets_ok && (std::fread(data->data(), 1, data->size(), file) != data->size() ||
                                std::fgetc(file) != EOF || std::ferror(file))) {
      // For a file sized at 100 bytes, a read of 99 fails the count and a 101st byte fails the
      // fgetc test. An empty file passes as empty data, which the callers have to judge.
      result = unreadable;
    }
  }
  std::fclose(file);
  return result;
}

// Binary search with strcmp, so the entries must be sorted in that same byte order. lower_bound
// gives the first entry not below source, which may be another name: with "a.png" and "c.png"
// listed, "b.png" lands on "c.png" and the comparison after it turns that into null.
const TreeEntry* find_entry(const AssetSet* set, const char* source) {
  auto at = std::lower_bound(
      set->entries.begin(), set->entries.end(), source,
      [](const TreeEntry& e, const char* name) { return std::strcmp(e.source.c_str(), name) < 0; });
  if (at == set->entries.end() || at->source != source) return nullptr;
  return &*at;
}

// Fills set step by step and returns at the first failure without undoing anything; assets_open
// passes a partly filled set to assets_close.
int open_manifest(const char* out_dir, AssetSet* set) {
  if (tree_out_open(out_dir, false, &set->out) != tree_out_ok) return assets_no_folder;
  FILE* file = nullptr;
  std::string where;
  switch (tree_out_open_read(&set->out, kTreeManifestName, &file, &where)) {
    case tree_out_ok:
      break;
    case tree_out_missing:
      return assets_no_manifest;
    case tree_out_link:
      return assets_manifest_link;
    default:
      return assets_manifest_unreadable;
  }
  std::vector<uint8_t> text;
  int read = read_all(file, &text, assets_manifest_unreadable);
  // assets_too_large is kept for outputs and pictures, so an oversized manifest counts as
  // unreadable. Running out of memory is passed on as it is.
  if (read != assets_ok) return read == assets_too_large ? assets_manifest_unreadable : read;
  TreeManifest manifest;
  if (!tree_manifest_trusted(reinterpret_cast<const char*>(text.data()), text.size(), &manifest)) {
    return assets_manifest_untrusted;
  }
  set->entries = std::move(manifest.entries);
  return assets_ok;
}

int unfold_code(int result) {
  switch (result) {
    case unfold_no_memory:
      return assets_no_memory;
    case unfold_too_large:
      return assets_too_large;
    default:
      return assets_damaged_output;
  }
}

int load_folded(const std::vector<uint8_t>& data, int colour, UnfoldImage* image) {
  int result = unfold_memory(data.data(), data.size(), colour, image);
  return result == unfold_ok ? assets_ok : unfold_code(result);
}

// Writes to image only after a full decode, so on failure it stays as assets_load cleared it.
int load_png(const std::vector<uint8_t>& data, int colour, UnfoldImage* image) {
  PngRgbaHeader header;
  int result = png_rgba_header(data.data(), data.size(), &header);
  // png_unsupported alone does not tell a too large picture from a kind that is refused. If the
  // header passes once the size limit is lifted, size was the only objection.
  if (result == png_unsupported &&
      png_rgba_header_any_size(data.data(), data.size(), &header) == png_ok) {
    return assets_too_large;
  }
  if (result != png_ok) return assets_damaged_output;
  // Below kPngRgbaMaxBytes by png_rgba_header, so the product fits.
  size_t bytes = 0;
  // Kept apart from bytes because the premultiplying counts pixels: 100 × 50 gives 5000 pixels and
  // 20000 bytes.
  size_t pixels = 0;
  if (!checked_mul_size(header.width, header.height, &pixels) ||
      !checked_mul_size(pixels, 4, &bytes)) {
    return assets_too_large;
  }
  // unfold_release frees with std::free.
  auto* out = static_cast<uint8_t*>(std::malloc(bytes));
  if (out == nullptr) return assets_no_memory;
  result = png_rgba_decode(data.data(), data.size(), out);
  if (result != png_ok) {
    std::free(out);
    return result == png_no_memory ? assets_no_memory : assets_damaged_output;
  }
  // The fold's own rule (convert_premultiply_rows), so that a kept picture
  // and a folded one are premultiplied alike.
  if (colour == unfold_premultiplied) convert_premultiply_rows(out, 4, pixels);
  image->width = header.width;
  image->height = header.height;
  image->pixels = out;
  return assets_ok;
}

// Looks at the signature only; a damaged PNG passes and is refused later by load_png. The length
// test comes first so that memcmp stays inside short data.
bool is_png(const std::vector<uint8_t>& data) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data.size() >= sizeof kSignature && std::memcmp(data.data(), kSignature, 8) == 0;
}

int load_entry(const AssetSet* set, const TreeEntry& entry, int colour, UnfoldImage* image) {
  if (entry.action == tree_action_failed) return assets_failed_file;
  FILE* file = nullptr;
  std::string where;
  switch (tree_out_open_read(&set->out, entry.output, &file, &where)) {
    case tree_out_ok:
      break;
    case tree_out_link:
      return assets_output_link;
    case tree_out_missing:
    case tree_out_not_folder:
      return assets_output_missing;
    default:
      return assets_output_unreadable;
  }
  std::vector<uint8_t> data;
  int result = read_all(file, &data, assets_output_unreadable);
  if (result != assets_ok) return result;
  // Compared before decoding, so a file of the wrong length costs no decode.
  if (data.size() != entry.output_bytes) return assets_output_changed;
  // Only a copied file may be something other than a picture. Every action but folded goes to
  // load_png below, where such a file would be reported as damaged.
  if (entry.action == tree_action_copied && !is_png(data)) return assets_not_picture;
  if (entry.action == tree_action_folded) {
    result = load_folded(data, colour, image);
  } else {
    result = load_png(data, colour, image);
  }
  if (result == assets_ok && entry.has_size &&
      (image->width != entry.width || image->height != entry.height)) {
    // The picture decoded, but an error must not hand pixels to the caller, so they are freed
    // here.
    unfold_release(image);
    return assets_output_changed;
  }
  return result;
}

}  // namespace

AssetSet* assets_open(const char* out_dir, int* result) {
  int local = assets_ok;
  // Gives the code a place to go when the caller passed null, so the steps below can write it
  // unconditionally.
  int* code = result != nullptr ? result : &local;
  if (out_dir == nullptr) {
    *code = assets_bad_arguments;
    return nullptr;
  }
  AssetSet* set = new (std::nothrow) AssetSet();
  if (set == nullptr) {
    *code = assets_no_memory;
    return nullptr;
  }
  try {
    *code = open_manifest(out_dir, set);
  } catch (const std::bad_alloc&) {
    *code = assets_no_memory;
  }
  if (*code != assets_ok) {
    assets_close(set);
    return nullptr;
  }
  return set;
}

int assets_load(const AssetSet* set, const char* source, int colour, UnfoldImage* image) {
  // Tested before the other arguments because image is cleared next; every later error then leaves
  // it without pixels.
  if (image == nullptr) return assets_bad_arguments;
  *image = {};
  if (set == nullptr || source == nullptr ||
      (colour != unfold_straight && colour != unfold_premultiplied)) {
    return assets_bad_arguments;
  }
  try {
    if (!tree_path_is_normal(source)) return assets_bad_source;
    const TreeEntry* entry = find_entry(set, source);
    if (entry == nullptr) return assets_unknown_source;
    return load_entry(set, *entry, colour, image);
  } catch (const std::bad_alloc&) {
    // The strings and vectors used on the way can throw; image was cleared above, so releasing it
    // is right whether or not pixels were stored.
    unfold_release(image);
    return assets_no_memory;
  }
}

// The path is not checked for its form here: nothing is opened, and a name the manifest lacks is
// simply not found.
const char* assets_output(const AssetSet* set, const char* source) {
  if (set == nullptr || source == nullptr) return nullptr;
  const TreeEntry* entry = find_entry(set, source);
  if (entry == nullptr || entry->action == tree_action_failed) return nullptr;
  return entry->output.c_str();
}

void assets_close(AssetSet* set) {
  if (set == nullptr) return;
  // Must come before the delete, since out lives inside the set.
  tree_out_close(&set->out);
  delete set;
}

// The texts are string literals, so callers never free them, and a number outside the enum still
// gets one.
const char* assets_error_text(int result) {
  switch (result) {
    case assets_ok:
      return "ok";
    case assets_bad_arguments:
      return "bad arguments";
    case assets_no_folder:
      return "the output folder cannot be opened";
    case assets_no_manifest:
      return "no pixfold-manifest.json in the output folder";
    case assets_manifest_link:
      return "the manifest is a symbolic link";
    case assets_manifest_unreadable:
      return "the manifest cannot be read";
    case assets_manifest_untrusted:
      return "not a manifest pixfold-tree wrote";
    case assets_bad_source:
      return "not a plain relative path";
    case assets_unknown_source:
      return "no such source in the manifest";
    case assets_failed_file:
      return "pixfold-tree failed on this file: no output";
    case assets_not_picture:
      return "copied, not a picture";
    case assets_output_link:
      return "the output or a folder on its way is a symbolic link";
    case assets_output_missing:
      return "the output is missing or not a file";
    case assets_output_unreadable:
      return "the output cannot be read";
    case assets_output_changed:
      return "the output is not the one the manifest lists";
    case assets_damaged_output:
      return "the output does not decode";
    case assets_no_memory:
      return "out of memory";
    case assets_too_large:
      return "too large: 2 GiB or more";
    default:
      return "unknown result";
  }
}

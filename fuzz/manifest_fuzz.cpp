// Fuzzes tree_manifest_parse, pixfold-tree's reading of the manifest that a
// previous run (or anyone) left in OUT. Beyond "no crash, no out-of-bounds
// access" it checks that the reader and the writers agree:
//  - a refused text leaves an empty manifest behind;
//  - an accepted manifest is one tree_manifest_valid accepts, and the writer
//    writes it; the text written parses again into the same manifest (the
//    PSNR figures to the four decimals the format carries), and writing that
//    gives the same text, byte for byte;
//  - the streaming writer writes that same text to a file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tree/tree_manifest.h"

namespace {

// Two figures the same once written: "%.4f", or both null.
bool same_decibels(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;
  char x[400], y[400];
  std::snprintf(x, sizeof x, "%.4f", a);
  std::snprintf(y, sizeof y, "%.4f", b);
  return std::string(x) == y;
}

bool same_entry(const TreeEntry& a, const TreeEntry& b) {
  return a.source == b.source && a.output == b.output && a.action == b.action &&
         a.has_size == b.has_size &&
         (!a.has_size || (a.width == b.width && a.height == b.height)) &&
         a.source_bytes == b.source_bytes && a.output_bytes == b.output_bytes &&
         a.has_psnr == b.has_psnr &&
         (!a.has_psnr || (same_decibels(a.psnr_colour, b.psnr_colour) &&
                          same_decibels(a.psnr_alpha, b.psnr_alpha))) &&
         a.sha256 == b.sha256 && a.error == b.error;
}

bool same_manifest(const TreeManifest& a, const TreeManifest& b) {
  if (a.has_options != b.has_options || a.removing != b.removing ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  if (a.has_options) {
    const TreeOptionsRecord& x = a.options;
    const TreeOptionsRecord& y = b.options;
    // Exact: the options are compared with a run's own, so they must come
    // back as the very same doubles.
    if (x.min_saving != y.min_saving || std::signbit(x.min_saving) != std::signbit(y.min_saving) ||
        x.has_min_psnr != y.has_min_psnr || (x.has_min_psnr && x.min_psnr != y.min_psnr) ||
        x.always != y.always || x.quality != y.quality || x.keep != y.keep || x.fold != y.fold ||
        x.strip != y.strip) {
      return false;
    }
  }
  for (size_t i = 0; i < a.entries.size(); i++) {
    if (!same_entry(a.entries[i], b.entries[i])) return false;
  }
  return true;
}

std::string written_to_file(const TreeManifest& m) {
  FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  if (!tree_manifest_write(file, m)) std::abort();
  std::rewind(file);
  std::string text;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fclose(file);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TreeManifest first;
  if (!tree_manifest_parse(reinterpret_cast<const char*>(data), size, &first)) {
    if (first.has_options || !first.removing.empty() || !first.entries.empty()) std::abort();
    return 0;
  }
  if (!tree_manifest_valid(first)) std::abort();
  std::string text;
  if (!tree_manifest_json(first, &text)) std::abort();
  TreeManifest second;
  if (!tree_manifest_parse(text.data(), text.size(), &second)) std::abort();
  if (!same_manifest(first, second)) std::abort();
  std::string again;
  if (!tree_manifest_json(second, &again) || again != text) std::abort();
  if (written_to_file(second) != text) std::abort();
  return 0;
}

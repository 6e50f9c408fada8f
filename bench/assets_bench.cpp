// assets_load over a whole pixfold-tree output next to libpng reading the
// original PNGs, in the same run: what an engine pays to load its pictures
// through the manifest (folded ones unfolded, kept ones decoded) against
// loading the PNGs it would otherwise ship. Both sides read each file from
// disk every time.
//
//   assets_bench SRC OUT [ROUNDS]
//
// prints the pictures, the megapixels, each side's best round in ms and
// the ratio. Built with the benchmarks, never run by the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "png_oracle.h"
#include "test_util.h"
#include "tree/tree_manifest.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: assets_bench SRC OUT [ROUNDS]\n");
    return 2;
  }
  const std::string src = argv[1];
  const std::string out = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  std::vector<uint8_t> text = read_file(out + "/pixfold-manifest.json");
  TreeManifest manifest;
  if (!tree_manifest_parse(reinterpret_cast<const char*>(text.data()), text.size(), &manifest)) {
    std::fprintf(stderr, "assets_bench: %s: no manifest\n", out.c_str());
    return 1;
  }
  std::vector<const TreeEntry*> pictures;
  size_t folded = 0;
  for (const TreeEntry& e : manifest.entries) {
    if (e.action == tree_action_folded || e.action == tree_action_kept) pictures.push_back(&e);
    if (e.action == tree_action_folded) folded++;
  }
  int result = 0;
  AssetSet* set = assets_open(out.c_str(), &result);
  if (set == nullptr) {
    std::fprintf(stderr, "assets_bench: %s: %s\n", out.c_str(), assets_error_text(result));
    return 1;
  }

  double best_assets = 1e30, best_libpng = 1e30;
  uint64_t pixels = 0;
  for (int round = 0; round < rounds; round++) {
    pixels = 0;
    auto start = std::chrono::steady_clock::now();
    for (const TreeEntry* e : pictures) {
      UnfoldImage image;
      int r = assets_load(set, e->source.c_str(), unfold_premultiplied, &image);
      if (r != assets_ok) {
        std::fprintf(stderr, "assets_bench: %s: %s\n", e->source.c_str(), assets_error_text(r));
        return 1;
      }
      pixels += uint64_t{image.width} * image.height;
      unfold_release(&image);
    }
    best_assets = std::min(best_assets, seconds_since(start));

    start = std::chrono::steady_clock::now();
    for (const TreeEntry* e : pictures) {
      OraclePngImage image;
      std::string error;
      if (!oracle_png_decode_rgba8(read_file(src + "/" + e->source), &image, &error)) {
        std::fprintf(stderr, "assets_bench: libpng: %s: %s\n", e->source.c_str(), error.c_str());
        return 1;
      }
    }
    best_libpng = std::min(best_libpng, seconds_since(start));
  }
  assets_close(set);
  std::printf("%zu pictures (%zu folded, %zu kept), %.1f Mpixels, best of %d rounds\n",
              pictures.size(), folded, pictures.size() - folded, pixels / 1e6, rounds);
  std::printf("assets_load (premultiplied): %8.1f ms\n", best_assets * 1e3);
  std::printf("libpng, original PNGs:       %8.1f ms\n", best_libpng * 1e3);
  std::printf("ratio assets_load / libpng:  %8.2f\n", best_assets / best_libpng);
  return 0;
}

// What pixfold-tree --quantize's colour-count search buys, per CPU second:
//
//   quantize_counts FOLDER [FLOOR_DB]
//
// Every PNG below FOLDER is optimised losslessly (as pixfold-tree ships a
// kept PNG) and made into a palette PNG at each of 256, 128, 64, 32 and 16
// colours (tree_palette_png at the floor, 30 dB unless given), each timed
// on the thread's CPU clock. Then each search order is played over those
// figures as tree_fold_quantize plays it (a count at or above the colours
// the last palette used is skipped; the first miss of the floor, or the
// first palette no smaller than the one before, ends it): the bytes the
// PNGs ship as (the smaller of lossless and the best palette found), the
// palettes that ship, and the CPU seconds of the palettes tried.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_rgba.h"
#include "tree/tree_fold.h"
#include "util/alloc.h"
#include "util/file.h"

namespace {

constexpr uint32_t kCounts[] = {256, 128, 64, 32, 16};
constexpr size_t kCountCount = sizeof kCounts / sizeof kCounts[0];

struct Try {
  bool ok;           // reached the floor
  uint32_t colours;  // entries used
  size_t bytes;
  double seconds;
};

struct Picture {
  size_t lossless;
  Try tries[kCountCount];
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const Try* find_try(const Picture& p, uint32_t count) {
  for (size_t i = 0; i < kCountCount; i++) {
    if (kCounts[i] == count) return &p.tries[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quantize_counts FOLDER [FLOOR_DB]\n");
    return 2;
  }
  TreeFoldSettings settings = {};
  settings.has_min_psnr = true;
  settings.min_psnr = argc == 3 ? std::atof(argv[2]) : 30.0;
  std::vector<Picture> pictures;
  size_t source_bytes = 0;
  double lossless_seconds = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!item.is_regular_file() || item.path().extension() != ".png") continue;
    int32_t read = 0;
    uint8_t* held = read_whole_file(item.path().string().c_str(), &read);
    if (held == nullptr) continue;
    std::vector<uint8_t> data(held, held + read);
    track_free(held);
    PngRgbaHeader header;
    if (png_rgba_header(data.data(), data.size(), &header) != png_ok ||
        uint64_t{header.width} * header.height > kPngOptimizeWholePixels) {
      continue;
    }
    std::vector<uint8_t> rgba(size_t{header.width} * header.height * 4);
    if (png_rgba_decode(data.data(), data.size(), rgba.data()) != png_ok) continue;
    Picture p = {};
    std::vector<uint8_t> out;
    double start = cpu_seconds();
    int code =
        png_optimize(data.data(), data.size(), {false, png_optimize_deflate_default, true}, &out);
    lossless_seconds += cpu_seconds() - start;
    p.lossless = code == png_optimize_smaller ? out.size() : data.size();
    for (size_t i = 0; i < kCountCount; i++) {
      QuantizePalette palette;
      start = cpu_seconds();
      code = tree_palette_png(data.data(), data.size(), rgba.data(), header.width, header.height,
                              kCounts[i], settings, &out, &palette);
      p.tries[i] = {code == quantize_ok, palette.colours, out.size(), cpu_seconds() - start};
    }
    source_bytes += data.size();
    pictures.push_back(p);
  }
  size_t lossless = 0;
  for (const Picture& p : pictures) lossless += p.lossless;
  std::printf("%zu PNGs, %zu bytes; lossless %zu bytes (%.1f CPU s); floor %.1f dB\n",
              pictures.size(), source_bytes, lossless, lossless_seconds, settings.min_psnr);
  const std::vector<std::vector<uint32_t>> orders = {{256},
                                                     {128},
                                                     {64},
                                                     {256, 128},
                                                     {256, 128, 64},
                                                     {256, 128, 64, 32},
                                                     {256, 128, 64, 32, 16},
                                                     {128, 64},
                                                     {64, 128, 256}};
  std::printf("%-22s %12s %8s %9s %10s\n", "order", "bytes", "of_src", "palettes", "cpu_s");
  for (const auto& order : orders) {
    size_t bytes = 0, palettes = 0;
    double seconds = 0;
    for (const Picture& p : pictures) {
      size_t best = 0;
      uint32_t used = 257;
      const bool descending = order.size() < 2 || order[0] > order[1];
      for (uint32_t count : order) {
        if (descending && count >= used) continue;
        const Try* t = find_try(p, count);
        seconds += t->seconds;
        if (!t->ok) {
          // Ascending: a miss at few colours says nothing of more.
          if (descending) break;
          continue;
        }
        if (best != 0 && t->bytes >= best) {
          if (descending) break;
          continue;
        }
        best = t->bytes;
        used = t->colours;
        if (!descending) break;  // the fewest colours that reach the floor
      }
      const bool palette = best != 0 && best < p.lossless;
      bytes += palette ? best : p.lossless;
      palettes += palette ? 1 : 0;
    }
    std::string name;
    for (uint32_t count : order) {
      if (!name.empty()) name += ',';
      name += std::to_string(count);
    }
    std::printf("%-22s %12zu %7.1f%% %9zu %10.2f\n", name.c_str(), bytes,
                100.0 * static_cast<double>(bytes) / static_cast<double>(source_bytes), palettes,
                seconds);
  }
  return 0;
}

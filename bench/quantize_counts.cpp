// What pixfold-tree --quantize's colour-count search buys, per CPU second:
//
//   quantize_counts FOLDER [FLOOR_DB]
//
// Every PNG below FOLDER is optimised losslessly (as pixfold-tree ships a
// kept PNG) and made into a palette PNG of each of 256, 128, 64, 32, 16
// 8 and 4 colours (tree_palette_png at the floor, 30 dB unless given), each
// timed on the thread's CPU clock. Then each search order below is played
// over those figures: the bytes the PNGs ship as (the smaller of lossless
// and the best palette found), the palettes that ship, and the CPU seconds
// of the palettes tried.
#include <time.h>

#include <cmath>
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

constexpr uint32_t kCounts[] = {256, 128, 64, 32, 16, 8, 4};
constexpr size_t kCountCount = sizeof kCounts / sizeof kCounts[0];

struct Try {
  bool ok;           // reached the floor
  uint32_t colours;  // entries used
  size_t bytes;
  double seconds;
  double psnr_colour;  // dB, +infinity when exact
};

struct Picture {
  uint64_t pixels;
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
    p.pixels = uint64_t{header.width} * header.height;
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
      p.tries[i] = {code == quantize_ok, palette.colours, out.size(), cpu_seconds() - start,
                    palette.psnr_colour};
    }
    source_bytes += data.size();
    pictures.push_back(p);
  }
  size_t lossless = 0;
  for (const Picture& p : pictures) lossless += p.lossless;
  std::printf("%zu PNGs, %zu bytes; lossless %zu bytes (%.1f CPU s); floor %.1f dB\n",
              pictures.size(), source_bytes, lossless, lossless_seconds, settings.min_psnr);
  // Descending: as tree_fold_quantize once did, most colours first while
  // they reach the floor and shrink the file. Gated: the first count alone
  // decides whether any palette can reach the floor (a miss ends it), then
  // the fewest colours first, up, until one reaches it.
  struct Order {
    bool gated;
    std::vector<uint32_t> counts;
  };
  const Order orders[] = {{false, {256}},
                          {false, {128}},
                          {false, {64}},
                          {false, {256, 128}},
                          {false, {256, 128, 64}},
                          {false, {256, 128, 64, 32}},
                          {false, {256, 128, 64, 32, 16}},
                          {false, {256, 128, 64, 32, 16, 8}},
                          {true, {256, 64, 128}},
                          {true, {256, 32, 64, 128}},
                          {true, {256, 16, 32, 64, 128}},
                          {true, {256, 8, 16, 32, 64, 128}},
                          {true, {256, 4, 8, 16, 32, 64, 128}}};
  // Each count alone: the files that reach the floor with it.
  std::printf("%-8s %8s %9s\n", "colours", "reached", "cpu_s");
  for (size_t i = 0; i < kCountCount; i++) {
    size_t reached = 0;
    double seconds = 0;
    for (const Picture& p : pictures) {
      reached += p.tries[i].ok ? 1 : 0;
      seconds += p.tries[i].seconds;
    }
    std::printf("%-8u %8zu %9.2f\n", kCounts[i], reached, seconds);
  }
  std::printf("%-26s %12s %8s %9s %9s %10s\n", "order", "bytes", "of_src", "palettes", "pooled_dB",
              "cpu_s");
  for (const Order& order : orders) {
    size_t bytes = 0, palettes = 0;
    double seconds = 0;
    double squared = 0, samples = 0;  // of the palettes that ship
    for (const Picture& p : pictures) {
      size_t best = 0;
      double best_psnr = 0;
      uint32_t used = 257;
      for (size_t k = 0; k < order.counts.size(); k++) {
        const uint32_t count = order.counts[k];
        const bool up = order.gated && k > 0;
        if (!up && count >= used) continue;
        const Try* t = find_try(p, count);
        seconds += t->seconds;
        if (!t->ok) {
          if (up) continue;  // a miss at few colours says nothing of more
          break;
        }
        if (best != 0 && t->bytes >= best) break;
        best = t->bytes;
        best_psnr = t->psnr_colour;
        used = t->colours;
        if (up) break;  // the fewest colours that reach the floor
      }
      const bool palette = best != 0 && best < p.lossless;
      bytes += palette ? best : p.lossless;
      palettes += palette ? 1 : 0;
      if (palette) {
        const double n = 3.0 * static_cast<double>(p.pixels);
        if (!std::isinf(best_psnr)) squared += n * 255.0 * 255.0 / std::pow(10.0, best_psnr / 10);
        samples += n;
      }
    }
    const double pooled = squared > 0 ? 10 * std::log10(255.0 * 255.0 * samples / squared) : 0;
    std::string name = order.gated ? "gate " : "";
    for (size_t k = 0; k < order.counts.size(); k++) {
      if (k > 0) name += order.gated && k == 1 ? " | " : ",";
      name += std::to_string(order.counts[k]);
    }
    std::printf("%-26s %12zu %7.1f%% %9zu %9.2f %10.2f\n", name.c_str(), bytes,
                100.0 * static_cast<double>(bytes) / static_cast<double>(source_bytes), palettes,
                pooled, seconds);
  }
  return 0;
}

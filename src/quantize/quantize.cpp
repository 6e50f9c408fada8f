#include "quantize/quantize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/image.h"
#include "unfold/unfold_figures.h"
#include "util/checked.h"

namespace {

// ---- Fixed tables ----

// The histogram of premultiplied colours: open addressing, at most three
// quarters full. A picture with more distinct colours than that is counted
// again with one more low bit of each channel dropped, until it fits (at 3
// bits a channel there are only 4096 cells). At most 32768 cells of 72
// bytes; a small picture gets a table of twice its pixels, so that a sprite
// does not pay for clearing (and faulting in) the whole table.
constexpr uint32_t kHistogramBits = 15;
constexpr uint32_t kHistogramSlots = 1u << kHistogramBits;
constexpr uint32_t kHistogramMostCells = kHistogramSlots / 4 * 3;
static_assert((256u >> 5) * (256u >> 5) * (256u >> 5) * (256u >> 5) <= kHistogramMostCells,
              "a 3-bit histogram always fits");

// The exact path: up to 256 distinct straight colours, found in a table
// kept at most an eighth full.
constexpr uint32_t kExactBits = 11;
constexpr uint32_t kExactSlots = 1u << kExactBits;
static_assert(kExactSlots >= 8 * 256, "the exact table stays sparse");

// The nearest entry of recently seen premultiplied colours, direct-mapped:
// a sprite repeats its colours, and a search costs up to 256 distances.
constexpr uint32_t kNearestBits = 12;
constexpr uint32_t kNearestSlots = 1u << kNearestBits;

// Lloyd passes after the median cut, each a search per cell; they stop
// early once no cell changes its entry.
constexpr int kRefinePasses = 8;

uint32_t slot_of(uint32_t key, uint32_t bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

uint32_t pack(const int32_t* v) {
  return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
         static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
}

// A straight pixel as the tree's measure sees it: ⌊A·C / 255⌋, and A.
void premultiply(const uint8_t* s, int32_t* p) {
  const int32_t a = s[3];
  for (int c = 0; c < 3; c++) p[c] = a * s[c] / 255;
  p[3] = a;
}

template <typename T>
std::unique_ptr<T[]> make_array(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// ---- The palette ----

struct Palette {
  uint32_t count;         // entries, 0..256
  uint32_t fixed;         // entries 0..fixed-1 never move (the transparent one)
  int32_t point[256][4];  // premultiplied R, G, B, A; each colour <= its alpha
  // The search order (index_palette): entries by R + G + B + A, then by number.
  int32_t total[256];  // R + G + B + A of order[i], 0..1020, ascending
  uint8_t order[256];
};

int32_t total_of(const int32_t* p) { return p[0] + p[1] + p[2] + p[3]; }

// Call after the points change, before nearest().
void index_palette(Palette* palette) {
  uint32_t order[256];
  for (uint32_t k = 0; k < palette->count; k++) order[k] = k;
  std::sort(order, order + palette->count, [palette](uint32_t x, uint32_t y) {
    const int32_t tx = total_of(palette->point[x]), ty = total_of(palette->point[y]);
    return tx != ty ? tx < ty : x < y;
  });
  for (uint32_t i = 0; i < palette->count; i++) {
    palette->order[i] = static_cast<uint8_t>(order[i]);
    palette->total[i] = total_of(palette->point[order[i]]);
  }
}

// The straight entry whose premultiplied value is exactly p: any m in
// 0..A is ⌊A·C / 255⌋ for the C in [⌈255m / A⌉, ⌈255(m+1) / A⌉ - 1], and
// the middle of that range is taken. Worked example: A = 51, m = 10 gives
// C in [50, 54], the entry 52.
void straight_of(const int32_t* p, uint8_t* out) {
  const int32_t a = p[3];
  out[3] = static_cast<uint8_t>(a);
  for (int c = 0; c < 3; c++) {
    if (a == 0) {
      out[c] = 0;
      continue;
    }
    const int32_t m = p[c];
    const int32_t lo = (255 * m + a - 1) / a;
    const int32_t hi = std::min(255, (255 * (m + 1) + a - 1) / a - 1);
    out[c] = static_cast<uint8_t>(std::clamp(255 * (2 * m + 1) / (2 * a), lo, hi));
  }
}

// Farther than any two premultiplied colours: 4 × 255² + 1.
constexpr int32_t kFar = 4 * 255 * 255 + 1;
static_assert(1020 * 1020 <= 4 * kFar, "the first entry is never passed over");

int32_t distance(const int32_t* p, const int32_t* q) {
  const int32_t d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2], d3 = p[3] - q[3];
  return d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
}

// The entry nearest to p in squared distance, the lowest-numbered of equals:
// what a search of every entry finds, in fewer steps. The search starts at
// p's R + G + B + A in the sorted totals and goes out both ways; an entry
// whose total differs from p's by t is at least t² / 4 away (Cauchy–Schwarz
// over the 4 channels), so each way stops at the first entry with
// t² > 4 × the best distance, and every entry at the best distance is seen.
uint32_t nearest(const Palette& palette, const int32_t* p) {
  const int32_t t = total_of(p);
  const int32_t n = static_cast<int32_t>(palette.count);
  const int32_t start =
      static_cast<int32_t>(std::lower_bound(palette.total, palette.total + n, t) - palette.total);
  uint32_t best = 0;
  int32_t best_distance = kFar;
  auto visit = [&](int32_t i) {
    const int32_t gap = palette.total[i] - t;
    if (gap * gap > 4 * best_distance) return false;
    const uint32_t k = palette.order[i];
    const int32_t d = distance(p, palette.point[k]);
    if (d < best_distance || (d == best_distance && k < best)) {
      best_distance = d;
      best = k;
    }
    return true;
  };
  for (int32_t i = start; i < n && visit(i); i++) {
  }
  for (int32_t i = start - 1; i >= 0 && visit(i); i--) {
  }
  return best;
}

// Remembers nearest() by exact premultiplied colour; the answer is the same
// whether the slot was filled or not, so the cache cannot change a result.
struct NearestCache {
  uint64_t slot[kNearestSlots];  // bit 40 set: key in bits 0..31, entry in bits 32..39
};

uint32_t nearest_cached(NearestCache* cache, const Palette& palette, const int32_t* p) {
  const uint32_t key = pack(p);
  uint64_t& s = cache->slot[slot_of(key, kNearestBits)];
  if ((s >> 40) != 0 && static_cast<uint32_t>(s) == key)
    return static_cast<uint32_t>(s >> 32) & 0xFF;
  const uint32_t k = nearest(palette, p);
  s = uint64_t{1} << 40 | uint64_t{k} << 32 | key;
  return k;
}

// ---- The exact path ----

// Fills palette (straight) and indices when the picture has at most most
// (1..256) distinct colours, fully transparent pixels counting as
// (0, 0, 0, 0). False when it has more.
bool exact_palette(const uint8_t* rgba, size_t pixels, uint32_t most, uint8_t* straight,
                   uint32_t* count, uint8_t* indices) {
  constexpr uint16_t kFree = 0xFFFF;
  uint32_t key[kExactSlots];
  uint16_t entry[kExactSlots];
  std::fill(entry, entry + kExactSlots, kFree);
  uint32_t used = 0;
  for (size_t i = 0; i < pixels; i++) {
    const uint8_t* s = rgba + i * 4;
    uint32_t k = 0;
    if (s[3] != 0) std::memcpy(&k, s, 4);
    uint32_t h = slot_of(k, kExactBits);
    while (entry[h] != kFree && key[h] != k) h = (h + 1) & (kExactSlots - 1);
    if (entry[h] == kFree) {
      if (used == most) return false;
      key[h] = k;
      std::memcpy(straight + used * 4, &k, 4);
      entry[h] = static_cast<uint16_t>(used++);
    }
    indices[i] = static_cast<uint8_t>(entry[h]);
  }
  *count = used;
  return true;
}

// ---- The histogram ----

struct Cell {
  uint32_t key;      // premultiplied R, G, B, A, each shifted right, packed
  int32_t mean[4];   // rounded sum / count, 0..255: where the cut places the cell
  uint64_t count;    // pixels; 0 marks a free slot
  uint64_t sum[4];   // of the pixels' exact premultiplied values
  uint64_t squares;  // Σ over the pixels and channels of value²
};

// The rounded mean of a cell or a group of them.
void mean_of(const uint64_t* sum, uint64_t count, int32_t* out) {
  for (int k = 0; k < 4; k++) out[k] = static_cast<int32_t>((sum[k] + count / 2) / count);
}

// Counts every pixel of nonzero alpha into a table of 2^bits slots (a
// table it cannot fill, or the largest). The cells land at the front of
// cells[], *used of them.
void build_histogram(const uint8_t* rgba, size_t pixels, uint32_t bits, Cell* cells,
                     uint32_t* used) {
  const uint32_t slots = 1u << bits;
  const uint32_t most = slots / 4 * 3;
  for (uint32_t shift = 0;; shift++) {
    std::memset(cells, 0, sizeof(Cell) * slots);
    uint32_t n = 0;
    bool full = false;
    for (size_t i = 0; i < pixels && !full; i++) {
      const uint8_t* s = rgba + i * 4;
      if (s[3] == 0) continue;
      int32_t p[4];
      premultiply(s, p);
      int32_t coarse[4] = {p[0] >> shift, p[1] >> shift, p[2] >> shift, p[3] >> shift};
      const uint32_t key = pack(coarse);
      uint32_t h = slot_of(key, bits);
      while (cells[h].count != 0 && cells[h].key != key) h = (h + 1) & (slots - 1);
      Cell& c = cells[h];
      if (c.count == 0) {
        if (n == most) {
          full = true;
          continue;
        }
        n++;
        c.key = key;
      }
      c.count++;
      for (int k = 0; k < 4; k++) {
        c.sum[k] += static_cast<uint64_t>(p[k]);
        c.squares += static_cast<uint64_t>(p[k] * p[k]);
      }
    }
    if (full) continue;
    // Gather the cells at the front, in slot order.
    uint32_t j = 0;
    for (uint32_t h = 0; h < slots; h++) {
      Cell& c = cells[h];
      if (c.count == 0) continue;
      mean_of(c.sum, c.count, c.mean);
      cells[j++] = c;
    }
    *used = n;
    return;
  }
}

// ---- Median cut with Wu's split rule ----

struct Box {
  uint32_t begin;  // cells [begin, end)
  uint32_t end;
  double error;  // squared error of the cells about the box's mean
};

// Σ_k S_k² / n over the four channels: the larger, the smaller the error
// of a group with those sums (its error is Σ squares minus this).
double spread_gain(const uint64_t* sum, uint64_t count) {
  double g = 0;
  for (int k = 0; k < 4; k++) {
    const double s = static_cast<double>(sum[k]);
    g += s * s / static_cast<double>(count);
  }
  return g;
}

double box_error(const Cell* cells, uint32_t begin, uint32_t end) {
  uint64_t sum[4] = {};
  uint64_t count = 0;
  double squares = 0;
  for (uint32_t i = begin; i < end; i++) {
    count += cells[i].count;
    for (int k = 0; k < 4; k++) sum[k] += cells[i].sum[k];
    squares += static_cast<double>(cells[i].squares);
  }
  return squares - spread_gain(sum, count);
}

// Cells gathered by their mean along one channel: 256 bins, so that a cut
// is found in one pass over the cells, without sorting them.
struct AxisBin {
  uint64_t count;
  uint64_t sum[4];
};

// The cut of cells [begin, end) along axis that leaves the least squared
// error: cells whose mean there is at most *threshold go to one side.
// *gain is how good it is (spread_gain of both sides). False when every
// cell has the same mean along the axis.
bool best_cut(const Cell* cells, uint32_t begin, uint32_t end, int axis, AxisBin* bins,
              int32_t* threshold, double* gain) {
  std::memset(bins, 0, sizeof(AxisBin) * 256);
  AxisBin total = {};
  for (uint32_t i = begin; i < end; i++) {
    AxisBin& bin = bins[cells[i].mean[axis]];
    bin.count += cells[i].count;
    total.count += cells[i].count;
    for (int k = 0; k < 4; k++) {
      bin.sum[k] += cells[i].sum[k];
      total.sum[k] += cells[i].sum[k];
    }
  }
  AxisBin left = {};
  bool found = false;
  for (int32_t v = 0; v < 255; v++) {
    if (bins[v].count == 0) continue;
    left.count += bins[v].count;
    for (int k = 0; k < 4; k++) left.sum[k] += bins[v].sum[k];
    if (left.count == total.count) break;
    uint64_t right[4];
    for (int k = 0; k < 4; k++) right[k] = total.sum[k] - left.sum[k];
    const double g =
        spread_gain(left.sum, left.count) + spread_gain(right, total.count - left.count);
    if (!found || g > *gain) {
      found = true;
      *gain = g;
      *threshold = v;
    }
  }
  return found;
}

// Cuts boxes until there are target of them or none can be cut.
uint32_t median_cut(Cell* cells, uint32_t used, uint32_t target, AxisBin* bins, Box* boxes) {
  boxes[0] = {0, used, box_error(cells, 0, used)};
  uint32_t count = 1;
  while (count < target) {
    // The box with the most error that has two cells or more.
    int32_t pick = -1;
    for (uint32_t b = 0; b < count; b++) {
      if (boxes[b].end - boxes[b].begin < 2 || boxes[b].error <= 0) continue;
      if (pick < 0 || boxes[b].error > boxes[pick].error) pick = static_cast<int32_t>(b);
    }
    if (pick < 0) break;
    Box& box = boxes[pick];
    int best_axis = -1;
    int32_t best_threshold = 0;
    double best_gain = 0;
    for (int axis = 0; axis < 4; axis++) {
      int32_t threshold = 0;
      double gain = 0;
      if (best_cut(cells, box.begin, box.end, axis, bins, &threshold, &gain) &&
          (best_axis < 0 || gain > best_gain)) {
        best_axis = axis;
        best_threshold = threshold;
        best_gain = gain;
      }
    }
    if (best_axis < 0) {
      box.error = 0;  // identical means: nothing to cut
      continue;
    }
    Cell* middle = std::partition(cells + box.begin, cells + box.end, [&](const Cell& c) {
      return c.mean[best_axis] <= best_threshold;
    });
    const uint32_t at = static_cast<uint32_t>(middle - cells);
    boxes[count] = {at, box.end, box_error(cells, at, box.end)};
    box.end = at;
    box.error = box_error(cells, box.begin, box.end);
    count++;
  }
  return count;
}

// ---- Lloyd's k-means over the cells ----

// Moves each free entry to the rounded mean of the cells nearest to it,
// until no cell changes its entry or the passes run out. An entry no cell
// chose stays where it is.
void refine(const Cell* cells, uint32_t used, uint16_t* owner, Palette* palette) {
  struct Accumulator {
    uint64_t count;
    uint64_t sum[4];
  };
  for (int pass = 0; pass < kRefinePasses; pass++) {
    Accumulator acc[256] = {};
    bool changed = false;
    index_palette(palette);
    for (uint32_t i = 0; i < used; i++) {
      const uint16_t k = static_cast<uint16_t>(nearest(*palette, cells[i].mean));
      if (k != owner[i]) changed = true;
      owner[i] = k;
      acc[k].count += cells[i].count;
      for (int c = 0; c < 4; c++) acc[k].sum[c] += cells[i].sum[c];
    }
    if (!changed && pass > 0) break;
    for (uint32_t k = palette->fixed; k < palette->count; k++) {
      if (acc[k].count != 0) mean_of(acc[k].sum, acc[k].count, palette->point[k]);
    }
  }
}

// ---- Mapping the pixels ----

// Each pixel to its nearest entry; with dither, Floyd–Steinberg in
// premultiplied space, serpentine: 7/16 of a pixel's error goes ahead,
// 3/16, 5/16 and 1/16 to the row below. Errors are kept in sixteenths, so
// the diffusion is integer and exact. Fully transparent pixels neither take
// nor pass on error: they stay transparent exactly. err holds two rows of
// (width + 2) × 4.
void map_pixels(const uint8_t* rgba, uint32_t width, uint32_t height, const Palette& palette,
                uint32_t transparent, bool dither, NearestCache* cache, int32_t* err,
                uint8_t* indices) {
  const size_t row_cells = (size_t{width} + 2) * 4;
  int32_t* here = err;
  int32_t* below = err + row_cells;
  std::fill(err, err + 2 * row_cells, 0);
  for (uint32_t y = 0; y < height; y++) {
    const bool forward = (y & 1) == 0;
    const int step = forward ? 1 : -1;
    for (uint32_t n = 0; n < width; n++) {
      const uint32_t x = forward ? n : width - 1 - n;
      const size_t i = size_t{y} * width + x;
      const uint8_t* s = rgba + i * 4;
      if (s[3] == 0) {
        indices[i] = static_cast<uint8_t>(transparent);
        continue;
      }
      int32_t p[4];
      premultiply(s, p);
      int32_t* e = here + (size_t{x} + 1) * 4;
      // >> rounds toward minus infinity for negative values (C++20).
      int32_t v[4];
      v[3] = std::clamp(p[3] + ((e[3] + 8) >> 4), 0, 255);
      for (int c = 0; c < 3; c++) v[c] = std::clamp(p[c] + ((e[c] + 8) >> 4), 0, v[3]);
      const uint32_t k = nearest_cached(cache, palette, v);
      indices[i] = static_cast<uint8_t>(k);
      if (!dither) continue;
      int32_t* ahead = e + step * 4;
      int32_t* under = below + (size_t{x} + 1) * 4;
      for (int c = 0; c < 4; c++) {
        const int32_t q = v[c] - palette.point[k][c];
        ahead[c] += q * 7;
        under[c - step * 4] += q * 3;
        under[c] += q * 5;
        under[c + step * 4] += q;
      }
    }
    std::swap(here, below);
    std::fill(below, below + row_cells, 0);
  }
}

// ---- Finishing ----

// Drops unused entries and orders the rest by alpha, then R, G, B (the
// translucent ones first, so tRNS stops where they end), and renumbers
// the indices to match.
void finish_palette(const uint8_t* straight, uint32_t count, size_t pixels, uint8_t* indices,
                    QuantizePalette* out) {
  bool used[256] = {};
  for (size_t i = 0; i < pixels; i++) used[indices[i]] = true;
  uint32_t order[256];
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; k++) {
    if (used[k]) order[n++] = k;
  }
  auto key = [straight](uint32_t k) {
    const uint8_t* e = straight + k * 4;
    return uint32_t{e[3]} << 24 | uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2];
  };
  std::sort(order, order + n,
            [&](uint32_t x, uint32_t y) { return key(x) != key(y) ? key(x) < key(y) : x < y; });
  uint8_t renumber[256] = {};
  out->translucent = 0;
  for (uint32_t j = 0; j < n; j++) {
    renumber[order[j]] = static_cast<uint8_t>(j);
    std::memcpy(out->rgba + j * 4, straight + order[j] * 4, 4);
    if (straight[order[j] * 4 + 3] != 255) out->translucent = j + 1;
  }
  std::memset(out->rgba + n * 4, 0, (256 - n) * 4);
  out->colours = n;
  for (size_t i = 0; i < pixels; i++) indices[i] = renumber[indices[i]];
}

// The figures of the palette picture against the original, row by row
// through the comparison pixfold-unfold --compare makes of a fold.
void measure(const uint8_t* rgba, uint32_t width, uint32_t height, const uint8_t* indices,
             uint8_t* row, QuantizePalette* out) {
  uint8_t premultiplied[256][4];
  for (uint32_t k = 0; k < out->colours; k++) {
    int32_t p[4];
    premultiply(out->rgba + k * 4, p);
    for (int c = 0; c < 4; c++) premultiplied[k][c] = static_cast<uint8_t>(p[c]);
  }
  UnfoldFigures figures = {};
  for (uint32_t y = 0; y < height; y++) {
    const uint8_t* line = indices + size_t{y} * width;
    for (uint32_t x = 0; x < width; x++)
      std::memcpy(row + size_t{x} * 4, premultiplied[line[x]], 4);
    UnfoldImage decoded = {width, 1, row};
    Image original = {image_kind_png, 0, width, 1,
                      const_cast<uint8_t*>(rgba + size_t{y} * width * 4)};
    UnfoldFigures part;
    unfold_compare(decoded, original, &part);
    unfold_figures_add(&figures, part);
  }
  out->psnr_colour = unfold_psnr(figures.colour_squared_error, figures.colour_samples);
  out->psnr_alpha = unfold_psnr(figures.alpha_squared_error, figures.alpha_samples);
  out->max_alpha_error = figures.max_alpha_error;
}

// The palette of at most most entries (2..256) for a picture of more
// colours, into straight[] and indices; the number of entries, or 0 without
// memory.
uint32_t search_palette(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t most,
                        bool dither, uint8_t* straight, uint8_t* indices) {
  const size_t pixels = size_t{width} * height;
  bool any_transparent = false;
  for (size_t i = 0; i < pixels && !any_transparent; i++) any_transparent = rgba[i * 4 + 3] == 0;

  uint32_t bits = 8;
  while (bits < kHistogramBits && (size_t{1} << bits) < pixels * 2) bits++;
  auto cells = make_array<Cell>(size_t{1} << bits);
  auto boxes = make_array<Box>(256);
  auto bins = make_array<AxisBin>(256);
  auto cache = std::unique_ptr<NearestCache>(new (std::nothrow) NearestCache);
  auto palette = std::unique_ptr<Palette>(new (std::nothrow) Palette);
  auto err = make_array<int32_t>((size_t{width} + 2) * 4 * 2);
  if (!cells || !boxes || !bins || !cache || !palette || !err) return 0;
  uint32_t used = 0;
  build_histogram(rgba, pixels, bits, cells.get(), &used);

  // Fully transparent pixels get entry 0, (0, 0, 0, 0), which never moves.
  constexpr uint32_t kTransparent = 0;
  palette->count = 0;
  palette->fixed = 0;
  if (any_transparent) {
    std::fill(palette->point[kTransparent], palette->point[kTransparent] + 4, 0);
    palette->count = palette->fixed = 1;
  }
  if (used > 0) {
    const uint32_t n =
        median_cut(cells.get(), used, most - palette->count, bins.get(), boxes.get());
    auto owner = make_array<uint16_t>(used);
    if (!owner) return 0;
    for (uint32_t b = 0; b < n; b++) {
      uint64_t sum[4] = {};
      uint64_t count = 0;
      for (uint32_t i = boxes[b].begin; i < boxes[b].end; i++) {
        count += cells[i].count;
        for (int k = 0; k < 4; k++) sum[k] += cells[i].sum[k];
        owner[i] = static_cast<uint16_t>(palette->count);
      }
      mean_of(sum, count, palette->point[palette->count++]);
    }
    refine(cells.get(), used, owner.get(), palette.get());
  }
  for (uint32_t k = 0; k < palette->count; k++) straight_of(palette->point[k], straight + k * 4);
  index_palette(palette.get());
  std::memset(cache->slot, 0, sizeof cache->slot);
  map_pixels(rgba, width, height, *palette, kTransparent, dither, cache.get(), err.get(), indices);
  return palette->count;
}

}  // namespace

int quantize_rgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                  const QuantizeSettings& settings, uint8_t* indices, QuantizePalette* out) {
  if (rgba == nullptr || indices == nullptr || out == nullptr || width == 0 || height == 0 ||
      settings.max_colours < 2 || settings.max_colours > 256) {
    return quantize_bad_arguments;
  }
  size_t pixels, bytes;
  if (!checked_mul_size(width, height, &pixels) || !checked_mul_size(pixels, 4, &bytes)) {
    return quantize_too_large;
  }
  auto row = make_array<uint8_t>(size_t{width} * 4);
  if (!row) return quantize_no_memory;
  uint8_t straight[256 * 4] = {};
  uint32_t count = 0;
  out->exact = exact_palette(rgba, pixels, settings.max_colours, straight, &count, indices);
  if (!out->exact) {
    count = search_palette(rgba, width, height, settings.max_colours, settings.dither, straight,
                           indices);
    if (count == 0) return quantize_no_memory;
  }
  finish_palette(straight, count, pixels, indices, out);
  measure(rgba, width, height, indices, row.get(), out);
  if (out->psnr_colour < settings.min_psnr || out->psnr_alpha < settings.min_psnr) {
    return quantize_below_floor;
  }
  return quantize_ok;
}

const char* quantize_error_text(int result) {
  switch (result) {
    case quantize_ok:
      return "ok";
    case quantize_bad_arguments:
      return "bad arguments";
    case quantize_too_large:
      return "too large";
    case quantize_no_memory:
      return "out of memory";
    case quantize_below_floor:
      return "the palette misses the quality floor";
    default:
      return "unknown result";
  }
}

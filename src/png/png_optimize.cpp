// The optimiser: the source's samples read exactly, every colour encoding
// that holds them exactly listed, each tried with the filter strategies,
// the smallest kept. See png_optimize.h for what it keeps and drops.
#include "png/png_optimize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "png/png.h"
#include "png/png_deflate.h"
#include "png/png_filter.h"
#include "png/png_internal.h"
#include "png/png_optimize_internal.h"
#include "util/checked.h"

namespace {

// Filter strategies: 0..4 give every row that filter type (PNG section
// 9.2), kMinSum each row the type of least sum of magnitudes (PNG section
// 12.8).
constexpr int kFilterTypes = 5;
constexpr int kMinSum = 5;
constexpr int kStrategies = 6;

int final_deflate(int deflate, bool quick) {
  if (deflate != png_optimize_deflate_default) return deflate;
  const int strongest =
      quick ? png_optimize_deflate_libdeflate_7 : png_optimize_deflate_libdeflate_12;
  return png_optimize_deflate_available(strongest) ? strongest : png_optimize_deflate_zlib;
}

uint32_t bits_per_pixel(const PngOptTarget& t) {
  static const uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  return kChannels[t.color_type] * t.depth;
}

// ---- The encodings that hold the samples exactly ----

// What the samples and the chunks allow, beyond the analysis.
struct Limits {
  bool key_free;         // no opaque pixel has the colour of the transparent ones
  uint32_t sbit_colour;  // the most significant bits sBIT gives a colour channel, 0 without sBIT
};

uint8_t depth_at_least(uint32_t bits) {
  return static_cast<uint8_t>(bits <= 1 ? 1 : bits <= 2 ? 2 : bits <= 4 ? 4 : bits <= 8 ? 8 : 16);
}

// A sample at the picture's scale (0..255 or 0..65535) at a target depth:
// 16 and 8 bits keep it, lower grey depths take v / (255 / (2^depth − 1)).
uint16_t at_depth(uint16_t v, uint8_t depth) {
  return depth >= 8 ? v : static_cast<uint16_t>(v / (255 / ((1u << depth) - 1)));
}

void set_sbit(PngOptTarget* t, const PngOptChunks& chunks) {
  t->sbit_length = 0;
  if (!chunks.has_sbit) return;
  const uint8_t sample_depth = t->color_type == 3 ? 8 : t->depth;
  const uint8_t* s = chunks.sbit;
  const uint8_t alpha = s[3] != 0 ? s[3] : sample_depth;
  switch (t->color_type) {
    case 0:
    case 4:
      t->sbit[0] = std::max({s[0], s[1], s[2]});
      t->sbit[1] = alpha;
      t->sbit_length = t->color_type == 0 ? 1 : 2;
      break;
    default:
      std::memcpy(t->sbit, s, 3);
      t->sbit[3] = alpha;
      t->sbit_length = t->color_type == 6 ? 4 : 3;
      break;
  }
  for (uint32_t i = 0; i < t->sbit_length; i++) t->sbit[i] = std::min(t->sbit[i], sample_depth);
}

// bKGD for the target; false when the palette has no room for it.
bool set_bkgd(PngOptTarget* t, const PngOptChunks& chunks) {
  t->bkgd_length = 0;
  if (!chunks.has_bkgd) return true;
  const uint16_t* b = chunks.bkgd;
  switch (t->color_type) {
    case 0:
    case 4: {
      uint16_t v = at_depth(b[0], t->depth);
      t->bkgd[0] = static_cast<uint8_t>(v >> 8);
      t->bkgd[1] = static_cast<uint8_t>(v);
      t->bkgd_length = 2;
      return true;
    }
    case 3: {
      // An entry of that colour, the opaque one first, else one more entry.
      const uint32_t rgb = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8;
      int found = -1;
      for (size_t i = 0; i < t->palette.size(); i++) {
        if ((t->palette[i] & 0xFFFFFF00u) == rgb && (found < 0 || (t->palette[i] & 255) == 255)) {
          found = static_cast<int>(i);
        }
      }
      if (found < 0) {
        if (t->palette.size() >= 256) return false;
        found = static_cast<int>(t->palette.size());
        t->palette.push_back(rgb | 255);
      }
      t->bkgd[0] = static_cast<uint8_t>(found);
      t->bkgd_length = 1;
      return true;
    }
    default:
      for (int i = 0; i < 3; i++) {
        t->bkgd[2 * i] = static_cast<uint8_t>(b[i] >> 8);
        t->bkgd[2 * i + 1] = static_cast<uint8_t>(b[i]);
      }
      t->bkgd_length = 6;
      return true;
  }
}

// The palette of an 8-bit picture of at most 256 colours: the entries
// with alpha first (tRNS ends at the last of them), each group most
// frequent first.
void make_palette(const PngOptColours& colours, PngOptTarget* t) {
  struct Entry {
    uint32_t rgba, count;
  };
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < PngOptColours::kSlots; i++) {
    if (colours.counts[i] != 0) entries.push_back({colours.keys[i], colours.counts[i]});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool a_opaque = (a.rgba & 255) == 255, b_opaque = (b.rgba & 255) == 255;
    if (a_opaque != b_opaque) return b_opaque;
    if (a.count != b.count) return a.count > b.count;
    return a.rgba < b.rgba;
  });
  t->palette.clear();
  t->translucent = 0;
  for (const Entry& e : entries) {
    t->palette.push_back(e.rgba);
    if ((e.rgba & 255) != 255) t->translucent++;
  }
}

void index_palette(PngOptTarget* t) {
  png_opt_colours_clear(&t->index);
  for (size_t i = 0; i < t->palette.size(); i++) {
    // A colour listed twice (the background's entry) maps to its first.
    if (png_opt_colours_find(t->index, t->palette[i]) >= 0) continue;
    png_opt_colours_add(&t->index, t->palette[i]);
    t->index.counts[png_opt_colours_find(t->index, t->palette[i])] = static_cast<uint32_t>(i) + 1;
  }
}

// Every exact encoding of the analysed samples, fewest bits a pixel first
// (ties: grey before palette before colour).
void list_targets(const PngOptAnalysis& a, const PngOptChunks& chunks, const Limits& limits,
                  std::vector<PngOptTarget>* targets) {
  targets->clear();
  const uint8_t depth = a.maxval == 255 ? 8 : 16;
  const bool key = !a.opaque && a.binary_alpha && a.one_clear && limits.key_free;
  const bool grey = a.grey && !chunks.colour_profile;
  auto base = [&](uint8_t color_type, uint8_t d) {
    PngOptTarget t = {};
    t.color_type = color_type;
    t.depth = d;
    return t;
  };
  if (grey) {
    uint8_t d = depth == 16 ? 16 : depth_at_least(std::max(a.grey_depth, limits.sbit_colour));
    PngOptTarget t = base(a.opaque || key ? 0 : 4, a.opaque || key ? d : depth);
    if (key && !a.opaque) {
      t.key = true;
      t.key_value[0] = at_depth(a.clear[0], d);
    }
    targets->push_back(t);
  }
  if (!chunks.grey_profile && depth == 8 && !a.colours.full) {
    PngOptTarget t = base(3, 8);
    make_palette(a.colours, &t);
    targets->push_back(std::move(t));
  }
  if (!grey && !chunks.grey_profile) {
    PngOptTarget t = base(a.opaque || key ? 2 : 6, depth);
    if (key && !a.opaque) {
      t.key = true;
      std::memcpy(t.key_value, a.clear, sizeof t.key_value);
    }
    targets->push_back(t);
  }
  std::vector<PngOptTarget> kept;
  for (PngOptTarget& t : *targets) {
    if (!set_bkgd(&t, chunks)) continue;
    if (t.color_type == 3) {
      const size_t n = t.palette.size();
      t.depth = depth_at_least(n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8);
      index_palette(&t);
    }
    set_sbit(&t, chunks);
    kept.push_back(std::move(t));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const PngOptTarget& x, const PngOptTarget& y) {
    return bits_per_pixel(x) < bits_per_pixel(y);
  });
  *targets = std::move(kept);
}

// ---- Rows in the new encoding ----

// count pixels of RGBA samples (at the target's scale: 0..255 below 16
// bits) into a packed row of the target.
void pack_row(const PngOptTarget& t, const uint16_t* rgba, uint32_t count, uint8_t* out) {
  const bool wide = t.depth == 16;
  auto put = [&](uint8_t*& p, uint16_t v) {
    if (wide) *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  uint8_t* p = out;
  switch (t.color_type) {
    case 0:
    case 3:
      if (t.depth < 8) std::memset(out, 0, (size_t{count} * t.depth + 7) / 8);
      for (uint32_t k = 0; k < count; k++, rgba += 4) {
        uint32_t v;
        if (t.color_type == 3) {
          uint32_t key =
              uint32_t{rgba[0]} << 24 | uint32_t{rgba[1]} << 16 | uint32_t{rgba[2]} << 8 | rgba[3];
          v = t.index.counts[png_opt_colours_find(t.index, key)] - 1;
        } else {
          v = at_depth(rgba[0], t.depth);
        }
        if (t.depth >= 8) {
          put(p, static_cast<uint16_t>(v));
        } else {
          // Most significant bits first (PNG section 7.2).
          uint32_t bit = k * t.depth;
          out[bit >> 3] |= static_cast<uint8_t>(v << (8 - t.depth - (bit & 7)));
        }
      }
      return;
    case 4:
      for (uint32_t k = 0; k < count; k++, rgba += 4) {
        put(p, rgba[0]);
        put(p, rgba[3]);
      }
      return;
    case 2:
      for (uint32_t k = 0; k < count; k++, rgba += 4) {
        put(p, rgba[0]);
        put(p, rgba[1]);
        put(p, rgba[2]);
      }
      return;
    default:
      for (uint32_t k = 0; k < count; k++, rgba += 4) {
        for (int c = 0; c < 4; c++) put(p, rgba[c]);
      }
      return;
  }
}

// Packed rows of a target: bytes per row and per filter step.
struct RowShape {
  uint32_t length;  // bytes per row
  uint32_t bpp;     // bytes per complete pixel, at least 1 (PNG section 9.2)
};

RowShape shape_of(const PngOptTarget& t, uint32_t width) {
  uint32_t bits = bits_per_pixel(t);
  return {static_cast<uint32_t>((uint64_t{width} * bits + 7) / 8), bits >= 8 ? bits / 8 : 1};
}

// Filters one row by a strategy into out (filter byte first): work holds
// five rows of scratch.
void filter_row(const uint8_t* row, const uint8_t* prev, const RowShape& s, int strategy,
                uint8_t* work, uint8_t* out) {
  uint8_t* candidates[kFilterTypes];
  for (int f = 0; f < kFilterTypes; f++) candidates[f] = work + size_t{s.length} * f;
  int best = png_filter_row(row, prev, s.length, s.bpp, candidates, true);
  int chosen = strategy == kMinSum ? best : strategy;
  out[0] = static_cast<uint8_t>(chosen);
  std::memcpy(out + 1, candidates[chosen], s.length);
}

// The filtered image of packed rows (height × length bytes).
void filter_image(const std::vector<uint8_t>& packed, uint32_t height, const RowShape& s,
                  int strategy, std::vector<uint8_t>* filtered) {
  filtered->resize(size_t{height} * (1 + s.length));
  std::vector<uint8_t> work(size_t{s.length} * kFilterTypes + 1);
  std::vector<uint8_t> zeros(s.length);
  for (uint32_t y = 0; y < height; y++) {
    const uint8_t* row = packed.data() + size_t{y} * s.length;
    const uint8_t* prev = y == 0 ? zeros.data() : row - s.length;
    filter_row(row, prev, s, strategy, work.data(), filtered->data() + size_t{y} * (1 + s.length));
  }
}

// Bytes of the chunks that differ between encodings besides IDAT.
size_t extra_bytes(const PngOptTarget& t) {
  if (t.color_type == 3)
    return 12 + t.palette.size() * 3 + (t.translucent > 0 ? 12 + t.translucent : 0);
  return t.key ? 12 + (t.color_type == 0 ? 2 : 6) : 0;
}

// ---- A whole picture ----

bool key_is_free(const PngOptPicture& p, const PngOptAnalysis& a) {
  if (!a.has_clear) return false;
  const uint16_t max = static_cast<uint16_t>(p.maxval);
  const uint16_t* s = p.samples.data();
  for (size_t i = 0, n = p.samples.size(); i < n; i += 4) {
    if (s[i + 3] == max && s[i] == a.clear[0] && s[i + 1] == a.clear[1] && s[i + 2] == a.clear[2]) {
      return false;
    }
  }
  return true;
}

void analyse(const PngOptPicture& p, const PngOptChunks& chunks, PngOptAnalysis* a) {
  png_opt_analysis_begin(a, p.maxval);
  png_opt_analysis_add(a, p.samples.data(), p.samples.size() / 4);
  if (chunks.has_bkgd) png_opt_analysis_add_colour(a, chunks.bkgd);
}

int optimise_whole(const uint8_t* data, size_t size, const PngRgbaHeader& header, int deflate,
                   bool quick, PngOptChunks* chunks, std::vector<uint8_t>* out) {
  PngOptPicture p;
  int r = png_opt_read_picture(data, size, header, &p);
  if (r != png_ok) return r;
  PngOptAnalysis a;
  analyse(p, *chunks, &a);
  // 16 bits whose two bytes agree are 8 bits scaled by 257, exactly
  // (unless sBIT claims more than 8 significant bits).
  const bool sbit_wide = chunks->has_sbit && *std::max_element(chunks->sbit, chunks->sbit + 4) > 8;
  if (a.maxval == 65535 && a.halves_equal && !sbit_wide) {
    for (uint16_t& s : p.samples) s = static_cast<uint16_t>(s >> 8);
    for (uint16_t& b : chunks->bkgd) b = static_cast<uint16_t>(b >> 8);
    p.maxval = 255;
    analyse(p, *chunks, &a);
  }
  Limits limits = {key_is_free(p, a), 0};
  if (chunks->has_sbit)
    limits.sbit_colour = std::max({chunks->sbit[0], chunks->sbit[1], chunks->sbit[2]});
  std::vector<PngOptTarget> targets;
  list_targets(a, *chunks, limits, &targets);
  if (targets.empty()) return png_optimize_not_smaller;

  const uint64_t pixels = uint64_t{p.width} * p.height;
  const bool try_all = pixels <= kPngOptimizeTryAllPixels;
  // The trials are ranked by the quick compressor and only the winner is
  // compressed by the final one: on 400 real sprites that gave the same
  // bytes (0.01 % more) as ranking each trial by libdeflate 12.
  const int trial_deflate = !try_all ? deflate
                            : quick  ? kPngOptQuickTrialDeflate
                                     : kPngOptTrialDeflate;
  if (!try_all || quick) targets.resize(1);

  std::vector<uint8_t> packed, filtered, compressed, best_data;
  size_t best_size = SIZE_MAX;
  size_t best_target = 0;
  int best_strategy = kMinSum;
  for (size_t i = 0; i < targets.size(); i++) {
    const PngOptTarget& t = targets[i];
    RowShape s = shape_of(t, p.width);
    packed.resize(size_t{s.length} * p.height);
    for (uint32_t y = 0; y < p.height; y++) {
      pack_row(t, p.samples.data() + size_t{y} * p.width * 4, p.width,
               packed.data() + size_t{y} * s.length);
    }
    // Beside the heuristic, low depths and palettes often do best unfiltered.
    const bool low = t.color_type == 3 || t.depth < 8;
    for (int strategy = 0; strategy < kStrategies; strategy++) {
      if (!try_all && strategy != (low ? 0 : kMinSum)) continue;
      if (quick && strategy != 0 && strategy != kMinSum) continue;
      filter_image(packed, p.height, s, strategy, &filtered);
      r = png_opt_compress(filtered.data(), filtered.size(), trial_deflate, &compressed);
      if (r != png_ok) return r;
      size_t total = compressed.size() + extra_bytes(t);
      if (total < best_size) {
        best_size = total;
        best_target = i;
        best_strategy = strategy;
        if (!try_all) best_data.swap(compressed);
      }
    }
  }
  const PngOptTarget& t = targets[best_target];
  if (try_all) {
    RowShape s = shape_of(t, p.width);
    packed.resize(size_t{s.length} * p.height);
    for (uint32_t y = 0; y < p.height; y++) {
      pack_row(t, p.samples.data() + size_t{y} * p.width * 4, p.width,
               packed.data() + size_t{y} * s.length);
    }
    filter_image(packed, p.height, s, best_strategy, &filtered);
    r = png_opt_compress(filtered.data(), filtered.size(), deflate, &best_data);
    if (r != png_ok) return r;
  }
  png_opt_write_file(p.width, p.height, t, *chunks, best_data, out);
  return png_ok;
}

// ---- A picture too large to hold: two readings a row at a time ----

struct CompressedSink {
  std::vector<uint8_t>* data;
  size_t limit;  // past this many bytes the result cannot be smaller
};

int collect(void* user, const uint8_t* data, uint32_t size) {
  auto* sink = static_cast<CompressedSink*>(user);
  if (sink->data->size() + size > sink->limit) return png_optimize_not_smaller;
  sink->data->insert(sink->data->end(), data, data + size);
  return png_ok;
}

// Reads every row of the file, widened to 16-bit samples, into each(row).
template <typename Each>
int each_row(const uint8_t* data, size_t size, Each each) {
  PngRgbaHeader h;
  PngRgbaRows* rows = nullptr;
  int r = png_rgba_rows_open(data, size, &h, &rows);
  if (r != png_ok) return r;
  std::vector<uint8_t> rgba(size_t{h.width} * 4);
  std::vector<uint16_t> wide(size_t{h.width} * 4);
  for (uint32_t y = 0; y < h.height && r == png_ok; y++) {
    r = png_rgba_rows_next(rows, rgba.data());
    if (r != png_ok) break;
    for (size_t i = 0; i < rgba.size(); i++) wide[i] = rgba[i];
    r = each(wide.data(), h.width);
  }
  if (r == png_ok) r = png_rgba_rows_finish(rows);
  png_rgba_rows_close(rows);
  return r;
}

int optimise_rows(const uint8_t* data, size_t size, const PngRgbaHeader& header,
                  const PngOptChunks& chunks, std::vector<uint8_t>* out) {
  // The first reading finds the encoding, the second writes it.
  auto a = std::make_unique<PngOptAnalysis>();
  png_opt_analysis_begin(a.get(), 255);
  int r = each_row(data, size, [&](const uint16_t* row, uint32_t width) {
    png_opt_analysis_add(a.get(), row, width);
    return png_ok;
  });
  if (r != png_ok) return r;
  if (chunks.has_bkgd) png_opt_analysis_add_colour(a.get(), chunks.bkgd);
  // Without the colours at hand (more than 256) the key is not looked for.
  Limits limits = {false, 0};
  if (a->has_clear && !a->colours.full) {
    uint32_t opaque_clear = uint32_t{a->clear[0]} << 24 | uint32_t{a->clear[1]} << 16 |
                            uint32_t{a->clear[2]} << 8 | 255;
    limits.key_free = png_opt_colours_find(a->colours, opaque_clear) < 0;
  }
  if (chunks.has_sbit)
    limits.sbit_colour = std::max({chunks.sbit[0], chunks.sbit[1], chunks.sbit[2]});
  std::vector<PngOptTarget> targets;
  list_targets(*a, chunks, limits, &targets);
  if (targets.empty()) return png_optimize_not_smaller;
  const PngOptTarget& t = targets[0];
  const RowShape s = shape_of(t, header.width);
  const int strategy = t.color_type == 3 || t.depth < 8 ? 0 : kMinSum;

  std::vector<uint8_t> compressed;
  CompressedSink sink_state = {&compressed, size};
  PngDeflateSink sink = {collect, &sink_state};
  PngDeflater* deflater = nullptr;
  r = png_deflater_start(&deflater, png_deflate_zlib, 9, &sink);
  if (r != png_ok) return r;
  std::vector<uint8_t> rows(size_t{s.length} * 2), work(size_t{s.length} * kFilterTypes + 1),
      filtered(size_t{s.length} + 1);
  uint8_t* current = rows.data();
  uint8_t* previous = rows.data() + s.length;
  r = each_row(data, size, [&](const uint16_t* row, uint32_t width) {
    pack_row(t, row, width, current);
    filter_row(current, previous, s, strategy, work.data(), filtered.data());
    std::swap(current, previous);
    return png_deflater_put(deflater, filtered.data(), s.length + 1);
  });
  if (r == png_ok) r = png_deflater_finish(deflater);
  png_deflater_free(deflater);
  if (r != png_ok) return r;
  png_opt_write_file(header.width, header.height, t, chunks, compressed, out);
  return png_ok;
}

}  // namespace

int png_optimize(const uint8_t* png, size_t size, const PngOptimizeSettings& settings,
                 std::vector<uint8_t>* out) {
  out->clear();
  if (!png_optimize_deflate_available(settings.deflate)) return png_bad_arguments;
  const int deflate = final_deflate(settings.deflate, settings.quick);
  PngRgbaHeader header;
  int r = png_rgba_header_any_size(png, size, &header);
  if (r != png_ok) return r;
  const uint64_t pixels = uint64_t{header.width} * header.height;
  // Beyond what any reader here holds (png_rgba_header's limit), the file
  // is left alone unread, as pixfold-tree leaves it.
  if (pixels * 4 >= kPngRgbaMaxBytes) return png_optimize_not_smaller;
  const bool whole = pixels <= kPngOptimizeWholePixels;
  // The chunks are taken only from a file whose image data read whole (the
  // readings below fail first on any damage).
  PngOptChunks chunks;
  if (whole) {
    png_opt_take_chunks(png, size, header, settings.strip, &chunks);
    if (chunks.animated) {
      PngOptPicture check;
      r = png_opt_read_picture(png, size, header, &check);
      return r == png_ok ? png_optimize_not_smaller : r;
    }
    r = optimise_whole(png, size, header, deflate, settings.quick, &chunks, out);
  } else if (header.depth == 16) {
    r = each_row(png, size, [](const uint16_t*, uint32_t) { return png_ok; });
    if (r == png_ok) r = png_optimize_not_smaller;
  } else {
    png_opt_take_chunks(png, size, header, settings.strip, &chunks);
    r = chunks.animated ? each_row(png, size, [](const uint16_t*, uint32_t) { return png_ok; })
                        : optimise_rows(png, size, header, chunks, out);
    if (r == png_ok && chunks.animated) r = png_optimize_not_smaller;
  }
  if (r == png_ok && out->size() < size) return png_optimize_smaller;
  out->clear();
  return r == png_ok ? png_optimize_not_smaller : r;
}

// pixfold-tree's work on one PNG: read it (any kind) as 8-bit RGBA rows,
// fold them into the stacked JPEG pixfold would write for those pixels,
// rewrite that with Huffman tables fitted to it (the same pixels, fewer
// bytes), measure what the fold cost, decide which of the two files ships,
// and optimise a PNG that ships losslessly.
//
// Nothing is held whole but the file and the JPEG: the rows stream from the
// PNG into the JPEG coder, and the comparison decodes the JPEG a few rows
// at a time beside a second reading of the PNG. A JPEG that grows past
// what could still pay is given up at once (the PNG is kept unmeasured).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/convert_stream.h"
#include "quantize/quantize.h"
#include "unfold/unfold.h"
#include "util/figures.h"  // fold_saving

struct TreeFoldSettings {
  double min_saving;  // 0..1: the JPEG must be at least this fraction smaller than the PNG
  bool has_min_psnr;  // min_psnr applies
  double min_psnr;    // dB that both psnr_colour and psnr_alpha must reach
  bool always;        // fold every PNG that can be folded, whatever the figures
  bool thumbnails;    // make the report's small pictures while the rows stream
  // Compare every picture as its JPEG decodes. Otherwise a picture of at
  // most kTreeBufferedRebuildPixels is decoded into a buffer first and
  // compared after with the rows kept from the first pass, which spares a
  // second inflate of the PNG; the figures are the same either way.
  bool stream_comparison;
  bool keep = false;  // the PNG ships whatever the figures: only read, to find damage
  int quality = 0;    // 1..100, the JPEG's (the IJG scaling of T.81 Annex K's tables); 0: 80
  // Ship a kept PNG optimised without loss (png_optimize) when that is
  // smaller; a fold must then pay against the optimised size. strip drops
  // the ancillary chunks that do not change the look.
  bool optimise = false;
  bool strip = false;
  // Also try the picture as an 8-bit palette PNG at the floor
  // (tree_fold_quantize) wherever a PNG would ship, unless keep; a fold
  // must then pay against the smallest PNG that would ship instead.
  bool quantize = false;
};

// The palette sizes quantize tries. 256 colours first: a picture whose
// every palette misses the floor costs that one try. Then the fewest
// colours first, up, until one reaches the floor (fewer colours make a
// smaller PNG, so the first that reaches it is the smallest): on painted
// sprites at 30 dB most reach it at 8 or 16, so the search costs about two
// tries where 256, 128, 64, ... down would cost five or six, for the same
// bytes (docs/benchmarks.md, bench/quantize_counts). Without a floor only
// the 256 colours.
constexpr uint32_t kTreeQuantizeGateColours = 256;
constexpr uint32_t kTreeQuantizeColours[] = {8, 16, 32, 64, 128};

// Pictures up to this many pixels are rebuilt whole for the comparison
// (16 MB of RGBA at the most); larger ones stream, holding a few rows.
constexpr uint64_t kTreeBufferedRebuildPixels = uint64_t{1} << 22;

enum TreeFoldDecision {
  tree_fold_failed = 0,  // the PNG could not be read; error holds the reason
  tree_fold_folded = 1,  // the JPEG ships
  tree_fold_kept = 2,    // the PNG ships: optimised when that is smaller, else unchanged
};

// The longest side of a thumbnail; smaller pictures keep their size.
constexpr uint32_t kTreeThumbnailSide = 96;

// A small picture for the report, each pixel the box of source pixels under
// it: colour averaged with alpha as weight (so transparent pixels lend no
// colour), alpha averaged.
struct TreeThumbnail {
  uint32_t width;  // 1..kTreeThumbnailSide, 0 when there is none
  uint32_t height;
  std::vector<uint8_t> rgba;  // width × height × 4, straight (not premultiplied)
};

struct TreeFoldResult {
  int decision;       // a TreeFoldDecision
  const char* error;  // the PNG module's text, for tree_fold_failed; else null
  uint32_t width;     // from the header, once it was read
  uint32_t height;
  bool measured;       // the JPEG was made and compared (psnr_* and jpeg hold values)
  double psnr_colour;  // dB, +infinity when exact; as pixfold-unfold --compare
  double psnr_alpha;
  int max_alpha_error;        // 0..255
  ConvertBytes jpeg;          // the stacked JPEG, when measured; tree_fold_release frees it
  bool stopped;               // the coding was given up once the JPEG would take jpeg_passed
  uint64_t jpeg_passed;       //   bytes at least, even with fitted tables: more than a JPEG
                              //   that pays may have (kept, not measured)
  TreeThumbnail original;     // thumbnails: the picture as read
  TreeThumbnail rebuild;      // thumbnails and measured: as an engine rebuilds it (straight)
  TreeThumbnail alpha_error;  // thumbnails and measured: R = G = B = the largest alpha
                              //   error under the pixel (0..255), A = 255
  // optimise and kept: the optimised PNG, smaller than the source; empty
  // when nothing smaller was found (the source then ships as it is).
  std::vector<uint8_t> optimised;
  bool optimise_done;  // tree_fold_optimise ran
  // quantize: the smallest palette PNG found at the floor; empty when none
  // reached it (or the picture was not tried). Its figures are measured as
  // a fold's are.
  std::vector<uint8_t> palette;
  uint32_t palette_colours;    // 1..256 entries in it
  double palette_psnr_colour;  // dB, +infinity when exact
  double palette_psnr_alpha;
  bool quantize_done;  // tree_fold_quantize ran
};

// The largest share of a PNG's bytes that optimising is taken to remove
// when deciding whether it could turn a fold: a fold that saves min_saving
// even against a PNG this much smaller stands without optimising. With the
// default 10 %, a fold saving 77.5 % or more. At 0.5, two lincity-ng tiles
// (55 % removed) folded that optimising every fold keeps; at 0.75 the
// decisions on lincity-ng and pingus are those of optimising every fold
// (docs/benchmarks.md).
constexpr double kTreeOptimiseMaxShare = 0.75;

// Folds the PNG held in data. Never prints. A PNG too large for a stacked
// JPEG (kMaxStackedSide) is kept without being folded (its rows are read
// for damage). The fold is decided against the source; only a PNG that is
// kept, or a fold that the optimised size could plausibly turn, is
// optimised (settings.optimise). The JPEG decoder
// behind the comparison is one per process: calls on several threads take
// turns there (the rest runs side by side).
void tree_fold_png(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                   TreeFoldResult* result);

// Optimises the PNG of a result whose decision is kept (when
// settings.optimise; once per result, so harmless twice): optimised
// receives it, or the result fails with png_optimize's reason. Then
// quantises it (tree_fold_quantize).
void tree_fold_optimise(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                        TreeFoldResult* result);

// Tries the picture as a palette PNG (when settings.quantize and not
// settings.keep; once per result): palette receives the smallest one whose
// figures reach the floor, over kTreeQuantizeGateColours and
// kTreeQuantizeColours. A picture the optimiser would not hold whole, an
// animated PNG, or one that cannot be quantised for want of memory gets
// none. Never fails the result.
void tree_fold_quantize(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                        TreeFoldResult* result);

// One palette size of that search: the picture, rgba (width × height
// straight pixels of the PNG file in data), quantised to at most
// max_colours entries at the floor and written as an optimised palette PNG
// into *png, with its figures in *palette. quantize_ok; else *png is empty
// and the result is quantize_below_floor, quantize_no_memory, or
// quantize_too_large for a picture past kPngOptimizeWholePixels or an
// animated PNG.
int tree_palette_png(const uint8_t* data, size_t size, const uint8_t* rgba, uint32_t width,
                     uint32_t height, uint32_t max_colours, const TreeFoldSettings& settings,
                     std::vector<uint8_t>* png, QuantizePalette* palette);

// Frees what a result holds; harmless twice.
void tree_fold_release(TreeFoldResult* result);

// Whether the palette PNG would ship: it is smaller than the lossless one.
inline bool tree_kept_palette(const TreeFoldResult& result, size_t source_bytes) {
  uint64_t lossless = result.optimised.empty() ? source_bytes : result.optimised.size();
  return !result.palette.empty() && result.palette.size() < lossless;
}

// The bytes of the PNG that would ship: the palette one when it is smaller,
// else the optimised one, else the source.
inline uint64_t tree_kept_bytes(const TreeFoldResult& result, size_t source_bytes) {
  if (tree_kept_palette(result, source_bytes)) return result.palette.size();
  return result.optimised.empty() ? source_bytes : result.optimised.size();
}

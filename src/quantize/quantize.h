// The colour quantiser: a straight RGBA picture to at most 256 palette
// entries and one index per pixel, for a picture kept as PNG that may ship
// smaller as an 8-bit palette PNG (PNG section 11.2.3 PLTE, the alpha in
// 11.3.2.1 tRNS).
//
// The palette is searched in premultiplied colour + alpha, the space the
// quality is measured in: a pixel of alpha A contributes its colour
// weighted by A, so nearly transparent pixels cannot pull a visible colour
// away, and every fully transparent pixel maps to one entry (0, 0, 0, 0).
// Median cut with Wu's split rule (each cut the one that removes the most
// squared error) picks the first palette; Lloyd's k-means refines it.
//
// Deterministic: integer arithmetic for everything that picks a colour, one
// thread, fixed iteration order; the same pixels give the same bytes.
// Memory is bounded by fixed tables besides the caller's buffers and a few
// rows (about 2.5 MiB, whatever the picture holds). The calls never print.
#pragma once

#include <cstdint>

enum QuantizeResult {
  quantize_ok = 0,
  quantize_bad_arguments = 1,  // a null pointer, a side of 0, max_colours outside 2..256
  quantize_too_large = 2,      // width × height × 4 does not fit in memory sizes
  quantize_no_memory = 3,      // a working table could not be had
  // The best palette found misses min_psnr. The palette, the indices and the
  // figures are filled all the same (for a report); the caller keeps the
  // lossless PNG.
  quantize_below_floor = 4,
};

struct QuantizeSettings {
  // dB that psnr_colour and psnr_alpha must both reach; 0 takes any palette.
  double min_psnr = 0;
  // Floyd–Steinberg error diffusion in premultiplied space. Off: measured
  // on real sprites (docs/benchmarks.md) it made the palette PNGs larger
  // (zlib finds fewer runs in scattered indices) and lowered PSNR, which
  // counts the noise it adds; the palette ships only when it is smaller
  // and above the floor, so dithering lost on both counts.
  bool dither = false;
  // 2..256. Fewer entries make a smaller PNG at a lower PSNR: a caller may
  // try a few, smallest first, and keep the first that reaches its floor.
  uint32_t max_colours = 256;
};

struct QuantizePalette {
  uint32_t colours;       // entries used, 1..max_colours; every entry is used by some pixel
  uint32_t translucent;   // entries with alpha below 255, 0..colours: the length of tRNS
  uint8_t rgba[256 * 4];  // straight R, G, B, A; translucent entries first, by alpha
  // Every pixel kept exactly: at most max_colours colours (fully transparent
  // pixels counting as one, whatever their R, G, B). The figures are then
  // infinite.
  bool exact;
  // As pixfold-unfold --compare and pixfold-tree measure a fold
  // (unfold_compare, unfold_psnr): colour premultiplied ⌊A·C / 255⌋ against
  // the original's, alpha against alpha.
  double psnr_colour;   // dB, +infinity when the colour is exact
  double psnr_alpha;    // dB, +infinity when the alpha is exact
  int max_alpha_error;  // 0..255
};

// Quantises width × height pixels of straight 8-bit R, G, B, A at rgba
// (rows top to bottom, no padding). indices receives width × height bytes,
// each an entry of out->rgba. quantize_ok or quantize_below_floor with
// *out and indices filled; otherwise neither is to be used. A fully
// transparent pixel always gets an entry of alpha 0 exactly.
int quantize_rgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                  const QuantizeSettings& settings, uint8_t* indices, QuantizePalette* out);

// A short English text for each result; never null.
const char* quantize_error_text(int result);

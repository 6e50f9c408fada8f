/*
 * Measures how far a rebuilt picture strays from its original, as raw sums that become decibels
 * only at the end. Sums from several pictures can therefore be added first, each weighing by its
 * pixel count. Two small helpers quote JSON text and choose the PNG compressor.
 */
#include "unfold/unfold_figures.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "util/json.h"

void unfold_compare(const UnfoldImage& premultiplied, const Image& original,
                    UnfoldFigures* figures) {
  *figures = {};
  // One count walks both buffers, so the caller must have checked that the sizes match.
  const size_t count = size_t{premultiplied.width} * premultiplied.height;
  const uint8_t* d = premultiplied.pixels;
  const uint8_t* o = original.pixels;
  uint64_t colour = 0;
  uint64_t alpha = 0;
  int max_alpha = 0;
  for (size_t i = 0; i < count; i++, d += 4, o += 4) {
    const int a = o[3];
    for (int c = 0; c < 3; c++) {
      // Truncates like the fold: A = 128, C = 200 gives 25600 / 255 = 100, so a decoded 103 adds
      // 9.
      const int expected = a * o[c] / 255;  // what pixfold fed the encoder
      const int e = d[c] - expected;
      colour += static_cast<uint64_t>(e * e);
    }
    const int e = d[3] - a;
    alpha += static_cast<uint64_t>(e * e);
    const int magnitude = e < 0 ? -e : e;
    if (magnitude > max_alpha) max_alpha = magnitude;
  }
  figures->colour_squared_error = colour;
  figures->colour_samples = count * 3;
  figures->alpha_squared_error = alpha;
  figures->alpha_samples = count;
  figures->max_alpha_error = max_alpha;
}

void unfold_figures_add(UnfoldFigures* a, const UnfoldFigures& b) {
  a->colour_squared_error += b.colour_squared_error;
  a->colour_samples += b.colour_samples;
  a->alpha_squared_error += b.alpha_squared_error;
  a->alpha_samples += b.alpha_samples;
  if (b.max_alpha_error > a->max_alpha_error) a->max_alpha_error = b.max_alpha_error;
}

double unfold_psnr(uint64_t squared_error, uint64_t samples) {
  // Also keeps zero samples from dividing by zero; infinity passes any finite floor.
  if (squared_error == 0 || samples == 0) return std::numeric_limits<double>::infinity();
  double mse = static_cast<double>(squared_error) / static_cast<double>(samples);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string unfold_json_string(const char* text) {
  std::string out;
  json_append_string(&out, text, std::strlen(text));
  return out;
}

UnfoldPngDeflate unfold_png_deflate(int level) {
  if (level <= 0) return {png_deflate_zlib, 0};
  // Without ISA-L, level 1 falls through to zlib in pieces.
  if (level == 1 && png_deflate_available(png_deflate_isal, 1)) return {png_deflate_isal, 1};
  return {png_deflate_zlib_pieces, level};
}

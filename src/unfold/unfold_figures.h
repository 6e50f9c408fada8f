// The parts of pixfold-unfold that are more than option parsing: the figures
// of --compare and how they are printed (its names are in util/names.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"
#include "unfold/unfold.h"

// What the fold cost one picture. Squared errors are kept so that a total
// over several files pools them.
struct UnfoldFigures {
  uint64_t colour_squared_error;  // over every pixel's R, G and B
  uint64_t colour_samples;        // 3 × width × height
  uint64_t alpha_squared_error;
  uint64_t alpha_samples;  // width × height
  int max_alpha_error;     // 0..255
};

// Compares a picture rebuilt with unfold_premultiplied against the original
// of the same size: the decoded colour against ⌊A·C / 255⌋ of the original,
// the decoded alpha against the original's.
void unfold_compare(const UnfoldImage& premultiplied, const Image& original,
                    UnfoldFigures* figures);

// Adds b's errors and samples into a; the largest alpha error wins.
void unfold_figures_add(UnfoldFigures* a, const UnfoldFigures& b);

// 10 · log10(255² / MSE) in dB; +infinity when the squared error is 0.
double unfold_psnr(uint64_t squared_error, uint64_t samples);

// text as a JSON string, quotes included; bytes that are not UTF-8 come out
// as U+FFFD (json_append_string), so a --json line is always valid UTF-8.
std::string unfold_json_string(const char* text);

// The PNG compressor and its level for pixfold-unfold's --level 0..9:
// 0 stored, no compression; 1 the fastest real compression (ISA-L's igzip
// level 1 where the build has it, else zlib's level 1); 2..9 zlib at that
// level on two threads (each level's files are zlib's, a few hundredths of a
// percent larger for the cuts between pieces).
struct UnfoldPngDeflate {
  int kind;   // PngDeflate
  int level;  // the compressor's own level
};
UnfoldPngDeflate unfold_png_deflate(int level);

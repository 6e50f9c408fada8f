// Lossless optimisation of a PNG file: the smallest file this module can
// make that decodes to exactly the source's samples at the source's bit
// depth (PNG, ISO/IEC 15948). It reads every kind png_rgba_decode reads
// (colour types 0, 2, 3, 4, 6, depths 1..16, Adam7) and writes a
// non-interlaced file after:
//   - reducing the colour type and depth where that is exact: opaque RGBA
//     to RGB, grey-looking colour to grey, up to 256 colours to a palette
//     (entries with alpha first, so tRNS stays short), grey at 1, 2 or 4
//     bits when every value sits on that depth's scale, one fully
//     transparent colour as a tRNS key instead of an alpha channel, 16 bits
//     to 8 when every sample's two bytes are equal;
//   - choosing each row's filter by several strategies (filter 0 throughout,
//     each fixed filter, the minimum sum of absolute differences of PNG
//     section 12.8) and keeping the smallest file;
//   - compressing at high effort (libdeflate's strongest level where the
//     build has it, else zlib level 9; see docs/benchmarks.md).
//
// Chunks: gAMA, cHRM, sRGB, iCCP and cICP are kept byte for byte; sBIT and
// bKGD are rewritten for the new colour type (and restrain the reductions
// so that they stay valid); PLTE, tRNS and hIST are made again (hIST counts
// the old palette). Other ancillary chunks are kept as they were unless
// strip is set, except unknown chunks marked unsafe to copy (PNG section
// 5.4), which PNG editors drop once the image data change. An animated
// PNG (acTL) is left alone.
//
// Pictures of more than kPngOptimizeWholePixels are optimised a row at a
// time with one cheap strategy (the reduction found in a first reading, the
// heuristic filters, zlib level 9); 16-bit ones that large are left alone
// (read through for damage), and so, unread, are pictures of
// kPngRgbaMaxBytes of RGBA or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PngOptimizeSettings {
  bool strip;  // drop the ancillary chunks that do not change how the picture looks
  // The compressor of the final stream; png_optimize_deflate_default picks
  // the strongest the build has (with quick, libdeflate 7). The others
  // exist for the measurements.
  int deflate;
  // Fewer trials at a lower cost: only the first reduction listed (the
  // fewest bits per pixel), filtered by filter 0 and by the minimum sum
  // (ranked by libdeflate 4), and by default compressed by libdeflate 7,
  // which has no near-optimal parsing. pixfold-tree's choice: on real trees
  // it keeps about three quarters to nine tenths of the bytes the full
  // search saves at a fraction of its time (docs/benchmarks.md).
  bool quick = false;
};

enum PngOptimizeDeflate {
  png_optimize_deflate_default = 0,
  png_optimize_deflate_zlib = 1,           // zlib level 9, memLevel 9, Z_DEFAULT_STRATEGY
  png_optimize_deflate_zlib_filtered = 2,  // zlib level 9, memLevel 9, Z_FILTERED
  png_optimize_deflate_libdeflate_7 = 7,
  png_optimize_deflate_libdeflate_9 = 9,
  png_optimize_deflate_libdeflate_10 = 10,
  png_optimize_deflate_libdeflate_11 = 11,
  png_optimize_deflate_libdeflate_12 = 12,
};

// True when the build has that compressor.
bool png_optimize_deflate_available(int deflate);

// Above this many pixels a picture is not held whole (32 MB of 16-bit RGBA).
constexpr uint64_t kPngOptimizeWholePixels = uint64_t{1} << 22;
// Up to this many pixels every reduction is tried with every filter strategy.
constexpr uint64_t kPngOptimizeTryAllPixels = uint64_t{1} << 20;

enum PngOptimizeResult {
  png_optimize_smaller = 1,  // *out holds the optimised file, smaller than the source
  png_optimize_not_smaller =
      2,  // nothing smaller was found (or the file is left alone): *out empty
};

// Optimises the PNG file in png[0..size). png_optimize_smaller or
// png_optimize_not_smaller; otherwise the negative PngResult code that
// png_rgba_decode gives for the file (png_error_text has its text), or
// png_no_memory, png_zlib_error when a compressor fails, png_bad_arguments
// for an unknown compressor.
int png_optimize(const uint8_t* png, size_t size, const PngOptimizeSettings& settings,
                 std::vector<uint8_t>* out);

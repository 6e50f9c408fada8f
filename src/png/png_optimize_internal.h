// What the parts of the optimiser share (png_optimize.cpp chooses and
// writes, png_optimize_samples.cpp reads the source's exact samples and
// looks at them, png_optimize_deflate.cpp compresses). Not part of the
// public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "png/png_rgba.h"

// ---- The source's samples ----

// Every pixel as R, G, B, A at the picture's sample depth: values 0..255
// for sources of 8 bits or fewer (low-depth grey scaled as png_rgba_decode
// scales it, palettes and tRNS expanded), 0..65535 for 16-bit sources
// (a tRNS key gives alpha 0 or 65535). These are the values libpng gives
// when it expands a file to RGBA at its own depth.
struct PngOptPicture {
  uint32_t width;
  uint32_t height;
  uint32_t maxval;                // 255 or 65535
  std::vector<uint16_t> samples;  // width × height × 4
};

// Reads a whole picture of at most kPngOptimizeWholePixels. 0 or the
// PngResult code png_rgba_decode gives for the file.
int png_opt_read_picture(const uint8_t* data, size_t size, const PngRgbaHeader& header,
                         PngOptPicture* picture);

// ---- What the samples allow ----

// A small set of RGBA colours (8 bits a sample) with their counts; it
// stops growing at 257 colours (then full).
struct PngOptColours {
  static constexpr uint32_t kSlots = 2048;  // a power of two, over 4 × 257
  uint32_t keys[kSlots];                    // RGBA packed R << 24 | G << 16 | B << 8 | A
  uint32_t counts[kSlots];                  // 0: the slot is free
  uint32_t used;                            // 0..257
  bool full;                                // more than 256 colours met
};
void png_opt_colours_clear(PngOptColours* c);
void png_opt_colours_add(PngOptColours* c, uint32_t rgba);
// The slot of a colour in the set, or -1.
int png_opt_colours_find(const PngOptColours& c, uint32_t rgba);

// What one look over every pixel found (rows may come in any order).
struct PngOptAnalysis {
  uint32_t maxval;    // 255 or 65535, the picture's
  bool opaque;        // every alpha is maxval
  bool grey;          // R = G = B everywhere
  bool halves_equal;  // 16-bit: every sample's high byte equals its low byte
  bool binary_alpha;  // every alpha is 0 or maxval
  bool has_clear;     // some pixel has alpha 0
  bool one_clear;     // and all of them have the same colour, clear[]
  uint16_t clear[3];
  uint32_t grey_depth;    // 1, 2, 4 or 8: the least depth every grey value (8-bit) fits
  PngOptColours colours;  // of an 8-bit picture only
};
void png_opt_analysis_begin(PngOptAnalysis* a, uint32_t maxval);
// count pixels of RGBA samples.
void png_opt_analysis_add(PngOptAnalysis* a, const uint16_t* rgba, size_t count);
// Adds one colour that must stay expressible (a background colour) but
// is no pixel: it takes part in grey, halves_equal and grey_depth only.
void png_opt_analysis_add_colour(PngOptAnalysis* a, const uint16_t rgb[3]);

// ---- Compressing ----

// A quick compressor for ranking trials (libdeflate level 6 where the build
// has it, else zlib level 6): far faster than the final ones, and its sizes
// rank the encodings and filter strategies nearly as theirs do.
constexpr int kPngOptTrialDeflate = 100;
// The quick search's (libdeflate level 4, else zlib level 6): its two trials
// rank the same at two thirds of the cost of level 6.
constexpr int kPngOptQuickTrialDeflate = 101;

// The zlib stream of data[0..size) by the compressor deflate (a
// PngOptimizeDeflate, not default, or one of the trial compressors) into *out. 0, png_no_memory,
// png_zlib_error, or png_bad_arguments for a compressor the build lacks.
int png_opt_compress(const uint8_t* data, size_t size, int deflate, std::vector<uint8_t>* out);

// ---- The new file's colour encoding ----

struct PngOptTarget {
  uint8_t color_type;  // 0, 2, 3, 4 or 6
  uint8_t depth;       // 1, 2, 4, 8 or 16
  // Colour type 3: the entries as RGBA, those with alpha below 255 first
  // (translucent of them), so that tRNS stops at the last of them.
  std::vector<uint32_t> palette;
  uint32_t translucent;
  PngOptColours index;    // palette colour → its entry (counts hold entry + 1)
  bool key;               // colour type 0 or 2: a tRNS colour key
  uint16_t key_value[3];  // at the target depth (grey: key_value[0])
  uint8_t sbit[4];        // the sBIT chunk for this colour type, sbit_length bytes
  uint32_t sbit_length;   // 0: none
  uint8_t bkgd[6];        // the bKGD chunk, bkgd_length bytes
  uint32_t bkgd_length;   // 0: none
};

// ---- The source's chunks ----

// One chunk of the source file, in place.
struct PngOptChunk {
  uint32_t type;
  const uint8_t* body;
  uint32_t length;
};

// What the new file takes from the source's chunks.
struct PngOptChunks {
  std::vector<PngOptChunk> colour_space;  // gAMA, cHRM, sRGB, iCCP, cICP, mDCv, cLLi: before PLTE
  std::vector<PngOptChunk> before_data;   // others kept, met before IDAT: after PLTE
  std::vector<PngOptChunk> after_data;    // others kept, met after IDAT
  bool animated;                          // acTL: an APNG, left alone
  bool grey_profile;                      // iCCP of a grey source: the picture stays grey
  bool colour_profile;                    // iCCP of a colour source: the picture stays colour
  bool has_sbit;
  uint8_t sbit[4];  // significant bits of R, G, B, A (grey: R = G = B), 0 for no alpha
  bool has_bkgd;
  uint16_t bkgd[3];  // the background's R, G, B at the picture's sample scale (255 or 65535)
};

// Walks the chunks of a file that png_rgba_header_any_size accepted and
// whose image data read without fault. strip drops every ancillary chunk
// but the colour-space ones and sBIT.
void png_opt_take_chunks(const uint8_t* data, size_t size, const PngRgbaHeader& header, bool strip,
                         PngOptChunks* chunks);

// The whole new file: signature, IHDR, the colour-space chunks, sBIT, PLTE,
// tRNS, bKGD, the other chunks before the data, IDAT (zlib_data, split
// where a chunk would pass 2^31 − 1 bytes), the chunks after it, IEND.
void png_opt_write_file(uint32_t width, uint32_t height, const PngOptTarget& target,
                        const PngOptChunks& chunks, const std::vector<uint8_t>& zlib_data,
                        std::vector<uint8_t>* file);

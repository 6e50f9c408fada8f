// What the two readers of any PNG share (png_rgba.cpp reads a whole
// picture, png_rgba_rows.cpp hands out its rows): the chunk walk with its
// rules for PLTE and tRNS, the Adam7 passes and the expansion of
// reconstructed rows to 8-bit RGBA. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/png_rgba.h"

// Adam7 (PNG section 8.2): first column and row of each pass and the steps
// between them. A non-interlaced picture is the single pass {0, 0, 1, 1}.
struct PngRgbaPass {
  uint32_t x0, y0, dx, dy;
};
constexpr PngRgbaPass kPngAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr PngRgbaPass kPngWholePicture[1] = {{0, 0, 1, 1}};

// Pixels or rows of a pass over size pixels or rows: 0 when it starts past them.
inline uint32_t png_rgba_pass_extent(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Samples per pixel of a colour type (1..4), 0 for an unknown type.
int png_rgba_channels(uint8_t color_type);

// Everything the rows need to become RGBA.
struct PngRgbaExpansion {
  const PngRgbaHeader* header;
  uint8_t palette[256][4];  // RGBA; entries past PLTE's stay (0, 0, 0, 255)
  bool has_key;             // a grey or RGB tRNS colour key
  uint16_t key[3];          // the key's samples at the image's depth (grey: key[0])
};

// What the chunks before the image data set, and where the walk stands.
struct PngRgbaChunks {
  const uint8_t* data;  // the whole file
  size_t size;
  size_t offset;  // the next chunk's first byte
  PngRgbaExpansion expansion;
  bool have_palette;
  uint32_t palette_entries;  // 0..256, once have_palette
  bool seen_data;            // an IDAT went by: later PLTE and tRNS are ignored
};

// Sets a walk up at the chunk after IHDR (already checked by
// png_rgba_header_any_size) with an opaque black palette and no key.
void png_rgba_chunks_begin(PngRgbaChunks* chunks, const uint8_t* data, size_t size,
                           const PngRgbaHeader* header);

// What png_rgba_walk met.
enum PngRgbaChunkKind {
  png_rgba_chunk_other = 0,  // applied (PLTE, tRNS) or skipped
  png_rgba_chunk_data = 1,   // IDAT: *body and *length are its data
  png_rgba_chunk_end = 2,    // IEND
};

// Takes the next chunk as both readers meet it: its CRC (a critical chunk's
// must be right), PLTE and tRNS applied, an unknown critical chunk refused.
// 0 with *kind set, or png_end_of_file, png_crc_error, png_unsupported.
int png_rgba_walk(PngRgbaChunks* chunks, int* kind, const uint8_t** body, uint32_t* length);

// Reconstructs one row in place of its filter (PNG section 9): filtered is
// the row without its filter byte, prev the row above in the same pass or
// null for the first. False for a filter type other than 0..4.
bool png_rgba_unfilter(uint8_t filter, uint32_t bpp, const uint8_t* filtered, uint8_t* out,
                       const uint8_t* prev, uint32_t length);

// Expands one reconstructed row of a pass (count pixels) into RGBA: pixel k
// goes to out + k·step.
void png_rgba_expand_row(const PngRgbaExpansion& e, const uint8_t* row, uint32_t count,
                         uint8_t* out, size_t step);

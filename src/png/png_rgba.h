// Reading a PNG of any kind into 8-bit RGBA: colour types 0, 2, 3, 4 and 6,
// bit depths 1, 2, 4, 8 and 16, tRNS for palette, grey and RGB, Adam7
// interlacing (PNG, ISO/IEC 15948). Beside png_open_read / png_decode_rows,
// which keep reading only what pixfold itself accepts.
//
// The pixels are the stored sample values, with no gamma or colour-space
// conversion (gAMA, cHRM, sRGB, iCCP and sBIT are not applied):
//   - 16-bit samples are rounded to nearest: (v × 255 + 32767) / 65535;
//   - 1-, 2- and 4-bit grey is scaled to 0..255: v × 255 / (2^depth − 1)
//     (1-bit 1 → 255, 2-bit 1 → 85, 4-bit 1 → 17);
//   - palette indices take their PLTE colour and their tRNS alpha (255 past
//     the end of tRNS); an index past the end of PLTE is opaque black;
//   - a grey or RGB tRNS colour key gives alpha 0 to the pixels whose stored
//     samples, at the image's own bit depth, equal it; others get 255.
//
// Works on a whole file held in memory and prints nothing. Results are the
// codec's PngResult codes, whose texts png_error_text gives.
#pragma once

#include <cstddef>
#include <cstdint>

struct PngRgbaHeader {
  uint32_t width;      // 1..2^31 − 1, from IHDR
  uint32_t height;     // 1..2^31 − 1
  uint8_t depth;       // 1, 2, 4, 8 or 16, allowed for the colour type
  uint8_t color_type;  // 0, 2, 3, 4 or 6
  uint8_t interlace;   // 0 none, 1 Adam7
};

// Largest picture png_rgba_decode takes: its RGBA bytes (width × height × 4)
// must stay below 2 GiB, the limit of every byte count in the library.
constexpr uint64_t kPngRgbaMaxBytes = (uint64_t{1} << 31) - 1;

// Checks the signature and the header chunk (its type, length, CRC and
// every field). 0 with *header filled, or:
//   png_no_header   the data do not start with the PNG signature;
//   png_end_of_file the data end inside the header;
//   png_crc_error   the first chunk is not a 13-byte IHDR, or its CRC is wrong;
//   png_unsupported a field outside the standard's values, or a picture of
//                   kPngRgbaMaxBytes or more.
int png_rgba_header(const uint8_t* data, size_t size, PngRgbaHeader* header);

// The same checks without the limit on the whole picture: for readers that
// never hold it (png_rgba_rows_open), and for telling a picture too large to
// hold from a damaged file.
int png_rgba_header_any_size(const uint8_t* data, size_t size, PngRgbaHeader* header);

// Decodes the whole file into pixels: width × height × 4 bytes R, G, B, A,
// rows top to bottom. 0 when every pixel was written; otherwise one of
// png_rgba_header's codes or
//   png_end_of_file a chunk runs past the end of the data, or IEND is missing;
//   png_crc_error   a critical chunk's CRC is wrong (a damaged tRNS is ignored,
//                   as a damaged ancillary chunk may be);
//   png_unsupported an unknown critical chunk, or a palette picture without PLTE;
//   png_zlib_error  the image data do not inflate, or end before the last row;
//   png_bad_filter  a row's filter type is not 0..4;
//   png_no_memory   a working buffer could not be had.
// pixels may be partly written on failure.
int png_rgba_decode(const uint8_t* data, size_t size, uint8_t* pixels);

// ---- The same pixels a row at a time ----
//
// For pictures too large to hold: the rows of png_rgba_decode, top to
// bottom, while only a few rows are held besides the file (which the caller
// keeps in memory until png_rgba_rows_close).
//
// A non-interlaced file is inflated once, as the rows are asked for; its
// damage shows at the row where png_rgba_decode meets it, and what follows
// the last row (up to IEND) is checked by png_rgba_rows_finish. An Adam7
// file is first walked whole (inflated without keeping any row), which
// finds its damage and puts an inflate state at the start of each pass;
// then every band of 8 rows takes its rows from each pass in turn. That is
// two inflates instead of one, and the working memory is seven inflate
// states (about 45 kB each) and the rows of the passes and of one band.
struct PngRgbaRows;

// Opens the rows of the PNG in data. 0 with *rows (and *header) set, else
// png_rgba_header_any_size's codes, png_unsupported for a row of 2 GiB or
// more, png_no_memory, and for an Adam7 file every code png_rgba_decode
// gives (then nothing is left open).
int png_rgba_rows_open(const uint8_t* data, size_t size, PngRgbaHeader* header, PngRgbaRows** rows);

// The next row (width × 4 bytes R, G, B, A) into row. 0, or the code
// png_rgba_decode gives for damage met before this row was complete; once
// a row failed, every later call gives the same code.
int png_rgba_rows_next(PngRgbaRows* rows, uint8_t* row);

// After the last row: the rest of the file walked to IEND. 0 when the file
// is one png_rgba_decode reads whole (its code otherwise); png_bad_arguments
// before the last row.
int png_rgba_rows_finish(PngRgbaRows* rows);

// Frees everything; harmless with null.
void png_rgba_rows_close(PngRgbaRows* rows);

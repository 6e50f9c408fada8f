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

// libpng as the oracle for the PNG codec: writing test files with chosen
// filters, IDAT splits and extra chunks, decoding any file, and taking files
// apart into chunks and putting them together again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OraclePngChunk {
  std::string type;           // four letters, e.g. "IDAT"
  std::vector<uint8_t> data;  // without length and CRC
};

struct OraclePngOptions {
  // Filter type (0..4) of each row, cycled over the rows; empty lets libpng
  // choose per row. Ignored for interlaced images.
  std::vector<int> row_filters;
  // Sizes of the IDAT chunks' data, cycled (the last chunk takes the rest;
  // 0 gives an empty chunk); empty keeps libpng's split.
  std::vector<uint32_t> idat_sizes;
  // Chunks inserted right after the header, after the first IDAT chunk, and
  // after the last IDAT chunk.
  std::vector<OraclePngChunk> before_idat;
  std::vector<OraclePngChunk> between_idat;
  std::vector<OraclePngChunk> after_idat;
  int compression_level = 6;  // zlib level, 0..9
  bool interlace = false;     // Adam7
};

// Encodes width × height pixels with libpng. Rows are packed without gaps,
// samples in PNG order: 16-bit samples most significant byte first, depths
// below 8 packed into bytes as in the file. Colour type 3 gets a grey
// palette with one entry per index. Empty on a libpng error.
std::vector<uint8_t> oracle_png_encode(const uint8_t* pixels, uint32_t width, uint32_t height,
                                       int color_type, int depth,
                                       const OraclePngOptions& options = {});

struct OraclePngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int color_type = 0;
  int depth = 0;
  int interlace = 0;
  // Rows packed without gaps, samples as stored: 16-bit samples most
  // significant byte first, palette indices unexpanded, interlacing undone.
  std::vector<uint8_t> pixels;
};

// Decodes a whole file with libpng, with no transformation but deinterlacing.
// False, with error set, when libpng refuses the file.
bool oracle_png_decode(const std::vector<uint8_t>& file, OraclePngImage* image, std::string* error);

// Decodes a whole file with libpng into 8-bit RGBA (width × height × 4
// bytes): palette, low depths and tRNS expanded by libpng, grey turned into
// RGB, 16-bit samples rounded to nearest as (v × 255 + 32767) / 65535, no
// gamma. depth and color_type keep the file's own values.
bool oracle_png_decode_rgba8(const std::vector<uint8_t>& file, OraclePngImage* image,
                             std::string* error);

// Decodes a whole file with libpng into 16-bit RGBA (width × height × 8
// bytes, most significant byte first) with libpng's expansions, no gamma:
// the file's 16-bit samples as they are, 8-bit ones (low-depth grey scaled
// to 8 bits by libpng) times 257. Two files that decode to the same values
// here hold the same samples, whatever their depths.
bool oracle_png_decode_rgba16(const std::vector<uint8_t>& file, OraclePngImage* image,
                              std::string* error);

// The chunks after the 8-byte signature, CRCs not checked. False when the
// file has no signature or a chunk runs past the end.
bool oracle_png_split(const std::vector<uint8_t>& file, std::vector<OraclePngChunk>* chunks);

// The signature and the chunks, each with its length and correct CRC.
std::vector<uint8_t> oracle_png_join(const std::vector<OraclePngChunk>& chunks);

// A file of signature, header, one IDAT chunk holding zlib_data and IEND:
// for streams that no encoder would write.
std::vector<uint8_t> oracle_png_from_zlib(uint32_t width, uint32_t height, int color_type,
                                          int depth, const std::vector<uint8_t>& zlib_data);

// The filtered scanlines of a non-interlaced file: its IDAT data inflated
// with zlib. False when the zlib stream is damaged or incomplete.
bool oracle_png_inflate(const std::vector<uint8_t>& file, std::vector<uint8_t>* raw);

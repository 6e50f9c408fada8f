// The streamed conversion of one opened PNG into the stacked JPEG: rows in,
// JPEG out, on one thread or two, the same bytes either way.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/image.h"
#include "jpeg/jpeg_enc.h"
#include "png/png.h"

// Bytes held in memory: a JPEG coded ahead, or the coded alpha half. data
// comes from track_alloc; the holder frees it.
struct ConvertBytes {
  uint8_t* data;
  size_t size;
  size_t capacity;
  bool failed;  // the buffer could not grow: the bytes are incomplete
};

// The JPEG encoder's sink into a ConvertBytes (the handle).
int convert_bytes_sink(const void* data, int size, int count, void* handle);

// Pictures from this many pixels on are decoded on a thread of their own
// while the calling thread codes; smaller ones are not worth a thread.
constexpr uint64_t kConvertThreadedPixels = 256 * 256;

bool convert_stream_worth_threads(uint32_t width, uint32_t height);

// The coding side of a streamed conversion, for callers that read the rows
// themselves: groups of 8 premultiplied rows in, the stacked JPEG out (the
// upper half into the sink as the rows come, the alpha half into a segment
// of its own that joins the scan at the end). The bytes equal
// convert_rgba_jpeg's for the same pixels.
struct ConvertStacker {
  uint32_t width;     // 1..65535: set by the caller before convert_stacker_begin
  uint32_t height;    // 1..32767: the source's rows
  uint32_t bpp;       // 3 (RGB) or 4 (RGBA) bytes per source pixel
  bool encode;        // false: rows are only decoded (no output file)
  int quality;        // 1..100, the JPEG's quality; 0 gives pixfold's own, 80
  JpegEncoder main;   // the output: header, colour rows, then the joins
  JpegEncoder alpha;  // the alpha segment
  int32_t main_count;
  int32_t alpha_count;
  ConvertBytes alpha_bytes;   // the coded alpha half so far, unstuffed
  uint8_t* alpha_ring;        // 16 rows of width alpha bytes, row a at a mod 16
  uint8_t* mixed;             // 8 rows of width × 4 for the MCU row across the middle
  uint32_t full_colour_rows;  // m: MCU rows of colour alone
  uint32_t remainder;         // r: colour rows in the mixed MCU row
  uint32_t next_alpha_row;    // next MCU row of the alpha segment
  uint32_t mcu_rows;          // MCU rows of the stacked picture
};

// Starts (or starts again) the coding into sink and handle; width, height,
// bpp and encode set, the rest zero the first time. False when memory is
// short (convert_stacker_release frees what was had).
bool convert_stacker_begin(ConvertStacker* stacker, JpegWriteFunc sink, void* handle);

// ⌊A·C / 255⌋ for each colour byte of pixels RGBA pixels, in place (what
// the encoder is fed); the alpha bytes stay. Nothing for bpp 3.
void convert_premultiply_rows(uint8_t* rows, uint32_t bpp, size_t pixels);

// One group of up to 8 premultiplied rows (width × bpp bytes each, one
// after the other), first a multiple of 8; count is 8 but for the last.
void convert_stacker_group(ConvertStacker* stacker, const uint8_t* rows, uint32_t first,
                           uint32_t count);

// After the last group: the MCU row across the middle, the alpha segment
// and EOI go to the sink. False when the alpha segment ran out of memory.
bool convert_stacker_finish(ConvertStacker* stacker);

// Frees the stacker's buffers; harmless twice.
void convert_stacker_release(ConvertStacker* stacker);

// Where the JPEG goes: the encoder's sink and its handle (null: decode
// only), and a fresh, empty handle when the coding starts again (null when
// there is none).
struct ConvertOutput {
  JpegWriteFunc sink;
  void* handle;
  void* (*restart)(void* user);
  void* user;
};

// Decodes the rows of a stream opened by image_png_open (8-bit RGB or RGBA,
// 1..65535 × 1..32767) and codes the stacked JPEG into the output as they
// come. The fast inflater goes first; when it gives up, the source is wound
// back to where it stood and everything starts again with zlib, into the
// handle restart gives. Returns png_decode_rows' code (never png_fast_refused), or
// png_no_memory when the coding side could not get its buffers. *written
// is true when every byte of the JPEG went to the sink (a file's flush is
// the caller's).
int convert_stream_png(png_stream* stream, MemorySource* source, const ConvertOutput* output,
                       bool threads, bool* written);

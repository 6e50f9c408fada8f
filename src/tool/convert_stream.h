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

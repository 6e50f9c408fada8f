// The compressors behind PngRowWriter (png_encode.cpp): one zlib stream
// (RFC 1950) made by zlib, by ISA-L's igzip, or by zlib on two threads over
// pieces of the data. Not part of the public interface.
#pragma once

#include <cstdint>

#include "png/png.h"

// Where compressed bytes go, in order, in spans of any length; a nonzero
// return is a PngResult that stops the compressor.
struct PngDeflateSink {
  int (*emit)(void* user, const uint8_t* data, uint32_t size);
  void* user;
};

struct PngDeflater;

// png_ok with *deflater set (free it with png_deflater_free), or a
// PngResult: -6 when memory is short, -7 when the compressor cannot start,
// -10 for a kind or level png_deflate_available refuses.
int png_deflater_start(PngDeflater** deflater, int deflate_kind, int level,
                       const PngDeflateSink* sink);
// Compresses size bytes at data (read only during the call).
int png_deflater_put(PngDeflater* deflater, const uint8_t* data, uint32_t size);
// Ends the stream: every byte emitted, the Adler-32 last.
int png_deflater_finish(PngDeflater* deflater);
// Stops any helper thread and frees everything; null is harmless.
void png_deflater_free(PngDeflater* deflater);

// Bytes per piece of the pieces compressor (each primed with the 32 KiB
// before it): 2 MiB, where the pieces cost under 0.01 % in size. Tests
// lower it to cross many piece boundaries with small pictures; set it only
// while no compressor runs.
extern uint32_t png_deflate_piece_size;
// Threads the pieces compressor may use, 1 or 2 (the default). Tests set 1
// to take the path a system that refuses a second thread takes.
extern int png_deflate_thread_limit;

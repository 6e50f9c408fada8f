// The per-file conversion: an 8-bit RGB or RGBA PNG becomes a JPEG beside it,
// as wide as the PNG and twice as tall, premultiplied colour above and the
// alpha channel as grey below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert_stream.h"
#include "image/image.h"

// Largest stacked picture a baseline JPEG frame holds: 65535 columns and
// rows, so the PNG may be at most 65535 × 32767.
constexpr uint32_t kMaxStackedSide = 65535;

// Fills stacked (width × 2·height pixels, allocated by the caller) from
// source: the pixels unchanged above, grey from their alpha below.
void convert_build_stacked(const Image& source, uint8_t* stacked);

// The stacked JPEG of an RGBA picture, coded into memory: the bytes pixfold
// writes for an 8-bit RGBA PNG of these pixels. False when memory is short
// or the picture is larger than kMaxStackedSide × kMaxStackedSide / 2
// (jpeg then holds nothing usable; the caller frees jpeg->data either way).
bool convert_rgba_jpeg(const Image& rgba, ConvertBytes* jpeg);

// Whether a conversion decodes on a thread of its own: by picture size
// (auto), never, or always (the tests hold all three to the same bytes).
enum ConvertThreads {
  convert_threads_auto = 0,
  convert_threads_never = 1,
  convert_threads_always = 2,
};
void convert_set_threads(ConvertThreads mode);

// Converts one file. 0 when the JPEG was written, -1 when the file could not
// be loaded, is not a PNG, is too large, or its output could not be written.
int convert_png_file(const char* path);

// The conversion of a file already read (data, size bytes) to output, with
// every line convert_png_file prints after reading it.
int convert_png_data(const char* path, const char* output, const uint8_t* data, int32_t size);

// Work done ahead, on any thread, for a batch: the stacked JPEG of a PNG
// the streamed conversion takes, coded into memory with nothing printed.
// False for anything else (another format, a failure, a line the codec
// would have printed): the file is then converted again in its turn with
// convert_png_data, which prints what belongs to it.
bool convert_png_ahead(const uint8_t* data, int32_t size, ConvertBytes* jpeg);

// True when the header of the PNG in data names a picture the conversion
// decodes on a thread of its own (then it is not worth converting ahead).
bool convert_png_needs_threads(const uint8_t* data, int32_t size);

// The rest of a conversion done ahead, in the file's turn: the banner, then
// the JPEG written to output ("can't write:%s" when it cannot be). 0 or -1.
int convert_commit(const char* path, const char* output, const ConvertBytes& jpeg);

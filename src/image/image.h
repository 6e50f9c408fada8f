// The image layer: one in-memory picture format with 32-bit RGBA pixels,
// loaded by sniffing the leading bytes (PNG, JPEG, BMP) and saved by kind.
#pragma once

#include <cstdint>

#include "jpeg/jpeg_enc.h"
#include "png/png.h"

enum ImageKind : int32_t {
  image_kind_bmp = 1,
  image_kind_jpeg = 2,
  image_kind_png = 3,
};

struct Image {
  int32_t kind;     // an ImageKind
  uint8_t quality;  // JPEG quality for saving, 0 meaning 80; the loader never writes it
  uint32_t width;   // pixels per row
  uint32_t height;  // rows
  uint8_t* pixels;  // width × height × 4 bytes R, G, B, A, rows top to bottom; from track_alloc
};

// The PNG codec's read handle over a file held in memory.
struct MemorySource {
  int32_t position;     // bytes already delivered, 0..size
  int32_t size;         // bytes in data
  const uint8_t* data;  // the whole file
};

// Initialises the PNG codec and the JPEG decoder once per process.
void image_init_codecs();

// 0 on success; -1 on failure, with the record left as it was.
int image_load_file(Image* image, const char* path);
int image_load_memory(Image* image, const uint8_t* data, int32_t size);

// The loader's test for a PNG: the signature's first four bytes, 89 'P' 'N'
// 'G'. What it accepts goes to the PNG codec, whatever follows.
bool image_is_png(const uint8_t* data, int32_t size);

// PNG read callback over a MemorySource (the handle): delivers up to
// size × count bytes and returns how many it delivered; a short count leaves
// the position where it was. A null destination skips.
int32_t memory_source_read(void* destination, uint32_t size, uint32_t count, void* source);

// Opens a PNG held in a MemorySource and accepts it as the loader does:
// 8-bit RGB or RGBA. Prints the loader's line and returns false otherwise.
bool image_png_open(png_stream* stream, MemorySource* source);

// Called when the fast inflater gave up and the rows start again from row 0.
struct ImageRestart {
  void (*function)(void* user);
  void* user;
};

// The rows of a PNG opened by image_png_open, through the fast inflater when
// there is one; when it gives up, the source is wound back, restart (may be
// null) is called and zlib decodes the image again, so that the result, the
// codes and every printed line are zlib's. Returns png_decode_rows' code.
int image_png_decode_rows(png_stream* stream, MemorySource* source, const PngRowConsumer* consumer,
                          const ImageRestart* restart);

// The loader's two lines for a PNG whose image data failed to decode.
void image_png_report_decode_failure(int code);

// Gives the pixels back and sets them to null; harmless twice. Returns 0.
int image_release(Image* image);

// Each pixel becomes (⌊A·R/d⌋, ⌊A·G/d⌋, ⌊A·B/d⌋, 255), the colours clamped
// to 255; divisor 0 clears the pixel. Returns 0.
int premultiply_pixels(uint8_t* pixels, uint32_t width, uint32_t height, uint8_t divisor);
int image_premultiply(Image* image, uint8_t divisor);

// The JPEG encoder's byte sink for a FILE* handle, as the save uses it.
int image_jpeg_file_sink(const void* data, int size, int count, void* handle);

// The JPEG of the record's pixels, already premultiplied, at its quality,
// through sink; false when the encoder refuses the record (a side over
// 65535, no pixels).
bool image_encode_jpeg(const Image& image, JpegWriteFunc sink, void* handle);

// Writes the record by its kind: JPEG (premultiplied in place first) or PNG.
// 0 when the file was written in full; -1 otherwise, with any existing file
// of that name left untouched and "can't write:%s\n" printed.
int image_save_file(Image* image, const char* path);

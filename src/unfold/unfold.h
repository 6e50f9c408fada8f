// Rebuilding a transparent picture from a stacked JPEG, the reading side of
// pixfold: for engines and tools that link the static library.
//
// A stacked JPEG is W × 2H pixels: rows 0..H-1 hold the colour premultiplied
// over black (C' = ⌊A·C / 255⌋ before compression), rows H..2H-1 the alpha
// as grey (R = G = B = A). The rebuilt picture is W × H RGBA.
//
// The calls return an UnfoldResult and never print. They use the library's
// JPEG decoder, whose state is one per process: call them from one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum UnfoldResult {
  unfold_ok = 0,
  unfold_bad_arguments = 1,     // a null pointer, or an unknown UnfoldColour
  unfold_not_jpeg = 2,          // the data do not begin with a JPEG's FF D8 FF
  unfold_unsupported_jpeg = 3,  // not baseline (progressive, arithmetic-coded, lossless, 12-bit)
  unfold_damaged_jpeg = 4,      // the JPEG breaks its syntax or ends early
  unfold_odd_height = 5,        // an odd number of rows cannot be two halves
  unfold_no_memory = 6,         // a buffer could not be had
  unfold_unreadable_file = 7,   // unfold_file: the file cannot be opened or read
  unfold_too_large = 8,         // 2 GiB of data or more
  unfold_stopped = 9,           // unfold_rows: a consumer's call asked to stop
};

enum UnfoldColour {
  // Colour divided by alpha, rounded to nearest: what an image editor shows.
  // Fully transparent pixels are (0, 0, 0, 0).
  unfold_straight = 0,
  // The upper half's colour exactly as decoded, beside the alpha: what a
  // renderer that blends with ONE, ONE_MINUS_SRC_ALPHA samples. JPEG noise
  // is not cleaned up, so a colour may exceed its alpha slightly.
  unfold_premultiplied = 1,
};

struct UnfoldImage {
  uint32_t width;   // pixels per row, 1..65535
  uint32_t height;  // rows: half the JPEG's, 1..32767
  uint8_t* pixels;  // width × height × 4 bytes R, G, B, A, rows top to bottom; unfold_release
};

// Alpha of a pixel of the lower half: the rounded mean of its decoded R, G
// and B. Exposed so that tests and tools agree with the rebuild.
inline uint8_t unfold_alpha_of(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((r + g + b + 1) / 3);
}

// Decodes size bytes at data (read only during the call) and rebuilds the
// picture into *image, whose earlier contents are not looked at. On any
// result but unfold_ok, image->pixels is null and nothing stays allocated.
int unfold_memory(const uint8_t* data, size_t size, int colour, UnfoldImage* image);

// The rebuilt picture a few rows at a time, for callers that never hold it
// (a PNG written as the rows come): begin first with the picture's size,
// then rows with up to 8 rows of width × 4 bytes R, G, B, A each, one
// after the other, top to bottom (the memory is the callee's only during
// the call). A nonzero return from either stops the rebuild with
// unfold_stopped. The rows and the results are unfold_memory's; a damaged
// JPEG may be found after some rows were handed over. A 4:4:4 stacked JPEG
// (pixfold's own) is decoded without holding either picture: memory
// stays at a few rows besides data.
struct UnfoldRowConsumer {
  int (*begin)(void* user, uint32_t width, uint32_t height);
  int (*rows)(void* user, const uint8_t* pixels, uint32_t count);
  void* user;
};
int unfold_rows(const uint8_t* data, size_t size, int colour, const UnfoldRowConsumer* consumer);

// The size of the picture a stacked JPEG rebuilds into, from its frame
// header alone (nothing is decoded, no memory taken): the JPEG's width, and
// half its height. unfold_ok with *width and *height set, or
// unfold_bad_arguments, unfold_not_jpeg, unfold_unsupported_jpeg (a frame
// other than baseline), unfold_damaged_jpeg (a segment past the end, no
// frame header before the scan, a zero size) or unfold_odd_height. A JPEG
// whose header passes may still be found damaged when decoded.
int unfold_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);

// The same for a whole file named by a UTF-8 path.
int unfold_file(const char* path, int colour, UnfoldImage* image);

// Turns a picture rebuilt with unfold_premultiplied into the straight one
// unfold_straight gives, in place: with A = 0 the pixel becomes (0, 0, 0,
// 0); otherwise each colour becomes min(255, (C'·255 + ⌊A/2⌋) / A).
void unfold_unpremultiply(UnfoldImage* image);

// Frees the pixels and sets them to null; harmless twice.
void unfold_release(UnfoldImage* image);

// A short English text for each result, for messages ("odd height: not a
// stacked picture", ...); never null.
const char* unfold_error_text(int result);

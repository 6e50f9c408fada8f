// The PNG decoder's row window and its two inflaters: png_decode.cpp walks
// the chunks and reconstructs the rows of the window, png_inflate.cpp fills
// the window from the IDAT data through zlib or ISA-L. Not part of the
// public interface.
#pragma once

#include <cstdint>
#if defined(PIXFOLD_HAVE_ISAL)
#include <isa-l/igzip_lib.h>

#include "png/deflate_check.h"
#endif

#include "png/png.h"

// One decoding pass: the image's sizes, the inflate window and where the
// reconstruction stands in it.
struct RowDecoder {
  png_stream* stream;
  const PngRowConsumer* consumer;  // null: rows are reconstructed and dropped
  bool fast;                       // ISA-L pass: any trouble gives png_fast_refused
  bool checked;                    // the fast pass walks the block headers itself
  uint32_t row_length;             // width × bytes_per_pixel
  uint32_t raw_row;                // 1 + row_length
  uint32_t raw_size;               // height × raw_row
  // Inflate output: window_rows filtered rows; zlib writes into it, then the
  // complete rows are reconstructed and the window starts again.
  uint8_t* window;
  uint32_t window_rows;
  uint32_t window_size;   // window_rows × raw_row, at most raw_size
  uint32_t window_base;   // raw offset of the window's first byte
  uint32_t window_done;   // rows of the window already reconstructed
  uint32_t produced;      // raw bytes inflated so far, 0..raw_size
  uint8_t* prev;          // the last reconstructed row (row_length bytes)
  uint8_t* own_strip;     // kStripRows rows, when the consumer gives none
  uint32_t rows_out;      // rows reconstructed and delivered
  bool bad_filter;        // a filter type above 4 stopped the reconstruction
  bool finished;          // the deflate stream ended (fast pass)
  bool header_checked;    // the zlib header suits the fast pass
  uint8_t header[2];      // the zlib header's bytes, as they arrive
  uint32_t header_bytes;  // 0..2
#if defined(PIXFOLD_HAVE_ISAL)
  inflate_state* isal;
  DeflateCheck* check;  // the headers zlib would refuse (fast pass)
  int check_result;     // deflate_check_feed's last result
#endif
};

// ---- The row window (png_decode.cpp) ----

// Reconstructs the window's complete rows not yet handed out.
void reconstruct_complete_rows(RowDecoder* d);
// Where the inflater writes next, and how much room is left there (*room);
// a full window is reconstructed and started again first.
uint8_t* window_next(RowDecoder* d, uint32_t* room);
// The inflate window of window_size bytes and, after it, the reference row:
// one block. False when the sizes overflow or the allocation fails.
bool allocate_window(RowDecoder* d, uint32_t window_size);

// ---- The inflaters (png_inflate.cpp) ----

// zlib: the stream's z_stream made and ended (png_ok or a negative code),
// and one IDAT chunk's data inflated into the window.
int png_inflate_begin(png_stream* stream);
int png_inflate_chunk(RowDecoder* d, const uint8_t* data, uint32_t length);
int png_inflate_finish(png_stream* stream);

#if defined(PIXFOLD_HAVE_ISAL)
// ISA-L, the fast pass: png_ok, or png_fast_refused wherever zlib might
// have decided otherwise.
int fast_inflate_begin(RowDecoder* d);
int fast_inflate_chunk(RowDecoder* d, const uint8_t* data, uint32_t length);
#endif

// Baseline JPEG decoder (ITU-T T.81 baseline sequential, one interleaved
// scan) from memory into interleaved RGB or packed grey samples. All state is
// one record per thread: the queries describe the calling thread's last
// decode, and threads decode at the same time without sharing anything.
#pragma once

#include <cstddef>
#include <cstdint>

enum JpegDecResult {
  jpeg_dec_ok = 0,
  jpeg_dec_no_soi = 1,               // fewer than 2 bytes, or no FF D8 at the start
  jpeg_dec_unsupported_feature = 2,  // something outside this decoder's scope
  jpeg_dec_no_memory = 3,            // a buffer could not be had in full
  jpeg_dec_internal_fault = 4,       // a plane still smaller than the image after upsampling
  jpeg_dec_malformed = 5,            // the stream breaks the syntax
  jpeg_dec_scan_complete = 6,        // internal only, never returned
  jpeg_dec_scan_ready = 7,           // internal only, never returned
};

// Zeroes the state; once before any other call.
void jpeg_dec_init();
// Drops the previous decode's buffers and tables, then decodes size bytes at
// data (read only during the call). Prints nothing; returns a JpegDecResult.
// Decoding ends with the last MCU of the first scan: no EOI need follow.
int jpeg_dec_decode(const uint8_t* data, int size);
// The queries describe the last decode that returned 0.
int jpeg_dec_width();
int jpeg_dec_height();
// 0 for one component (grey), 1 for three (RGB output).
int jpeg_dec_has_color();
// Valid until the next jpeg_dec_decode or jpeg_dec_release: width × height
// × 3 bytes R, G, B for colour, width × height grey bytes otherwise.
uint8_t* jpeg_dec_pixels();
int jpeg_dec_pixels_size();
// Frees the planes and the output, and zeroes the state.
void jpeg_dec_release();

// ---- Row by row ----------------------------------------------------------
// For 4:4:4 three-component frames (pixfold's own), MCU row by MCU row
// without the whole picture in memory, from any number of places in the
// scan at once: a cursor copied at some MCU row decodes on from there while
// the original goes on elsewhere. The rows are exactly jpeg_dec_decode's.

// Reads the stream up to its first scan's MCUs; data must stay readable
// while rows are decoded. jpeg_dec_ok, or jpeg_dec_unsupported_feature
// for any stream that is not a 4:4:4 colour frame with a valid header (the
// caller then uses jpeg_dec_decode, which gives that stream's own result).
// jpeg_dec_width / jpeg_dec_height then describe the frame.
int jpeg_dec_open_rows(const uint8_t* data, int size);
// Rows per MCU row: 8 for a 4:4:4 frame.
int jpeg_dec_mcu_height();

// A place in the scan; copied freely.
struct JpegDecRowCursor {
  const uint8_t* cursor;  // next unread byte
  int remaining;          // bytes left from cursor on
  uint64_t bit_accumulator;
  int bit_count;
  int dc_predictors[3];
  int restart_countdown;  // MCUs before the next restart marker
  int expected_restart;   // 0..7
  int mcu_row;            // the MCU row decoded next, 0..mcu_rows
};
// At the first MCU row, after jpeg_dec_open_rows.
void jpeg_dec_rows_begin(JpegDecRowCursor* rows);
// Decodes MCU row rows->mcu_row into RGB rows of width × 3 bytes, pitch
// bytes apart from out on (the image's rows only: the last MCU row may hold
// fewer than jpeg_dec_mcu_height), and moves the cursor to the next one.
// jpeg_dec_ok, or the first failure's JpegDecResult, which every later call
// gives too.
int jpeg_dec_rows_decode(JpegDecRowCursor* rows, uint8_t* out, size_t pitch);

// Baseline JPEG decoder (ITU-T T.81 baseline sequential, one interleaved
// scan) from memory into interleaved RGB or packed grey samples. All state is
// one process-wide record, so one decode runs at a time.
#pragma once

#include <cstdint>

enum JpegDecResult {
  jpeg_dec_ok = 0,
  jpeg_dec_no_soi = 1,               // fewer than 2 bytes, or no FF D8 at the start
  jpeg_dec_unsupported_feature = 2,  // something outside this decoder's scope
  jpeg_dec_no_memory = 3,            // a buffer could not be had in full
  jpeg_dec_internal_fault = 4,       // a plane still smaller than the image after upsampling
  jpeg_dec_malformed = 5,            // the stream breaks the syntax
  jpeg_dec_scan_complete = 6,        // internal only, never returned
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

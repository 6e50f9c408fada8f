// Internals of the baseline JPEG decoder: the one process-wide state record
// and the steps that work on it. Only the decoder's own files and its tests
// include this; everyone else uses jpeg_dec.h.
#pragma once

#include <cstdint>

#include "jpeg/jpeg_dec.h"

// One entry of a 16-bit direct Huffman lookup: the code that the 16 bits of
// its index begin with.
struct JpegDecLookupEntry {
  uint8_t code_length;  // 1..16; 0 when no code of the table begins these bits
  uint8_t symbol;       // the byte the code stands for
};

// One component of the frame and its sample plane.
struct JpegDecPlane {
  int id;            // component identifier byte from the frame header
  int h_factor;      // horizontal sampling factor, 1, 2, 4 or 8
  int v_factor;      // vertical sampling factor, 1, 2, 4 or 8
  int plane_width;   // samples per row that belong to the image
  int plane_height;  // rows that belong to the image
  int row_pitch;     // bytes from one stored row to the next
  int quant_index;   // quantisation table 0..3
  int ac_table;      // AC lookup table index, 2 or 3
  int dc_table;      // DC lookup table index, 0 or 1
  int dc_predictor;  // running DC value of the scan; wraps on damaged data
  uint8_t* plane;    // owned, malloc'd samples; whole MCUs until upsampled
};

constexpr int kJpegDecLookupSize = 1 << 16;

struct JpegDecState {
  // --- progress ---
  int status;              // sticky JpegDecResult; every step stops once it is nonzero
  const uint8_t* cursor;   // next unread input byte
  int remaining;           // input bytes left from cursor on
  int segment_left;        // bytes left in the current segment after its length field

  // --- frame ---
  int width, height;          // pixels, 1..65535 after a frame header
  int mcu_cols, mcu_rows;     // MCUs across and down
  int mcu_width, mcu_height;  // 8 × the largest sampling factor, in pixels
  int component_count;        // 1 or 3 after a frame header, 0 before
  JpegDecPlane planes[3];     // in frame-header order

  // --- tables ---
  uint8_t quant_tables[4][64];  // in the zig-zag order DQT carries them
  // 0: DC table 0, 1: DC table 1, 2: AC table 0, 3: AC table 1.
  JpegDecLookupEntry huffman_lookup[4][kJpegDecLookupSize];

  // --- scan ---
  uint32_t bit_accumulator;  // bytes enter at the low end
  int bit_count;             // unconsumed low-order bits of bit_accumulator, 0..31
  int coefficients[64];      // the block being decoded, row-major
  int restart_interval;      // MCUs per restart interval, 0..65535; 0 for none

  // --- output ---
  uint8_t* rgb_output;  // owned width × height × 3 bytes, three-component frames only
};

// The one decoder state, zeroed at start-up; defined in jpeg_dec.cpp.
extern JpegDecState jpeg_dec_state_record;
inline JpegDecState& jpeg_dec_state() { return jpeg_dec_state_record; }

// Byte-level reading and the segment handlers (jpeg_dec.cpp).
unsigned jpeg_dec_be16(const uint8_t* p);
void jpeg_dec_advance(int count);
void jpeg_dec_begin_segment();
void jpeg_dec_skip_segment();
void jpeg_dec_parse_frame();
void jpeg_dec_parse_huffman();
void jpeg_dec_parse_quant();
void jpeg_dec_parse_restart();
void jpeg_dec_decode_scan();

// Entropy decoding and reconstruction (jpeg_dec_scan.cpp).
int jpeg_dec_peek_bits(int n);
void jpeg_dec_drop_bits(int n);
int jpeg_dec_read_bits(int n);
void jpeg_dec_align_to_byte();
int jpeg_dec_read_symbol(int table, uint8_t* symbol_out);
void jpeg_dec_decode_block(JpegDecPlane* plane, uint8_t* out);
void jpeg_dec_decode_mcus();
void jpeg_dec_idct_row_pass(int* row);
void jpeg_dec_idct_column_pass(const int* column, uint8_t* out, int pitch);
uint8_t jpeg_dec_clamp_byte(int value);
void jpeg_dec_double_width(JpegDecPlane* plane);
void jpeg_dec_double_height(JpegDecPlane* plane);
void jpeg_dec_finish_image();

// Internals of the baseline JPEG decoder: the state record (one per thread)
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
  uint8_t* plane;    // owned, malloc'd samples; whole MCUs (one MCU row with convert_per_mcu_row)
                     // until upsampled
};

constexpr int kJpegDecLookupSize = 1 << 16;

// The fast Huffman lookup: the next kJpegDecFastBits bits of the stream
// index an entry that gives the code at their head, and, when the code and
// its extra bits all fit in the window, the sign-extended value too, so a
// typical AC coefficient costs one table read. Longer codes go to the
// 16-bit lookup. Derived from the 16-bit lookup after each DHT.
constexpr int kJpegDecFastBits = 10;
constexpr uint8_t kJpegDecFastHasValue = 0x80;
struct JpegDecFastEntry {
  int16_t value;   // the symbol's extra bits, sign-extended, when length has kJpegDecFastHasValue
  uint8_t symbol;  // the byte the code stands for
  uint8_t length;  // bits to drop (1..10, code plus extra bits with kJpegDecFastHasValue, else the
                   // code alone); 0 when no code of at most 10 bits begins the window
};

struct JpegDecState {
  // --- progress ---
  int status;             // sticky JpegDecResult; every step stops once it is nonzero
  const uint8_t* cursor;  // next unread input byte
  int remaining;          // input bytes left from cursor on
  int segment_left;       // bytes left in the current segment after its length field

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
  JpegDecFastEntry huffman_fast[4][1 << kJpegDecFastBits];  // same indices

  // --- scan ---
  uint64_t bit_accumulator;  // unconsumed bits at the top, next bit highest, zeros below
  int bit_count;             // unconsumed bits in bit_accumulator, 0..64
  // The block being decoded: row-major for the scalar IDCT, transposed
  // (index 8 × column + row) for the SIMD IDCT. All zero between blocks.
  alignas(32) int coefficients[64];
  int restart_interval;  // MCUs per restart interval, 0..65535; 0 for none
  // 1 when no plane needs upsampling and there are three: each MCU row is
  // converted to RGB as soon as it is decoded, while it is still in cache,
  // and the planes hold one MCU row (row_pitch × mcu_height bytes) only.
  int convert_per_mcu_row;
  int rows_requested;  // 1 while jpeg_dec_open_rows reads the stream: stop before the MCUs
  int rows_ready;      // 1 after jpeg_dec_open_rows succeeded: jpeg_dec_rows_decode may run

  // --- output ---
  uint8_t* rgb_output;  // owned width × height × 3 bytes, three-component frames only
};

// The calling thread's decoder state (jpeg_dec.cpp): made by the thread's
// first jpeg_dec_decode or jpeg_dec_open_rows, so it exists whenever the
// code below runs.
extern thread_local JpegDecState* jpeg_dec_state_pointer;
inline JpegDecState& jpeg_dec_state() { return *jpeg_dec_state_pointer; }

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

// Entropy decoding: the bit reader, Huffman symbols and the MCU loop
// (jpeg_dec_scan.cpp).
int jpeg_dec_peek_bits(int n);
void jpeg_dec_drop_bits(int n);
int jpeg_dec_read_bits(int n);
void jpeg_dec_align_to_byte();
int jpeg_dec_read_symbol(int table, uint8_t* symbol_out);
void jpeg_dec_decode_block(JpegDecPlane* plane, uint8_t* out);
void jpeg_dec_decode_mcus();
// Builds huffman_fast[table] from huffman_lookup[table].
void jpeg_dec_build_fast_table(int table);

// The inverse DCT (jpeg_dec_idct.cpp).
void jpeg_dec_idct_row_pass(int* row);
void jpeg_dec_idct_column_pass(const int* column, uint8_t* out, int pitch);
uint8_t jpeg_dec_clamp_byte(int value);

// Upsampling and colour conversion (jpeg_dec_upsample.cpp).
void jpeg_dec_double_width(JpegDecPlane* plane);
void jpeg_dec_double_height(JpegDecPlane* plane);
void jpeg_dec_finish_image();

// Kernels with SIMD versions, chosen once per scan by what the processor
// offers (jpeg_dec_kernels_*.cpp). All give the scalar code's exact integers.
struct JpegDecKernels {
  // Both IDCT passes of one block, written as 8 × 8 samples pitch apart;
  // leaves the coefficients zero. The SIMD versions take the coefficients
  // transposed (index 8 × column + row).
  void (*idct_block)(int* coefficients, uint8_t* out, int pitch);
  // JFIF YCbCr → RGB of count samples into count × 3 bytes.
  void (*convert_row)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgb,
                      int count);
};
// Null members where the processor or the build lacks the instructions.
JpegDecKernels jpeg_dec_kernels_avx2();
JpegDecKernels jpeg_dec_kernels_sse2();
// The portable C++ kernels: the scalar IDCT (row-major coefficients) and
// jpeg_dec_convert_row_scalar.
JpegDecKernels jpeg_dec_kernels_scalar();
// The best kernels this processor runs, up to jpeg_dec_kernel_limit: 2
// AVX2, 1 SSE2, 0 the portable C++ (whose IDCT takes row-major
// coefficients: idct_transposed is then 0). Tests lower the limit to check
// every set against the others.
struct JpegDecKernelChoice {
  JpegDecKernels kernels;
  int idct_transposed;  // 1 when idct_block takes transposed coefficients
};
extern int jpeg_dec_kernel_limit;
JpegDecKernelChoice jpeg_dec_pick_kernels();
// The JFIF colour conversion as plain C++ (also what the kernels compile).
void jpeg_dec_convert_row_scalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                 uint8_t* rgb, int count);

// Baseline JPEG encoder: one call writes a JFIF 1.01 stream (ITU-T T.81
// baseline sequential, Huffman coded, one interleaved scan of Y, Cb, Cr, all
// sampled 1 × 1) through a caller's byte sink.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte sink shaped like fwrite; the encoder never reads its result.
typedef int (*JpegWriteFunc)(const void* data, int size, int count, void* handle);

// Writes pixels (components bytes per pixel: 1 grey, 3 RGB, 4 RGB and an
// unread fourth byte; rows top to bottom without gaps) as one complete stream
// at the given quality (1..100; 0 selects 90; others are clamped).
//
// The header goes to the sink in 17 runs, the entropy-coded data one byte per
// call (so the sink should buffer), then FF and D9 one call each; every call
// passes the byte count as size and 1 as count. *byte_count is set to 0 first
// and grows by each call's bytes. A null sink selects fwrite on handle, a
// FILE* open for binary writing.
//
// Returns 1 when the stream was written (whatever the sink made of it), 0
// when the arguments were refused: null pixels, width or height outside
// 1..65535 (the frame header holds 16 bits), components other than 1, 3, 4.
// A refused call never calls the sink and leaves *byte_count 0.
int jpeg_encode(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* pixels,
                int width, int height, int components, int quality);

// ---- The same stream, one MCU row at a time ----

// Bytes of scan data an encoder gathers before handing them to its sink.
constexpr int kJpegEncRunBytes = 4096;

// An encoder between calls: the sink, the tables of the quality, the bit
// writer and the DC predictors. A plain record that the caller keeps.
struct JpegEncoder {
  void* handle;
  JpegWriteFunc sink;
  int32_t* byte_count;
  int width;               // 1..65535
  int height;              // 1..65535 (a segment: unused)
  bool wide;               // the AVX2 block pipeline
  bool stuff;              // false in a segment: FF bytes are stuffed at the join
  bool hold_first;         // the next MCU is to be held (segment start)
  bool holds_first;        // first_blocks holds the segment's first MCU
  uint64_t bits;           // the low `pending` bits are waiting
  int32_t pending;         // 0..31
  int32_t dc[3];           // DC predictors of Y, Cb, Cr
  uint8_t luma_table[64];  // DQT payloads, zig-zag order
  uint8_t chroma_table[64];
  float luma_divisors[64];  // natural order
  float chroma_divisors[64];
  int32_t first_blocks[3][64];  // a segment's first MCU, quantised, natural order
  bool runs;                    // scan bytes gathered in run (the calls below); else one per call
  int32_t run_used;             // 0..kJpegEncRunBytes: bytes waiting in run
  uint8_t run[kJpegEncRunBytes];
};

// Writes the header of a width × height stream (the bytes jpeg_encode
// writes before the scan). 1, or 0 for a size outside 1..65535 (nothing
// written, *byte_count 0). Unlike jpeg_encode's, the scan's bytes reach the
// sink in runs of up to kJpegEncRunBytes per call (a segment's too); the
// bytes are the same.
int jpeg_enc_begin(JpegEncoder* encoder, void* handle, JpegWriteFunc sink, int32_t* byte_count,
                   int width, int height, int quality);

// Codes the next MCU row: rows are the 8 image rows it covers (components
// bytes per pixel: 1, 3 or 4), the caller repeating the last image row for
// rows below the bottom edge.
void jpeg_enc_mcu_row(JpegEncoder* encoder, const uint8_t* const rows[8], int components);

// Completes the last byte with fill bits and writes EOI.
void jpeg_enc_finish(JpegEncoder* encoder);

// A segment: MCU rows of the same scan coded apart (on another thread, or
// before the rows above them are known), into their own sink without byte
// stuffing. Its first MCU is held back, since its DC differences depend on
// the blocks before it.
void jpeg_enc_begin_segment(JpegEncoder* segment, void* handle, JpegWriteFunc sink,
                            int32_t* byte_count, int width, int quality);
// After the segment's last MCU row: sends its whole bytes, 0..7 bits stay.
void jpeg_enc_end_segment(JpegEncoder* segment);
// Appends an ended segment (bytes: what its sink received) to the encoder's
// scan: its held MCU coded with the encoder's predictors, then its bits,
// stuffed as they land. The stream equals one coded in a single pass.
void jpeg_enc_join_segment(JpegEncoder* encoder, const JpegEncoder* segment, const uint8_t* bytes,
                           size_t count);

// Baseline JPEG encoder: one call writes a JFIF 1.01 stream (ITU-T T.81
// baseline sequential, Huffman coded, one interleaved scan of Y, Cb, Cr, all
// sampled 1 × 1) through a caller's byte sink.
#pragma once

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

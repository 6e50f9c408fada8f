// Baseline JPEG encoder: one call writes a JFIF 1.01 stream (ITU-T T.81
// baseline sequential, Huffman coded, one interleaved scan of Y, Cb, Cr, all
// sampled 1 × 1) through a caller's byte sink.
#pragma once

#include <cstdint>

// Byte sink shaped like fwrite; the encoder never reads its result.
typedef int (*JpegWriteFunc)(const void* data, int size, int count, void* handle);

// Writes pixels (components bytes per pixel: 1 grey, 3 RGB, 4 RGB and an
// unread fourth byte; rows top to bottom without gaps) as one complete stream.
// *byte_count is set to 0 first and counts every byte offered to the sink.
// A null sink selects fwrite on handle, a FILE*. quality 1..100, 0 selects 90,
// others are clamped. Returns 1 when the stream was written, 0 when the
// arguments were refused (the sink was then never called).
int jpeg_encode(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* pixels,
                int width, int height, int components, int quality);

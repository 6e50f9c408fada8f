// Helpers shared by the PNG reader and writer: byte input and output through
// the stream's callbacks or FILE, big-endian numbers, the header chunk, and
// the codec's allocator pair. Not part of the public interface.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "png/png.h"

// The allocator pair set by png_init; never null.
void* png_alloc(uint32_t size);
void png_free(void* block);

// fread / fwrite through the stream: the callback when one is set, else the
// FILE in handle. A null buffer skips size × count bytes of input.
int32_t png_stream_read(png_stream* stream, void* buffer, uint32_t size, uint32_t count);
int32_t png_stream_write(png_stream* stream, const void* data, uint32_t size, uint32_t count);

// Skips a chunk's data and CRC (length + 4 bytes) in one read whose result is
// ignored. A length near 2^32 saturates rather than wrapping around to a
// short skip: no input holds 4 GiB, so the skip fails either way.
void png_skip_chunk_rest(png_stream* stream, uint32_t length);

// 0, or -1 when fewer than 4 bytes arrive (the value is then not stored).
int png_read_u32(png_stream* stream, uint32_t* value);
// 0, or -1 when the write reports other than 4 bytes.
int png_write_u32(png_stream* stream, uint32_t value);

inline uint32_t png_load_u32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

inline void png_store_u32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// CRC-32 of PNG section 5.3 (zlib's crc32) over type bytes and data.
uint32_t png_chunk_crc(const uint8_t type[4], const uint8_t* data, uint32_t length);

// (depth / 8) × channels for colour types 0, 2, 3, 4 and 6; -1 for others.
int png_bytes_per_pixel(const png_stream* stream);

// Reads the first chunk as the header and validates it (0 or -4, -5, -9).
int png_read_header(png_stream* stream);

// Scanline reconstruction (PNG section 9.2), exposed for the tests. Each
// writes length bytes of out from the filtered row; prev is the previous
// reconstructed row or null for the first row; bpp is 1..8.
void png_unfilter_sub(uint32_t bpp, const uint8_t* row, uint8_t* out, uint32_t length);
void png_unfilter_up(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                     uint32_t length);
void png_unfilter_average(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                          uint32_t length);
void png_unfilter_paeth(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                        uint32_t length);

// Filters one row of length bytes into out[0..4] (each length bytes: None,
// Sub, Up, Average, Paeth) and returns the filter type whose output has the
// smallest sum of magnitudes (PNG section 12.8). prev is the previous row;
// for the first row, a row of zeros (PNG section 9.2). vector: 16 bytes at a
// time where the build has SSE2; the answer is the same either way.
int png_filter_row(const uint8_t* row, const uint8_t* prev, uint32_t length, uint32_t bpp,
                   uint8_t* const out[5], bool vector);

#if defined(__SSE2__)
// The Paeth predictor (PNG section 9.4) on eight 16-bit lanes of bytes,
// with png_paeth_predictor's order of ties: a where pa <= pb and pa <= pc,
// else b where pb <= pc, else c; pa = |b − c|, pb = |a − c| and
// pc = |a + b − 2c| = |a − (2c − b)|. Work that does not need a (the left
// byte, which the decoder waits for) comes first.
inline __m128i png_paeth_lanes(__m128i a, __m128i b, __m128i c) {
  __m128i pa = _mm_sub_epi16(_mm_max_epi16(b, c), _mm_min_epi16(b, c));
  __m128i e = _mm_sub_epi16(_mm_add_epi16(c, c), b);
  __m128i pb = _mm_sub_epi16(_mm_max_epi16(a, c), _mm_min_epi16(a, c));
  __m128i pc = _mm_sub_epi16(_mm_max_epi16(a, e), _mm_min_epi16(a, e));
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}
#endif

// The Paeth predictor of PNG section 9.4, ties resolved left, up, upper left.
inline uint8_t png_paeth_predictor(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

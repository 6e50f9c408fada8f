// Helpers shared by the PNG reader and writer: byte input and output through
// the stream's callbacks or FILE, big-endian numbers, the header chunk, and
// the codec's allocator pair. Not part of the public interface.
#pragma once

#include <cstdint>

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

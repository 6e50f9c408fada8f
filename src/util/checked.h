// Checked size arithmetic. Every product or sum of sizes that comes from
// outside input (widths, heights, chunk lengths) goes through these before it
// allocates or indexes: each returns false instead of wrapping around.
#pragma once

#include <cstddef>
#include <cstdint>

inline bool checked_add_u32(uint32_t a, uint32_t b, uint32_t* out) {
  return !__builtin_add_overflow(a, b, out);
}

inline bool checked_mul_u32(uint32_t a, uint32_t b, uint32_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// a × b × c in 32 bits, e.g. width × height × bytes per pixel.
inline bool checked_mul3_u32(uint32_t a, uint32_t b, uint32_t c, uint32_t* out) {
  uint32_t ab;
  return checked_mul_u32(a, b, &ab) && checked_mul_u32(ab, c, out);
}

inline bool checked_mul_size(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

inline bool checked_add_size(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out);
}

#include "util/utf8.h"

#include <cstdint>

size_t utf8_sequence_length(const char* text, size_t size) {
  if (size == 0) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  uint8_t b = s[0];
  if (b < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (size < length || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return length;
}

bool utf8_valid(const char* text, size_t size) {
  size_t i = 0;
  while (i < size) {
    size_t length = utf8_sequence_length(text + i, size - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

#include "util/utf8.h"

size_t utf8_sequence(const char* text, size_t size) {
  if (size == 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  // RFC 3629 section 4: the lead byte fixes the length and the range of the
  // second byte; that range is what excludes overlong forms (E0, F0),
  // surrogates (ED) and code points past U+10FFFF (F4).
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // 80..BF continue a sequence, C0, C1 and F5..FF never occur
  }
  if (size < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

bool utf8_valid(const char* text, size_t size) {
  size_t at = 0;
  while (at < size) {
    // Plain ASCII, by far the common case in file names, a byte at a time
    // without the call.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      at++;
      continue;
    }
    size_t length = utf8_sequence(text + at, size - at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

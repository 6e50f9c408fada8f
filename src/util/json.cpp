#include "util/json.h"

#include <cstdio>

#include "util/utf8.h"

bool json_append_string(std::string* out, const char* text, size_t size) {
  bool exact = true;
  *out += '"';
  size_t at = 0;
  while (at < size) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = utf8_sequence(text + at, size - at);
      if (length == 0) {
        *out += "\xEF\xBF\xBD";  // U+FFFD
        exact = false;
        length = 1;
      } else {
        out->append(text + at, length);
      }
      at += length;
      continue;
    }
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      *out += escape;
    } else {
      *out += static_cast<char>(c);
    }
    at++;
  }
  *out += '"';
  return exact;
}

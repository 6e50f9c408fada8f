/*
 * Writes strings as JSON and reads JSON through a cursor. The reader's only state is JsonReader's
 * p, which the small calls move past each token they accept; skip_value combines those same calls
 * to pass over a whole value. A string or nested value that fails can leave p partway through it,
 * so a caller cannot simply try another reading from there.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "util/utf8.h"

namespace {

// Values are skipped by recursion; a text of nested brackets must not take
// the stack with it.
constexpr int kMaxDepth = 64;

// The first byte carries the length mark and the top bits, each later byte six bits: U+20AC
// becomes E2 82 AC. The caller has already joined or refused surrogates, so c is at most 0x10FFFF.
void put_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool hex4(JsonReader* r, uint32_t* value) {
  // One check covers all four digits, so the loop reads without testing the end.
  if (r->end - r->p < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; i++) {
    char c = *r->p++;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    *value = *value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool skip_value(JsonReader* r, int depth) {
  // The outermost value has depth 1. An empty array at depth 64 passes, but one holding a number
  // fails, because the number would be at depth 65.
  if (depth > kMaxDepth) return false;
  std::string text;
  // Looking before reading makes a malformed string fail here; otherwise the later branches would
  // go on from the middle of it.
  if (json_next_is(r, '"')) return json_read_string(r, &text);
  if (json_take(r, '{')) {
    // The empty object is settled before the loop, which demands a member on every round; that is
    // how a trailing comma, as in {"a":1,}, gets refused.
    if (json_take(r, '}')) return true;
    do {
      if (!json_read_string(r, &text) || !json_take(r, ':') || !skip_value(r, depth + 1)) {
        return false;
      }
    } while (json_take(r, ','));
    return json_take(r, '}');
  }
  if (json_take(r, '[')) {
    if (json_take(r, ']')) return true;
    do {
      if (!skip_value(r, depth + 1)) return false;
    } while (json_take(r, ','));
    return json_take(r, ']');
  }
  if (json_take_word(r, "true") || json_take_word(r, "false") || json_take_word(r, "null")) {
    return true;
  }
  const char* start;
  bool integer;
  return json_read_number(r, &start, &integer);
}

}  // namespace

// ---- Writing ----------------------------------------------------------------

bool json_append_string(std::string* out, const char* text, size_t size) {
  bool exact = true;
  *out += '"';
  size_t at = 0;
  while (at < size) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch below.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = utf8_sequence(text + at, size - at);
      if (length == 0) {
        *out += "\xEF\xBF\xBD";  // U+FFFD
        exact = false;
        // Only the one bad byte is passed over, so a good character right after it survives: FF 41
        // becomes U+FFFD and "A".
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

// ---- Reading ----------------------------------------------------------------

void json_skip_space(JsonReader* r) {
  while (r->p < r->end && (*r->p == ' ' || *r->p == '\n' || *r->p == '\r' || *r->p == '\t')) {
    r->p++;
  }
}

bool json_take(JsonReader* r, char c) {
  json_skip_space(r);
  if (r->p >= r->end || *r->p != c) return false;
  r->p++;
  return true;
}

bool json_next_is(JsonReader* r, char c) {
  json_skip_space(r);
  return r->p < r->end && *r->p == c;
}

// The byte after the word is not looked at: "trueish" matches "true" and leaves "ish" as the next
// token.
bool json_take_word(JsonReader* r, const char* word) {
  json_skip_space(r);
  size_t n = std::strlen(word);
  // The length test must come first, as it keeps memcmp from reading past the end.
  if (static_cast<size_t>(r->end - r->p) < n || std::memcmp(r->p, word, n) != 0) return false;
  r->p += n;
  return true;
}

// Surrogate escapes must come as a high one followed by a low one (RFC
// 8259 section 7), never alone: the text they stand for must be UTF-8.
bool json_read_string(JsonReader* r, std::string* out) {
  // On failure, out holds whatever was decoded up to that point.
  out->clear();
  if (!json_take(r, '"')) return false;
  while (r->p < r->end) {
    const char c = *r->p++;
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (r->p >= r->end) return false;
    const char e = *r->p++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *out += e;
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        uint32_t c1;
        if (!hex4(r, &c1) || (c1 >= 0xDC00 && c1 < 0xE000)) return false;
        if (c1 >= 0xD800 && c1 < 0xDC00) {
          uint32_t c2;
          // These two bytes are the second escape's backslash and 'u'; hex4 checks for its own
          // four digits.
          if (r->end - r->p < 2 || r->p[0] != '\\' || r->p[1] != 'u') return false;
          r->p += 2;
          if (!hex4(r, &c2) || c2 < 0xDC00 || c2 >= 0xE000) return false;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
        }
        put_utf8(out, c1);
        break;
      }
      default:
        return false;
    }
  }
  // The text ended before a closing quote.
  return false;
}

// RFC 8259 section 6:
//   -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool json_read_number(JsonReader* r, const char** start, bool* integer) {
  json_skip_space(r);
  // The scan moves a local pointer and stores it in r->p only on success, so after a refusal the
  // reader still stands at the number's first byte.
  const char* p = r->p;
  *start = p;
  *integer = true;
  if (p < r->end && *p == '-') {
    *integer = false;
    p++;
  }
  if (p >= r->end || !is_digit(*p)) return false;
  // A leading zero ends the integer part, so only '.', 'e' or 'E' can extend the number.
  if (*p == '0') {
    p++;
  } else {
    while (p < r->end && is_digit(*p)) p++;
  }
  if (p < r->end && *p == '.') {
    *integer = false;
    p++;
    if (p >= r->end || !is_digit(*p)) return false;
    while (p < r->end && is_digit(*p)) p++;
  }
  if (p < r->end && (*p == 'e' || *p == 'E')) {
    *integer = false;
    p++;
    if (p < r->end && (*p == '+' || *p == '-')) p++;
    if (p >= r->end || !is_digit(*p)) return false;
    while (p < r->end && is_digit(*p)) p++;
  }
  r->p = p;
  return true;
}

bool json_read_double(JsonReader* r, double* value) {
  const char* start;
  bool integer;
  if (!json_read_number(r, &start, &integer)) return false;
  // from_chars takes an explicit end, so the text needs no terminator, and it ignores the locale,
  // which could change strtod's decimal point. On a range error, as for "1e999", the number has
  // already been consumed.
  std::from_chars_result got = std::from_chars(start, r->p, *value);
  return got.ec == std::errc() && got.ptr == r->p && std::isfinite(*value);
}

bool json_read_count(JsonReader* r, uint64_t* value) {
  const char* start;
  bool integer;
  if (!json_read_number(r, &start, &integer) || !integer) return false;
  *value = 0;
  for (const char* p = start; p < r->p; p++) {
    // The range holds digits only, since integer is true. 18446744073709551615 fits; with a final
    // 6 the addition overflows, and value is left meaningless.
    if (__builtin_mul_overflow(*value, 10u, value) ||
        __builtin_add_overflow(*value, static_cast<uint64_t>(*p - '0'), value)) {
      return false;
    }
  }
  return true;
}

bool json_skip_value(JsonReader* r) { return skip_value(r, 1); }

bool json_at_end(JsonReader* r) {
  json_skip_space(r);
  return r->p == r->end;
}

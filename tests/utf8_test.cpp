#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// UTF-8 by its definition rather than by byte ranges: the count of leading
// ones gives the length, the bits the code point, which must then need that
// length and be a scalar value (RFC 3629 sections 3 and 4).
bool valid_by_definition(const uint8_t* p, size_t size) {
  size_t at = 0;
  while (at < size) {
    const uint8_t lead = p[at];
    size_t length = 0;
    while (length < 8 && (lead & (0x80 >> length)) != 0) length++;
    if (length == 0) {
      at++;
      continue;
    }
    if (length == 1 || length > 4 || size - at < length) return false;
    uint32_t code = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; i++) {
      if ((p[at + i] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[at + i] & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    at += length;
  }
  return true;
}

bool valid(const uint8_t* p, size_t size) {
  return utf8_valid(reinterpret_cast<const char*>(p), size);
}

// Every text of one, two and three bytes: each sequence of up to three bytes
// and each pair or triple of shorter ones, cut short or not.
TEST(Utf8Valid, EveryShortTextAsDefined) {
  uint8_t p[3];
  size_t mismatches = 0;
  for (uint32_t a = 0; a < 256; a++) {
    p[0] = static_cast<uint8_t>(a);
    mismatches += valid(p, 1) != valid_by_definition(p, 1);
    for (uint32_t b = 0; b < 256; b++) {
      p[1] = static_cast<uint8_t>(b);
      mismatches += valid(p, 2) != valid_by_definition(p, 2);
      for (uint32_t c = 0; c < 256; c++) {
        p[2] = static_cast<uint8_t>(c);
        mismatches += valid(p, 3) != valid_by_definition(p, 3);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Four-byte sequences: every lead and second byte, the third and fourth at
// the edges of the continuation range.
TEST(Utf8Valid, FourByteSequencesAsDefined) {
  const uint8_t edges[] = {0x00, 0x7F, 0x80, 0x81, 0xBF, 0xC0, 0xFF};
  uint8_t p[4];
  size_t mismatches = 0, accepted = 0;
  for (uint32_t a = 0xC0; a < 256; a++) {
    for (uint32_t b = 0; b < 256; b++) {
      for (uint8_t c : edges) {
        for (uint8_t d : edges) {
          p[0] = static_cast<uint8_t>(a);
          p[1] = static_cast<uint8_t>(b);
          p[2] = c;
          p[3] = d;
          bool v = valid(p, 4);
          mismatches += v != valid_by_definition(p, 4);
          accepted += v && a >= 0xF0;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // F0 90..BF, F1..F3 80..BF, F4 80..8F: 48 + 3 × 64 + 16 second bytes, each
  // with 3 × 3 continuation pairs.
  EXPECT_EQ(accepted, (48u + 192u + 16u) * 9u);
}

TEST(Utf8Sequence, Table) {
  const struct {
    std::string text;
    size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\xc3\xa9x", 2},         // U+00E9
      {"\xe2\x82\xac", 3},      // U+20AC
      {"\xf0\x9f\x98\x80", 4},  // U+1F600
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF, the last
      {"\xf4\x90\x80\x80", 0},  // U+110000
      {"\xed\x9f\xbf", 3},      // U+D7FF
      {"\xed\xa0\x80", 0},      // U+D800, a surrogate
      {"\xee\x80\x80", 3},      // U+E000
      {"\xc0\xaf", 0},          // '/' overlong
      {"\xe0\x80\xaf", 0},      // '/' overlong
      {"\xe2\x82", 0},          // cut short
      {"\x80", 0},              // a continuation alone
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence(c.text.data(), c.text.size()), c.length) << c.text;
  }
}

}  // namespace

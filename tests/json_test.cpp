/*
 * Runs the JSON writer and reader over tables of inputs and expected outcomes. A reader is a pair
 * of pointers into the caller's text that moves as values are read, so a fresh one is built before
 * each parse. The table checks follow a read with json_at_end, because a read can succeed on the
 * front of the text and leave the rest behind. The writer's output must be valid UTF-8 even when
 * its input is not.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace {

// A false result means that bytes were replaced, not that nothing was written. For \xe2\x82z the
// two bytes of the unfinished sequence give two U+FFFD, and the z after them is kept.
TEST(JsonAppendString, Table) {
  const struct {
    std::string text;
    std::string json;
    bool exact;
  } cases[] = {
      {"", "\"\"", true},
      {"hero_png.jpg", "\"hero_png.jpg\"", true},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", true},
      {std::string("a\0b", 3), "\"a\\u0000b\"", true},  // a NUL does not end the text
      {"\t\n\x1f\x7f", "\"\\u0009\\u000a\\u001f\x7f\"", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", true},
      // Each byte that is not UTF-8 becomes U+FFFD.
      {"a\xff", "\"a\xef\xbf\xbd\"", false},
      {"\xc3", "\"\xef\xbf\xbd\"", false},
      {"\xe2\x82z", "\"\xef\xbf\xbd\xef\xbf\xbdz\"", false},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the call appends and keeps what the string already held.
    std::string out = "x";
    EXPECT_EQ(json_append_string(&out, c.text.data(), c.text.size()), c.exact) << c.text;
    EXPECT_EQ(out, "x" + c.json) << c.text;
    EXPECT_TRUE(utf8_valid(out.data(), out.size())) << c.text;
  }
}

// The text must outlive the reader.
JsonReader reader_of(const std::string& text) {
  return JsonReader{text.data(), text.data() + text.size()};
}

// A surrogate pair joins into one code point: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
// 0x1F600, stored as four UTF-8 bytes.
TEST(JsonReadString, Table) {
  const struct {
    std::string json;
    bool ok;
    std::string text;
  } cases[] = {
      {"\"\"", true, ""},
      {" \"a\"", true, "a"},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", true, "\" \\ / \b \f \n \r \t"},
      {"\"\\u0041\\u00e9\\u20AC\"", true, "A\xc3\xa9\xe2\x82\xac"},
      {"\"\\u0000\"", true, std::string(1, '\0')},
      {"\"\\ud83d\\ude00\"", true, "\xf0\x9f\x98\x80"},  // U+1F600
      {"\"\\udbff\\udfff\"", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\"\\ud800\"", false, ""},                        // a high surrogate alone
      {"\"\\udc00\"", false, ""},                        // a low one alone
      {"\"\\ud800\\ud800\"", false, ""},                 // high, high
      {"\"\\ud800x\"", false, ""},
      {"\"\\u00g0\"", false, ""},
      {"\"\\u00e\"", false, ""},
      {"\"\\x\"", false, ""},
      {"\"a\tb\"", false, ""},  // a raw control character
      {"\"abc", false, ""},
      {"abc", false, ""},
  };
  for (const auto& c : cases) {
    JsonReader r = reader_of(c.json);
    // The old text must be gone after a successful read, even of an empty string; after a failed
    // read it is not checked.
    std::string text = "old";
    EXPECT_EQ(json_read_string(&r, &text), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.json;
      EXPECT_TRUE(json_at_end(&r)) << c.json;
    }
  }
}

TEST(JsonReadNumber, Table) {
  const struct {
    const char* json;
    bool number;  // json_read_number takes a token and leaves nothing
    bool integer;
    bool count;  // json_read_count takes it
    uint64_t value;
  } cases[] = {
      {"0", true, true, true, 0},
      {"17", true, true, true, 17},
      {"18446744073709551615", true, true, true, 18446744073709551615u},
      {"18446744073709551616", true, true, false, 0},  // 2^64
      {"99999999999999999999", true, true, false, 0},
      {"-0", true, false, false, 0},
      {"-5", true, false, false, 0},
      {"1.0", true, false, false, 0},
      {"1e3", true, false, false, 0},
      {"1E+3", true, false, false, 0},
      {"2.5e-3", true, false, false, 0},
      {"01", false, true, false, 0},  // "0", then a stray "1"
      {"1.", false, false, false, 0},
      {".5", false, false, false, 0},
      {"1e", false, false, false, 0},
      {"+1", false, false, false, 0},
      {"-", false, false, false, 0},
      {"0x10", false, true, false, 0},
      {"", false, false, false, 0},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    JsonReader r = reader_of(json);
    const char* start = nullptr;
    bool integer = false;
    EXPECT_EQ(json_read_number(&r, &start, &integer) && json_at_end(&r), c.number) << json;
    if (c.number) {
      // The flag goes by spelling, not by range: 2^64 counts as an integer although
      // json_read_count refuses it, while -0 and 1.0 do not.
      EXPECT_EQ(integer, c.integer) << json;
    }
    r = reader_of(json);
    // No row expects 12345, so a read that reports success without storing a value is caught, even
    // for 0.
    uint64_t value = 12345;
    EXPECT_EQ(json_read_count(&r, &value) && json_at_end(&r), c.count) << json;
    if (c.count) {
      EXPECT_EQ(value, c.value) << json;
    }
  }
  std::string huge = "1e999";
  JsonReader r = reader_of(huge);
  double value = 0;
  EXPECT_FALSE(json_read_double(&r, &value));  // past a double's range
  std::string small = "0.30000000000000004";
  r = reader_of(small);
  ASSERT_TRUE(json_read_double(&r, &value));
  // Exact equality is meant: the text must round to the very double that 0.1 + 0.2 gives.
  EXPECT_EQ(value, 0.1 + 0.2);
}

TEST(JsonSkipValue, Table) {
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {"null", true},
      {"[1, -2.5e3, true, false, null, \"s\", {}, []]", true},
      {"{\"a\": {\"b\": [\"c\"]}}", true},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},  // deeper than 64
      {"[1,]", false},
      {"{\"a\"}", false},
      {"{1: 2}", false},
      {"[", false},
      {"nul", false},
      {"'a'", false},
  };
  for (const auto& c : cases) {
    JsonReader r = reader_of(c.json);
    // Skipping still checks the grammar, so a trailing comma or a key without a value fails. Depth
    // is bounded as well: 65 brackets fail although they balance.
    EXPECT_EQ(json_skip_value(&r) && json_at_end(&r), c.ok) << c.json;
  }
}

}  // namespace

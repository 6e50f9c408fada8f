#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace {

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
    std::string out = "x";
    EXPECT_EQ(json_append_string(&out, c.text.data(), c.text.size()), c.exact) << c.text;
    EXPECT_EQ(out, "x" + c.json) << c.text;
    EXPECT_TRUE(utf8_valid(out.data(), out.size())) << c.text;
  }
}

}  // namespace

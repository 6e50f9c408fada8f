// JSON text (RFC 8259): strings written so that the text is always valid
// UTF-8, and a reader of the pieces of a text whose shape the caller knows
// (the manifest's), which refuses everything the grammar does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends text (size bytes, NUL bytes included) to out as a JSON string,
// quotes included: '"' and '\' escaped, control characters U+0000..U+001F
// as \u00xx, everything else as it is. Bytes that are not well-formed UTF-8
// cannot be told apart in JSON from the characters they resemble, so each
// is written as U+FFFD (the replacement character) and the call returns
// false: the text is readable but no longer the name it was. True when the
// string was written exactly.
bool json_append_string(std::string* out, const char* text, size_t size);

// ---- Reading ----------------------------------------------------------------
// Each call skips the whitespace before its token and returns false, with
// nothing consumed that matters, when the token is not there. The reader
// copies a string's raw bytes as they are: the caller checks the whole text
// with utf8_valid first.

struct JsonReader {
  const char* p;    // the next byte
  const char* end;  // one past the last
};

void json_skip_space(JsonReader* r);

// The character c (a bracket, a brace, ':' or ',').
bool json_take(JsonReader* r, char c);

// True when the next token starts with c; nothing is consumed.
bool json_next_is(JsonReader* r, char c);

// A literal: "true", "false" or "null".
bool json_take_word(JsonReader* r, const char* word);

// A string into *out, escapes resolved; false for a control character, an
// unknown escape or a surrogate escape that is not a high one followed by a
// low one, so that *out is UTF-8 when the text is.
bool json_read_string(JsonReader* r, std::string* out);

// A number of the grammar's form, left as [*start, r->p); *integer when it
// has neither sign, fraction nor exponent ("0", "17"; not "-0", "1.0" or
// "1e3"). The grammar has no leading zeros: "01" is read as "0", and the
// "1" left behind is no token the next call takes.
bool json_read_number(JsonReader* r, const char** start, bool* integer);

// A number as the nearest double; false when it is out of a double's range.
bool json_read_double(JsonReader* r, double* value);

// A non-negative integer written as one (json_read_number's *integer) that
// fits in 64 bits.
bool json_read_count(JsonReader* r, uint64_t* value);

// Any one value, whatever it holds, nested up to 64 deep.
bool json_skip_value(JsonReader* r);

// True when only whitespace is left.
bool json_at_end(JsonReader* r);

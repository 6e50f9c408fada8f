// Writing JSON text (RFC 8259) that is always valid UTF-8.
#pragma once

#include <cstddef>
#include <string>

// Appends text (size bytes, NUL bytes included) to out as a JSON string,
// quotes included: '"' and '\' escaped, control characters U+0000..U+001F
// as \u00xx, everything else as it is. Bytes that are not well-formed UTF-8
// cannot be told apart in JSON from the characters they resemble, so each
// is written as U+FFFD (the replacement character) and the call returns
// false: the text is readable but no longer the name it was. True when the
// string was written exactly.
bool json_append_string(std::string* out, const char* text, size_t size);

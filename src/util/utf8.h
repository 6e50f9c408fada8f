// UTF-8 as RFC 3629 defines it: the only encoding of text that pixfold's
// JSON (the manifest, the --json lines) carries.
#pragma once

#include <cstddef>

// The length (1..4) of the well-formed UTF-8 sequence that text starts with;
// 0 when size is 0 or the bytes there are not one (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate U+D800..U+DFFF,
// a code point past U+10FFFF).
size_t utf8_sequence(const char* text, size_t size);

// True when all size bytes are well-formed UTF-8 (an empty text is).
bool utf8_valid(const char* text, size_t size);

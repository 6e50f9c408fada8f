// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
#pragma once

#include <cstddef>

// The length (1..4) of the valid sequence at text, 0 when it is not one.
size_t utf8_sequence_length(const char* text, size_t size);

// Every byte of text belongs to a valid sequence.
bool utf8_valid(const char* text, size_t size);

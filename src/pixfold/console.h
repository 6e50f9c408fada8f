// The console around the driver: the usage text and the wait for a key.
#pragma once

#include <cstddef>
#include <cstdint>

// The usage text as the GBK (code page 936) bytes it is kept in: four lines
// joined by '\n', without the final newline.
extern const uint8_t kUsageGbk[];
extern const size_t kUsageGbkSize;

// Writes the usage text and a newline to standard output: as readable text on
// a terminal or console (UTF-8 on Linux, so the Chinese shows), the GBK bytes
// as they stand when it is a pipe or a file.
void console_print_usage();

// The wait for a key after the usage text, where there is a person to press
// it: on a terminal, after the prompt "Press any key to continue . . . ".
// Anything else (a pipe, a file, a closed input) returns at once, so the tool
// never hangs in a script.
void console_pause();

// The console around the driver: the usage text and the wait for a key.
#pragma once

#include <cstddef>
#include <cstdint>

// The usage text as the GBK (code page 936) bytes it is kept in: four lines
// joined by '\n', without the final newline.
extern const uint8_t kUsageGbk[];
extern const size_t kUsageGbkSize;

// Writes the usage text and a newline to standard output: transcoded to UTF-8
// when standard output is a terminal (so a Linux console shows the Chinese),
// the GBK bytes as they stand when it is a pipe or a file.
void console_print_usage();

// Waits for one key when standard input is a terminal, after the prompt
// "Press any key to continue . . . ". Anything else (a pipe, a file, a closed
// input) returns at once, so the tool never hangs in a script.
void console_pause();

// Reading a whole file into memory, through a replaceable reader.
#pragma once

#include <cstdint>

// Shape of a replacement reader: returns a buffer that track_free can release
// and sets *size for every buffer it returns, or returns null.
typedef uint8_t* (*FileReaderHook)(const char* path, int32_t* size);

// The whole file in one buffer from track_alloc (no terminator added), its
// byte count in *size; null when the file cannot be opened, sized or read,
// and *size is then left as it was. Files of 2 GiB and more are refused: the
// size travels as a 32-bit signed count.
uint8_t* read_whole_file(const char* path, int32_t* size);

// Installs a reader that read_whole_file hands every call to; null restores
// the built-in reader. A batch reads on several threads at once: the
// reader must allow that.
void set_file_reader(FileReaderHook hook);

// The one way every program writes a file: the bytes go to a new temporary
// file beside the target (registered, so that an interruption removes it),
// every write and the final flush are checked, and only a file known to be
// complete is renamed over the target in one step. A failure at any point
// removes the temporary file and leaves the target as it was. The target is
// always replaced when the caller keeps the file: whether a name may be
// written at all is the caller's decision, made before it begins.
//
// No fsync: a file is complete once the system has every byte, which is
// what the programs have always promised.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

enum OutputFileBuffer {
  output_file_buffer_default = 0,  // stdio's own buffer
  // 64 KiB owned by this file (never shared between threads): fewer system
  // calls for the encoders' byte-at-a-time output of big pictures.
  output_file_buffer_large = 1,
  output_file_buffer_none = 2,  // the caller hands over the whole file in one write
};

struct OutputFile {
  PlatformTempFile temp;
  // Held folder the temporary file was made in (output_file_begin_at), so
  // that the target given at the end is a name in it; null for a path.
  const PlatformFolder* folder;
  char* buffer;  // the large buffer, freed once the stream is closed; null when none
  bool open;     // begun and not yet finished or abandoned
};

// Starts a file for target, a path whose folder exists. False when the
// temporary file cannot be made (nothing is left behind then, and
// output_file_finish returns false).
bool output_file_begin(OutputFile* file, const char* target, int buffer);

// As output_file_begin, in a held folder (see platform_temp_create_at); the
// folder must stay open until the file is finished or abandoned.
bool output_file_begin_at(OutputFile* file, const PlatformFolder* folder, int buffer);

// The open stream of a begun file (null when it could not be begun).
inline FILE* output_file_stream(OutputFile* file) { return file->temp.file; }

// size bytes at the end of the file; true when all of them went.
bool output_file_write(OutputFile* file, const void* data, size_t size);

// With keep, and every byte flushed without an error, the file replaces
// target (a path, or a name in the held folder) and true is returned;
// otherwise the temporary file is removed, target is untouched and false is
// returned. Ends the file either way; false for a file that was never begun.
bool output_file_finish(OutputFile* file, const char* target, bool keep);

// Removes the temporary file of a begun file; nothing for one already ended.
void output_file_abandon(OutputFile* file);

// A whole file from memory at the path target: begin, one write, finish.
bool output_file_write_whole(const char* target, const void* data, size_t size);

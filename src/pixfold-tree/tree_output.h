// The one way pixfold-tree writes a file: a new temporary file beside the
// target, renamed over it only once every byte is in, removed otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

struct TreeOutput {
  PlatformTempFile temp;
  bool open;
};

// Starts a file for target (whose folder exists); false when it cannot.
bool tree_output_begin(const char* target, TreeOutput* output);

// The open stream of a begun file.
inline FILE* tree_output_stream(TreeOutput* output) { return output->temp.file; }

// Ends a begun file: with keep, and every byte flushed, it replaces target
// (true); otherwise the temporary file goes and target is untouched.
bool tree_output_end(TreeOutput* output, const char* target, bool keep);

// A whole file from memory.
bool tree_output_write(const char* target, const uint8_t* data, size_t size);

/*
 * Writes to stderr and keeps the byte count, which the next clear covers with as many spaces.
 */
#include "util/progress_line.h"

#include <cstdio>
#include <cstring>

void progress_line_clear(ProgressLine* line) {
  if (line->shown_length == 0) return;
  // An empty string padded to shown_length: 5 gives five spaces.
  std::fprintf(stderr, "\r%*s\r", line->shown_length, "");
  std::fflush(stderr);
  line->shown_length = 0;
}

void progress_line_show(ProgressLine* line, const char* text) {
  progress_line_clear(line);
  std::fputs(text, stderr);
  std::fflush(stderr);
  line->shown_length = static_cast<int>(std::strlen(text));
}

// The one progress line a program keeps on standard error while a long run
// goes on, for a person watching a terminal (the caller decides whether one
// is there and how often to show it). Each new line rubs out the one before
// with spaces and a carriage return rather than a terminal escape, which
// not every console understands.
#pragma once

struct ProgressLine {
  int shown_length;  // bytes of the line on screen, 0 when none
};

// Rubs the line out; nothing when none is shown.
void progress_line_clear(ProgressLine* line);

// Rubs out the line shown, if any, and shows text (no newline) in its place.
void progress_line_show(ProgressLine* line, const char* text);

// How the programs put a fold's cost into words: the saving in bytes and
// PSNR in decibels, the same in pixfold-unfold's report, pixfold-tree's
// summary, manifest and HTML report.
#pragma once

#include <cstdint>
#include <string>

// The saving of the fold: 1 − jpeg / png (0 for an empty PNG).
double fold_saving(uint64_t png_bytes, uint64_t jpeg_bytes);

enum DecibelStyle {
  decibels_number = 0,  // "38.1234": four decimals, no unit (JSON)
  decibels_text = 1,    // "38.12 dB": for people
};

// A PSNR in the style given; infinite (an exact fold: +infinity, and any
// value that is not finite) is written as the text the place uses for it
// ("null" in JSON, "inf" in a table, "&infin;" in HTML).
std::string decibels(double db, int style, const char* infinite);

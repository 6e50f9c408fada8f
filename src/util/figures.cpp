#include "util/figures.h"

#include <cmath>
#include <cstdio>

double fold_saving(uint64_t png_bytes, uint64_t jpeg_bytes) {
  if (png_bytes == 0) return 0.0;
  return 1.0 - static_cast<double>(jpeg_bytes) / static_cast<double>(png_bytes);
}

std::string decibels(double db, int style, const char* infinite) {
  if (!std::isfinite(db)) return infinite;
  // A manifest read back may hold any finite double: %.4f of the largest
  // one is 309 digits and the fraction.
  char text[400];
  std::snprintf(text, sizeof text, style == decibels_text ? "%.2f dB" : "%.4f", db);
  return text;
}

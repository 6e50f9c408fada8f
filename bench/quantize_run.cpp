// The quantiser as a process, for bench/compare_pngquant.py:
//
//   quantize_run [--dither] [--colours N] WIDTH HEIGHT IN.rgba OUT.bin
//
// IN.rgba holds WIDTH × HEIGHT straight R, G, B, A pixels. OUT.bin gets the
// palette's entry count (one byte, count - 1), the entries (4 bytes each,
// straight R, G, B, A) and one index per pixel. Prints one line: the result
// code, exact (0 or 1), psnr_colour, psnr_alpha, max_alpha_error and the
// seconds quantize_rgba took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quantize/quantize.h"

int main(int argc, char** argv) {
  int first = 1;
  QuantizeSettings settings;
  for (;;) {
    if (first < argc && std::strcmp(argv[first], "--dither") == 0) {
      settings.dither = true;
      first++;
    } else if (first + 1 < argc && std::strcmp(argv[first], "--colours") == 0) {
      settings.max_colours = static_cast<uint32_t>(std::strtoul(argv[first + 1], nullptr, 10));
      first += 2;
    } else {
      break;
    }
  }
  if (argc - first != 4) {
    std::fprintf(stderr,
                 "usage: quantize_run [--dither] [--colours N] WIDTH HEIGHT IN.rgba OUT.bin\n");
    return 2;
  }
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[first], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[first + 1], nullptr, 10));
  const size_t pixels = size_t{width} * height;
  std::vector<uint8_t> rgba(pixels * 4);
  FILE* in = std::fopen(argv[first + 2], "rb");
  if (in == nullptr || std::fread(rgba.data(), 1, rgba.size(), in) != rgba.size()) {
    std::fprintf(stderr, "quantize_run: cannot read %s\n", argv[first + 2]);
    return 1;
  }
  std::fclose(in);
  std::vector<uint8_t> indices(pixels);
  QuantizePalette palette;
  const auto start = std::chrono::steady_clock::now();
  const int result = quantize_rgba(rgba.data(), width, height, settings, indices.data(), &palette);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result != quantize_ok && result != quantize_below_floor) {
    std::fprintf(stderr, "quantize_run: %s\n", quantize_error_text(result));
    return 1;
  }
  FILE* out = std::fopen(argv[first + 3], "wb");
  const uint8_t count = static_cast<uint8_t>(palette.colours - 1);
  if (out == nullptr || std::fwrite(&count, 1, 1, out) != 1 ||
      std::fwrite(palette.rgba, 4, palette.colours, out) != palette.colours ||
      std::fwrite(indices.data(), 1, pixels, out) != pixels || std::fclose(out) != 0) {
    std::fprintf(stderr, "quantize_run: cannot write %s\n", argv[first + 3]);
    return 1;
  }
  std::printf("%d %d %.6f %.6f %d %.6f\n", result, palette.exact ? 1 : 0, palette.psnr_colour,
              palette.psnr_alpha, palette.max_alpha_error, took.count());
  return 0;
}

// png_optimize over real files with each compressor, for the choice of the
// final compressor (docs/benchmarks.md): the bytes shipped (the optimised
// file, or the source where nothing smaller was found) and the time.
//
//   find TREE -name '*.png' | build/bench/png_optimize_bench [strip] [default]
//
// prints one line per compressor the build has (with default, only the one
// png_optimize picks by itself): files, source bytes,
// shipped bytes, their ratio and the processor seconds of one pass over every file.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "png/png_optimize.h"

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool strip = false, only_default = false;
  for (int i = 1; i < argc; i++) {
    strip = strip || std::strcmp(argv[i], "strip") == 0;
    only_default = only_default || std::strcmp(argv[i], "default") == 0;
  }
  std::vector<std::vector<uint8_t>> files;
  std::string path;
  while (std::getline(std::cin, path)) {
    std::vector<uint8_t> bytes;
    if (read_whole(path, &bytes)) files.push_back(std::move(bytes));
  }
  const struct {
    int deflate;
    const char* name;
  } kinds[] = {{png_optimize_deflate_default, "default"},
               {png_optimize_deflate_zlib, "zlib 9, default"},
               {png_optimize_deflate_zlib_filtered, "zlib 9, filtered"},
               {png_optimize_deflate_libdeflate_7, "libdeflate 7"},
               {png_optimize_deflate_libdeflate_9, "libdeflate 9"},
               {png_optimize_deflate_libdeflate_10, "libdeflate 10"},
               {png_optimize_deflate_libdeflate_11, "libdeflate 11"},
               {png_optimize_deflate_libdeflate_12, "libdeflate 12"}};
  for (const auto& kind : kinds) {
    if (!png_optimize_deflate_available(kind.deflate)) continue;
    if (only_default != (kind.deflate == png_optimize_deflate_default)) continue;
    uint64_t in = 0, shipped = 0;
    int failed = 0;
    // Processor time: the machine is shared, and the wall clock counts the others.
    const std::clock_t start = std::clock();
    for (const auto& file : files) {
      std::vector<uint8_t> out;
      int r = png_optimize(file.data(), file.size(), {strip, kind.deflate}, &out);
      if (r < 0) failed++;
      in += file.size();
      shipped += r == png_optimize_smaller ? out.size() : file.size();
    }
    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("%-18s %zu files (%d failed): %llu -> %llu bytes (%.2f %%), %.2f s\n", kind.name,
                files.size(), failed, static_cast<unsigned long long>(in),
                static_cast<unsigned long long>(shipped), 100.0 * shipped / in, seconds);
  }
  return 0;
}

// Inflate alone: the IDAT data of real PNG files inflated by zlib, by ISA-L
// (streaming, zlib header) and by libdeflate (whole buffer), each into a
// fresh output window the size of the filtered image, so that the candidates
// for the PNG decoder's inflate are compared on the same bytes in one run.
// ISA-L and libdeflate are measured when the build found them, and so is
// the PNG decoder's fast pass as it runs: ISA-L with the header walk of
// png/deflate_check.h over each chunk first (also timed alone).
//
//   build/bench/inflate_bench file.png ...
//
// Prints, per file and inflater, the median of 9 runs in milliseconds and
// the ratio to zlib.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(PIXFOLD_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif
#include "png/deflate_check.h"
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

struct PngData {
  std::vector<std::vector<uint8_t>> chunks;  // the IDAT chunks' data
  std::vector<uint8_t> joined;               // all of them in one buffer
  size_t raw_size = 0;                       // height × (1 + width × bytes per pixel)
};

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool read_png(const char* path, PngData* png) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 33) return false;
  uint32_t width = load_u32(&file[16]), height = load_u32(&file[20]);
  int channels = file[25] == 6 ? 4 : file[25] == 2 ? 3 : file[25] == 4 ? 2 : 1;
  png->raw_size = size_t{height} * (1 + size_t{width} * channels * (file[24] / 8));
  size_t pos = 8;
  while (pos + 12 <= file.size()) {
    uint32_t length = load_u32(&file[pos]);
    if (pos + 12 + length > file.size()) break;
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) {
      png->chunks.emplace_back(file.begin() + pos + 8, file.begin() + pos + 8 + length);
      png->joined.insert(png->joined.end(), file.begin() + pos + 8,
                         file.begin() + pos + 8 + length);
    }
    pos += 12 + length;
  }
  return !png->chunks.empty();
}

bool inflate_zlib(const PngData& png, uint8_t* out) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return false;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(png.raw_size);
  int r = Z_OK;
  for (const auto& chunk : png.chunks) {
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    r = inflate(&z, Z_SYNC_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && z.avail_out == 0;
}

#if defined(PIXFOLD_HAVE_ISAL)
bool inflate_isal(const PngData& png, uint8_t* out) {
  static inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(png.raw_size);
  int r = ISAL_DECOMP_OK;
  for (const auto& chunk : png.chunks) {
    state.next_in = const_cast<uint8_t*>(chunk.data());
    state.avail_in = static_cast<uint32_t>(chunk.size());
    r = isal_inflate(&state);
    if (r != ISAL_DECOMP_OK) break;
  }
  return r == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH && state.avail_out == 0;
}
#endif

bool walk_only(const PngData& png, uint8_t*) {
  static DeflateCheck check;
  deflate_check_init(&check);
  int r = deflate_check_more;
  for (const auto& chunk : png.chunks) {
    r = deflate_check_feed(&check, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (r == deflate_check_refused) return false;
  }
  return r == deflate_check_end;
}

#if defined(PIXFOLD_HAVE_ISAL)
bool inflate_isal_walked(const PngData& png, uint8_t* out) {
  static inflate_state state;
  static DeflateCheck check;
  isal_inflate_init(&state);
  deflate_check_init(&check);
  state.crc_flag = ISAL_ZLIB;
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(png.raw_size);
  int r = ISAL_DECOMP_OK, walk = deflate_check_more;
  for (const auto& chunk : png.chunks) {
    walk = deflate_check_feed(&check, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (walk == deflate_check_refused) return false;
    state.next_in = const_cast<uint8_t*>(chunk.data());
    state.avail_in = static_cast<uint32_t>(chunk.size());
    r = isal_inflate(&state);
    if (r != ISAL_DECOMP_OK) break;
  }
  return r == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH && state.avail_out == 0 &&
         walk == deflate_check_end;
}
#endif

#if defined(PIXFOLD_HAVE_LIBDEFLATE)
bool inflate_libdeflate(const PngData& png, uint8_t* out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t got = 0;
  auto r =
      libdeflate_zlib_decompress(d, png.joined.data(), png.joined.size(), out, png.raw_size, &got);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && got == png.raw_size;
}
#endif

double median_ms(bool (*inflater)(const PngData&, uint8_t*), const PngData& png, bool* ok) {
  std::vector<double> times;
  for (int run = 0; run < 9; run++) {
    // A fresh window each run: the decoder also writes into new memory.
    std::vector<uint8_t> out(png.raw_size);
    auto start = std::chrono::steady_clock::now();
    *ok = inflater(png, out.data()) && *ok;
    auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: inflate_bench file.png ...\n");
    return 2;
  }
  for (int i = 1; i < argc; i++) {
    PngData png;
    if (!read_png(argv[i], &png)) {
      std::printf("%s: no IDAT data\n", argv[i]);
      continue;
    }
    bool ok = true;
    double zlib_ms = median_ms(inflate_zlib, png, &ok);
    std::printf("%s (%zu IDAT chunks, %zu -> %zu bytes)\n", argv[i], png.chunks.size(),
                png.joined.size(), png.raw_size);
    std::printf("  zlib        %8.2f ms  1.00x%s\n", zlib_ms, ok ? "" : "  FAILED");
#if defined(PIXFOLD_HAVE_ISAL)
    ok = true;
    double isal_ms = median_ms(inflate_isal, png, &ok);
    std::printf("  isa-l       %8.2f ms  %.2fx%s\n", isal_ms, zlib_ms / isal_ms,
                ok ? "" : "  FAILED");
    ok = true;
    double walked_ms = median_ms(inflate_isal_walked, png, &ok);
    std::printf("  isa-l+walk  %8.2f ms  %.2fx%s\n", walked_ms, zlib_ms / walked_ms,
                ok ? "" : "  FAILED");
#endif
    ok = true;
    double walk_ms = median_ms(walk_only, png, &ok);
    std::printf("  walk alone  %8.2f ms  %.2fx%s\n", walk_ms, zlib_ms / walk_ms,
                ok ? "" : "  FAILED");
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
    ok = true;
    double deflate_ms = median_ms(inflate_libdeflate, png, &ok);
    std::printf("  libdeflate  %8.2f ms  %.2fx%s\n", deflate_ms, zlib_ms / deflate_ms,
                ok ? "" : "  FAILED");
#endif
  }
  return 0;
}

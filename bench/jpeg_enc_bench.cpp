// jpeg_encode next to libjpeg-turbo on the same RGBA pixels, in the same
// process: quality 80, 4:4:4, baseline, both writing to a temporary file
// through stdio. The figure to compare is MP/s (megapixels per second).
//
//   nice -n 19 build/bench/jpeg_enc_bench
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "jpeg/jpeg_enc.h"
#include "jpeg/jpeg_enc_tables.h"

namespace {

constexpr int kWidth = 2048;
constexpr int kHeight = 2048;
constexpr int kQuality = 80;

// Smooth shading, texture, hard-edged shapes and sensor-like noise, four
// bytes per pixel as the save hands them over.
std::vector<uint8_t> photo_like() {
  std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 4);
  uint32_t seed = 2024;
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      seed = seed * 1664525u + 1013904223u;
      float noise = static_cast<float>(seed >> 27) - 16.0f;
      float shade = 110.0f + 60.0f * std::sin(x * 0.011f) * std::cos(y * 0.007f);
      float texture = 18.0f * std::sin(x * 0.21f + y * 0.13f);
      int dx = x % 512 - 256, dy = y % 512 - 256;
      bool inside = dx * dx + dy * dy < 150 * 150;
      float base = shade + texture + (inside ? 50.0f : 0.0f) + noise * 0.4f;
      float rgb[3] = {base + 20.0f, base * 0.9f, inside ? 200.0f - base * 0.5f : base * 0.7f};
      uint8_t* p = &pixels[(size_t{static_cast<size_t>(y)} * kWidth + x) * 4];
      for (int c = 0; c < 3; c++) {
        p[c] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, rgb[c])));
      }
      p[3] = 255;
    }
  }
  return pixels;
}

std::vector<uint8_t> flat() {
  std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 70;
    pixels[i + 1] = 130;
    pixels[i + 2] = 180;
    pixels[i + 3] = 255;
  }
  return pixels;
}

const std::vector<uint8_t>& picture(int which) {
  static const std::vector<uint8_t> photo = photo_like();
  static const std::vector<uint8_t> plain = flat();
  return which == 0 ? photo : plain;
}

// The same kind of sink as the image saver's: one unlocked stdio call.
int file_sink(const void* data, int size, int count, void* handle) {
  auto* file = static_cast<FILE*>(handle);
  if (size == 1 && count == 1) {
    return putc_unlocked(*static_cast<const uint8_t*>(data), file) == EOF ? 0 : 1;
  }
  return static_cast<int>(
      fwrite_unlocked(data, static_cast<size_t>(size), static_cast<size_t>(count), file));
}

void set_counters(benchmark::State& state, int64_t bytes) {
  state.counters["MP/s"] = benchmark::Counter(kWidth * double{kHeight} / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Pixfold(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = picture(static_cast<int>(state.range(0)));
  FILE* out = std::tmpfile();
  int32_t bytes = 0;
  for (auto _ : state) {
    std::rewind(out);
    jpeg_encode(out, file_sink, &bytes, pixels.data(), kWidth, kHeight, 4, kQuality);
  }
  std::fclose(out);
  set_counters(state, bytes);
}

// The same on the four-lane kernels, as on a processor without AVX2.
void BM_PixfoldFourLanes(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = picture(static_cast<int>(state.range(0)));
  FILE* out = std::tmpfile();
  int32_t bytes = 0;
  for (auto _ : state) {
    std::rewind(out);
    jpeg_enc_encode_narrow(out, file_sink, &bytes, pixels.data(), kWidth, kHeight, 4, kQuality);
  }
  std::fclose(out);
  set_counters(state, bytes);
}

void BM_Libjpeg(benchmark::State& state) {
  const std::vector<uint8_t>& pixels = picture(static_cast<int>(state.range(0)));
  FILE* out = std::tmpfile();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::rewind(out);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    for (int c = 0; c < 3; c++) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(&pixels[size_t{cinfo.next_scanline} * kWidth * 4]);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    bytes = std::ftell(out);
    jpeg_destroy_compress(&cinfo);
  }
  std::fclose(out);
  set_counters(state, bytes);
}

}  // namespace

// Argument 0: the photo-like picture; 1: one flat colour.
BENCHMARK(BM_Pixfold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixfoldFourLanes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libjpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

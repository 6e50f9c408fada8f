// Decode throughput of the baseline JPEG decoder next to libjpeg-turbo's, on
// the same streams in the same run. The streams are photo-like pictures that
// libjpeg-turbo encodes at quality 85 when the benchmark starts, and the
// stacked picture pixfold itself writes (jpeg_encode, quality 80, 4:4:4, a
// 2048 × 2048 RGBA picture premultiplied above its alpha: 2048 × 4096); the
// figure to compare is MP/s (megapixels decoded per second) of the two rows
// of each picture. libjpeg-turbo decodes with its exact-integer IDCT (islow)
// and its default upsampling, the closest match to ours.
//
//   nice -n 19 build/bench/jpeg_dec_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_enc.h"
#include "jpeg_oracle.h"

namespace {

struct Picture {
  const char* name;
  int width, height, components, h_samp, v_samp;
  std::vector<uint8_t> stream;
};

// A photo-like RGB sample at (fx, fy) in 0..1: gradients, a wave and grain.
void photo_rgb(double fx, double fy, uint32_t* noise, double rgb[3]) {
  *noise = *noise * 1103515245u + 12345u;
  double wave = 40 * std::sin(fx * 23) * std::cos(fy * 17);
  double grain = static_cast<double>(*noise >> 28);
  rgb[0] = 60 + 120 * fx + wave + grain;
  rgb[1] = 50 + 140 * fy - wave + grain;
  rgb[2] = 180 - 100 * fx * fy + grain;
}

std::vector<uint8_t> encode(int width, int height, int components, int h_samp, int v_samp) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * components);
  uint32_t noise = 11;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      double base[3];
      photo_rgb(static_cast<double>(x) / width, static_cast<double>(y) / height, &noise, base);
      for (int c = 0; c < components; c++) {
        double v = components == 1 ? (base[0] + base[1] + base[2]) / 3 : base[c];
        pixels[(static_cast<size_t>(y) * width + x) * components + c] =
            static_cast<uint8_t>(std::fmin(255, std::fmax(0, v)));
      }
    }
  }
  OracleJpegOptions options;
  options.quality = 85;
  options.h_samp = h_samp;
  options.v_samp = v_samp;
  return oracle_jpeg_encode(pixels.data(), width, height, components, options);
}

int collect(const void* data, int size, int count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + static_cast<size_t>(size) * count);
  return count;
}

// What pixfold writes for a width × height RGBA picture: the colours
// premultiplied by alpha above, the alpha as grey below, quality 80.
std::vector<uint8_t> encode_stacked(int width, int height) {
  size_t count = static_cast<size_t>(width) * height;
  std::vector<uint8_t> stacked(count * 2 * 4);
  uint32_t noise = 5;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      double base[3];
      photo_rgb(fx, fy, &noise, base);
      double dx = fx - 0.5, dy = fy - 0.5;
      // An opaque disc fading out to transparent corners.
      double alpha = 255 * std::fmin(1, std::fmax(0, 1.6 - 3 * std::sqrt(dx * dx + dy * dy)));
      size_t i = static_cast<size_t>(y) * width + x;
      uint8_t a = static_cast<uint8_t>(alpha);
      for (int c = 0; c < 3; c++) {
        uint8_t v = static_cast<uint8_t>(std::fmin(255, std::fmax(0, base[c])));
        stacked[4 * i + c] = static_cast<uint8_t>(v * a / 255);
        stacked[4 * (count + i) + c] = a;
      }
      stacked[4 * i + 3] = a;
      stacked[4 * (count + i) + 3] = 255;
    }
  }
  std::vector<uint8_t> out;
  int32_t written = 0;
  jpeg_encode(&out, collect, &written, stacked.data(), width, 2 * height, 4, 80);
  return out;
}

std::vector<Picture>& pictures() {
  static std::vector<Picture> all = [] {
    std::vector<Picture> p = {
        {"444_1920x1080", 1920, 1080, 3, 1, 1, {}},
        {"420_1920x1080", 1920, 1080, 3, 2, 2, {}},
        {"grey_1920x1080", 1920, 1080, 1, 1, 1, {}},
    };
    for (Picture& each : p)
      each.stream = encode(each.width, each.height, each.components, each.h_samp, each.v_samp);
    p.push_back({"pixfold_stacked_2048x4096_q80", 2048, 4096, 3, 1, 1, encode_stacked(2048, 2048)});
    return p;
  }();
  return all;
}

void set_rate(benchmark::State& state, const Picture& p) {
  double megapixels = static_cast<double>(p.width) * p.height / 1e6;
  state.counters["MP/s"] =
      benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_pixfold(benchmark::State& state) {
  const Picture& p = pictures()[static_cast<size_t>(state.range(0))];
  state.SetLabel(p.name);
  jpeg_dec_init();
  for (auto _ : state) {
    if (jpeg_dec_decode(p.stream.data(), static_cast<int>(p.stream.size())) != 0) {
      state.SkipWithError("pixfold refused the stream");
      break;
    }
    benchmark::DoNotOptimize(jpeg_dec_pixels());
    jpeg_dec_release();
  }
  set_rate(state, p);
}

struct ErrorExit {
  jpeg_error_mgr base;
  jmp_buf escape;
};

void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->escape, 1); }

void BM_libjpeg_turbo(benchmark::State& state) {
  const Picture& p = pictures()[static_cast<size_t>(state.range(0))];
  state.SetLabel(p.name);
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * p.components);
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    ErrorExit errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    if (setjmp(errors.escape)) {
      jpeg_destroy_decompress(&cinfo);
      state.SkipWithError("libjpeg-turbo refused the stream");
      break;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, p.stream.data(), static_cast<unsigned long>(p.stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    size_t row_bytes = static_cast<size_t>(p.width) * p.components;
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out.data() + row_bytes * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, p);
}

}  // namespace

BENCHMARK(BM_pixfold)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libjpeg_turbo)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

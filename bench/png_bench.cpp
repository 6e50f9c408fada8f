// PNG decoding throughput in MB/s of raw pixel data (width × height × bytes
// per pixel), pixfold's png_get_data next to libpng on the same files in the
// same run. The files are made at start-up by libpng from a synthetic
// photo-like picture (gradients, texture, noise), with libpng's adaptive
// filter choice and with single filter types.
//
//   build/bench/png_bench --benchmark_min_time=1s
//
// Compare the bytes_per_second of each pixfold/... line with the libpng/...
// line of the same name.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "png/png.h"

namespace {

// Measures two PNG decoders on the same in-memory files. fixtures() builds the list once, on the
// first call from main: it draws one RGB and one RGBA picture, encodes each with every filter
// plan, and aborts unless both decoders return identical pixels. main then registers a pixfold and
// a libpng benchmark per fixture, passing only its index, so the list must keep its order and stay
// unchanged afterwards. Each timed iteration is a complete decode, decoder set-up included, into a
// buffer allocated before the loop.
struct Fixture {
  std::string name;
  uint32_t width;
  uint32_t height;
  int color_type;  // 2 or 6, depth 8
  std::vector<uint8_t> file;
};

// The fixed seed makes the pixels the same on every run, so results stay comparable. Noise is -4
// to 3 and texture 0, 9 or 18, hence the clamping: at x = 1919 of 1920, y = 0, red is 254 + 9 +
// noise, at least 259, and is stored as 255.
std::vector<uint8_t> picture(uint32_t width, uint32_t height, int channels) {
  std::vector<uint8_t> pixels(size_t{width} * height * channels);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      state = state * 1103515245u + 12345u;
      // Bits 16 to 18 are used because the low bits of such a generator repeat after very few
      // steps.
      int noise = static_cast<int>((state >> 16) & 7) - 4;
      int texture = ((x / 7 + y / 5) % 3) * 9;
      uint8_t* p = &pixels[(size_t{y} * width + x) * channels];
      p[0] =
          static_cast<uint8_t>(std::min(255, std::max(0, int(x * 255 / width) + noise + texture)));
      p[1] = static_cast<uint8_t>(std::min(255, std::max(0, int(y * 255 / height) + noise)));
      p[2] = static_cast<uint8_t>(
          std::min(255, std::max(0, int((x + y) * 127 / (width + height)) + 64 + texture)));
      // The left quarter is opaque; elsewhere alpha climbs from 128 to 254 in steps of 2 and
      // restarts every 64 rows.
      if (channels == 4) p[3] = static_cast<uint8_t>(x < width / 4 ? 255 : 128 + (y % 64) * 2);
    }
  }
  return pixels;
}

void append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Passed instead of null because libpng's default flush would treat the I/O pointer as a FILE*,
// and here it is a vector.
void no_flush(png_structp) {}

// filters: a PNG_FILTER_* mask for png_set_filter.
std::vector<uint8_t> libpng_encode(const std::vector<uint8_t>& pixels, uint32_t width,
                                   uint32_t height, int color_type, int filters) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be armed before the calls below.
  // Without a fixture there is nothing to measure, hence the abort.
  if (setjmp(png_jmpbuf(png)) != 0) std::abort();
  png_set_write_fn(png, &out, append, no_flush);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // With several bits in the mask libpng picks a filter for each row; a single bit forces that
  // one. It has to be set before the first row is written.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  size_t stride = size_t{width} * (color_type == 6 ? 4 : 3);
  for (uint32_t y = 0; y < height; y++) png_write_row(png, pixels.data() + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Reader {
  const std::vector<uint8_t>* file;
  size_t position;
};

void read_memory(png_structp png, png_bytep data, size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // position never exceeds the file size, so the subtraction cannot wrap, whereas position +
  // length might. png_error does not return: it jumps to the setjmp in libpng_decode, and the copy
  // is never reached.
  if (length > reader->file->size() - reader->position) png_error(png, "short file");
  std::memcpy(data, reader->file->data() + reader->position, length);
  reader->position += length;
}

// libpng's whole-image decode into rows of out, as a program would use it.
bool libpng_decode(const std::vector<uint8_t>& file, uint8_t* out, std::vector<png_bytep>* rows) {
  Reader reader = {&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // png and info are not changed after this point, so they still hold valid values for the
  // clean-up when an error jumps back.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);
  png_read_update_info(png, info);
  // No transformations are requested, so a row has the file's own layout: 1920 RGB pixels give
  // 5760 bytes. out must hold height such rows; nothing here checks it.
  size_t stride = png_get_rowbytes(png, info);
  uint32_t height = png_get_image_height(png, info);
  // The caller owns the vector, so repeated decodes of one size reuse its storage and only the
  // first one allocates.
  rows->resize(height);
  for (uint32_t y = 0; y < height; y++) (*rows)[y] = out + y * stride;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool pixfold_decode(const std::vector<uint8_t>& file, uint8_t* out) {
  // The size is held as int32_t, so a file must stay below 2 GiB.
  MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  return png_open_read(&stream, memory_source_read, &source) == 0 &&
         png_get_data(&stream, out) == 0;
}

size_t raw_bytes(const Fixture& f) {
  // Widening the first factor makes the whole product size_t. A 1920 × 1080 picture takes
  // 6,220,800 bytes as RGB and 8,294,400 as RGBA.
  return size_t{f.width} * f.height * (f.color_type == 6 ? 4 : 3);
}

std::vector<Fixture>& fixtures() {
  static std::vector<Fixture> all = [] {
    std::vector<Fixture> list;
    const uint32_t width = 1920;
    const uint32_t height = 1080;
    struct Plan {
      const char* name;
      int filters;
    };
    const Plan plans[] = {{"adaptive", PNG_ALL_FILTERS}, {"none", PNG_FILTER_NONE},
                          {"sub", PNG_FILTER_SUB},       {"up", PNG_FILTER_UP},
                          {"average", PNG_FILTER_AVG},   {"paeth", PNG_FILTER_PAETH}};
    for (int color_type : {2, 6}) {
      std::vector<uint8_t> pixels = picture(width, height, color_type == 6 ? 4 : 3);
      for (const Plan& plan : plans) {
        std::string name = std::string(color_type == 6 ? "rgba_" : "rgb_") + plan.name;
        // The order fixes the indices the benchmarks use: 0 to 5 are the RGB files and 6 to 11 the
        // RGBA ones, so 7 is rgba_none.
        list.push_back({name, width, height, color_type,
                        libpng_encode(pixels, width, height, color_type, plan.filters)});
      }
    }
    // Both decoders must agree before their speeds mean anything.
    for (const Fixture& f : list) {
      std::vector<uint8_t> a(raw_bytes(f));
      std::vector<uint8_t> b(raw_bytes(f));
      std::vector<png_bytep> rows;
      if (!pixfold_decode(f.file, a.data()) || !libpng_decode(f.file, b.data(), &rows) || a != b) {
        std::fprintf(stderr, "decoders disagree on %s\n", f.name.c_str());
        std::abort();
      }
    }
    return list;
  }();
  return all;
}

void BM_pixfold(benchmark::State& state, size_t index) {
  // The reference stays valid for the whole run, because the list is static and nothing alters it
  // once built.
  const Fixture& f = fixtures()[index];
  std::vector<uint8_t> out(raw_bytes(f));
  for (auto _ : state) {
    if (!pixfold_decode(f.file, out.data())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
  state.counters["file_bytes"] = static_cast<double>(f.file.size());
}

void BM_libpng(benchmark::State& state, size_t index) {
  const Fixture& f = fixtures()[index];
  std::vector<uint8_t> out(raw_bytes(f));
  std::vector<png_bytep> rows;
  for (auto _ : state) {
    if (!libpng_decode(f.file, out.data(), &rows)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Read after the loop, when the iteration count is final: 100 RGB decodes count as 622,080,000
  // bytes, however small the compressed file is.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes(f)));
  state.counters["file_bytes"] = static_cast<double>(f.file.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Each pair runs back to back, so that both see the same machine load.
  for (size_t i = 0; i < fixtures().size(); i++) {
    const std::string& name = fixtures()[i].name;
    benchmark::RegisterBenchmark(("pixfold/" + name).c_str(), BM_pixfold, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libpng/" + name).c_str(), BM_libpng, i)
        ->Unit(benchmark::kMillisecond);
  }
  // Initialize takes out the flags it knows, so whatever is left for the next check is a mistyped
  // or unsupported argument and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

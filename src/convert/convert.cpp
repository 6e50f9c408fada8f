#include "convert/convert.h"

#include <cstdio>
#include <cstring>

#include "convert/convert_stream.h"
#include "platform/platform.h"
#include "png/png.h"
#include "util/alloc.h"
#include "util/checked.h"
#include "util/file.h"
#include "util/names.h"
#include "util/output_file.h"

namespace {

constexpr char kCredit[] = "pixfold";

void print_banner(const char* path) {
  std::printf("(-------%s--------\n", kCredit);
  platform_printf(">%s\n", path);
}

}  // namespace

void convert_build_stacked(const Image& source, uint8_t* stacked) {
  size_t half = size_t{source.width} * source.height * 4;
  std::memcpy(stacked, source.pixels, half);
  uint8_t* grey = stacked + half;
  for (size_t i = 0; i < half; i += 4) {
    uint8_t alpha = source.pixels[i + 3];
    grey[i] = grey[i + 1] = grey[i + 2] = alpha;
    grey[i + 3] = 255;
  }
}

bool convert_rgba_jpeg(const Image& rgba, ConvertBytes* jpeg) {
  uint32_t stacked_bytes;
  if (rgba.width < 1 || rgba.height < 1 || rgba.width > kMaxStackedSide ||
      rgba.height > kMaxStackedSide / 2 ||
      !checked_mul3_u32(rgba.width, rgba.height * 2, 4, &stacked_bytes)) {
    return false;
  }
  Image stacked = {image_kind_jpeg, 0, rgba.width, rgba.height * 2, nullptr};
  stacked.pixels = static_cast<uint8_t*>(track_alloc(stacked_bytes));
  if (stacked.pixels == nullptr) return false;
  convert_build_stacked(rgba, stacked.pixels);
  image_premultiply(&stacked, 255);
  bool coded = image_encode_jpeg(stacked, convert_bytes_sink, jpeg) && !jpeg->failed;
  image_release(&stacked);
  return coded;
}

namespace {

ConvertThreads thread_mode = convert_threads_auto;

// The streamed conversion's output, begun again from nothing when the
// decoding starts over.
struct TempOutput {
  OutputFile file;
  const char* target;
};

FILE* open_temp(TempOutput* t) {
  // A larger buffer than stdio's default saves system calls on big images.
  if (!output_file_begin(&t->file, t->target, output_file_buffer_large)) return nullptr;
  return output_file_stream(&t->file);
}

void* restart_temp(void* user) {
  auto* t = static_cast<TempOutput*>(user);
  output_file_abandon(&t->file);
  return open_temp(t);
}

// A PNG the streamed conversion takes: opened and accepted, with a size the
// stacked JPEG and a 32-bit byte count hold. Others (too large, or without
// pixels) go the way of the Image record, which reports them.
bool streamable(const png_stream& stream) {
  uint32_t bytes;
  return stream.width >= 1 && stream.height >= 1 && stream.width <= kMaxStackedSide &&
         stream.height <= kMaxStackedSide / 2 &&
         checked_mul3_u32(stream.width, stream.height * 2, 4, &bytes);
}

// The conversion through Image records: the whole picture, then the whole
// stacked picture, then the save.
int convert_loaded(const char* path, const char* output, const uint8_t* data, int32_t size) {
  Image loaded = {};
  if (image_load_memory(&loaded, data, size) != 0) {
    platform_printf("can't open:%s\n", path);
    return -1;
  }
  if (loaded.kind != image_kind_png) {
    platform_printf("%s is not png image\n", path);
    image_release(&loaded);
    return -1;
  }

  // The stacked picture must fit a JPEG frame and a 32-bit byte count.
  uint32_t stacked_height = 0;
  uint32_t stacked_bytes = 0;
  if (loaded.width > kMaxStackedSide || loaded.height > kMaxStackedSide / 2 ||
      !checked_mul_u32(loaded.height, 2, &stacked_height) ||
      !checked_mul3_u32(loaded.width, stacked_height, 4, &stacked_bytes)) {
    platform_printf("too large:%s\n", path);
    image_release(&loaded);
    return -1;
  }

  print_banner(path);

  Image stacked = {image_kind_jpeg, 80, loaded.width, stacked_height, nullptr};
  stacked.pixels = static_cast<uint8_t*>(track_alloc(stacked_bytes > 0 ? stacked_bytes : 1));
  if (stacked.pixels == nullptr) {
    platform_printf("out of memory:%s\n", path);
    image_release(&loaded);
    return -1;
  }
  convert_build_stacked(loaded, stacked.pixels);
  int saved = image_save_file(&stacked, output);
  image_release(&loaded);
  image_release(&stacked);
  return saved == 0 ? 0 : -1;
}

int convert_streamed(const char* path, const char* output, png_stream* stream,
                     MemorySource* source) {
  TempOutput out = {{}, output};
  ConvertOutput sink = {image_jpeg_file_sink, open_temp(&out), restart_temp, &out};
  bool threads = thread_mode == convert_threads_always ||
                 (thread_mode == convert_threads_auto &&
                  convert_stream_worth_threads(stream->width, stream->height));
  bool coded = false;
  int r = convert_stream_png(stream, source, &sink, threads, &coded);
  if (r != 0) {
    output_file_abandon(&out.file);
    image_png_report_decode_failure(r);
    platform_printf("can't open:%s\n", path);
    return -1;
  }
  print_banner(path);
  if (!output_file_finish(&out.file, output, coded)) {
    platform_printf("can't write:%s\n", output);
    return -1;
  }
  return 0;
}

}  // namespace

void convert_set_threads(ConvertThreads mode) { thread_mode = mode; }

int convert_png_data(const char* path, const char* output, const uint8_t* data, int32_t size) {
  image_init_codecs();
  png_stream stream;
  MemorySource source = {0, size, data};
  if (!image_is_png(data, size)) {
    return convert_loaded(path, output, data, size);
  }
  if (!image_png_open(&stream, &source)) {
    platform_printf("can't open:%s\n", path);
    return -1;
  }
  if (!streamable(stream)) return convert_loaded(path, output, data, size);
  return convert_streamed(path, output, &stream, &source);
}

int convert_png_file(const char* path) {
  char output[kPlatformPathCapacity];
  if (!convert_output_name(path, output, sizeof output)) {
    platform_printf("path too long:%s\n", path);
    return -1;
  }
  int32_t size = 0;
  uint8_t* data = read_whole_file(path, &size);
  if (data == nullptr) {
    platform_printf("can't open:%s\n", path);
    return -1;
  }
  int r = convert_png_data(path, output, data, size);
  track_free(data);
  return r;
}

namespace {

void* restart_memory(void* user) {
  auto* out = static_cast<ConvertBytes*>(user);
  out->size = 0;
  out->failed = false;
  return out;
}

}  // namespace

bool convert_png_ahead(const uint8_t* data, int32_t size, ConvertBytes* jpeg) {
  if (!image_is_png(data, size)) return false;
  // Quiet: a refusal's lines are held back and the file is done again in
  // its turn, where they are printed.
  png_set_quiet(true);
  png_stream stream;
  MemorySource source = {0, size, data};
  bool ok = image_png_open(&stream, &source) && streamable(stream);
  if (ok) {
    ConvertOutput sink = {convert_bytes_sink, jpeg, restart_memory, jpeg};
    bool coded = false;
    ok = convert_stream_png(&stream, &source, &sink, false, &coded) == 0 && coded && !jpeg->failed;
  }
  ok = ok && !png_quiet_held_back();
  png_set_quiet(false);
  return ok;
}

bool convert_png_needs_threads(const uint8_t* data, int32_t size) {
  // Width and height stand at bytes 16 and 20 of every PNG (PNG section
  // 11.2.2), right after the signature and the header chunk's length and
  // type.
  if (data == nullptr || size < 24) return false;
  auto be32 = [&](int at) {
    return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  return convert_stream_worth_threads(be32(16), be32(20));
}

int convert_commit(const char* path, const char* output, const ConvertBytes& jpeg) {
  print_banner(path);
  // The whole file is at hand: one write, no stdio buffer to set up.
  bool written = output_file_write_whole(output, jpeg.data, jpeg.size);
  if (!written) {
    platform_printf("can't write:%s\n", output);
    return -1;
  }
  return 0;
}

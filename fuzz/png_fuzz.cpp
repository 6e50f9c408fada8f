// Fuzzes PNG loading through image_load_memory, the way the tool reads every
// file. Beyond "no crash, no leak, no out-of-bounds access" it checks:
//  - a failed load leaves the record as it was;
//  - a successful load is reproduced by decoding the same bytes again with
//    the codec into buffers pre-filled with 0x00 and with 0xFF and with the
//    codec's own blocks pre-filled the same two ways: every output byte is
//    written, and nothing depends on memory the decoder did not fill;
//  - the loaded pixels written with png_put_data decode back unchanged;
//  - the fast inflater (ISA-L, where the build has it) either gives up or
//    gives zlib's result code and, on success, zlib's rows: the loader runs
//    the fast pass first and zlib after it gives up, so both are reached.
// Each input is tried as it is and, when that differs, with its chunk CRCs
// made right. Inputs that do not start like a PNG (0x89 "PNG") are skipped:
// the loader's other formats are the business of their own targets.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_png.h"
#include "image/image.h"
#include "png/png.h"
#include "util/alloc.h"

namespace {

// Images up to 256 Ki pixels are decoded. The loader allocates the pixel
// buffer as the header says before any image data is read, so larger
// headers would only measure the allocator; width × height × 4 beyond 32
// bits is still fuzzed, since it is refused before anything is allocated.
constexpr uint64_t kMaxPixels = uint64_t{1} << 18;
// Blocks the codec asks for beyond this fail, as a real allocator would for
// a chunk length near 4 GiB; that exercises the codec's -6 paths.
constexpr uint32_t kMaxCodecBlock = 64u << 20;

uint8_t codec_fill = 0;

void* fuzz_alloc(uint32_t size) {
  if (size > kMaxCodecBlock) return nullptr;
  void* block = std::malloc(size > 0 ? size : 1);
  if (block != nullptr) std::memset(block, codec_fill, size);
  return block;
}

void fuzz_free(void* block) { std::free(block); }

uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool large_but_allocatable(const uint8_t* data, size_t size) {
  if (size < 24) return false;
  uint64_t pixels = uint64_t{load_be32(data + 16)} * load_be32(data + 20);
  return pixels > kMaxPixels && pixels * 4 <= UINT32_MAX;
}

int32_t append_bytes(const void* data, uint32_t size, uint32_t count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size_t{size} * count);
  return static_cast<int32_t>(count);
}

// Decodes a whole file with the codec into a buffer pre-filled with fill.
bool decode(const uint8_t* data, int32_t size, uint8_t fill, std::vector<uint8_t>* out) {
  MemorySource source = {0, size, data};
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  codec_fill = fill;
  if (png_open_read(&stream, memory_source_read, &source) != 0) return false;
  out->assign(size_t{stream.width} * stream.height * stream.bytes_per_pixel, fill);
  return png_get_data(&stream, out->data()) == 0;
}

std::vector<uint8_t> to_rgba(const std::vector<uint8_t>& samples, int channels) {
  if (channels == 4) return samples;
  std::vector<uint8_t> rgba(samples.size() / 3 * 4);
  for (size_t i = 0; i < samples.size() / 3; i++) {
    std::memcpy(&rgba[4 * i], &samples[3 * i], 3);
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

void check_fast_inflater(const uint8_t* data, int32_t size) {
  std::vector<uint8_t> fast, slow;
  int fast_result = fuzz_png_decode_rows(data, size, png_inflater_fast, kMaxPixels, &fast);
  if (!fuzz_png_walk_apart_agrees(data, size, kMaxPixels, fast_result, fast)) std::abort();
  if (fast_result == png_fast_refused) return;
  int slow_result = fuzz_png_decode_rows(data, size, png_inflater_zlib, kMaxPixels, &slow);
  if (fast_result != slow_result) std::abort();
  if (fast_result == 0 && fast != slow) std::abort();
}

void check_png(const uint8_t* data, int32_t size, const Image& image) {
  size_t bytes = size_t{image.width} * image.height * 4;
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> ones;
  if (!decode(data, size, 0x00, &zeros) || !decode(data, size, 0xFF, &ones)) std::abort();
  if (zeros != ones) std::abort();
  int channels = zeros.size() == bytes ? 4 : 3;
  if (to_rgba(zeros, channels) != std::vector<uint8_t>(image.pixels, image.pixels + bytes)) {
    std::abort();
  }

  std::vector<uint8_t> file;
  png_stream out;
  std::memset(&out, 0, sizeof out);
  if (png_open_output(&out, append_bytes, &file) != 0) std::abort();
  if (png_put_data(&out, image.width, image.height, 8, 6, image.pixels) != 0) std::abort();
  std::vector<uint8_t> again;
  if (!decode(file.data(), static_cast<int32_t>(file.size()), 0x5A, &again)) std::abort();
  if (again != std::vector<uint8_t>(image.pixels, image.pixels + bytes)) std::abort();
}

bool set_up() {
  // The diagnostic lines of every rejected input would swamp the log.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  image_init_codecs();
  png_init(fuzz_alloc, fuzz_free);
  return true;
}

// The same file with every complete chunk's CRC recomputed, so that
// mutations inside the image data get past the CRC check to zlib and the
// filters instead of ending there.
std::vector<uint8_t> with_fixed_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  size_t pos = 8;
  while (pos + 12 <= size) {
    uint32_t length = load_be32(&file[pos]);
    if (length > size - pos - 12) break;
    uint32_t crc = static_cast<uint32_t>(crc32(0, &file[pos + 4], length + 4));
    for (int k = 0; k < 4; k++)
      file[pos + 8 + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    pos += size_t{length} + 12;
  }
  return file;
}

void load_and_check(const uint8_t* data, int32_t size) {
  Image image = {0, 77, 0, 0, nullptr};
  codec_fill = 0xA5;
  if (image_load_memory(&image, data, size) != 0) {
    if (image.kind != 0 || image.quality != 77 || image.width != 0 || image.height != 0 ||
        image.pixels != nullptr) {
      std::abort();
    }
    return;
  }
  if (image.kind != image_kind_png || image.quality != 77) std::abort();
  check_png(data, size, image);
  image_release(&image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  static const uint8_t kPngStart[4] = {0x89, 'P', 'N', 'G'};
  if (size < 4 || size > INT32_MAX || std::memcmp(data, kPngStart, 4) != 0) return 0;
  if (large_but_allocatable(data, size)) return 0;
  load_and_check(data, static_cast<int32_t>(size));
  check_fast_inflater(data, static_cast<int32_t>(size));
  std::vector<uint8_t> fixed = with_fixed_crcs(data, size);
  if (std::memcmp(fixed.data(), data, size) != 0) {
    load_and_check(fixed.data(), static_cast<int32_t>(size));
    check_fast_inflater(fixed.data(), static_cast<int32_t>(size));
  }
  return 0;
}

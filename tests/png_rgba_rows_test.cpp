// The rows of any PNG a few at a time (png_rgba_rows_*), held to the whole
// decode (png_rgba_decode) on the same files: the same pixels and the same
// result code, the rows handed out before a failure equal to the whole
// decode's. Over PngSuite, generated pictures of every kind and Adam7 size,
// and every cut and every damaged byte of a few small files. Beside that,
// the memory the rows take for a picture far larger than it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "png/png.h"
#include "png/png_rgba.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

constexpr uint64_t kMaxComparedPixels = uint64_t{1} << 20;
constexpr int kTooLarge = 100;  // not a PngResult

struct Decoded {
  int result;
  uint32_t width;
  uint32_t rows;  // rows complete: all of them on success
  std::vector<uint8_t> pixels;
};

Decoded whole(const std::vector<uint8_t>& file) {
  Decoded d = {};
  PngRgbaHeader header;
  d.result = png_rgba_header(file.data(), file.size(), &header);
  if (d.result != png_ok) return d;
  d.width = header.width;
  // A damaged header may promise gigabytes; filling them is no test.
  if (uint64_t{header.width} * header.height > kMaxComparedPixels) {
    d.result = kTooLarge;
    return d;
  }
  d.pixels.assign(size_t{header.width} * header.height * 4, 0xA5);
  d.result = png_rgba_decode(file.data(), file.size(), d.pixels.data());
  d.rows = header.height;
  return d;
}

Decoded by_rows(const std::vector<uint8_t>& file) {
  Decoded d = {};
  PngRgbaHeader header;
  PngRgbaRows* rows = nullptr;
  d.result = png_rgba_rows_open(file.data(), file.size(), &header, &rows);
  if (d.result != png_ok) return d;
  d.width = header.width;
  d.pixels.assign(size_t{header.width} * header.height * 4, 0x5A);
  const size_t stride = size_t{header.width} * 4;
  for (; d.rows < header.height; d.rows++) {
    d.result = png_rgba_rows_next(rows, d.pixels.data() + d.rows * stride);
    if (d.result != png_ok) break;
  }
  if (d.result == png_ok) d.result = png_rgba_rows_finish(rows);
  png_rgba_rows_close(rows);
  return d;
}

// The row reader gives the whole decode's code, and every row it handed
// out is the whole decode's row (which a failing whole decode wrote too:
// rows are written in the file's order).
void expect_same(const std::vector<uint8_t>& file, const std::string& name) {
  Decoded a = whole(file);
  if (a.result == kTooLarge) return;
  Decoded b = by_rows(file);
  ASSERT_EQ(b.result, a.result) << name;
  if (a.pixels.empty()) return;
  const size_t stride = size_t{a.width} * 4;
  size_t compared = b.result == png_ok ? a.pixels.size() : b.rows * stride;
  ASSERT_LE(compared, b.pixels.size()) << name;
  auto end = a.pixels.begin() + static_cast<long>(compared);
  size_t first = static_cast<size_t>(std::mismatch(a.pixels.begin(), end, b.pixels.begin()).first -
                                     a.pixels.begin());
  EXPECT_EQ(first, compared) << name << ": first difference in row " << first / stride;
}

uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

int channels_of(int color_type) {
  return color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
}

std::vector<uint8_t> random_samples(uint32_t w, uint32_t h, int color_type, int depth,
                                    uint32_t* state) {
  const size_t row_bytes = (size_t{w} * channels_of(color_type) * depth + 7) / 8;
  std::vector<uint8_t> samples(row_bytes * h);
  for (uint8_t& b : samples) b = static_cast<uint8_t>(next_random(state));
  if (color_type == 3) {
    // Indices within a 5-entry palette most of the time, past it now and then.
    for (uint8_t& b : samples) b &= depth == 8 ? 7 : 0xFF;
  }
  return samples;
}

// Every complete chunk's CRC made right.
std::vector<uint8_t> fix_crcs(std::vector<uint8_t> f) {
  for (size_t at = 8; at + 12 <= f.size();) {
    uint32_t length =
        uint32_t{f[at]} << 24 | uint32_t{f[at + 1]} << 16 | uint32_t{f[at + 2]} << 8 | f[at + 3];
    if (length > f.size() - at - 12) break;
    uint32_t crc = static_cast<uint32_t>(crc32(0, f.data() + at + 4, length + 4));
    for (int i = 0; i < 4; i++) f[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + size_t{length};
  }
  return f;
}

TEST(PngRgbaRows, PngSuiteLikeTheWholeDecode) {
  ASSERT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(pngsuite_dir())) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    expect_same(read_file(entry.path().string()), name);
    files++;
  }
  EXPECT_GT(files, 170);
}

// Every kind, plain and Adam7, at sizes where passes are empty (1..4) or
// end mid-step, with tRNS, and split into tiny IDAT chunks.
TEST(PngRgbaRows, GeneratedPicturesLikeTheWholeDecode) {
  struct Kind {
    int color_type;
    int depth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                        {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  const uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1},   {2, 3},   {4, 4},
                               {5, 8}, {8, 5}, {17, 13}, {33, 19}, {64, 41}};
  uint32_t state = 7;
  int compared = 0;
  for (const Kind& k : kinds) {
    for (const auto& size : sizes) {
      for (bool interlace : {false, true}) {
        for (bool small_chunks : {false, true}) {
          std::vector<uint8_t> samples =
              random_samples(size[0], size[1], k.color_type, k.depth, &state);
          OraclePngOptions options;
          options.interlace = interlace;
          if (small_chunks) options.idat_sizes = {1, 7, 0, 3};
          std::vector<uint8_t> file =
              oracle_png_encode(samples.data(), size[0], size[1], k.color_type, k.depth, options);
          char text[64];
          std::snprintf(text, sizeof text, "t%dd%d_%ux%u%s%s", k.color_type, k.depth, size[0],
                        size[1], interlace ? "i" : "n", small_chunks ? "s" : "");
          const std::string name = text;
          expect_same(file, name);
          compared++;
          if (k.color_type == 3 || k.color_type == 0 || k.color_type == 2) {
            // A colour key (grey, RGB) or palette alphas, right before IDAT.
            std::vector<OraclePngChunk> chunks;
            ASSERT_TRUE(oracle_png_split(file, &chunks));
            std::vector<uint8_t> trns = k.color_type == 3 ? std::vector<uint8_t>{0, 128}
                                        : k.color_type == 0
                                            ? std::vector<uint8_t>{0, 1}
                                            : std::vector<uint8_t>{0, 1, 0, 2, 0, 3};
            size_t at = 1;
            while (at < chunks.size() && chunks[at].type != "IDAT") at++;
            chunks.insert(chunks.begin() + static_cast<long>(at), OraclePngChunk{"tRNS", trns});
            expect_same(oracle_png_join(chunks), name + "_trns");
            compared++;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 900);
}

// Damage anywhere: the file cut after every byte, and every byte of it
// changed (with the CRCs made right again, so that the change reaches the
// inflater and the filter bytes, and as it is).
TEST(PngRgbaRows, EveryCutAndDamagedByteLikeTheWholeDecode) {
  uint32_t state = 3;
  for (bool interlace : {false, true}) {
    for (int color_type : {2, 3}) {
      std::vector<uint8_t> samples = random_samples(13, 11, color_type, 8, &state);
      OraclePngOptions options;
      options.interlace = interlace;
      options.idat_sizes = {40};
      std::vector<uint8_t> good = oracle_png_encode(samples.data(), 13, 11, color_type, 8, options);
      // Chunks after the image data that the walk to IEND must meet.
      std::vector<OraclePngChunk> chunks;
      ASSERT_TRUE(oracle_png_split(good, &chunks));
      chunks.insert(chunks.end() - 1, OraclePngChunk{"tEXt", {'a', 0, 'b'}});
      chunks.insert(chunks.end() - 1, OraclePngChunk{"IDAT", {1, 2, 3}});
      good = oracle_png_join(chunks);
      char name[96];
      for (size_t cut = 0; cut < good.size(); cut++) {
        std::snprintf(name, sizeof name, "%s type %d cut at %zu", interlace ? "adam7" : "plain",
                      color_type, cut);
        expect_same(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)),
                    name);
      }
      for (size_t at = 8; at < good.size(); at++) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
          std::vector<uint8_t> bad = good;
          bad[at] ^= flip;
          std::snprintf(name, sizeof name, "%s type %d byte %zu ^ %d",
                        interlace ? "adam7" : "plain", color_type, at, flip);
          expect_same(bad, name);
          expect_same(fix_crcs(bad), std::string(name) + ", CRC fixed");
        }
      }
    }
  }
}

// The PNG codec's allocations, counted in bytes (zlib's own, a fixed
// window and state per inflater, are not among them).
size_t held_bytes = 0;
size_t peak_bytes = 0;

void* measuring_alloc(uint32_t size) {
  auto* block = static_cast<size_t*>(std::malloc(size_t{size} + 16));
  if (block == nullptr) return nullptr;
  block[0] = size;
  held_bytes += size;
  peak_bytes = std::max(peak_bytes, held_bytes);
  return block + 2;
}

void measuring_free(void* p) {
  if (p == nullptr) return;
  size_t* block = static_cast<size_t*>(p) - 2;
  held_bytes -= block[0];
  std::free(block);
}

// A 1-bit picture of 6000 × 4000 (96 MB as RGBA) read row by row holds a
// few rows: a plain file three rows of its own and the caller's, an Adam7
// one the passes' rows and a band of 8.
TEST(PngRgbaRows, MemoryIsAFewRowsNotThePicture) {
  const uint32_t w = 6000, h = 4000;
  std::vector<uint8_t> samples(size_t{(w + 7) / 8} * h);
  uint32_t state = 5;
  for (size_t i = 0; i < samples.size(); i += 97)
    samples[i] = static_cast<uint8_t>(next_random(&state));
  for (bool interlace : {false, true}) {
    OraclePngOptions options;
    options.interlace = interlace;
    std::vector<uint8_t> file = oracle_png_encode(samples.data(), w, h, 0, 1, options);
    png_init(measuring_alloc, measuring_free);
    held_bytes = peak_bytes = 0;
    PngRgbaHeader header;
    PngRgbaRows* rows = nullptr;
    int r = png_rgba_rows_open(file.data(), file.size(), &header, &rows);
    std::vector<uint8_t> row(size_t{w} * 4);
    uint32_t read = 0;
    for (; r == png_ok && read < h; read++) r = png_rgba_rows_next(rows, row.data());
    if (r == png_ok) r = png_rgba_rows_finish(rows);
    png_rgba_rows_close(rows);
    png_init(nullptr, nullptr);
    EXPECT_EQ(r, png_ok) << interlace;
    EXPECT_EQ(read, h);
    EXPECT_EQ(held_bytes, 0u) << "everything freed";
    // The Adam7 band alone is 8 rows of RGBA: 192 000 bytes.
    EXPECT_LT(peak_bytes, size_t{w} * 4 * 9) << (interlace ? "Adam7" : "plain");
  }
}

}  // namespace

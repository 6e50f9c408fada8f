// Reading any PNG into 8-bit RGBA, against libpng doing the same (expand,
// tRNS to alpha, grey to RGB, 16-bit samples rounded by the oracle, no
// gamma): every PngSuite file, generated pictures of every kind, and the
// result code of every kind of damage.
#include "png/png_rgba.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png/png.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

struct Read {
  int result;
  PngRgbaHeader header;
  std::vector<uint8_t> pixels;
};

Read read_rgba(const std::vector<uint8_t>& file) {
  Read r = {};
  r.result = png_rgba_header(file.data(), file.size(), &r.header);
  if (r.result != png_ok) return r;
  r.pixels.assign(size_t{r.header.width} * r.header.height * 4, 0xA5);
  r.result = png_rgba_decode(file.data(), file.size(), r.pixels.data());
  return r;
}

// The file with a tRNS chunk put right after PLTE (palette) or the header.
std::vector<uint8_t> with_trns(const std::vector<uint8_t>& file, const std::vector<uint8_t>& trns) {
  std::vector<OraclePngChunk> chunks;
  EXPECT_TRUE(oracle_png_split(file, &chunks));
  size_t at = 1;
  for (size_t i = 0; i < chunks.size(); i++) {
    if (chunks[i].type == "PLTE") at = i + 1;
  }
  chunks.insert(chunks.begin() + static_cast<long>(at), OraclePngChunk{"tRNS", trns});
  return oracle_png_join(chunks);
}

void expect_like_libpng(const std::vector<uint8_t>& file, const std::string& name) {
  OraclePngImage expected;
  std::string error;
  ASSERT_TRUE(oracle_png_decode_rgba8(file, &expected, &error)) << name << ": " << error;
  Read got = read_rgba(file);
  ASSERT_EQ(got.result, png_ok) << name;
  EXPECT_EQ(got.header.width, expected.width) << name;
  EXPECT_EQ(got.header.height, expected.height) << name;
  ASSERT_EQ(got.pixels.size(), expected.pixels.size()) << name;
  size_t first =
      std::mismatch(got.pixels.begin(), got.pixels.end(), expected.pixels.begin()).first -
      got.pixels.begin();
  EXPECT_EQ(first, got.pixels.size()) << name << ": first difference at byte " << first;
}

uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

TEST(PngRgba, GeneratedPicturesOfEveryKindAgainstLibpng) {
  struct Kind {
    int color_type;
    int depth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                        {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  // Sizes from one pixel to ones that fill every Adam7 pass partly.
  const uint32_t sizes[][2] = {{1, 1}, {5, 3}, {3, 9}, {17, 11}, {33, 20}};
  uint32_t state = 7;
  int compared = 0;
  for (const Kind& k : kinds) {
    const int channels = k.color_type == 2 ? 3 : k.color_type == 4 ? 2 : k.color_type == 6 ? 4 : 1;
    for (const auto& size : sizes) {
      const uint32_t w = size[0], h = size[1];
      const size_t row_bytes = (size_t{w} * channels * k.depth + 7) / 8;
      std::vector<uint8_t> samples(row_bytes * h);
      for (uint8_t& b : samples) b = static_cast<uint8_t>(next_random(&state));
      // Padding bits at the end of a low-depth row are zero in a real file.
      if (k.depth < 8) {
        const int used = static_cast<int>((size_t{w} * k.depth) % 8);
        if (used != 0) {
          for (uint32_t y = 0; y < h; y++) samples[(y + 1) * row_bytes - 1] &= 0xFF << (8 - used);
        }
      }
      for (bool interlace : {false, true}) {
        OraclePngOptions options;
        options.interlace = interlace;
        std::vector<uint8_t> file =
            oracle_png_encode(samples.data(), w, h, k.color_type, k.depth, options);
        ASSERT_FALSE(file.empty());
        std::string name = "type " + std::to_string(k.color_type) + " depth " +
                           std::to_string(k.depth) + " " + std::to_string(w) + "x" +
                           std::to_string(h) + (interlace ? " Adam7" : "");
        expect_like_libpng(file, name);
        compared++;
        // tRNS: the key is the first pixel's stored value (so it matches
        // somewhere), at the image's own depth; a palette gets alphas for
        // its first entries.
        std::vector<uint8_t> trns;
        if (k.color_type == 0) {
          uint32_t v = k.depth == 16  ? uint32_t{samples[0]} << 8 | samples[1]
                       : k.depth == 8 ? samples[0]
                                      : uint32_t{samples[0]} >> (8 - k.depth);
          trns = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        } else if (k.color_type == 2) {
          for (int c = 0; c < 3; c++) {
            if (k.depth == 16) {
              trns.push_back(samples[2 * c]);
              trns.push_back(samples[2 * c + 1]);
            } else {
              trns.push_back(0);
              trns.push_back(samples[c]);
            }
          }
        } else if (k.color_type == 3) {
          // Five alphas: more than a 1- or 2-bit palette holds, which drops the chunk.
          for (int i = 0; i < 5; i++) trns.push_back(static_cast<uint8_t>(i * 60));
        }
        if (!trns.empty()) {
          expect_like_libpng(with_trns(file, trns), name + " tRNS");
          compared++;
        }
      }
    }
  }
  EXPECT_GT(compared, 200);
}

TEST(PngRgba, PngSuiteAgainstLibpng) {
  ASSERT_TRUE(pngsuite_available()) << "PngSuite not found at " << pngsuite_dir();
  const std::vector<std::string> names = pngsuite_files();
  int read = 0;
  for (const std::string& name : names) {
    std::vector<uint8_t> file = read_file(pngsuite_dir() + "/" + name);
    OraclePngImage expected;
    std::string error;
    if (oracle_png_decode_rgba8(file, &expected, &error)) {
      expect_like_libpng(file, name);
      read++;
    } else {
      // What libpng refuses (the damaged x* files) is refused here too.
      EXPECT_NE(read_rgba(file).result, png_ok) << name << " (libpng: " << error << ")";
    }
  }
  EXPECT_GT(read, 150);
}

TEST(PngRgba, EveryKindOfDamageHasItsCode) {
  std::vector<uint8_t> rgb(12 * 10 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> good = oracle_png_encode(rgb.data(), 12, 10, 2, 8);
  std::vector<OraclePngChunk> chunks;
  ASSERT_TRUE(oracle_png_split(good, &chunks));
  auto without = [&](const std::string& type) {
    std::vector<OraclePngChunk> kept;
    for (const auto& c : chunks) {
      if (c.type != type) kept.push_back(c);
    }
    return oracle_png_join(kept);
  };
  auto flipped_idat_crc = [&] {
    std::vector<uint8_t> f = good;
    f[f.size() - 12 - 1] ^= 1;  // the last byte of the CRC of the chunk before IEND
    return f;
  };
  auto raw_rows = [](uint8_t filter) {
    // Two rows of a 2 × 1 RGB picture, each behind its filter byte.
    return std::vector<uint8_t>{filter, 1, 2, 3, 4, 5, 6, filter, 1, 2, 3, 4, 5, 6};
  };
  auto zlib = [](const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out(raw.size() + 64);
    uLongf size = out.size();
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
  };
  std::vector<uint8_t> short_raw = raw_rows(0);
  short_raw.resize(10);
  std::vector<uint8_t> palette_without_plte =
      oracle_png_from_zlib(2, 2, 3, 8, zlib({0, 0, 0, 0, 0, 0}));
  std::vector<OraclePngChunk> with_unknown = chunks;
  with_unknown.insert(with_unknown.begin() + 1, OraclePngChunk{"QUUX", {1}});
  std::vector<uint8_t> bad_depth = oracle_png_from_zlib(2, 2, 2, 4, zlib(raw_rows(0)));
  std::vector<uint8_t> zero_width = oracle_png_from_zlib(0, 2, 2, 8, zlib({0, 0}));
  std::vector<uint8_t> damaged_trns = with_trns(good, {0, 0, 0, 7, 0, 14});
  damaged_trns[8 + 25 + 8 + 6] ^= 1;  // the tRNS chunk's CRC, right after the header

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int expected;
  };
  const Case cases[] = {
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, png_no_header},
      {"signature only", std::vector<uint8_t>(png_signature, png_signature + 8), png_end_of_file},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
       png_end_of_file},
      {"no IEND", without("IEND"), png_end_of_file},
      {"no IDAT", without("IDAT"), png_zlib_error},
      {"IDAT CRC", flipped_idat_crc(), png_crc_error},
      {"filter type 5", oracle_png_from_zlib(2, 2, 2, 8, zlib(raw_rows(5))), png_bad_filter},
      {"rows missing", oracle_png_from_zlib(2, 2, 2, 8, zlib(short_raw)), png_zlib_error},
      {"not zlib", oracle_png_from_zlib(2, 2, 2, 8, {1, 2, 3, 4}), png_zlib_error},
      {"palette without PLTE", palette_without_plte, png_unsupported},
      {"unknown critical chunk", oracle_png_join(with_unknown), png_unsupported},
      {"depth 4 for RGB", bad_depth, png_unsupported},
      {"width 0", zero_width, png_unsupported},
      {"too large", oracle_png_from_zlib(65536, 32768, 6, 8, {}), png_unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(read_rgba(c.file).result, c.expected) << c.name;

  // A damaged tRNS is dropped: the picture reads as without it.
  Read plain = read_rgba(good);
  Read dropped = read_rgba(damaged_trns);
  ASSERT_EQ(dropped.result, png_ok);
  EXPECT_EQ(dropped.pixels, plain.pixels);
}

// Worked values of the scaling rules, through one-pixel files.
TEST(PngRgba, ScalingRules) {
  struct Case {
    int color_type;
    int depth;
    std::vector<uint8_t> sample;  // the one stored pixel's bytes
    uint8_t grey;                 // expected R = G = B
  };
  const Case cases[] = {
      {0, 1, {0x80}, 255},      {0, 2, {0x40}, 85},         {0, 4, {0x10}, 17},
      {0, 4, {0xF0}, 255},      {0, 16, {0x80, 0x80}, 128}, {0, 16, {0x00, 0x80}, 0},
      {0, 16, {0x00, 0x81}, 1}, {0, 16, {0xFF, 0x7E}, 254}, {0, 16, {0xFF, 0x7F}, 255},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = oracle_png_encode(c.sample.data(), 1, 1, c.color_type, c.depth);
    Read r = read_rgba(file);
    ASSERT_EQ(r.result, png_ok);
    EXPECT_EQ(r.pixels, (std::vector<uint8_t>{c.grey, c.grey, c.grey, 255}))
        << "depth " << c.depth << " sample " << int{c.sample[0]};
  }
}

}  // namespace

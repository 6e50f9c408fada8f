// png_optimize against libpng: the optimised file decodes (libpng, RGBA at
// 16 bits) to exactly the source's samples, is smaller or not given at all,
// keeps the chunks it must with the same bytes, and reaches the encoding
// that the samples allow (worked out by hand for each generated picture).
#include "png/png_optimize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png/png.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

std::vector<OraclePngChunk> chunks_of(const std::vector<uint8_t>& file) {
  std::vector<OraclePngChunk> chunks;
  EXPECT_TRUE(oracle_png_split(file, &chunks));
  return chunks;
}

const OraclePngChunk* find(const std::vector<OraclePngChunk>& chunks, const std::string& type) {
  for (const auto& c : chunks) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

bool colour_space(const std::string& type) {
  return type == "gAMA" || type == "cHRM" || type == "sRGB" || type == "iCCP";
}
// Chunks every keeping run copies as they were (safe to copy, PNG section 5.4).
bool copied(const std::string& type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "pHYs" || type == "prvt";
}

// Optimises file with and without strip (with the full search, or quick)
// and checks what every result must be. The result of the keeping run, in
// *out.
int check(const std::vector<uint8_t>& file, const std::string& name, bool quick,
          std::vector<uint8_t>* out) {
  OraclePngImage source;
  std::string error;
  const bool readable = oracle_png_decode_rgba16(file, &source, &error);
  int kept = 0;
  for (bool strip : {false, true}) {
    std::vector<uint8_t> result;
    int r = png_optimize(file.data(), file.size(), {strip, png_optimize_deflate_default, quick},
                         &result);
    if (!strip) kept = r;
    if (!readable) {
      EXPECT_LT(r, 0) << name << " (libpng: " << error << ")";
      continue;
    }
    EXPECT_TRUE(r == png_optimize_smaller || r == png_optimize_not_smaller)
        << name << ": " << (r < 0 ? png_error_text(r) : "?");
    if (r != png_optimize_smaller) {
      EXPECT_TRUE(result.empty()) << name;
      continue;
    }
    EXPECT_LT(result.size(), file.size()) << name;
    OraclePngImage optimised;
    if (!oracle_png_decode_rgba16(result, &optimised, &error)) {
      ADD_FAILURE() << name << ": libpng refuses the result: " << error;
      continue;
    }
    EXPECT_EQ(optimised.interlace, 0) << name;
    EXPECT_EQ(optimised.width, source.width) << name;
    EXPECT_EQ(optimised.height, source.height) << name;
    EXPECT_TRUE(optimised.pixels == source.pixels) << name << (strip ? " (strip)" : "");
    // Every colour-space chunk ships with the same bytes; copied chunks only
    // when not stripped.
    std::vector<OraclePngChunk> before = chunks_of(file), after = chunks_of(result);
    for (const auto& c : before) {
      bool present = std::any_of(after.begin(), after.end(), [&](const OraclePngChunk& a) {
        return a.type == c.type && a.data == c.data;
      });
      if (colour_space(c.type)) {
        EXPECT_TRUE(present) << name << ": " << c.type;
      }
      if (copied(c.type)) {
        EXPECT_EQ(present, !strip) << name << ": " << c.type;
      }
    }
    if (!strip) *out = result;
  }
  return kept;
}

TEST(PngOptimize, EveryPngSuiteFileKeepsItsSamples) {
  if (!pngsuite_available()) GTEST_SKIP() << "PngSuite not found at " << pngsuite_dir();
  const std::vector<std::string> names = pngsuite_files();
  for (bool quick : {false, true}) {
    int smaller = 0;
    for (const std::string& name : names) {
      std::vector<uint8_t> out;
      const std::vector<uint8_t> file = read_file(pngsuite_dir() + "/" + name);
      if (check(file, name + (quick ? " (quick)" : ""), quick, &out) == png_optimize_smaller) {
        smaller++;
      }
    }
    // Most PngSuite files are small and written plainly; nearly all shrink
    // (fewer by the quick search's weaker compressor: 111 of them when this
    // was written).
    EXPECT_GT(smaller, quick ? 100 : 120) << quick;
  }
}

// A generated picture: samples in the source's own format (rows packed,
// 16-bit most significant byte first), written by libpng uncompressed so
// that any real compression is smaller.
struct Generated {
  const char* name;
  int color_type;
  int depth;
  bool interlace;
  // The byte at (x, y, byte index within the pixel's bytes) for depths of 8
  // and 16; for depths below 8, the sample at (x, y).
  uint32_t (*sample)(uint32_t x, uint32_t y, uint32_t i);
  int expected_type;  // the encoding the samples allow, worked out by hand
  int expected_depth;
  int expected_trns;  // bytes of tRNS, 0 for none
};

uint32_t noise(uint32_t x, uint32_t y, uint32_t i) {
  uint32_t v = (x * 73856093u) ^ (y * 19349663u) ^ (i * 83492791u);
  return (v ^ (v >> 13)) * 2654435761u >> 24;
}

const Generated kGenerated[] = {
    // Opaque RGBA of many colours: the alpha channel goes.
    {"opaque rgba", 6, 8, false,
     [](uint32_t x, uint32_t y, uint32_t i) { return i == 3 ? 255 : noise(x, y, i); }, 2, 8, 0},
    // Three colours: a palette of 2 bits.
    {"three colours", 6, 8, false,
     [](uint32_t x, uint32_t y, uint32_t i) { return i == 3 ? 255u : ((x + y) % 3) * 100 + i; }, 3,
     2, 0},
    // Grey-looking RGB of every level: 8-bit grey.
    {"grey rgb", 2, 8, false, [](uint32_t x, uint32_t y, uint32_t) { return noise(x, y, 0); }, 0, 8,
     0},
    // Grey values on the 2-bit scale (multiples of 85).
    {"grey on 2 bits", 0, 8, false,
     [](uint32_t x, uint32_t y, uint32_t) { return (x ^ y) % 4 * 85; }, 0, 2, 0},
    // Grey+alpha, alpha all opaque, black and white only: 1-bit grey.
    {"grey alpha to 1 bit", 4, 8, false,
     [](uint32_t x, uint32_t y, uint32_t i) { return i == 1 ? 255u : (x / 3 + y) % 2 * 255; }, 0, 1,
     0},
    // One fully transparent colour no opaque pixel has: a tRNS key on RGB.
    {"keyed rgb", 6, 8, false,
     [](uint32_t x, uint32_t y, uint32_t i) {
       bool clear = (x + y) % 5 == 0;
       return clear ? (i == 3 ? 0u : 7u) : i == 3 ? 255u : (noise(x, y, i) | 8);
     },
     2, 8, 6},
    // Alpha of every level and many colours: RGBA stays.
    {"translucent rgba", 6, 8, false, noise, 6, 8, 0},
    // 16 bits whose two bytes agree, opaque: 8-bit RGB.
    {"16-bit equal halves", 6, 16, false,
     [](uint32_t x, uint32_t y, uint32_t i) { return i >= 6 ? 255u : noise(x, y, i / 2); }, 2, 8,
     0},
    // 16 bits that differ: 16-bit RGB, interlacing undone.
    {"16-bit rgb interlaced", 2, 16, true, noise, 2, 16, 0},
    // 16-bit grey on the 4-bit scale (both bytes a multiple of 17).
    {"16-bit grey on 4 bits", 0, 16, false,
     [](uint32_t x, uint32_t y, uint32_t) { return (x + 3 * y) % 16 * 17; }, 0, 4, 0},
    // Two colours: a palette of 1 bit.
    {"two colours", 2, 8, false,
     [](uint32_t x, uint32_t y, uint32_t i) {
       return (noise(x, y, 0) & 1) ? (i == 0 ? 250u : 10u) : (i == 2 ? 240u : 30u);
     },
     3, 1, 0},
    // A palette source of black and white: 1-bit grey, the same bits without PLTE.
    {"palette black and white", 3, 8, false,
     [](uint32_t x, uint32_t y, uint32_t) { return (noise(x, y, 0) & 1) * 255; }, 0, 1, 0},
    // Up to 256 colours with alpha: palette, tRNS as long as the colours with alpha.
    {"palette with alpha", 6, 8, true,
     [](uint32_t x, uint32_t y, uint32_t i) {
       uint32_t c = noise(x, y, 0) % 40;
       return i == 3 ? (c < 10 ? c * 20 : 255u) : c * 6 + i;
     },
     3, 8, 10},
    // 16-bit grey with alpha, bytes unequal: stays grey+alpha at 16 bits.
    {"16-bit grey alpha", 6, 16, false,
     [](uint32_t x, uint32_t y, uint32_t i) { return i < 6 ? noise(x, y, i % 2) : noise(x, y, 7); },
     4, 16, 0},
    // Low-depth grey source with a grey of 4 levels: 2 bits again.
    {"4-bit grey source", 0, 4, true,
     [](uint32_t x, uint32_t y, uint32_t) { return (x + y) % 4 * 5; }, 0, 2, 0},
};

TEST(PngOptimize, GeneratedPicturesReachTheirSmallestEncoding) {
  constexpr uint32_t kWidth = 61, kHeight = 37;
  for (const Generated& g : kGenerated) {
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint32_t bits = kChannels[g.color_type] * g.depth;
    const size_t stride = (size_t{kWidth} * bits + 7) / 8;
    std::vector<uint8_t> pixels(stride * kHeight, 0);
    for (uint32_t y = 0; y < kHeight; y++) {
      for (uint32_t x = 0; x < kWidth; x++) {
        if (bits < 8) {
          uint32_t at = x * bits;
          pixels[y * stride + at / 8] |=
              static_cast<uint8_t>(g.sample(x, y, 0) << (8 - bits - at % 8));
          continue;
        }
        for (uint32_t i = 0; i < bits / 8; i++) {
          pixels[y * stride + x * (bits / 8) + i] = static_cast<uint8_t>(g.sample(x, y, i));
        }
      }
    }
    OraclePngOptions options;
    options.compression_level = 0;
    options.interlace = g.interlace;
    // Chunks of each sort: kept as they are, or dropped with strip; an
    // unknown chunk unsafe to copy always goes.
    options.before_idat = {{"gAMA", {0, 0, 0xB1, 0x8F}},
                           {"tEXt", {'k', 0, 'v'}},
                           {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}},
                           {"prVT", {1, 2, 3}}};
    options.after_idat = {{"prvt", {4, 5}}};
    std::vector<uint8_t> file =
        oracle_png_encode(pixels.data(), kWidth, kHeight, g.color_type, g.depth, options);
    ASSERT_FALSE(file.empty()) << g.name;
    // The quick search tries only the first reduction: it must be the
    // smallest encoding as well.
    for (bool quick : {false, true}) {
      const std::string name = std::string(g.name) + (quick ? " (quick)" : "");
      std::vector<uint8_t> out;
      ASSERT_EQ(check(file, name, quick, &out), png_optimize_smaller) << name;
      std::vector<OraclePngChunk> chunks = chunks_of(out);
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks[0].data[9], g.expected_type) << name;
      EXPECT_EQ(chunks[0].data[8], g.expected_depth) << name;
      const OraclePngChunk* trns = find(chunks, "tRNS");
      EXPECT_EQ(trns == nullptr ? 0 : static_cast<int>(trns->data.size()), g.expected_trns) << name;
      EXPECT_EQ(find(chunks, "prVT"), nullptr) << name;
    }
  }
}

}  // namespace

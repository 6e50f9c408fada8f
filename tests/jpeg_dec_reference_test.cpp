// The decoder's fast paths (wide bit reader, Huffman fast lookups, SIMD
// IDCT, fused colour conversion) against the frozen scalar decoder kept in
// tests/support: the same result code for every stream and, on success, the
// same size, layout and every output byte. The streams cover every sampling
// layout, sizes from 1 × 1 up to a few hundred pixels, restart intervals,
// pixfold's own encoder, libjpeg-turbo's encoder, coefficients far outside
// the baseline ranges, and damaged data (flipped bytes, stray markers,
// truncation), where the fast reader must fail exactly where the byte-wise
// reader did.
#include "jpeg_dec_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_dec_internal.h"
#include "jpeg/jpeg_enc.h"
#include "jpeg_bit_writer.h"
#include "jpeg_oracle.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the decoder with the frozen reference on one stream, once with
// each kernel set (AVX2, SSE2, portable C++) that this processor and build
// offer; returns the result code so that callers can also check they
// covered both outcomes.
void expect_same_with_kernels(const Bytes& stream, const ReferenceJpegDecode& want,
                              const std::string& what);

int expect_same(const Bytes& stream, const std::string& what) {
  ReferenceJpegDecode want = reference_jpeg_decode(stream.data(), static_cast<int>(stream.size()));
  for (int limit = 2; limit >= 0; limit--) {
    jpeg_dec_kernel_limit = limit;
    expect_same_with_kernels(stream, want, what + " (kernels up to " + std::to_string(limit) + ")");
  }
  jpeg_dec_kernel_limit = 2;
  return want.status;
}

void expect_same_with_kernels(const Bytes& stream, const ReferenceJpegDecode& want,
                              const std::string& what) {
  int got = jpeg_dec_decode(stream.data(), static_cast<int>(stream.size()));
  EXPECT_EQ(got, want.status) << what;
  if (got == 0 && want.status == 0) {
    EXPECT_EQ(jpeg_dec_width(), want.width) << what;
    EXPECT_EQ(jpeg_dec_height(), want.height) << what;
    EXPECT_EQ(jpeg_dec_has_color(), want.has_color) << what;
    EXPECT_EQ(static_cast<size_t>(jpeg_dec_pixels_size()), want.pixels.size()) << what;
    if (static_cast<size_t>(jpeg_dec_pixels_size()) == want.pixels.size()) {
      const uint8_t* p = jpeg_dec_pixels();
      auto diff = std::mismatch(want.pixels.begin(), want.pixels.end(), p);
      EXPECT_TRUE(diff.first == want.pixels.end())
          << what << ": first differing byte " << (diff.first - want.pixels.begin()) << " of "
          << want.pixels.size();
    }
  }
  jpeg_dec_release();
}

// A photo-like picture: gradients, a sharp diagonal edge, a ring and noise,
// so that every frequency band carries something; seed varies it.
Bytes picture(int width, int height, int components, uint32_t seed) {
  Bytes pixels(static_cast<size_t>(width) * height * components);
  uint32_t noise = seed * 2654435761u + 1;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      double dx = fx - 0.5, dy = fy - 0.5;
      double ring = std::fabs(std::sqrt(dx * dx + dy * dy) - 0.3) < 0.05 ? 70.0 : 0.0;
      double edge = x + y > (width + height) / 2 ? 50.0 : -20.0;
      noise = noise * 1103515245u + 12345u;
      double grain = static_cast<double>(noise >> 26) - 32.0;
      double base[4] = {30 + 180 * fx + ring + grain, 200 - 150 * fy + edge + grain,
                        90 + 80 * std::sin(fx * 9 + seed) * std::cos(fy * 7) + grain,
                        255 * fx * fy + grain};
      for (int c = 0; c < components; c++) {
        double v = components == 1 ? (base[0] + base[1] + base[2]) / 3 : base[c];
        pixels[(static_cast<size_t>(y) * width + x) * components + c] =
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  return pixels;
}

int collect(const void* data, int size, int count, void* handle) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  static_cast<Bytes*>(handle)->insert(static_cast<Bytes*>(handle)->end(), bytes,
                                      bytes + static_cast<size_t>(size) * count);
  return count;
}

Bytes pixfold_encode(const Bytes& pixels, int width, int height, int components, int quality) {
  Bytes out;
  int32_t written = 0;
  EXPECT_EQ(jpeg_encode(&out, collect, &written, pixels.data(), width, height, components, quality),
            1);
  return out;
}

struct Size {
  int width, height;
};
const Size kSizes[] = {{1, 1},    {2, 3},   {5, 5},   {7, 9},     {8, 8},
                       {9, 17},   {16, 16}, {17, 15}, {33, 31},   {64, 8},
                       {100, 75}, {129, 3}, {3, 129}, {257, 130}, {301, 199}};

struct Layout {
  const char* name;
  int components, h_samp, v_samp;
};
const Layout kLayouts[] = {
    {"444", 3, 1, 1}, {"422", 3, 2, 1}, {"420", 3, 2, 2}, {"411", 3, 4, 1}, {"grey", 1, 1, 1},
};

// libjpeg-turbo's streams in every layout and size, with restart intervals,
// optimised tables and qualities cycling through the cases.
TEST(JpegDecReference, LibjpegTurboStreams) {
  const int kRestarts[] = {0, 1, 3, 7, 0};
  const int kQualities[] = {85, 5, 50, 100, 95, 30};
  int index = 0;
  int decoded = 0;
  for (const Size& size : kSizes) {
    for (const Layout& layout : kLayouts) {
      index++;
      Bytes pixels = picture(size.width, size.height, layout.components, index);
      OracleJpegOptions options;
      options.h_samp = layout.h_samp;
      options.v_samp = layout.v_samp;
      options.restart_interval = kRestarts[index % 5];
      options.optimize = index % 3 == 0;
      options.quality = kQualities[index % 6];
      Bytes stream =
          oracle_jpeg_encode(pixels.data(), size.width, size.height, layout.components, options);
      std::string what = std::string(layout.name) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + " restart " +
                         std::to_string(options.restart_interval) + " quality " +
                         std::to_string(options.quality);
      if (expect_same(stream, what) == 0) decoded++;
    }
  }
  // Tiny subsampled frames are refused by both; everything else decodes.
  EXPECT_GT(decoded, 60);
}

// pixfold's own encoder: grey, RGB and RGBA input, several qualities, and the
// stacked premultiplied picture the tool writes.
TEST(JpegDecReference, PixfoldStreams) {
  const int kQualities[] = {80, 1, 50, 100};
  int index = 0;
  for (const Size& size : kSizes) {
    for (int components : {1, 3, 4}) {
      index++;
      Bytes pixels = picture(size.width, size.height, components, index);
      int quality = kQualities[index % 4];
      Bytes stream = pixfold_encode(pixels, size.width, size.height, components, quality);
      EXPECT_EQ(
          expect_same(stream, std::to_string(components) + " components " +
                                  std::to_string(size.width) + "x" + std::to_string(size.height) +
                                  " quality " + std::to_string(quality)),
          0);
    }
  }
  // The tool's layout: premultiplied colour above, alpha as grey below.
  const int w = 300, h = 170;
  Bytes rgba = picture(w, h, 4, 99);
  Bytes stacked(static_cast<size_t>(w) * h * 2 * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) {
    uint8_t a = rgba[4 * i + 3];
    for (int c = 0; c < 3; c++)
      stacked[4 * i + c] = static_cast<uint8_t>(rgba[4 * i + c] * a / 255);
    stacked[4 * i + 3] = a;
    uint8_t* below = &stacked[(static_cast<size_t>(w) * h + i) * 4];
    below[0] = below[1] = below[2] = a;
    below[3] = 255;
  }
  EXPECT_EQ(expect_same(pixfold_encode(stacked, w, 2 * h, 4, 80), "stacked"), 0);
}

// T.81 F.1.2.1: the magnitude category of v, up to 15, and its extra bits.
int category(int v) {
  int magnitude = v < 0 ? -v : v;
  int c = 0;
  while ((1 << c) <= magnitude) c++;
  return c;
}
void put_value(JpegBitWriter* bits, int v) {
  int c = category(v);
  if (c > 0) bits->put(static_cast<uint32_t>(v < 0 ? v + (1 << c) - 1 : v), c);
}

void segment(Bytes* out, uint8_t marker, const Bytes& body) {
  size_t length = body.size() + 2;
  out->insert(out->end(),
              {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  out->insert(out->end(), body.begin(), body.end());
}

// A stream with hand-picked coefficients: DC table 0 has sixteen 4-bit codes
// (code c: category c), AC table 0 codes symbol s < 255 as the byte s and
// 255 as the 9-bit 1FE (1FF: end of block again). Every block gets the DC
// differences and AC (run, value) pairs that next() produces.
struct ExtremeStream {
  int width, height, components, quant, restart;
  uint32_t seed;
};

Bytes extreme_stream(const ExtremeStream& p) {
  Bytes s = {0xFF, 0xD8};
  Bytes dqt = {0};
  for (int k = 0; k < 64; k++) dqt.push_back(static_cast<uint8_t>(k % 2 ? p.quant : 255 - k));
  segment(&s, 0xDB, dqt);
  Bytes sof = {8,
               static_cast<uint8_t>(p.height >> 8),
               static_cast<uint8_t>(p.height),
               static_cast<uint8_t>(p.width >> 8),
               static_cast<uint8_t>(p.width),
               static_cast<uint8_t>(p.components)};
  for (int c = 0; c < p.components; c++)
    sof.insert(sof.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
  segment(&s, 0xC0, sof);
  Bytes dht = {0x00};
  for (int i = 0; i < 16; i++) dht.push_back(i == 3 ? 16 : 0);
  for (int i = 0; i < 16; i++) dht.push_back(static_cast<uint8_t>(i));
  dht.push_back(0x10);
  for (int i = 0; i < 16; i++) dht.push_back(i == 7 ? 255 : (i == 8 ? 2 : 0));
  for (int i = 0; i < 255; i++) dht.push_back(static_cast<uint8_t>(i));
  dht.insert(dht.end(), {255, 0});
  segment(&s, 0xC4, dht);
  if (p.restart)
    segment(&s, 0xDD, {static_cast<uint8_t>(p.restart >> 8), static_cast<uint8_t>(p.restart)});
  Bytes sos = {static_cast<uint8_t>(p.components)};
  for (int c = 0; c < p.components; c++) sos.insert(sos.end(), {static_cast<uint8_t>(c + 1), 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  segment(&s, 0xDA, sos);

  uint32_t r = p.seed * 2246822519u + 7;
  auto next = [&r](uint32_t n) {
    r = r * 1664525u + 1013904223u;
    return (r >> 8) % n;
  };
  JpegBitWriter bits;
  int mcus = ((p.width + 7) / 8) * ((p.height + 7) / 8);
  for (int m = 0; m < mcus; m++) {
    if (p.restart && m > 0 && m % p.restart == 0) {
      bits.flush();
      bits.bytes.insert(bits.bytes.end(),
                        {0xFF, static_cast<uint8_t>(0xD0 + (m / p.restart - 1) % 8)});
    }
    for (int c = 0; c < p.components; c++) {
      // DC: mostly large differences, so the predictor runs far out.
      int dc = static_cast<int>(next(65535)) - 32767;
      if (next(4) == 0) dc = static_cast<int>(next(64)) - 32;
      bits.put(static_cast<uint32_t>(category(dc)), 4);
      put_value(&bits, dc);
      int k = 0;
      // 0 DC only, 1 sparse small, 2 dense huge, 3 mixed; 4 and 5 one small
      // coefficient in row 0 or column 0 beside a huge DC, so that the other
      // rows or columns take the IDCT's all-zero shortcut on values where it
      // differs from the full transform's wrapped arithmetic.
      int style = static_cast<int>(next(6));
      while (style != 0 && k < 63) {
        int run = style == 2 ? 0 : static_cast<int>(next(style == 1 ? 16 : 4));
        if (style >= 4) run = style - 4;
        if (k + run + 1 > 63) break;
        int v;
        if (style == 1 || style >= 4) {
          v = static_cast<int>(next(7)) - 3;
        } else if (style == 2) {
          v = next(2) ? 32767 : -32767;
        } else {
          v = static_cast<int>(next(65535)) - 32767;
        }
        if (v == 0) v = 1;
        int symbol = run << 4 | category(v);
        if (symbol == 255) {
          bits.put(0x1FE, 9);
        } else {
          bits.put(static_cast<uint32_t>(symbol), 8);
        }
        put_value(&bits, v);
        k += run + 1;
        if ((style == 1 && next(8) == 0) || style >= 4) break;
      }
      if (k < 63) bits.put(0x1FF, 9);  // end of block
    }
  }
  bits.flush();
  s.insert(s.end(), bits.bytes.begin(), bits.bytes.end());
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

// Categories up to 15, the coarsest quantisers and a DC predictor that runs
// far out: the IDCT's 32-bit arithmetic wraps, and the fast paths must wrap
// the same way.
TEST(JpegDecReference, ExtremeCoefficients) {
  const ExtremeStream kStreams[] = {
      {8, 8, 1, 255, 0, 1},   {64, 64, 1, 255, 0, 2}, {64, 64, 3, 255, 0, 3},  {33, 17, 3, 1, 0, 4},
      {40, 24, 3, 128, 2, 5}, {100, 60, 1, 7, 1, 6},  {129, 65, 3, 255, 5, 7}, {16, 16, 3, 0, 0, 8},
  };
  for (const ExtremeStream& p : kStreams) {
    EXPECT_EQ(expect_same(extreme_stream(p), "extreme seed " + std::to_string(p.seed)), 0);
  }
}

// Damaged streams: a byte changed in the entropy-coded data, a stray marker
// put there, the data cut short. The fast reader must refuse exactly what the
// byte-wise reader refused, at the same point, and decode the rest the same.
TEST(JpegDecReference, DamagedStreams) {
  std::vector<Bytes> sources;
  for (const Layout& layout : kLayouts) {
    Bytes pixels = picture(96, 40, layout.components, 5);
    OracleJpegOptions options;
    options.h_samp = layout.h_samp;
    options.v_samp = layout.v_samp;
    options.restart_interval = layout.components == 1 ? 2 : 0;
    sources.push_back(oracle_jpeg_encode(pixels.data(), 96, 40, layout.components, options));
  }
  sources.push_back(pixfold_encode(picture(80, 48, 4, 6), 80, 48, 4, 80));
  sources.push_back(extreme_stream({48, 32, 3, 9, 3, 11}));

  uint32_t r = 12345;
  auto next = [&r](uint32_t n) {
    r = r * 1664525u + 1013904223u;
    return (r >> 8) % n;
  };
  const uint8_t kStrays[] = {0x00, 0xFF, 0xD9, 0xD0, 0xD3, 0xD7, 0xC4, 0x01, 0xDA};
  int outcomes[8] = {};
  for (size_t s = 0; s < sources.size(); s++) {
    const Bytes& source = sources[s];
    // The entropy-coded data starts after the SOS segment.
    size_t start = 2;
    while (start + 4 <= source.size() && source[start + 1] != 0xDA) {
      start += 2 + (size_t{source[start + 2]} << 8 | source[start + 3]);
    }
    start += 2 + (size_t{source[start + 2]} << 8 | source[start + 3]);
    ASSERT_LT(start, source.size());
    size_t span = source.size() - start;
    for (int trial = 0; trial < 160; trial++) {
      Bytes damaged = source;
      size_t at = start + next(static_cast<uint32_t>(span));
      switch (trial % 4) {
        case 0:
          damaged[at] = static_cast<uint8_t>(next(256));
          break;
        case 1:
          damaged.insert(damaged.begin() + static_cast<ptrdiff_t>(at),
                         {0xFF, kStrays[next(sizeof kStrays)]});
          break;
        case 2:
          damaged.resize(at);
          break;
        default:
          for (int i = 0; i < 4; i++) damaged[start + next(static_cast<uint32_t>(span))] ^= 0xFF;
          break;
      }
      int status = expect_same(damaged, "source " + std::to_string(s) + " trial " +
                                            std::to_string(trial) + " at " + std::to_string(at));
      if (status >= 0 && status < 8) outcomes[status]++;
    }
  }
  // The damage must exercise both outcomes, or the test proves little.
  EXPECT_GT(outcomes[0], 50);
  EXPECT_GT(outcomes[5], 50);
}

// Every file of the fuzz corpus (seeds and past findings).
TEST(JpegDecReference, FuzzCorpus) {
  std::filesystem::path dir = source_path("fuzz/corpus/jpeg_fuzz");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    Bytes stream = read_file(entry.path().string());
    expect_same(stream, entry.path().filename().string());
    files++;
  }
  EXPECT_GT(files, 10);
}

// Each kernel set this processor and build offer, by name.
struct KernelSet {
  const char* name;
  JpegDecKernels kernels;
  int transposed;  // the IDCT takes transposed coefficients
};
std::vector<KernelSet> kernel_sets() {
  std::vector<KernelSet> sets;
  const char* names[] = {"portable", "sse2", "best"};
  for (int limit = 2; limit >= 0; limit--) {
    jpeg_dec_kernel_limit = limit;
    JpegDecKernelChoice choice = jpeg_dec_pick_kernels();
    sets.push_back({names[limit], choice.kernels, choice.idct_transposed});
  }
  jpeg_dec_kernel_limit = 2;
  EXPECT_EQ(sets.back().transposed, 0);  // the portable IDCT reads row-major
  return sets;
}

// Every (Y, Cb, Cr) triple through every colour kernel against the JFIF
// equations written out here, over rows of odd lengths so that the SIMD
// bodies and their scalar tails both run.
TEST(JpegDecKernels, ColourConversionEveryTriple) {
  auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  Bytes luma(256), cb(256), cr(256), want(3 * 256), got(3 * 256);
  for (int i = 0; i < 256; i++) luma[i] = static_cast<uint8_t>(i);
  for (const KernelSet& set : kernel_sets()) {
    int mismatches = 0;
    for (int b = 0; b < 256; b++) {
      for (int r = 0; r < 256; r++) {
        std::fill(cb.begin(), cb.end(), static_cast<uint8_t>(b));
        std::fill(cr.begin(), cr.end(), static_cast<uint8_t>(r));
        for (int i = 0; i < 256; i++) {
          want[3 * i] = static_cast<uint8_t>(clamp((256 * i + 359 * (r - 128) + 128) >> 8));
          want[3 * i + 1] =
              static_cast<uint8_t>(clamp((256 * i - 88 * (b - 128) - 183 * (r - 128) + 128) >> 8));
          want[3 * i + 2] = static_cast<uint8_t>(clamp((256 * i + 454 * (b - 128) + 128) >> 8));
        }
        // 256 = 240 + 13 + 3: a long run, then two short ones.
        for (auto [start, count] : {std::pair{0, 240}, std::pair{240, 13}, std::pair{253, 3}}) {
          set.kernels.convert_row(luma.data() + start, cb.data() + start, cr.data() + start,
                                  got.data() + 3 * start, count);
        }
        if (got != want) mismatches++;
      }
    }
    EXPECT_EQ(mismatches, 0) << set.name;
  }
}

// Every IDCT kernel against the scalar passes on random blocks: small
// coefficients as real pictures have, values up to 2^23 whose arithmetic
// wraps, rows and columns left zero so that the per-lane shortcuts mix with
// full transforms.
TEST(JpegDecKernels, IdctMatchesScalarPasses) {
  uint32_t state = 2024;
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 4) % n;
  };
  for (const KernelSet& set : kernel_sets()) {
    int mismatches = 0;
    for (int trial = 0; trial < 20000; trial++) {
      int block[64] = {};
      int magnitude = trial % 4 == 0 ? (1 << 23) : (trial % 4 == 1 ? 2048 * 255 : 64);
      int zero_rows = static_cast<int>(next(256));  // bit r: row r left zero
      int zero_cols = static_cast<int>(next(256));
      for (int i = 0; i < 64; i++) {
        if ((zero_rows >> (i / 8) & 1) || (zero_cols >> (i % 8) & 1)) continue;
        if (next(3) == 0) block[i] = static_cast<int>(next(2u * magnitude + 1)) - magnitude;
      }
      if (trial % 5 == 0) block[0] = static_cast<int>(next(2u * (1 << 24) + 1)) - (1 << 24);
      uint8_t want[64], got[64];
      int scalar[64];
      std::memcpy(scalar, block, sizeof scalar);
      for (int r = 0; r < 8; r++) jpeg_dec_idct_row_pass(scalar + 8 * r);
      for (int c = 0; c < 8; c++) jpeg_dec_idct_column_pass(scalar + c, want + c, 8);
      alignas(32) int input[64];
      for (int i = 0; i < 64; i++) input[set.transposed ? i % 8 * 8 + i / 8 : i] = block[i];
      set.kernels.idct_block(input, got, 8);
      if (std::memcmp(want, got, 64) != 0) mismatches++;
      for (int i = 0; i < 64; i++)
        ASSERT_EQ(input[i], 0) << set.name << ": coefficients not cleared";
    }
    EXPECT_EQ(mismatches, 0) << set.name;
  }
}

}  // namespace

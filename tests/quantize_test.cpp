// The colour quantiser: exact pictures stay exact, the quality floor is
// kept, the figures agree with a PSNR computed here from the pixels, fully
// transparent pixels stay transparent, and the same input gives the same
// bytes.
#include "quantize/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Picture {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> rgba;
};

// n distinct colours on a width × height grid (n <= width × height); the
// rest of the pixels fully transparent with R, G, B that differ pixel to
// pixel, which must all come out as one entry.
Picture distinct_colours(uint32_t width, uint32_t height, uint32_t n) {
  Picture p{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t i = 0; i < width * height; i++) {
    uint8_t* q = &p.rgba[i * 4];
    if (i < n) {
      q[0] = static_cast<uint8_t>(i * 37);
      q[1] = static_cast<uint8_t>(i * 11 + i / 7);
      q[2] = static_cast<uint8_t>(255 - i);
      q[3] = static_cast<uint8_t>(i % 3 == 0 ? 255 : 40 + i % 200);
    } else {
      q[0] = static_cast<uint8_t>(i);
      q[1] = static_cast<uint8_t>(i * 3);
      q[2] = static_cast<uint8_t>(i * 5);
      q[3] = 0;
    }
  }
  return p;
}

// Smooth colour ramps inside a soft-edged disc on a transparent background:
// thousands of colours, every alpha from 0 to 255.
Picture gradient_sprite(uint32_t side) {
  Picture p{side, side, std::vector<uint8_t>(size_t{side} * side * 4)};
  const double centre = side / 2.0;
  const double radius = side * 0.45;
  for (uint32_t y = 0; y < side; y++) {
    for (uint32_t x = 0; x < side; x++) {
      uint8_t* q = &p.rgba[(size_t{y} * side + x) * 4];
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      const double a = std::fmin(std::fmax((radius - d) / (radius * 0.4), 0.0), 1.0);
      q[0] = static_cast<uint8_t>(x * 255 / (side - 1));
      q[1] = static_cast<uint8_t>(y * 255 / (side - 1));
      q[2] = static_cast<uint8_t>((x + y) * 127 / (side - 1));
      q[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return p;
}

// Every pixel a different colour from a fixed generator: no 256 entries
// come near it.
Picture noise(uint32_t side) {
  Picture p{side, side, std::vector<uint8_t>(size_t{side} * side * 4)};
  uint32_t state = 12345;
  for (uint8_t& b : p.rgba) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 23);
  }
  return p;
}

// PSNR in dB of the palette picture against the original, computed here
// from the definition: colours premultiplied ⌊A·C / 255⌋ on both sides.
struct Measured {
  double colour;
  double alpha;
  int max_alpha_error;
};

double decibels(double squared_error, double samples) {
  if (squared_error == 0) return kInfinity;
  return 10 * std::log10(255.0 * 255.0 * samples / squared_error);
}

Measured measure(const Picture& p, const QuantizePalette& palette,
                 const std::vector<uint8_t>& indices) {
  double colour = 0, alpha = 0;
  int worst = 0;
  const size_t n = size_t{p.width} * p.height;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* o = &p.rgba[i * 4];
    const uint8_t* e = &palette.rgba[indices[i] * 4];
    for (int c = 0; c < 3; c++) {
      const double d = e[3] * e[c] / 255 - o[3] * o[c] / 255;
      colour += d * d;
    }
    const int d = e[3] - o[3];
    alpha += static_cast<double>(d * d);
    worst = std::max(worst, std::abs(d));
  }
  return {decibels(colour, 3.0 * n), decibels(alpha, double(n)), worst};
}

void expect_same_decibels(double got, double expected) {
  if (std::isinf(expected)) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_NEAR(got, expected, 1e-9);
  }
}

struct Case {
  const char* name;
  Picture picture;
  double min_psnr;
  bool dither;
  uint32_t max_colours;
  int result;  // expected
  bool exact;  // expected
};

TEST(Quantize, Cases) {
  const Case cases[] = {
      {"one pixel", distinct_colours(1, 1, 1), kInfinity, false, 256, quantize_ok, true},
      {"one transparent pixel", distinct_colours(1, 1, 0), kInfinity, false, 256, quantize_ok,
       true},
      // 256 colours and transparent pixels of many R, G, B: 257 entries
      // unless the transparent ones are one.
      {"255 colours and transparency", distinct_colours(20, 20, 255), kInfinity, false, 256,
       quantize_ok, true},
      {"256 opaque and translucent colours", distinct_colours(16, 16, 256), kInfinity, false, 256,
       quantize_ok, true},
      {"257 colours, exactness asked", distinct_colours(20, 20, 257), kInfinity, false, 256,
       quantize_below_floor, false},
      {"257 colours, loose floor", distinct_colours(20, 20, 257), 30, false, 256, quantize_ok,
       false},
      {"noise at a strict floor", noise(64), 40, false, 256, quantize_below_floor, false},
      {"noise dithered at a strict floor", noise(64), 40, true, 256, quantize_below_floor, false},
      {"gradient at a loose floor", gradient_sprite(96), 32, false, 256, quantize_ok, false},
      {"gradient dithered at a loose floor", gradient_sprite(96), 30, true, 256, quantize_ok,
       false},
      {"16 colours in 16 entries", distinct_colours(4, 4, 16), kInfinity, false, 16, quantize_ok,
       true},
      {"15 colours and transparency in 16 entries", distinct_colours(8, 8, 15), kInfinity, false,
       16, quantize_ok, true},
      {"17 colours in 16 entries", distinct_colours(17, 1, 17), kInfinity, false, 16,
       quantize_below_floor, false},
      {"16 colours and transparency in 16 entries", distinct_colours(8, 8, 16), kInfinity, false,
       16, quantize_below_floor, false},
      {"gradient in 2 entries", gradient_sprite(32), 0, false, 2, quantize_ok, false},
      {"gradient in 16 entries at a loose floor", gradient_sprite(96), 25, false, 16, quantize_ok,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture& p = c.picture;
    const size_t n = size_t{p.width} * p.height;
    QuantizeSettings settings;
    settings.min_psnr = c.min_psnr;
    settings.dither = c.dither;
    settings.max_colours = c.max_colours;
    std::vector<uint8_t> indices(n);
    QuantizePalette palette;
    ASSERT_EQ(quantize_rgba(p.rgba.data(), p.width, p.height, settings, indices.data(), &palette),
              c.result);
    EXPECT_EQ(palette.exact, c.exact);

    // Every entry is used, the translucent ones come first.
    ASSERT_GE(palette.colours, 1u);
    ASSERT_LE(palette.colours, c.max_colours);
    std::vector<bool> used(palette.colours);
    for (uint8_t k : indices) {
      ASSERT_LT(k, palette.colours);
      used[k] = true;
    }
    for (uint32_t k = 0; k < palette.colours; k++) {
      EXPECT_TRUE(used[k]) << "entry " << k;
      EXPECT_EQ(palette.rgba[k * 4 + 3] < 255, k < palette.translucent) << "entry " << k;
    }

    for (size_t i = 0; i < n; i++) {
      const uint8_t* o = &p.rgba[i * 4];
      const uint8_t* e = &palette.rgba[indices[i] * 4];
      if (o[3] == 0) {
        ASSERT_EQ(e[3], 0) << "pixel " << i;
      } else if (c.exact) {
        ASSERT_EQ(std::memcmp(o, e, 4), 0) << "pixel " << i;
      }
    }

    const Measured m = measure(p, palette, indices);
    expect_same_decibels(palette.psnr_colour, m.colour);
    expect_same_decibels(palette.psnr_alpha, m.alpha);
    EXPECT_EQ(palette.max_alpha_error, m.max_alpha_error);
    if (c.exact) {
      EXPECT_EQ(palette.psnr_colour, kInfinity);
      EXPECT_EQ(palette.psnr_alpha, kInfinity);
    }
    const bool meets = m.colour >= c.min_psnr && m.alpha >= c.min_psnr;
    EXPECT_EQ(meets, c.result == quantize_ok);

    // The same pixels again: the same palette and indices, byte for byte.
    std::vector<uint8_t> again(n);
    QuantizePalette second;
    ASSERT_EQ(quantize_rgba(p.rgba.data(), p.width, p.height, settings, again.data(), &second),
              c.result);
    EXPECT_EQ(second.colours, palette.colours);
    EXPECT_EQ(std::memcmp(second.rgba, palette.rgba, sizeof palette.rgba), 0);
    EXPECT_EQ(again, indices);
  }
}

TEST(Quantize, RefusesBadArguments) {
  uint8_t pixel[4] = {1, 2, 3, 4};
  uint8_t index = 0;
  QuantizePalette palette;
  const QuantizeSettings settings;
  EXPECT_EQ(quantize_rgba(nullptr, 1, 1, settings, &index, &palette), quantize_bad_arguments);
  EXPECT_EQ(quantize_rgba(pixel, 0, 1, settings, &index, &palette), quantize_bad_arguments);
  EXPECT_EQ(quantize_rgba(pixel, 1, 0, settings, &index, &palette), quantize_bad_arguments);
  EXPECT_EQ(quantize_rgba(pixel, 1, 1, settings, nullptr, &palette), quantize_bad_arguments);
  EXPECT_EQ(quantize_rgba(pixel, 1, 1, settings, &index, nullptr), quantize_bad_arguments);
  for (uint32_t colours : {0u, 1u, 257u}) {
    QuantizeSettings bad;
    bad.max_colours = colours;
    EXPECT_EQ(quantize_rgba(pixel, 1, 1, bad, &index, &palette), quantize_bad_arguments);
  }
}

}  // namespace

// The JPEG decoder against libjpeg-turbo on streams libjpeg-turbo encoded.
// Without subsampling both run an exact-integer IDCT of nearly the same
// precision and the same JFIF colour equations, so the samples agree within a
// few levels. With subsampling the upsampling filters differ by design (ours
// interpolates with four taps, libjpeg-turbo's "fancy" filter with two), so
// the agreement is stated as PSNR; a wrong block position, table or filter
// tap drops it far below the bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_dec_internal.h"
#include "jpeg_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A photo-like picture: smooth gradients, a soft disc, a sharp edge, and a
// little texture, so that every frequency band carries something.
Bytes photo(int width, int height, int components) {
  Bytes pixels(static_cast<size_t>(width) * height * components);
  uint32_t noise = 7;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      double fx = static_cast<double>(x) / width;
      double fy = static_cast<double>(y) / height;
      double dx = fx - 0.6, dy = fy - 0.4;
      double disc = dx * dx + dy * dy < 0.05 ? 60.0 : 0.0;
      double edge = x > width / 3 ? 40.0 : 0.0;
      noise = noise * 1103515245u + 12345u;
      double grain = static_cast<double>(noise >> 27) - 16.0;
      double base[3] = {40 + 150 * fx + disc + grain, 60 + 120 * fy + edge + grain,
                        200 - 120 * fx * fy - disc / 2 + grain};
      for (int c = 0; c < components; c++) {
        double v = components == 1 ? (base[0] + base[1] + base[2]) / 3 : base[c];
        pixels[(static_cast<size_t>(y) * width + x) * components + c] =
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  return pixels;
}

struct Case {
  const char* name;
  int width, height, components;
  int h_samp, v_samp;    // luma sampling factors
  int restart_interval;  // MCUs, 0 for none
  bool optimize;         // libjpeg-turbo's image-specific Huffman tables
  int max_diff;          // bound for unsubsampled frames (0: use min_psnr)
  double min_psnr;       // bound in dB for subsampled frames
};

const Case kCases[] = {
    {"444 1x1", 1, 1, 3, 1, 1, 0, false, 4, 0},
    {"444 5x5", 5, 5, 3, 1, 1, 0, false, 4, 0},
    {"444 10x3", 10, 3, 3, 1, 1, 1, false, 4, 0},
    {"444 99x37 restart 5", 99, 37, 3, 1, 1, 5, true, 4, 0},
    {"422 10x3", 10, 3, 3, 2, 1, 0, false, 0, 40},
    {"422 99x37 restart 1", 99, 37, 3, 2, 1, 1, false, 0, 46},
    {"420 5x5", 5, 5, 3, 2, 2, 0, false, 0, 33},
    {"420 99x37 restart 3", 99, 37, 3, 2, 2, 3, true, 0, 44},
    {"411 99x37", 99, 37, 3, 4, 1, 0, false, 0, 38},
    {"411 40x9 restart 2", 40, 9, 3, 4, 1, 2, false, 0, 33},
    {"grey 1x1", 1, 1, 1, 1, 1, 0, false, 2, 0},
    {"grey 5x5", 5, 5, 1, 1, 1, 0, false, 2, 0},
    {"grey 10x3 restart 1", 10, 3, 1, 1, 1, 1, false, 2, 0},
    {"grey 99x37 restart 7", 99, 37, 1, 1, 1, 7, true, 2, 0},
    {"grey frame claiming 2x2", 99, 37, 1, 2, 2, 4, false, 2, 0},
    {"photo 444 640x480", 640, 480, 3, 1, 1, 0, false, 4, 0},
    {"photo 420 1024x768 restart 16", 1024, 768, 3, 2, 2, 16, false, 0, 52},
    {"photo grey 640x480", 640, 480, 1, 1, 1, 0, true, 2, 0},
};

TEST(JpegDecOracle, AgreesWithLibjpegTurbo) {
  for (const Case& c : kCases) {
    Bytes pixels = photo(c.width, c.height, c.components);
    OracleJpegOptions options;
    options.h_samp = c.h_samp;
    options.v_samp = c.v_samp;
    options.restart_interval = c.restart_interval;
    options.optimize = c.optimize;
    Bytes stream = oracle_jpeg_encode(pixels.data(), c.width, c.height, c.components, options);

    Bytes expected;
    OracleJpegInfo info;
    std::string error;
    ASSERT_TRUE(oracle_jpeg_decode(stream, c.components, &expected, &info, &error)) << error;
    ASSERT_EQ(info.h_samp[0], c.h_samp) << c.name;

    ASSERT_EQ(jpeg_dec_decode(stream.data(), static_cast<int>(stream.size())), 0) << c.name;
    EXPECT_EQ(jpeg_dec_width(), c.width) << c.name;
    EXPECT_EQ(jpeg_dec_height(), c.height) << c.name;
    EXPECT_EQ(jpeg_dec_has_color(), c.components == 3 ? 1 : 0) << c.name;
    ASSERT_EQ(jpeg_dec_pixels_size(), c.width * c.height * c.components) << c.name;
    Bytes ours(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    jpeg_dec_release();

    if (c.max_diff > 0) {
      int worst = 0;
      for (size_t i = 0; i < ours.size(); i++)
        worst = std::max(worst, std::abs(ours[i] - expected[i]));
      EXPECT_LE(worst, c.max_diff) << c.name;
      std::printf("%s: max diff %d\n", c.name, worst);
    } else {
      double p = psnr(ours, expected);
      EXPECT_GE(p, c.min_psnr) << c.name;
      std::printf("%s: psnr %.2f\n", c.name, p);
    }
  }
}

// A 4:2:0 picture 99 pixels wide has chroma planes of 50 samples, doubled to
// 100 (the last column is not output); 37 rows give 19 chroma rows, doubled
// to 38. Grey packs its rows although its plane stores 16 per row of 10.
TEST(JpegDecOracle, PlaneGeometry) {
  struct Geometry {
    int width, height, components, h_samp, v_samp;
    int chroma_width, chroma_height;  // after finishing; 0 for grey
  } cases[] = {
      {99, 37, 3, 2, 2, 100, 38},
      {99, 37, 3, 2, 1, 100, 37},
      {99, 37, 3, 4, 1, 100, 37},  // 25 → 50 → 100
      {10, 3, 1, 1, 1, 0, 0},
  };
  for (const Geometry& g : cases) {
    Bytes pixels = photo(g.width, g.height, g.components);
    OracleJpegOptions options;
    options.h_samp = g.h_samp;
    options.v_samp = g.v_samp;
    Bytes stream = oracle_jpeg_encode(pixels.data(), g.width, g.height, g.components, options);
    ASSERT_EQ(jpeg_dec_decode(stream.data(), static_cast<int>(stream.size())), 0);
    const JpegDecState& s = jpeg_dec_state();
    EXPECT_EQ(s.planes[0].plane_width, g.width);
    if (g.components == 3) {
      for (int c = 1; c < 3; c++) {
        EXPECT_EQ(s.planes[c].plane_width, g.chroma_width) << g.h_samp << g.v_samp;
        EXPECT_EQ(s.planes[c].row_pitch, g.chroma_width);
        EXPECT_EQ(s.planes[c].plane_height, g.chroma_height);
      }
    } else {
      EXPECT_EQ(s.planes[0].row_pitch, g.width);
      EXPECT_EQ(jpeg_dec_pixels(), s.planes[0].plane);
      Bytes expected;
      OracleJpegInfo info;
      std::string error;
      ASSERT_TRUE(oracle_jpeg_decode(stream, 1, &expected, &info, &error)) << error;
      for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_LE(std::abs(jpeg_dec_pixels()[i] - expected[i]), 2) << i;
      }
    }
    jpeg_dec_release();
  }
}

}  // namespace

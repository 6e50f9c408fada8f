// The oracle itself must round-trip before anything is judged by it.
#include "jpeg_oracle.h"

#include <gtest/gtest.h>

TEST(JpegOracle, RoundTripsAGradient) {
  const int w = 37, h = 21;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int i = 0; i < w * h; i++) {
    // The largest values are 36 * 6 = 216 and 20 * 12 = 240, so neither ramp wraps around in a
    // byte and both stay smooth.
    rgb[3 * i] = static_cast<uint8_t>(i % w * 6);
    rgb[3 * i + 1] = static_cast<uint8_t>(i / w * 12);
    rgb[3 * i + 2] = 90;
  }
  OracleJpegOptions options;
  options.quality = 95;
  // Neither 37 nor 21 is a multiple of the 16-pixel units that 2 × 2 sampling gives, so partly
  // filled edge units are covered too.
  options.h_samp = 2;
  options.v_samp = 2;
  options.restart_interval = 2;
  std::vector<uint8_t> stream = oracle_jpeg_encode(rgb.data(), w, h, 3, options);
  std::vector<uint8_t> decoded;
  OracleJpegInfo info;
  std::string error;
  ASSERT_TRUE(oracle_jpeg_decode(stream, 3, &decoded, &info, &error)) << error;
  EXPECT_EQ(info.width, w);
  EXPECT_EQ(info.height, h);
  EXPECT_EQ(info.components, 3);
  EXPECT_EQ(info.h_samp[0], 2);
  EXPECT_EQ(info.v_samp[1], 1);
  // JPEG is lossy, so closeness is judged here, not equality.
  EXPECT_GT(psnr(rgb, decoded), 30.0);

  std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xC2, 0, 2};
  EXPECT_FALSE(oracle_jpeg_decode(garbage, 3, &decoded, &info, &error));
  EXPECT_FALSE(error.empty());
}

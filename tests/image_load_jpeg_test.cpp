// The loader's JPEG branch and the tool's answer to a JPEG: a decodable one
// loads as kind JPEG with alpha 255 (grey widened to R = G = B) and is turned
// away as "not png"; an undecodable one prints "Error decoding jpeg" and
// leaves the record untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "jpeg/jpeg_dec.h"
#include "jpeg_oracle.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The JPEG streams made here go to image_load_memory directly and, as files, to the tool in a
// process of its own. The loader's pixels are held against the samples of jpeg_dec_decode, so the
// first test checks the widening and not the decoder's accuracy. Failure is checked through a
// record filled beforehand, and the tool through its printed lines and the absence of an output
// file.
Bytes encoded(int components, int width, int height) {
  Bytes pixels(static_cast<size_t>(width) * height * components);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 13 % 200 + 20);
  OracleJpegOptions options;
  options.h_samp = options.v_samp = 2;
  return oracle_jpeg_encode(pixels.data(), width, height, components, options);
}

TEST(ImageLoadJpeg, WidensTheDecodedSamples) {
  for (int components : {3, 1}) {
    Bytes stream = encoded(components, 23, 11);
    ASSERT_EQ(jpeg_dec_decode(stream.data(), static_cast<int>(stream.size())), 0);
    // The decoder hands out its result without a handle, so the samples are copied before the
    // release and before the loader decodes again.
    Bytes samples(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    jpeg_dec_release();

    Image image = {0, 55, 0, 0, nullptr};
    StdoutCapture capture;
    ASSERT_EQ(image_load_memory(&image, stream.data(), static_cast<int32_t>(stream.size())), 0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(image.kind, image_kind_jpeg);
    EXPECT_EQ(image.quality, 55);
    ASSERT_EQ(image.width, 23u);
    ASSERT_EQ(image.height, 11u);
    for (size_t i = 0; i < 23 * 11; i++) {
      const uint8_t* rgba = image.pixels + 4 * i;
      // Pixel 5 starts at byte 20 of the RGBA data, and at sample 15 for three components or 5 for
      // grey.
      const uint8_t* s = samples.data() + components * i;
      ASSERT_EQ(rgba[0], s[0]) << i;
      ASSERT_EQ(rgba[1], s[components == 3 ? 1 : 0]) << i;
      ASSERT_EQ(rgba[2], s[components == 3 ? 2 : 0]) << i;
      ASSERT_EQ(rgba[3], 255) << i;
    }
    image_release(&image);
  }
}

TEST(ImageLoadJpeg, FailureLeavesTheRecord) {
  Bytes stream = encoded(3, 16, 16);
  // FF 12 at the start of the entropy-coded data: malformed.
  size_t sos = 0;
  // Inside coded data an FF byte is followed by a stuffed 00 or a restart marker, so FF DA does
  // not turn up there by chance.
  for (size_t i = 0; i + 3 < stream.size(); i++) {
    if (stream[i] == 0xFF && stream[i + 1] == 0xDA) sos = i;
  }
  ASSERT_GT(sos, 0u);
  // The segment's length counts its own two bytes but not the marker. With three components it is
  // 12, so the coded data starts at sos + 14.
  size_t data = sos + 2 + (size_t{stream[sos + 2]} << 8 | stream[sos + 3]);
  stream[data] = 0xFF;
  stream[data + 1] = 0x12;
  // Only the address matters: it shows whether the loader replaced the pointer. The record does
  // not own it and must not be released.
  uint8_t keep = 0;
  Image image = {image_kind_png, 7, 3, 4, &keep};
  StdoutCapture capture;
  EXPECT_EQ(image_load_memory(&image, stream.data(), static_cast<int32_t>(stream.size())), -1);
  EXPECT_EQ(capture.finish(), "Error decoding jpeg\n");
  EXPECT_EQ(image.kind, image_kind_png);
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 4u);
  EXPECT_EQ(image.pixels, &keep);
}

TEST(ImageLoadJpeg, ToolRefusesJpegInput) {
  TempDir dir;
  write_file(dir.file("photo.jpg"), encoded(3, 20, 12));
  Bytes broken = encoded(1, 20, 12);
  // Half a stream fails in the decoder, so the loader's line comes first and the tool's own line
  // follows.
  broken.resize(broken.size() / 2);
  write_file(dir.file("broken.jpg"), broken);

  ProcessResult r = run_pixfold({"photo.jpg"}, dir.path());
  EXPECT_EQ(r.output, "photo.jpg is not png image\n");
  EXPECT_FALSE(file_exists(dir.file("photo_png.jpg")));

  r = run_pixfold({"broken.jpg"}, dir.path());
  EXPECT_EQ(r.output, "Error decoding jpeg\ncan't open:broken.jpg\n");
  EXPECT_FALSE(file_exists(dir.file("broken_png.jpg")));
}

}  // namespace

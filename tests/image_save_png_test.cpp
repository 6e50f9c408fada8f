// Saving a record of the PNG kind: an 8-bit RGBA PNG of the record's bytes,
// untouched by premultiplication, that libpng and our decoder both read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
const uint8_t kIendTrailer[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

TEST(ImageSavePng, WritesTheRecordsBytesAsRgba) {
  // The widths give rows of 4, 28 and 256 bytes, from a single pixel upwards.
  for (uint32_t width : {1u, 7u, 64u}) {
    const uint32_t height = 5;
    std::vector<uint8_t> pixels(size_t{width} * height * 4);
    // The alpha byte varies along with the colours: the first pixel is 11, 48, 85, 122. Most
    // pixels are therefore not opaque, and premultiplying them would change the bytes.
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    // Copied before the save because the record points at the live buffer, which the save could
    // modify.
    const std::vector<uint8_t> original = pixels;
    Image image = {image_kind_png, 0, width, height, pixels.data()};

    TempDir dir;
    const std::string path = dir.file("out.png");
    write_file(path, {'o', 'l', 'd'});  // replaced
    ASSERT_EQ(image_save_file(&image, path.c_str()), 0) << width;
    EXPECT_EQ(pixels, original) << "a PNG save must not premultiply";

    std::vector<uint8_t> file = read_file(path);
    // Stops the test on a short file, since the next two checks read 8 bytes from the front and 12
    // from the back.
    ASSERT_GT(file.size(), 57u);
    EXPECT_TRUE(std::equal(kSignature, kSignature + 8, file.begin()));
    EXPECT_TRUE(std::equal(kIendTrailer, kIendTrailer + 12, file.end() - 12));

    OraclePngImage decoded;
    std::string error;
    // Decoding with a separate decoder first means that a mistake shared by our own writer and
    // reader cannot hide.
    ASSERT_TRUE(oracle_png_decode(file, &decoded, &error)) << error;
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
    EXPECT_EQ(decoded.color_type, 6);
    EXPECT_EQ(decoded.depth, 8);
    EXPECT_EQ(decoded.pixels, original);

    Image loaded = {};
    // Loading goes through the signature check as well, so the saved file must also be recognised
    // as a PNG.
    ASSERT_EQ(image_load_file(&loaded, path.c_str()), 0);
    EXPECT_EQ(loaded.kind, image_kind_png);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), loaded.pixels));
    image_release(&loaded);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "out.png")
        << "nothing but the output is left in the folder";
  }
}

TEST(ImageSavePng, FailureKeepsTheExistingOutput) {
  uint8_t pixel[4] = {1, 2, 3, 4};
  Image image = {image_kind_png, 0, 1, 1, pixel};
  TempDir dir;
  // A folder in the output's place cannot be replaced by the rename.
  const std::string path = dir.file("out.png");
  // Creates out.png as a folder with a subfolder in it; a file cannot be renamed over a directory.
  // The subfolder also shows later that the contents survived.
  std::filesystem::create_directories(path + "/inside");
  StdoutCapture capture;
  EXPECT_EQ(image_save_file(&image, path.c_str()), -1);
  EXPECT_EQ(capture.finish(), "can't write:" + path + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  // The one entry expected is the out.png folder itself, so a leftover temporary file would make
  // the count 2.
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path());
       it != std::filesystem::directory_iterator(); ++it) {
    entries++;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";
}

}  // namespace

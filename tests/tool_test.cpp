// The driver: the stacked layout, and the tool as a process
// (usage text, the wait for a key, messages and exit codes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "pixfold/console.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

TEST(ConvertBuildStacked, ColourAboveAlphaBelow) {
  // Three pixels: opaque, fully transparent, half transparent.
  uint8_t pixels[12] = {10, 20, 30, 255, 40, 50, 60, 0, 200, 100, 50, 128};
  Image source = {image_kind_png, 0, 3, 1, pixels};
  uint8_t stacked[24];
  convert_build_stacked(source, stacked);
  EXPECT_EQ(0, std::memcmp(stacked, pixels, 12)) << "top half copied unchanged";
  const uint8_t alphas[3] = {255, 0, 128};
  for (int i = 0; i < 3; i++) {
    uint32_t word;
    std::memcpy(&word, stacked + 12 + 4 * i, 4);
    // As a little-endian word: 0xFF000000 + A × 0x010101.
    EXPECT_EQ(word, 0xFF000000u + alphas[i] * 65793u) << i;
  }
}

TEST(Tool, UsageTextIsGbkBytesWhenPiped) {
  for (bool close_stdin : {false, true}) {
    ProcessResult run = run_pixfold({}, "", close_stdin);
    EXPECT_EQ(run.exit_code, 0);
    std::string expected(reinterpret_cast<const char*>(kUsageGbk), kUsageGbkSize);
    expected += '\n';
    EXPECT_EQ(run.output, expected) << "stdin closed: " << close_stdin;
    EXPECT_EQ(run.errors, "");
  }
  // The first line: "工具名称：Tessaro" in GBK.
  const uint8_t first_line[] = {0xb9, 0xa4, 0xbe, 0xdf, 0xc3, 0xfb, 0xb3, 0xc6, 0xa3,
                                0xba, 'T',  'e',  's',  's',  'a',  'r',  'o',  '\n'};
  EXPECT_EQ(0, std::memcmp(kUsageGbk, first_line, sizeof first_line));
}

TEST(Tool, FailuresAreReportedAndCounted) {
  TempDir dir;
  // A BMP and a PNG-looking file that is not one.
  std::vector<uint8_t> bmp(54 + 4, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[18] = 1;
  bmp[22] = 1;
  write_file(dir.file("pic.bmp"), bmp);
  write_file(dir.file("text.png"), {'h', 'e', 'l', 'l', 'o'});

  ProcessResult run = run_pixfold({"missing.png", "pic.bmp", "text.png"}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output,
            "can't open:missing.png\n"
            "pic.bmp is not png image\n"
            "can't open:text.png\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_FALSE(file_exists(dir.file("pic_png.jpg")));
  EXPECT_FALSE(file_exists(dir.file("text_png.jpg")));
  EXPECT_FALSE(file_exists(dir.file("missing_png.jpg")));
}

TEST(Tool, OverlongPathIsReportedAndSkipped) {
  std::string path(kPlatformPathCapacity + 1, 'x');
  ProcessResult run = run_pixfold({path});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "path too long:" + path + "\n");
}

}  // namespace

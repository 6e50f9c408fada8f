// The three programs' output-name rules side by side on the same inputs.
// The expected names come from the manual pages' name tables (pixfold(1),
// pixfold-unfold(1), pixfold-tree(1)), and the rows that differ between the
// programs are the ones util/names.h explains.
#include "util/names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

struct NamesCase {
  const char* input;
  const char* pixfold;          // convert_output_name
  const char* unfold_output;    // unfold_output_name, no output folder
  const char* unfold_original;  // unfold_original_name
  const char* tree;             // tree_folded_name
};

TEST(Names, ThreeRulesSideBySide) {
  const bool backslash_separates = platform_is_separator('\\');
  const NamesCase cases[] = {
      {"a.png", "a_png.jpg", "a_unfolded.png", "a.png", "a_png.jpg"},
      // Letter case: every rule cuts any extension.
      {"a.PNG", "a_png.jpg", "a_unfolded.png", "a.png", "a_png.jpg"},
      // A leading dot: pixfold and pixfold-unfold cut it, pixfold-tree keeps
      // a hidden file's whole name.
      {".png", "_png.jpg", "_unfolded.png", ".png", ".png_png.jpg"},
      {"a.b.png", "a.b_png.jpg", "a.b_unfolded.png", "a.b.png", "a.b_png.jpg"},
      {"x.png.png", "x.png_png.jpg", "x.png_unfolded.png", "x.png.png", "x.png_png.jpg"},
      {"a", "a_png.jpg", "a_unfolded.png", "a.png", "a_png.jpg"},
      // A trailing dot is no extension for pixfold; pixfold-tree cuts it.
      {"a.", "a._png.jpg", "a._unfolded.png", "a..png", "a_png.jpg"},
      // pixfold-unfold undoes pixfold's own suffix, exactly as written.
      {"a_png.jpg", "a_png_png.jpg", "a_unfolded.png", "a.png", "a_png_png.jpg"},
      {"A_PNG.JPG", "A_PNG_png.jpg", "A_PNG_unfolded.png", "A_PNG.png", "A_PNG_png.jpg"},
      {"_png.jpg", "_png_png.jpg", "_unfolded.png", ".png", "_png_png.jpg"},
      {"x_png.jpeg", "x_png_png.jpg", "x_png_unfolded.png", "x_png.png", "x_png_png.jpg"},
      {"a_png.jpg.jpg", "a_png.jpg_png.jpg", "a_png.jpg_unfolded.png", "a_png.jpg.png",
       "a_png.jpg_png.jpg"},
      // A dot in a folder's name is never an extension.
      {"art/a.png", "art/a_png.jpg", "art/a_unfolded.png", "art/a.png", "art/a_png.jpg"},
      {"a.b/c", "a.b/c_png.jpg", "a.b/c_unfolded.png", "a.b/c.png", "a.b/c_png.jpg"},
      {"a.b/.png", "a.b/_png.jpg", "a.b/_unfolded.png", "a.b/.png", "a.b/.png_png.jpg"},
      {"/art/logo.png", "/art/logo_png.jpg", "/art/logo_unfolded.png", "/art/logo.png",
       "/art/logo_png.jpg"},
      {"C:\\art\\logo.png", "C:\\art\\logo_png.jpg", "C:\\art\\logo_unfolded.png",
       "C:\\art\\logo.png", "C:\\art\\logo_png.jpg"},
      // pixfold and pixfold-unfold take paths the user typed: '\' separates
      // folders where the system says so. pixfold-tree's paths are '/' only.
      {"a.b\\c", backslash_separates ? "a.b\\c_png.jpg" : "a_png.jpg",
       backslash_separates ? "a.b\\c_unfolded.png" : "a_unfolded.png",
       backslash_separates ? "a.b\\c.png" : "a.png", "a_png.jpg"},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.input);
    char pixfold[kPlatformPathCapacity];
    ASSERT_TRUE(convert_output_name(c.input, pixfold, sizeof pixfold));
    EXPECT_STREQ(pixfold, c.pixfold);
    char unfolded[kPlatformPathCapacity];
    ASSERT_TRUE(unfold_output_name(c.input, nullptr, unfolded, sizeof unfolded));
    EXPECT_STREQ(unfolded, c.unfold_output);
    char original[kPlatformPathCapacity];
    ASSERT_TRUE(unfold_original_name(c.input, original, sizeof original));
    EXPECT_STREQ(original, c.unfold_original);
    EXPECT_EQ(tree_folded_name(c.input), c.tree);
  }
}

// pixfold-unfold -o puts the file name alone into the folder.
TEST(Names, UnfoldOutputFolder) {
  const struct {
    const char* input;
    const char* folder;
    const char* output;
  } cases[] = {
      {"art/hero_png.jpg", "out", "out/hero_unfolded.png"},
      {"art/hero_png.jpg", "out/", "out/hero_unfolded.png"},
      {"x.jpeg", "", "x_unfolded.png"},
  };
  for (const auto& c : cases) {
    char output[kPlatformPathCapacity];
    ASSERT_TRUE(unfold_output_name(c.input, c.folder, output, sizeof output)) << c.input;
    EXPECT_STREQ(output, c.output) << c.input;
  }
}

// Names that do not fit the caller's buffer are refused, never cut short.
TEST(Names, RefusesWhatDoesNotFit) {
  char small[16];
  EXPECT_TRUE(convert_output_name("1234567.png", small, sizeof small));  // 7 + 8 + NUL
  EXPECT_STREQ(small, "1234567_png.jpg");
  EXPECT_FALSE(convert_output_name("12345678.png", small, sizeof small));
  char eighteen[18];
  EXPECT_TRUE(unfold_output_name("hero_png.jpg", nullptr, eighteen, sizeof eighteen));  // 17 + NUL
  EXPECT_FALSE(unfold_output_name("heros_png.jpg", nullptr, eighteen, sizeof eighteen));
  EXPECT_FALSE(unfold_output_name("hero_png.jpg", "d", eighteen, sizeof eighteen));
  const std::string huge(kPlatformPathCapacity + 10, 'a');
  char big[kPlatformPathCapacity];
  EXPECT_FALSE(convert_output_name(huge.c_str(), big, sizeof big));
  EXPECT_FALSE(unfold_output_name(huge.c_str(), nullptr, big, sizeof big));
  EXPECT_FALSE(unfold_original_name(huge.c_str(), big, sizeof big));
}

}  // namespace

// The loader's sniffing, its BMP reader, its failure paths and the memory
// source that feeds the PNG codec. The PNG and JPEG branches are checked
// against their decoders in their own test files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "test_util.h"
#include "util/alloc.h"

namespace {

// Builds a 32-bit BMP in memory: 54 header bytes, then pixel_bytes as given. The declared width,
// height and image_size are not checked against the number of pixel bytes, so a test can make them
// disagree.
std::vector<uint8_t> bmp_bytes(uint32_t width, uint32_t height, uint32_t image_size,
                               const std::vector<uint8_t>& pixel_bytes) {
  std::vector<uint8_t> file(54, 0);
  file[0] = 'B';
  file[1] = 'M';
  // Stores v least significant byte first, the order BMP headers use: 0x10000 becomes 00 00 01 00.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The total size follows the bytes really present, so a header can lie about its image size but
  // not about its file size.
  put32(2, static_cast<uint32_t>(54 + pixel_bytes.size()));
  // Pixel data starts at 54, which is the 14-byte file header plus the 40-byte info header
  // announced next.
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  // One plane of 32 bits per pixel. Both fields are 16 bits wide; their high bytes stay zero from
  // the initial fill.
  file[26] = 1;
  file[28] = 32;
  put32(34, image_size);
  for (uint8_t b : pixel_bytes) file.push_back(b);
  return file;
}

// A record with recognisable contents, to see that failures leave it alone.
Image sentinel_image() {
  // Static storage gives the same address on each call and keeps it valid after the return, which
  // the pointer comparison in expect_unchanged depends on.
  static uint8_t pixels[4] = {9, 9, 9, 9};
  return Image{image_kind_jpeg, 77, 123, 456, pixels};
}

void expect_unchanged(const Image& image) {
  Image s = sentinel_image();
  EXPECT_EQ(image.kind, s.kind);
  EXPECT_EQ(image.quality, s.quality);
  EXPECT_EQ(image.width, s.width);
  EXPECT_EQ(image.height, s.height);
  // Compares addresses, not bytes: a loader that swapped in a new buffer with equal contents would
  // still fail here.
  EXPECT_EQ(image.pixels, s.pixels);
}

struct RejectCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* printed;
};

TEST(ImageLoad, RejectsWhatItCannotRead) {
  // The two oversized BMPs carry only headers, so the dimensions alone must cause the refusal.
  // 65536 × 65536 is 2^32, which wraps to 0 in 32 bits, and a height of -4 is read unsigned as
  // 4294967292.
  const RejectCase cases[] = {
      {"empty", {}, ""},
      {"three bytes of the PNG signature", {0x89, 'P', 'N'}, ""},
      {"FF D8 without a third FF", {0xFF, 0xD8, 0x00, 0xE0}, ""},
      {"unknown signature", {'G', 'I', 'F', '8', '9', 'a'}, ""},
      {"lone B", {'B'}, ""},
      {"BMP shorter than its headers", {'B', 'M', 0, 0, 0, 0}, ""},
      {"JPEG that does not decode", {0xFF, 0xD8, 0xFF, 0x00}, "Error decoding jpeg\n"},
      {"BMP too large for 32 bits", bmp_bytes(0x10000, 0x10000, 0, {}),
       "image too large:65536x65536\n"},
      {"BMP with negative height", bmp_bytes(4, static_cast<uint32_t>(-4), 0, {}),
       "image too large:4x4294967292\n"},
  };
  for (const RejectCase& c : cases) {
    Image image = sentinel_image();
    StdoutCapture capture;
    const uint8_t empty_file = 0;  // a real (non-null) buffer holding no bytes
    // data() of an empty vector may be null, which would lead into the null-buffer case that has
    // its own test below.
    const uint8_t* data = c.bytes.empty() ? &empty_file : c.bytes.data();
    int r = image_load_memory(&image, data, static_cast<int32_t>(c.bytes.size()));
    // The output is collected before the checks, so a failure message from gtest cannot mix with
    // the text being compared.
    std::string printed = capture.finish();
    EXPECT_EQ(r, -1) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    expect_unchanged(image);
  }
}

TEST(ImageLoad, NullBufferPrintsWithoutNewline) {
  Image image = sentinel_image();
  StdoutCapture capture;
  // The length of 10 claims data that the null pointer does not provide, so the pointer itself has
  // to be rejected. This message ends without a newline, unlike the other loader messages tested
  // here.
  EXPECT_EQ(image_load_memory(&image, nullptr, 10), -1);
  EXPECT_EQ(capture.finish(), "buf == null");
  expect_unchanged(image);
}

TEST(ImageLoad, MissingFilePrintsNothing) {
  TempDir dir;
  Image image = sentinel_image();
  StdoutCapture capture;
  // The folder exists but the file was never created, so the failure comes from opening it.
  EXPECT_EQ(image_load_file(&image, dir.file("none.png").c_str()), -1);
  EXPECT_EQ(capture.finish(), "");
  expect_unchanged(image);
}

// In each case bytes_copied is the smallest of image_size, bytes_in_file and width × height × 4.
// For the 2 × 1 image that is min(1000, 20, 8) = 8.
struct BmpCase {
  const char* name;
  uint32_t width, height, image_size;
  size_t bytes_in_file;  // pixel bytes that follow the headers
  size_t bytes_copied;   // how many of them the record must hold
};

TEST(ImageLoad, BmpCopiesOnlyWhatIsThere) {
  const BmpCase cases[] = {
      {"exact", 2, 2, 16, 16, 16},
      {"image size beyond the file", 2, 2, 16, 10, 10},
      {"image size beyond the pixel buffer", 2, 1, 1000, 20, 8},
      {"image size smaller than the buffer", 3, 3, 5, 36, 5},
      {"zero-sized image", 0, 7, 100, 50, 0},
  };
  for (const BmpCase& c : cases) {
    std::vector<uint8_t> pixel_bytes(c.bytes_in_file);
    // Values start at 1 so that a copied byte differs from the zero expected where nothing was
    // copied; the largest case has 50 bytes, so none wraps back to 0.
    for (size_t i = 0; i < pixel_bytes.size(); i++) pixel_bytes[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> file = bmp_bytes(c.width, c.height, c.image_size, pixel_bytes);
    // The quality is preset to 42 to show that a successful load leaves that field as the caller
    // had it.
    Image image = {0, 42, 0, 0, nullptr};
    ASSERT_EQ(image_load_memory(&image, file.data(), static_cast<int32_t>(file.size())), 0)
        << c.name;
    EXPECT_EQ(image.kind, image_kind_bmp);
    EXPECT_EQ(image.quality, 42) << "the loader never writes the quality";
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    // Holds for the 0 × 7 image too: a successful load gives a non-null buffer even when it has no
    // pixels.
    ASSERT_NE(image.pixels, nullptr);
    size_t capacity = size_t{c.width} * c.height * 4;
    for (size_t i = 0; i < capacity; i++) {
      // The rest of the buffer must read as zero, so a truncated file cannot expose uninitialised
      // memory.
      uint8_t expected = i < c.bytes_copied ? static_cast<uint8_t>(i + 1) : 0;
      ASSERT_EQ(image.pixels[i], expected) << c.name << " byte " << i;
    }
    image_release(&image);
  }
}

TEST(ImageLoad, FileLoadMatchesMemoryLoad) {
  TempDir dir;
  std::vector<uint8_t> file = bmp_bytes(1, 1, 4, {10, 20, 30, 40});
  write_file(dir.file("x.bmp"), file);
  Image image = {};
  ASSERT_EQ(image_load_file(&image, dir.file("x.bmp").c_str()), 0);
  EXPECT_EQ(image.kind, image_kind_bmp);
  // The pixels must equal the file's bytes from offset 54 on, in the same order, with no channel
  // swap.
  EXPECT_EQ(std::memcmp(image.pixels, file.data() + 54, 4), 0);
  image_release(&image);
}

TEST(ImageRelease, LeavesPixelsNullAndIsHarmlessTwice) {
  // 60 bytes are 3 × 5 pixels of 4 bytes.
  Image image = {image_kind_png, 0, 3, 5, static_cast<uint8_t*>(track_alloc(60))};
  image_release(&image);
  EXPECT_EQ(image.pixels, nullptr);
  // Release clears the pixel pointer but keeps the dimensions, so a non-zero width does not mean
  // that pixels are there. The null pointer is what makes the second call harmless.
  EXPECT_EQ(image.width, 3u);
  image_release(&image);
  EXPECT_EQ(image.pixels, nullptr);
}

// The returned value counts bytes, not elements: 3 elements of 2 bytes return 6. A full read
// advances the position, while a short one delivers what is left and leaves the position alone: 8
// asked at 5 of 10 returns 5 and stays at 5. In the overflow case 0x10000 × 0x10000 would wrap to
// 0 in 32 bits, yet it must act as a short read of all 10 bytes.
struct ReadCase {
  const char* name;
  int32_t start;  // position before the call
  uint32_t size, count;
  bool to_null;  // skip instead of copy
  int32_t returned;
  int32_t position;  // after the call
};

TEST(MemorySourceRead, DeliversAndKeepsPosition) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const ReadCase cases[] = {
      {"within", 2, 1, 4, false, 4, 6},
      {"exactly the rest", 6, 1, 4, false, 4, 10},
      {"short: 8 asked, 5 left", 5, 1, 8, false, 5, 5},
      {"nothing left", 10, 1, 1, false, 0, 10},
      {"zero bytes", 3, 1, 0, false, 0, 3},
      {"skip", 1, 1, 7, true, 7, 8},
      {"short skip", 8, 1, 7, true, 2, 8},
      {"elements of 2 bytes", 0, 2, 3, false, 6, 6},
      {"count that overflows 32 bits", 0, 0x10000, 0x10000, false, 10, 0},
  };
  for (const ReadCase& c : cases) {
    MemorySource source = {c.start, 10, data};
    // Larger than the 10 source bytes, so out[r] below stays inside the array even when everything
    // is delivered.
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    int32_t r = memory_source_read(c.to_null ? nullptr : out, c.size, c.count, &source);
    EXPECT_EQ(r, c.returned) << c.name;
    EXPECT_EQ(source.position, c.position) << c.name;
    if (!c.to_null) {
      for (int32_t i = 0; i < r; i++) EXPECT_EQ(out[i], data[c.start + i]) << c.name;
      // The first byte after the delivered ones must still hold the 0xEE fill; with r = 0 this
      // checks that nothing was written at all.
      EXPECT_EQ(out[r], 0xEE) << c.name << ": wrote past what it returned";
    }
  }
}

}  // namespace

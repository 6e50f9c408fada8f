// Opening streams: signature, header chunk and its checks, the diagnostic
// lines, the path variants, closing, and the result texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "png_oracle.h"
#include "test_util.h"

namespace {

// The codes from -10 to 1 have their own texts. The last three cases lie just outside that range
// on both sides, and far from it, and must all give the fallback text.
TEST(PngErrorText, EveryCode) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {1, "PNG done"},
      {0, "No error"},
      {-1, "Unknown file error."},
      {-2, "No PNG header found. Are you sure this is a PNG?"},
      {-3, "Failure while reading file."},
      {-4, "Reached end of file."},
      {-5, "CRC or chunk length error."},
      {-6, "Could not allocate memory."},
      {-7, "zlib reported an error."},
      {-8, "Unknown filter method used in scanline."},
      {-9, "The PNG is unsupported by korvex, too bad for you!"},
      {-10,
       "Wrong combination of arguments passed to png_open. You must use either a "
       "read_function or supply a file pointer to use."},
      {2, "Unknown error."},
      {-11, "Unknown error."},
      {1000, "Unknown error."},
  };
  for (const Case& c : cases) EXPECT_STREQ(png_error_text(c.code), c.text) << c.code;
}

// Needed for files put together by hand, whose length field must disagree with what a proper
// header chunk has.
const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Builds the 13 data bytes of a header chunk. The parameters are not in file order: interlace
// comes before the two defaulted methods here but is the last byte written. So (1, 1, 8, 2, 0, 7,
// 9) ends in the bytes 8, 2, 7, 9, 0.
std::vector<uint8_t> header_data(uint32_t width, uint32_t height, int depth, int color_type,
                                 int interlace, int compression = 0, int filter = 0) {
  std::vector<uint8_t> data;
  for (uint32_t v : {width, height}) {
    // Most significant byte first, so a width of 5 becomes 0, 0, 0, 5.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(v >> shift));
  }
  data.insert(data.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(color_type),
                           static_cast<uint8_t>(compression), static_cast<uint8_t>(filter),
                           static_cast<uint8_t>(interlace)});
  return data;
}

// Signature, a first chunk of the given type and data with a correct CRC,
// and IEND.
std::vector<uint8_t> file_with_header(const std::vector<uint8_t>& data, const char* type = "IHDR") {
  // With 13 data bytes the result is 45 bytes long: signature at 0 to 7, length at 8 to 11, type
  // at 12 to 15, data at 16 to 28, CRC at 29 to 32, then 12 bytes of IEND. The cuts and damaged
  // bytes in the Failures test count on these offsets.
  return oracle_png_join({{type, data}, {"IEND", {}}});
}

// Takes its own copy, so the caller's file stays whole for the next case. The size must not exceed
// the file's, because resize would then add zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

struct OpenResult {
  int result;
  std::string printed;
  png_stream stream;
};

// Opens a file held in memory and keeps the result code, the text printed and the stream. The
// source is local to this function, so a caller may look at the stream's header fields but must
// not read image data through it.
OpenResult open_memory(const std::vector<uint8_t>& file) {
  OpenResult r;
  // Gives the fields a known value even when the open fails before filling them.
  std::memset(&r.stream, 0, sizeof r.stream);
  MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
  // The capture has to begin before the open, since the diagnostic lines are printed to stdout
  // during that call.
  StdoutCapture capture;
  r.result = png_open_read(&r.stream, memory_source_read, &source);
  r.printed = capture.finish();
  return r;
}

// The cases also pin the order of the checks: signature, chunk length, data, CRC, then colour
// type, depth and interlace method. A file with several faults gets the code and the printed line
// of the first one only. Running out of data has two codes: inside the signature or the header's
// data it is png_end_of_file, but at the chunk's length or its CRC it is png_crc_error.
TEST(PngOpenRead, Failures) {
  const std::vector<uint8_t> rgba = file_with_header(header_data(3, 2, 8, 6, 0));
  std::vector<uint8_t> bad_signature = rgba;
  bad_signature[6] = ' ';
  std::vector<uint8_t> bad_crc = rgba;
  // Byte 30 is the second of the four CRC bytes, so the header's data are intact and only the CRC
  // comparison can fail.
  bad_crc[30] ^= 0x80;
  // A header chunk whose length field says 12, with 12 data bytes.
  std::vector<uint8_t> short_header(kSignature, kSignature + 8);
  short_header.insert(short_header.end(), {0, 0, 0, 12, 'I', 'H', 'D', 'R'});
  // Twelve data bytes and four CRC bytes, all zero. A wrong CRC would give the same result code,
  // so it is the printed "12" that shows the length was what got refused.
  short_header.resize(short_header.size() + 16, 0);
  std::vector<uint8_t> empty_header = short_header;
  // Byte 11 is the low byte of the length field, which turns 12 into 0.
  empty_header[11] = 0;
  // Longer than the eight signature bytes, so the answer must be a signature mismatch and not the
  // end of the file.
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1};

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int result;
    // An empty string is a demand too: the open must then print nothing.
    const char* printed;
  };
  const Case cases[] = {
      {"empty", {}, png_end_of_file, ""},
      {"seven signature bytes", cut(rgba, 7), png_end_of_file, ""},
      {"signature only", cut(rgba, 8), png_crc_error, ""},
      {"JPEG", jpeg, png_no_header, ""},
      {"seventh signature byte a space", bad_signature, png_no_header, ""},
      {"header length 12", short_header, png_crc_error, "12\n"},
      {"header length 0", empty_header, png_crc_error, "0\n"},
      {"header data cut short", cut(rgba, 28), png_end_of_file, ""},
      {"header CRC missing", cut(rgba, 31), png_crc_error, ""},
      {"header CRC damaged", bad_crc, png_crc_error, ""},
      {"palette, 8 bits", file_with_header(header_data(3, 2, 8, 3, 0)), png_unsupported,
       "png->color_type:3\n"},
      {"palette, 4 bits: colour type tested first", file_with_header(header_data(3, 2, 4, 3, 0)),
       png_unsupported, "png->color_type:3\n"},
      {"colour type 1", file_with_header(header_data(3, 2, 8, 1, 0)), png_unsupported,
       "png->color_type:1\n"},
      {"colour type 5", file_with_header(header_data(3, 2, 8, 5, 0)), png_unsupported,
       "png->color_type:5\n"},
      {"colour type 7", file_with_header(header_data(3, 2, 8, 7, 0)), png_unsupported,
       "png->color_type:7\n"},
      {"colour type 255", file_with_header(header_data(3, 2, 16, 255, 1)), png_unsupported,
       "png->color_type:255\n"},
      {"grey, 1 bit", file_with_header(header_data(3, 2, 1, 0, 0)), png_unsupported,
       "png->depth:1\n"},
      {"RGB, 0 bits, interlaced: depth tested first", file_with_header(header_data(3, 2, 0, 2, 1)),
       png_unsupported, "png->depth:0\n"},
      {"RGBA, interlaced", file_with_header(header_data(3, 2, 8, 6, 1)), png_unsupported,
       "png->interlace_method:1\n"},
      {"interlace method 9", file_with_header(header_data(3, 2, 16, 0, 9)), png_unsupported,
       "png->interlace_method:9\n"},
  };
  for (const Case& c : cases) {
    OpenResult r = open_memory(c.file);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.printed, c.printed) << c.name;
  }
}

// Opening checks neither the sizes nor the first chunk's name: 0 and 0xFFFFFFFF pass as width and
// height, and a chunk called ABCD is read as the header. Code that allocates from these fields has
// to do its own checks.
TEST(PngOpenRead, AcceptedHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t width;
    uint32_t height;
    int depth;
    int color_type;
    // Channels times bytes per sample: 16-bit RGB is 3 * 2 = 6, and 8-bit grey with alpha is 2 * 1
    // = 2.
    int bytes_per_pixel;
  };
  const Case cases[] = {
      {"grey", file_with_header(header_data(5, 7, 8, 0, 0)), 5, 7, 8, 0, 1},
      {"grey + alpha", file_with_header(header_data(5, 7, 8, 4, 0)), 5, 7, 8, 4, 2},
      {"RGB", file_with_header(header_data(5, 7, 8, 2, 0)), 5, 7, 8, 2, 3},
      {"RGBA", file_with_header(header_data(5, 7, 8, 6, 0)), 5, 7, 8, 6, 4},
      {"grey 16", file_with_header(header_data(5, 7, 16, 0, 0)), 5, 7, 16, 0, 2},
      {"grey + alpha 16", file_with_header(header_data(5, 7, 16, 4, 0)), 5, 7, 16, 4, 4},
      {"RGB 16", file_with_header(header_data(5, 7, 16, 2, 0)), 5, 7, 16, 2, 6},
      {"RGBA 16", file_with_header(header_data(5, 7, 16, 6, 0)), 5, 7, 16, 6, 8},
      {"width 0", file_with_header(header_data(0, 7, 8, 6, 0)), 0, 7, 8, 6, 4},
      {"height 0", file_with_header(header_data(5, 0, 8, 6, 0)), 5, 0, 8, 6, 4},
      {"largest sizes", file_with_header(header_data(0xFFFFFFFF, 0xFFFFFFFF, 8, 2, 0)), 0xFFFFFFFF,
       0xFFFFFFFF, 8, 2, 3},
      {"first chunk not named IHDR", file_with_header(header_data(5, 7, 8, 6, 0), "ABCD"), 5, 7, 8,
       6, 4},
  };
  for (const Case& c : cases) {
    OpenResult r = open_memory(c.file);
    // Stops the test here, because the fields compared below mean nothing after a failed open.
    ASSERT_EQ(r.result, 0) << c.name;
    EXPECT_EQ(r.printed, "") << c.name;
    EXPECT_EQ(r.stream.width, c.width) << c.name;
    EXPECT_EQ(r.stream.height, c.height) << c.name;
    EXPECT_EQ(r.stream.depth, c.depth) << c.name;
    EXPECT_EQ(r.stream.color_type, c.color_type) << c.name;
    EXPECT_EQ(r.stream.bytes_per_pixel, c.bytes_per_pixel) << c.name;
  }
}

// Compression method 7 and filter method 9 are accepted and stored as they are, whereas a non-zero
// interlace method makes the open fail.
TEST(PngOpenRead, StoresMethodsWithoutInterpretingThem) {
  OpenResult r = open_memory(file_with_header(header_data(1, 1, 8, 2, 0, 7, 9)));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.stream.compression_method, 7);
  EXPECT_EQ(r.stream.filter_method, 9);
  EXPECT_EQ(r.stream.interlace_method, 0);
}

// Acts like a source already at its end: it delivers nothing and counts its calls in the int
// behind the handle.
int32_t counting_read(void*, uint32_t, uint32_t, void* handle) {
  ++*static_cast<int*>(handle);
  return 0;
}

TEST(PngOpenRead, NeedsACallbackOrAFile) {
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(png_open_read(&stream, nullptr, nullptr), png_bad_arguments);
  // A callback with no handle is a valid combination.
  int calls = 0;
  EXPECT_EQ(png_open_read(&stream, counting_read, &calls), png_end_of_file);
  // The first read that comes back empty ends the open; there is no second try.
  EXPECT_EQ(calls, 1);
}

TEST(PngOpenOutput, NeedsACallbackOrAFile) {
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(png_open_output(&stream, nullptr, nullptr), png_bad_arguments);
  int handle = 0;
  // The handle is the address of an int and not a FILE, so this passes only while opening for
  // output just stores the handle and writes nothing through it.
  EXPECT_EQ(png_open_output(&stream, nullptr, &handle), 0);
  EXPECT_EQ(stream.handle, &handle);
  EXPECT_EQ(stream.read_function, nullptr);
}

// The FILE variants: reading skips chunks with fseek, writing goes through
// fwrite, and closing reports whether the buffered bytes reached the file.
TEST(PngPaths, WriteAndReadBackThroughFiles) {
  // The two directions are tested separately: libpng reads what png_put_data wrote, then
  // png_get_data reads what libpng wrote. An error made alike in the codec's writer and reader
  // would therefore still show.
  TempDir dir;
  std::vector<uint8_t> pixels(6 * 5 * 4);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 11);

  png_stream out;
  std::memset(&out, 0, sizeof out);
  ASSERT_EQ(png_open_output_path(&out, dir.file("a.png").c_str()), 0);
  // png_put_data takes the depth before the colour type (8, 6), while oracle_png_encode takes the
  // colour type first (6, 8).
  ASSERT_EQ(png_put_data(&out, 6, 5, 8, 6, pixels.data()), 0);
  // Must come before the file is read back, as bytes may still sit in the FILE's buffer until the
  // close.
  EXPECT_EQ(png_close_handle(&out), 0);
  OraclePngImage image;
  std::string error;
  ASSERT_TRUE(oracle_png_decode(read_file(dir.file("a.png")), &image, &error)) << error;
  EXPECT_EQ(image.pixels, pixels);

  // Read a copy with extra chunks around the image data back.
  OraclePngOptions options;
  options.before_idat = {{"tEXt", std::vector<uint8_t>(5000, 'x')}};
  // IDAT chunks of at most 17 bytes, with a foreign chunk among them, make the reader carry one
  // zlib stream across chunk borders and step over what is not image data.
  options.idat_sizes = {17};
  options.between_idat = {{"zzZz", {1, 2, 3}}};
  write_file(dir.file("b.png"), oracle_png_encode(pixels.data(), 6, 5, 6, 8, options));
  png_stream in;
  std::memset(&in, 0, sizeof in);
  ASSERT_EQ(png_open_read_path(&in, dir.file("b.png").c_str()), 0);
  std::vector<uint8_t> decoded(pixels.size());
  EXPECT_EQ(png_get_data(&in, decoded.data()), 0);
  EXPECT_EQ(decoded, pixels);
  EXPECT_EQ(png_close_handle(&in), 0);
}

TEST(PngPaths, FailedOpensLeaveTheStreamUntouched) {
  TempDir dir;
  png_stream stream;
  // A non-zero filling, so that an open which clears the stream before failing is noticed as well.
  std::memset(&stream, 0x3C, sizeof stream);
  png_stream before = stream;
  EXPECT_EQ(png_open_read_path(&stream, dir.file("missing.png").c_str()), png_file_error);
  EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0);
  // The parent folder does not exist, so the file cannot be created.
  EXPECT_EQ(png_open_output_path(&stream, dir.file("no/such/folder.png").c_str()), png_file_error);
  EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0);
}

// Here the file itself opens and it is the header that is refused. The handle must end up null,
// and a later close then reports png_file_error instead of closing the same FILE twice.
TEST(PngPaths, RefusedFileIsClosed) {
  TempDir dir;
  write_file(dir.file("p.png"), file_with_header(header_data(3, 2, 8, 3, 0)));
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  StdoutCapture capture;
  EXPECT_EQ(png_open_read_path(&stream, dir.file("p.png").c_str()), png_unsupported);
  EXPECT_EQ(capture.finish(), "png->color_type:3\n");
  EXPECT_EQ(stream.handle, nullptr);
  EXPECT_EQ(png_close_handle(&stream), png_file_error);
}

// Shows why the result of png_close_handle matters when writing: png_put_data can report success
// for bytes that never reach the file. /dev/full is a Linux device that fails every write as if
// the disk were full, so the test is skipped where it does not exist.
TEST(PngPaths, CloseReportsAFailedFlush) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  ASSERT_EQ(png_open_output_path(&stream, "/dev/full"), 0);
  uint8_t pixel[4] = {1, 2, 3, 4};
  // The few bytes fit in the FILE's buffer; the device refuses them at the
  // flush that fclose makes.
  EXPECT_EQ(png_put_data(&stream, 1, 1, 8, 6, pixel), 0);
  EXPECT_EQ(png_close_handle(&stream), png_file_error);
}

}  // namespace

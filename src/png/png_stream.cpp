// Stream set-up, byte input and output, the header chunk and the result
// texts of the PNG codec.
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "png/png.h"
#include "png/png_internal.h"

// Moves the codec's bytes between a png_stream and either the caller's callbacks or a C FILE, and
// accepts or refuses a file by its signature and header. A null callback means the handle is a
// FILE pointer; opening for one direction clears the other direction's callback. A successful open
// for reading leaves the stream just past the header's CRC, at the next chunk. The allocator pair
// is shared by the whole process, while the quiet state belongs to each thread.
const uint8_t png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

namespace {

void* default_alloc(uint32_t size) { return std::malloc(size); }
void default_free(void* block) { std::free(block); }

// The two pointers belong together: a block must be released by the partner of the function that
// allocated it.
PngAllocFunc alloc_function = default_alloc;
PngFreeFunc free_function = default_free;

constexpr uint32_t kHeaderLength = 13;  // IHDR data bytes (PNG section 11.2.2)

// Colour types the codec reads: grey, RGB, grey + alpha, RGBA. Palette (3)
// is refused, and so is every type the standard does not define.
bool supported_color_type(uint8_t color_type) {
  return color_type == 0 || color_type == 2 || color_type == 4 || color_type == 6;
}

}  // namespace

namespace {
thread_local bool quiet_thread = false;
thread_local bool held_back = false;
}  // namespace

// Affects the calling thread only. Either value also clears the held-back mark, so read
// png_quiet_held_back before calling this again.
void png_set_quiet(bool quiet) {
  quiet_thread = quiet;
  held_back = false;
}

bool png_quiet_held_back() { return held_back; }

// Asking has a side effect: on a quiet thread it records that a message was suppressed. Call it
// only when there is a message to print, as the refusals in png_read_header do.
bool png_may_print() {
  if (quiet_thread) held_back = true;
  return !quiet_thread;
}

void* png_alloc(uint32_t size) { return alloc_function(size); }
void png_free(void* block) { free_function(block); }

// Each null argument selects the default for that function alone, so passing just one custom
// function mixes it with malloc or free. Blocks still held from before the call will go to the new
// free function.
int png_init(PngAllocFunc alloc, PngFreeFunc free) {
  alloc_function = alloc != nullptr ? alloc : default_alloc;
  free_function = free != nullptr ? free : default_free;
  return png_ok;
}

// Returns the number of items read, so callers pass size 1 to compare the result with a byte
// count. A null buffer means skip: for a FILE the result is then fseek's, 0 on success, and not a
// count. A read callback gets the null buffer too and must handle it.
int32_t png_stream_read(png_stream* stream, void* buffer, uint32_t size, uint32_t count) {
  if (stream->read_function != nullptr) {
    return stream->read_function(buffer, size, count, stream->handle);
  }
  auto* file = static_cast<FILE*>(stream->handle);
  if (buffer != nullptr) return static_cast<int32_t>(std::fread(buffer, size, count, file));
  uint64_t distance = uint64_t{size} * count;
  // Where long has 32 bits, a distance above 2^31 − 1 does not fit fseek's offset, so the position
  // goes to the end of the file instead.
  if (distance > static_cast<uint64_t>(LONG_MAX)) return std::fseek(file, 0, SEEK_END);
  return std::fseek(file, static_cast<long>(distance), SEEK_CUR);
}

int32_t png_stream_write(png_stream* stream, const void* data, uint32_t size, uint32_t count) {
  if (stream->write_function != nullptr) {
    return stream->write_function(data, size, count, stream->handle);
  }
  return static_cast<int32_t>(std::fwrite(data, size, count, static_cast<FILE*>(stream->handle)));
}

void png_skip_chunk_rest(png_stream* stream, uint32_t length) {
  // The 4 extra bytes are the chunk's CRC: a 13-byte body skips 17. The sum saturates, since a
  // length near 2^32 would otherwise wrap to a skip of a few bytes.
  uint32_t distance = length <= UINT32_MAX - 4 ? length + 4 : UINT32_MAX;
  png_stream_read(stream, nullptr, 1, distance);
}

int png_read_u32(png_stream* stream, uint32_t* value) {
  uint8_t bytes[4];
  if (png_stream_read(stream, bytes, 1, 4) != 4) return -1;
  *value = png_load_u32(bytes);
  return 0;
}

int png_write_u32(png_stream* stream, uint32_t value) {
  uint8_t bytes[4];
  png_store_u32(bytes, value);
  return png_stream_write(stream, bytes, 1, 4) == 4 ? 0 : -1;
}

uint32_t png_chunk_crc(const uint8_t type[4], const uint8_t* data, uint32_t length) {
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32(crc, type, 4);
  // zlib's crc32 returns its initial value when given a null buffer, so an empty chunk passed with
  // null data would lose the CRC of its type without this test.
  if (length > 0) crc = crc32(crc, data, length);
  return static_cast<uint32_t>(crc);
}

int png_bytes_per_pixel(const png_stream* stream) {
  int channels;
  switch (stream->color_type) {
    case 0:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 3:
      channels = 1;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return -1;
  }
  // Whole bytes only: 16-bit RGBA gives 16 / 8 × 4 = 8 and 8-bit RGB gives 3, while a depth below
  // 8 gives 0.
  return stream->depth / 8 * channels;
}

int png_read_header(png_stream* stream) {
  uint32_t length;
  if (png_read_u32(stream, &length) != 0) return png_crc_error;
  // Checked before the body is read, because the buffer below has room for exactly 4 + 13 = 17
  // bytes.
  if (length != kHeaderLength) {
    if (png_may_print()) std::printf("%d\n", static_cast<int>(length));
    return png_crc_error;
  }
  // Type and data in one piece, since the CRC covers both.
  uint8_t chunk[4 + kHeaderLength];
  if (png_stream_read(stream, chunk, 1, sizeof chunk) != static_cast<int32_t>(sizeof chunk)) {
    return png_end_of_file;
  }
  uint32_t stored_crc;
  if (png_read_u32(stream, &stored_crc) != 0) return png_crc_error;
  if (stored_crc != png_chunk_crc(chunk, chunk + 4, kHeaderLength)) return png_crc_error;

  // The type is not compared with "IHDR": any first chunk of 13 bytes with a
  // valid CRC serves as the header.
  const uint8_t* data = chunk + 4;
  // Stored before the checks below, so a stream refused as unsupported still shows the values that
  // caused it.
  stream->width = png_load_u32(data);
  stream->height = png_load_u32(data + 4);
  stream->depth = data[8];
  stream->color_type = data[9];
  stream->compression_method = data[10];
  stream->filter_method = data[11];
  stream->interlace_method = data[12];

  if (!supported_color_type(stream->color_type)) {
    if (png_may_print()) std::printf("png->color_type:%d\n", stream->color_type);
    return png_unsupported;
  }
  if (stream->depth != 8 && stream->depth != 16) {
    if (png_may_print()) std::printf("png->depth:%d\n", stream->depth);
    return png_unsupported;
  }
  if (stream->interlace_method != 0) {
    if (png_may_print()) std::printf("png->interlace_method:%d\n", stream->interlace_method);
    return png_unsupported;
  }
  return png_ok;
}

int png_open_read(png_stream* stream, PngReadFunc read_function, void* handle) {
  stream->read_function = read_function;
  stream->handle = handle;
  stream->write_function = nullptr;
  if (read_function == nullptr && handle == nullptr) return png_bad_arguments;

  uint8_t signature[8];
  if (png_stream_read(stream, signature, 1, 8) != 8) return png_end_of_file;
  if (std::memcmp(signature, png_signature, 8) != 0) return png_no_header;

  int r = png_read_header(stream);
  // 0 marks "no usable value": the header was refused and nothing decodes.
  int bytes_per_pixel = png_bytes_per_pixel(stream);
  stream->bytes_per_pixel = static_cast<uint8_t>(bytes_per_pixel > 0 ? bytes_per_pixel : 0);
  return r;
}

int png_open_read_path(png_stream* stream, const char* path) {
  FILE* file = platform_fopen(path, "rb");
  if (file == nullptr) return png_file_error;
  int r = png_open_read(stream, nullptr, file);
  if (r != png_ok) {
    // The stream is not used after a failed open, so nobody else would
    // close the file.
    std::fclose(file);
    stream->handle = nullptr;
  }
  return r;
}

int png_open_output(png_stream* stream, PngWriteFunc write_function, void* handle) {
  stream->write_function = write_function;
  stream->handle = handle;
  stream->read_function = nullptr;
  return write_function == nullptr && handle == nullptr ? png_bad_arguments : png_ok;
}

int png_open_output_path(png_stream* stream, const char* path) {
  FILE* file = platform_fopen(path, "wb");
  if (file == nullptr) return png_file_error;
  return png_open_output(stream, nullptr, file);
}

// For streams whose handle is a FILE. fclose flushes buffered output, so a write error may first
// show here. The handle is cleared even on failure, as the FILE is gone either way, and a second
// call returns png_file_error.
int png_close_handle(png_stream* stream) {
  if (stream->handle == nullptr) return png_file_error;
  int r = std::fclose(static_cast<FILE*>(stream->handle));
  stream->handle = nullptr;
  return r == 0 ? png_ok : png_file_error;
}

// The texts are string literals: callers must not free them, and they stay valid for the whole
// run.
const char* png_error_text(int code) {
  switch (code) {
    case png_done:
      return "PNG done";
    case png_ok:
      return "No error";
    case png_file_error:
      return "Unknown file error.";
    case png_no_header:
      return "No PNG header found. Are you sure this is a PNG?";
    case png_read_failure:
      return "Failure while reading file.";
    case png_end_of_file:
      return "Reached end of file.";
    case png_crc_error:
      return "CRC or chunk length error.";
    case png_no_memory:
      return "Could not allocate memory.";
    case png_zlib_error:
      return "zlib reported an error.";
    case png_bad_filter:
      return "Unknown filter method used in scanline.";
    case png_unsupported:
      return "The PNG is unsupported by korvex, too bad for you!";
    case png_bad_arguments:
      return "Wrong combination of arguments passed to png_open. You must use either a "
             "read_function or supply a file pointer to use.";
    default:
      return "Unknown error.";
  }
}

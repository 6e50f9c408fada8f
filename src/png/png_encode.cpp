// Encoding: a minimal PNG file of signature, header, one IDAT chunk that
// holds the whole zlib stream of unfiltered rows, and IEND.
#include <zlib.h>

#include <cstring>

#include "png/png.h"
#include "png/png_internal.h"
#include "util/checked.h"

namespace {

const uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
const uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

// Writes of exactly count bytes; anything else is a failed write.
bool write_all(png_stream* stream, const void* data, uint32_t count) {
  return png_stream_write(stream, data, 1, count) == static_cast<int32_t>(count);
}

// Signature and header chunk, in four writes of 8, 4, 17 and 4 bytes.
int png_write_header(png_stream* stream) {
  uint8_t chunk[17];
  std::memcpy(chunk, kIhdr, 4);
  png_store_u32(chunk + 4, stream->width);
  png_store_u32(chunk + 8, stream->height);
  chunk[12] = stream->depth;
  chunk[13] = stream->color_type;
  chunk[14] = 0;  // compression method: deflate (PNG section 10)
  chunk[15] = 0;  // filter method: adaptive, every row filter type None here
  chunk[16] = 0;  // interlace method: none
  if (!write_all(stream, png_signature, 8) || png_write_u32(stream, 13) != 0 ||
      !write_all(stream, chunk, sizeof chunk) ||
      png_write_u32(stream, png_chunk_crc(chunk, chunk + 4, 13)) != 0) {
    return png_file_error;
  }
  return png_ok;
}

// chunk_image holds "IDAT", the n bytes of the zlib stream and room for the
// CRC, so that the whole chunk after its length goes out in one write.
int png_write_image_chunks(png_stream* stream, uint8_t* chunk_image, uint32_t n) {
  png_store_u32(chunk_image + 4 + n, png_chunk_crc(chunk_image, chunk_image + 4, n));
  if (png_write_u32(stream, n) != 0 || !write_all(stream, chunk_image, n + 8))
    return png_file_error;
  if (png_write_u32(stream, 0) != 0 || !write_all(stream, kIend, 4) ||
      png_write_u32(stream, png_chunk_crc(kIend, nullptr, 0)) != 0) {
    return png_file_error;
  }
  return png_ok;
}

}  // namespace

int png_put_data(png_stream* stream, uint32_t width, uint32_t height, uint8_t depth,
                 uint8_t color_type, const uint8_t* pixels) {
  stream->width = width;
  stream->height = height;
  stream->depth = depth;
  stream->color_type = color_type;
  int bytes_per_pixel = png_bytes_per_pixel(stream);
  stream->bytes_per_pixel = static_cast<uint8_t>(bytes_per_pixel > 0 ? bytes_per_pixel : 0);
  // Without a known pixel size the row length is undefined.
  if (bytes_per_pixel < 0) return png_unsupported;
  if (stream->write_function == nullptr && stream->handle == nullptr) return png_bad_arguments;

  // The filtered image is height rows of a filter byte and row_length
  // sample bytes; the chunk image adds the type and CRC to zlib's bound.
  // An image of no rows has no bytes, however wide it is.
  uint32_t row_length = 0;
  uint32_t filtered_size = 0;
  if (height > 0 &&
      (!checked_mul_u32(width, static_cast<uint32_t>(bytes_per_pixel), &row_length) ||
       row_length == UINT32_MAX || !checked_mul_u32(row_length + 1, height, &filtered_size))) {
    return png_unsupported;
  }
  uLong bound = compressBound(filtered_size);
  if (bound > UINT32_MAX - 8) return png_unsupported;
  if (pixels == nullptr && filtered_size > height) return png_bad_arguments;

  auto* filtered = static_cast<uint8_t*>(png_alloc(filtered_size > 0 ? filtered_size : 1));
  if (filtered == nullptr) return png_no_memory;
  for (uint32_t r = 0; r < height; r++) {
    uint8_t* row = filtered + size_t{r} * (1 + row_length);
    row[0] = 0;  // filter type None
    if (row_length > 0) std::memcpy(row + 1, pixels + size_t{r} * row_length, row_length);
  }

  auto* chunk_image = static_cast<uint8_t*>(png_alloc(static_cast<uint32_t>(bound) + 8));
  if (chunk_image == nullptr) {
    png_free(filtered);
    return png_no_memory;
  }
  std::memcpy(chunk_image, kIdat, 4);
  uLongf n = bound;
  int z = compress(chunk_image + 4, &n, filtered, filtered_size);
  png_free(filtered);
  // Everything is compressed before the first byte goes out, so a failure
  // here leaves the sink untouched rather than holding half a file.
  if (z != Z_OK) {
    png_free(chunk_image);
    return png_zlib_error;
  }

  int r = png_write_header(stream);
  if (r == png_ok) r = png_write_image_chunks(stream, chunk_image, static_cast<uint32_t>(n));
  png_free(chunk_image);
  return r;
}

// Decoding: the chunk loop up to IEND, IDAT data inflated into one buffer,
// and the scanline filters reversed straight into the caller's buffer.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "png/png.h"
#include "png/png_internal.h"
#include "util/checked.h"

namespace {

const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
const uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

// Filter types of PNG section 9.2.
enum : uint8_t {
  kFilterNone = 0,
  kFilterSub = 1,
  kFilterUp = 2,
  kFilterAverage = 3,
  kFilterPaeth = 4
};

// The filters below take the bytes per pixel either as a run-time value or as
// a std::integral_constant; the row loop uses the constant forms for every
// pixel size the codec reads (1, 2, 3, 4, 6 and 8 bytes), so that the
// distance to the left neighbour is known to the compiler.
template <class Bpp>
void sub_row(Bpp bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  const uint32_t n = bpp;
  uint32_t i = 0;
  for (; i < n && i < length; i++) out[i] = row[i];
  for (; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + out[i - n]);
}

void up_row(const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  if (prev == nullptr) {
    std::memcpy(out, row, length);
    return;
  }
  for (uint32_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

template <class Bpp>
void average_row(Bpp bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  const uint32_t n = bpp;
  uint32_t i = 0;
  if (prev == nullptr) {
    for (; i < n && i < length; i++) out[i] = row[i];
    for (; i < length; i++) out[i] = static_cast<uint8_t>(row[i] + (out[i - n] >> 1));
    return;
  }
  for (; i < n && i < length; i++) out[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  for (; i < length; i++) {
    out[i] = static_cast<uint8_t>(row[i] + ((unsigned{out[i - n]} + prev[i]) >> 1));
  }
}

template <class Bpp>
void paeth_row(Bpp bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  const uint32_t n = bpp;
  if (prev == nullptr) {
    // With the row above all zero the predictor always picks the left byte.
    sub_row(bpp, row, out, length);
    return;
  }
  uint32_t i = 0;
  // Left and upper left are zero for the first pixel: the predictor is b.
  for (; i < n && i < length; i++) out[i] = static_cast<uint8_t>(row[i] + prev[i]);
  // Pixel by pixel with the channels innermost: the channels of one pixel
  // are independent, so with n known the compiler can work on them side by
  // side, while each pixel still waits for its left neighbour.
  for (; i + n <= length; i += n) {
    for (uint32_t k = 0; k < n; k++) {
      // pa = |p − a| = |b − c|, pb = |a − c|, pc = |a + b − 2c| with
      // p = a + b − c; the comparisons keep the standard's order of ties.
      int a = out[i + k - n];
      int b = prev[i + k];
      int c = prev[i + k - n];
      int pa = b - c;
      int pb = a - c;
      int pc = pa + pb;
      pa = pa < 0 ? -pa : pa;
      pb = pb < 0 ? -pb : pb;
      pc = pc < 0 ? -pc : pc;
      int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      out[i + k] = static_cast<uint8_t>(row[i + k] + predictor);
    }
  }
  // A length that is not a whole number of pixels (only through the
  // exported single-row functions).
  for (; i < length; i++) {
    out[i] = static_cast<uint8_t>(row[i] + png_paeth_predictor(out[i - n], prev[i], prev[i - n]));
  }
}

// 16-bit samples are stored most significant byte first (PNG section 7.1)
// and handed out least significant byte first. Every filter works byte by
// byte at a distance of bytes_per_pixel, which is even at depth 16, so
// swapping before reconstruction equals swapping after it.
void swap_sample_bytes(uint8_t* row, uint32_t length) {
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    uint8_t high = row[i];
    row[i] = row[i + 1];
    row[i + 1] = high;
  }
}

template <class Bpp>
int unfilter_rows(Bpp bpp, png_stream* stream, uint8_t* buffer) {
  const uint32_t n = bpp;
  // Fits whenever there is a row: checked before the first chunk.
  const uint32_t length = n * stream->width;
  uint8_t* raw = stream->raw_data;
  const uint8_t* prev = nullptr;
  uint32_t pos = 0;
  uint32_t out = 0;
  // raw_size is height × (1 + length): the loop runs once per row, and
  // neither the row nor the target can reach past its buffer.
  while (pos < stream->raw_size) {
    uint8_t filter = raw[pos];
    pos++;
    if (filter > kFilterPaeth) return png_bad_filter;
    // Rows of width 0 are a filter byte alone, and the caller's buffer for
    // such an image may be null.
    if (length == 0) continue;
    uint8_t* row = raw + pos;
    uint8_t* target = buffer + out;
    if (stream->depth == 16) swap_sample_bytes(row, length);
    switch (filter) {
      case kFilterNone:
        std::memcpy(target, row, length);
        break;
      case kFilterSub:
        sub_row(bpp, row, target, length);
        break;
      case kFilterUp:
        up_row(row, target, prev, length);
        break;
      case kFilterAverage:
        average_row(bpp, row, target, prev, length);
        break;
      default:
        paeth_row(bpp, row, target, prev, length);
        break;
    }
    prev = target;
    pos += length;
    out += length;
  }
  return png_ok;
}

template <uint32_t N>
using Bytes = std::integral_constant<uint32_t, N>;

int png_unfilter_rows(png_stream* stream, uint8_t* buffer) {
  switch (stream->bytes_per_pixel) {
    case 1:
      return unfilter_rows(Bytes<1>{}, stream, buffer);
    case 2:
      return unfilter_rows(Bytes<2>{}, stream, buffer);
    case 3:
      return unfilter_rows(Bytes<3>{}, stream, buffer);
    case 4:
      return unfilter_rows(Bytes<4>{}, stream, buffer);
    case 6:
      return unfilter_rows(Bytes<6>{}, stream, buffer);
    case 8:
      return unfilter_rows(Bytes<8>{}, stream, buffer);
    default:
      return unfilter_rows(uint32_t{stream->bytes_per_pixel}, stream, buffer);
  }
}

int png_inflate_begin(png_stream* stream) {
  auto* z = static_cast<z_stream*>(png_alloc(sizeof(z_stream)));
  if (z == nullptr) return png_no_memory;
  // Cleared allocation hooks make zlib use its own default allocator.
  std::memset(z, 0, sizeof *z);
  stream->zstream = z;
  if (inflateInit(z) != Z_OK) return png_zlib_error;
  // The output window is the whole raw buffer, set once: every IDAT chunk's
  // data continue where the previous one stopped.
  z->next_out = stream->raw_data;
  z->avail_out = stream->raw_size;
  return png_ok;
}

int png_inflate_chunk(png_stream* stream, const uint8_t* data, uint32_t length) {
  z_stream* z = stream->zstream;
  if (z == nullptr) return png_no_memory;
  z->next_in = const_cast<Bytef*>(data);
  z->avail_in = length;
  int r = inflate(z, Z_SYNC_FLUSH);
  if (r != Z_OK && r != Z_STREAM_END) {
    if (z->msg != nullptr) std::printf("%s\n", z->msg);
    return png_zlib_error;
  }
  // Bytes that zlib left over: data after the end of the zlib stream, or more
  // data than the image has room for.
  if (z->avail_in != 0) return png_zlib_error;
  return png_ok;
}

int png_inflate_finish(png_stream* stream) {
  z_stream* z = stream->zstream;
  if (z == nullptr) return png_no_memory;
  int r = png_ok;
  if (inflateEnd(z) != Z_OK) {
    std::printf("ZLIB says: %s\n", z->msg != nullptr ? z->msg : "");
    r = png_zlib_error;
  }
  png_free(z);
  stream->zstream = nullptr;
  return r;
}

int png_read_image_chunk(png_stream* stream, uint32_t length) {
  if (stream->chunk_buffer == nullptr || stream->chunk_buffer_size < length) {
    if (stream->chunk_buffer != nullptr) png_free(stream->chunk_buffer);
    stream->chunk_buffer_size = 0;
    // At least one byte, so that an empty first IDAT does not look like a
    // failed allocation.
    stream->chunk_buffer = static_cast<uint8_t*>(png_alloc(length > 0 ? length : 1));
    if (stream->chunk_buffer == nullptr) return png_no_memory;
    stream->chunk_buffer_size = length;
  }
  if (png_stream_read(stream, stream->chunk_buffer, 1, length) != static_cast<int32_t>(length)) {
    return png_file_error;
  }
  uint32_t stored_crc;
  if (png_read_u32(stream, &stored_crc) != 0) return png_crc_error;
  if (stored_crc != png_chunk_crc(kIdat, stream->chunk_buffer, length)) return png_crc_error;
  return png_inflate_chunk(stream, stream->chunk_buffer, length);
}

// 0 to go on, 1 at IEND, or a negative code.
int png_next_chunk(png_stream* stream, uint32_t raw_size) {
  uint32_t length;
  if (png_read_u32(stream, &length) != 0) return png_file_error;
  uint8_t type[4];
  if (png_stream_read(stream, type, 1, 4) != 4) return png_file_error;
  if (std::memcmp(type, kIdat, 4) == 0) {
    if (stream->raw_data == nullptr) {
      stream->raw_data = static_cast<uint8_t*>(png_alloc(raw_size > 0 ? raw_size : 1));
      if (stream->raw_data == nullptr) return png_no_memory;
      stream->raw_size = raw_size;
    }
    if (stream->zstream == nullptr) {
      int r = png_inflate_begin(stream);
      if (r != png_ok) return r;
    }
    return png_read_image_chunk(stream, length);
  }
  if (std::memcmp(type, kIend, 4) == 0) return png_done;
  // Every other chunk (ancillary ones, PLTE, a second header) is skipped
  // with its CRC unchecked.
  png_skip_chunk_rest(stream, length);
  return png_ok;
}

}  // namespace

void png_unfilter_sub(uint32_t bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  sub_row(bpp, row, out, length);
}

void png_unfilter_up(uint32_t, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                     uint32_t length) {
  up_row(row, out, prev, length);
}

void png_unfilter_average(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                          uint32_t length) {
  average_row(bpp, row, out, prev, length);
}

void png_unfilter_paeth(uint32_t bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev,
                        uint32_t length) {
  paeth_row(bpp, row, out, prev, length);
}

int png_get_data(png_stream* stream, uint8_t* buffer) {
  stream->zstream = nullptr;
  stream->raw_data = nullptr;
  stream->raw_size = 0;
  stream->chunk_buffer = nullptr;
  stream->chunk_buffer_size = 0;

  // raw_size = height × (1 + width × bytes_per_pixel): each row is a filter
  // byte and its samples. It and the caller's height × width ×
  // bytes_per_pixel must fit in 32 bits, or the image is refused before
  // anything is read or allocated.
  // An image of no rows has no bytes at all, however wide it claims to be.
  uint32_t row_length;
  uint32_t image_size;
  uint32_t raw_size = 0;
  if (stream->bytes_per_pixel == 0) return png_unsupported;
  if (stream->height > 0 &&
      (!checked_mul_u32(stream->width, stream->bytes_per_pixel, &row_length) ||
       !checked_mul_u32(row_length, stream->height, &image_size) ||
       !checked_add_u32(image_size, stream->height, &raw_size))) {
    return png_unsupported;
  }

  int r = png_ok;
  while (r == png_ok) r = png_next_chunk(stream, raw_size);

  // Every raw byte must have come from the zlib stream: an image that ends
  // early (or has no IDAT at all) would otherwise hand out whatever the
  // allocator left in raw_data. Only an image without pixel bytes may do
  // without image data.
  if (r == png_done && raw_size > 0 &&
      (stream->zstream == nullptr || stream->zstream->avail_out != 0)) {
    r = png_zlib_error;
  }

  if (stream->chunk_buffer != nullptr) {
    png_free(stream->chunk_buffer);
    stream->chunk_buffer = nullptr;
    stream->chunk_buffer_size = 0;
  }
  if (stream->zstream != nullptr) png_inflate_finish(stream);

  if (r == png_done && stream->raw_data != nullptr) r = png_unfilter_rows(stream, buffer);
  if (r == png_done) r = png_ok;  // IEND with no pixel bytes and no IDAT
  if (stream->raw_data != nullptr) png_free(stream->raw_data);
  stream->raw_data = nullptr;
  stream->raw_size = 0;
  return r;
}

// Encoding, two ways. png_put_data: the image layer's fixed minimal file of
// signature, header, one IDAT chunk that holds the whole zlib stream of
// unfiltered rows, and IEND. png_write_filtered and the PngRowWriter
// (png_rows_begin / _write / _finish) behind it: rows filtered one by one
// (png_filter_row picks each row's filter type), compressed as they come
// and sent in IDAT chunks of at most 256 KiB, for the PNGs people get.
#include <zlib.h>

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "png/png.h"
#include "png/png_deflate.h"
#include "png/png_filter.h"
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

// ---- Filtered rows at a chosen level --------------------------------------

namespace {

constexpr uint32_t kIdatChunkSize = 256 * 1024;

// One chunk: length, type, data, CRC.
int write_chunk(png_stream* stream, const uint8_t type[4], const uint8_t* data, uint32_t n) {
  if (png_write_u32(stream, n) != 0 || !write_all(stream, type, 4) ||
      (n > 0 && !write_all(stream, data, n)) ||
      png_write_u32(stream, png_chunk_crc(type, data, n)) != 0) {
    return png_file_error;
  }
  return png_ok;
}

// Compressed bytes into IDAT chunks of kIdatChunkSize bytes, each sent as
// soon as it is full.
int collect_idat(void* user, const uint8_t* data, uint32_t size) {
  auto* w = static_cast<PngRowWriter*>(user);
  while (size > 0) {
    uint32_t room = kIdatChunkSize - w->idat_filled;
    uint32_t n = size < room ? size : room;
    std::memcpy(w->idat + w->idat_filled, data, n);
    w->idat_filled += n;
    data += n;
    size -= n;
    if (w->idat_filled == kIdatChunkSize) {
      int r = write_chunk(w->stream, kIdat, w->idat, kIdatChunkSize);
      if (r != png_ok) return r;
      w->idat_filled = 0;
    }
  }
  return png_ok;
}

// png_rows_begin, with png_write_filtered's check for missing pixels at its
// place among the others.
int begin_rows(PngRowWriter* w, png_stream* stream, uint32_t width, uint32_t height,
               uint8_t color_type, int deflate_kind, int level, bool pixels_missing) {
  std::memset(w, 0, sizeof *w);
  w->stream = stream;
  stream->width = width;
  stream->height = height;
  stream->depth = 8;
  stream->color_type = color_type;
  int bytes_per_pixel = png_bytes_per_pixel(stream);
  if (bytes_per_pixel < 0 || color_type == 3) return w->result = png_unsupported;
  stream->bytes_per_pixel = static_cast<uint8_t>(bytes_per_pixel);
  if (!png_deflate_available(deflate_kind, level)) return w->result = png_bad_arguments;
  if (stream->write_function == nullptr && stream->handle == nullptr) {
    return w->result = png_bad_arguments;
  }

  // The filtered image (height rows of a filter byte and row_length bytes)
  // must have a 32-bit size, as every PNG reader of this codec assumes.
  uint32_t row_length = 0;
  uint32_t filtered_size = 0;
  if (!checked_mul_u32(width, static_cast<uint32_t>(bytes_per_pixel), &row_length) ||
      row_length == UINT32_MAX || !checked_mul_u32(row_length + 1, height, &filtered_size)) {
    return w->result = png_unsupported;
  }
  if (pixels_missing && row_length > 0 && height > 0) return w->result = png_bad_arguments;
  w->row_length = row_length;
  w->rows_left = height;
  w->bytes_per_pixel = static_cast<uint32_t>(bytes_per_pixel);

  // Working memory: the five candidate rows, each behind its filter byte,
  // and the previous row (zeros above the first row).
  uint32_t candidates_size = 0;
  if (!checked_mul_u32(row_length + 1, kFilterCount + 1, &candidates_size)) {
    return w->result = png_unsupported;
  }
  w->candidates = static_cast<uint8_t*>(png_alloc(candidates_size));
  if (w->candidates == nullptr) return w->result = png_no_memory;
  w->previous = w->candidates + size_t{kFilterCount} * (row_length + 1) + 1;
  std::memset(w->previous - 1, 0, row_length + 1);
  for (int f = 0; f < kFilterCount; f++) {
    w->candidates[static_cast<size_t>(f) * (row_length + 1)] = static_cast<uint8_t>(f);
  }
  w->idat = static_cast<uint8_t*>(png_alloc(kIdatChunkSize));
  if (w->idat == nullptr) {
    png_rows_abort(w);
    return w->result = png_no_memory;
  }
  PngDeflateSink sink = {collect_idat, w};
  int r = png_deflater_start(&w->deflater, deflate_kind, level, &sink);
  if (r == png_ok) r = png_write_header(stream);
  if (r != png_ok) {
    png_rows_abort(w);
    return w->result = r;
  }
  return png_ok;
}

}  // namespace

int png_rows_begin(PngRowWriter* w, png_stream* stream, uint32_t width, uint32_t height,
                   uint8_t color_type, int deflate_kind, int level) {
  return begin_rows(w, stream, width, height, color_type, deflate_kind, level, false);
}

int png_rows_write(PngRowWriter* w, const uint8_t* rows, uint32_t count) {
  if (w->result != png_ok) return w->result;
  if (count > w->rows_left || (rows == nullptr && count > 0 && w->row_length > 0)) {
    return w->result = png_bad_arguments;
  }
  uint8_t* out[kFilterCount];
  for (int f = 0; f < kFilterCount; f++) {
    out[f] = w->candidates + static_cast<size_t>(f) * (w->row_length + 1) + 1;
  }
  const uint8_t* prev = w->previous;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* row = rows + size_t{i} * w->row_length;
    int best = png_filter_row(row, prev, w->row_length, w->bytes_per_pixel, out, true);
    w->result = png_deflater_put(w->deflater, out[best] - 1, w->row_length + 1);
    if (w->result != png_ok) return w->result;
    prev = row;
  }
  // The last row filters the next call's first.
  if (count > 0 && w->row_length > 0) std::memcpy(w->previous, prev, w->row_length);
  w->rows_left -= count;
  return png_ok;
}

int png_rows_finish(PngRowWriter* w) {
  if (w->result == png_ok && w->rows_left != 0) w->result = png_bad_arguments;
  if (w->result == png_ok) w->result = png_deflater_finish(w->deflater);
  if (w->result == png_ok && w->idat_filled > 0) {
    w->result = write_chunk(w->stream, kIdat, w->idat, w->idat_filled);
  }
  if (w->result == png_ok) w->result = write_chunk(w->stream, kIend, nullptr, 0);
  int result = w->result;
  png_rows_abort(w);
  w->result = result;
  return result;
}

void png_rows_abort(PngRowWriter* w) {
  png_deflater_free(w->deflater);
  w->deflater = nullptr;
  png_free(w->idat);
  w->idat = nullptr;
  png_free(w->candidates);
  w->candidates = nullptr;
  w->previous = nullptr;
  if (w->result == png_ok) w->result = png_bad_arguments;
}

int png_write_filtered(png_stream* stream, uint32_t width, uint32_t height, uint8_t color_type,
                       const uint8_t* pixels, int level) {
  PngRowWriter w;
  int r =
      begin_rows(&w, stream, width, height, color_type, png_deflate_zlib, level, pixels == nullptr);
  if (r != png_ok) return r;
  r = png_rows_write(&w, pixels, height);
  if (r != png_ok) {
    png_rows_abort(&w);
    return r;
  }
  return png_rows_finish(&w);
}

// Decoding: the chunk loop up to IEND, each IDAT chunk's data handed to the
// inflater (png_inflate.cpp), and the complete rows of its window
// reconstructed (png_filter.cpp) into the consumer's strips.
#include <cstdio>
#include <cstring>

#include "png/png.h"
#include "png/png_decode_internal.h"
#include "png/png_filter.h"
#include "png/png_internal.h"
#include "util/checked.h"

namespace {

const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
const uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

// ---- Row decoding state ----

// Rows per strip handed to the consumer, and rows per inflate window: a
// JPEG MCU row.
constexpr uint32_t kStripRows = 8;
constexpr uint32_t kWholeWindowSize = 64 * 1024;

void reconstruct_rows(uint32_t bpp, RowDecoder* d, uint32_t complete_rows) {
  png_stream* s = d->stream;
  while (!d->bad_filter && d->window_done < complete_rows) {
    // A strip never crosses a multiple of 8 rows: consumers work in groups
    // of 8 rows (JPEG MCU rows).
    uint32_t count = complete_rows - d->window_done;
    uint32_t to_boundary = kStripRows - d->rows_out % kStripRows;
    if (count > to_boundary) count = to_boundary;
    uint8_t* strip = d->consumer != nullptr
                         ? d->consumer->strip(d->consumer->user, d->rows_out, count)
                         : d->own_strip;
    const uint8_t* prev = d->rows_out == 0 ? nullptr : d->prev;
    uint32_t good = 0;
    for (; good < count; good++) {
      uint8_t* raw = d->window + size_t{d->window_done + good} * d->raw_row;
      uint8_t* out = strip + size_t{good} * d->row_length;
#if defined(__SSE2__)
      // Two Paeth rows in a row (the common case in pictures that encoders
      // filter adaptively) share one pass.
      if (bpp == 4) {
        uint8_t* next_raw = raw + d->raw_row;
        if (good + 1 < count && prev != nullptr && s->depth == 8 && raw[0] == kFilterPaeth &&
            next_raw[0] == kFilterPaeth) {
          png_unfilter_paeth_rows2(raw + 1, out, prev, next_raw + 1, out + d->row_length,
                                   d->row_length);
          prev = out + d->row_length;
          good++;
          continue;
        }
      }
#endif
      if (!png_unfilter_row(bpp, s->depth, raw, out, prev, d->row_length)) {
        d->bad_filter = true;
        break;
      }
      prev = out;
    }
    // The strip's memory is the consumer's to reuse: the reference row for
    // the next strip is kept here.
    if (good > 0 && d->row_length > 0) std::memcpy(d->prev, prev, d->row_length);
    if (good > 0 && d->consumer != nullptr) d->consumer->rows(d->consumer->user, d->rows_out, good);
    d->rows_out += good;
    d->window_done += good;
  }
}

}  // namespace

void reconstruct_complete_rows(RowDecoder* d) {
  uint32_t filled = d->produced - d->window_base;
  uint32_t complete = d->raw_row == 0 ? 0 : filled / d->raw_row;
  reconstruct_rows(d->stream->bytes_per_pixel, d, complete);
}

// Where the inflater writes next, and how much room is left there; a full
// window is reconstructed and started again first.
uint8_t* window_next(RowDecoder* d, uint32_t* room) {
  uint32_t filled = d->produced - d->window_base;
  if (filled == d->window_size && d->produced < d->raw_size) {
    reconstruct_complete_rows(d);
    d->window_base = d->produced;
    d->window_done = 0;
    filled = 0;
  }
  uint32_t size = d->window_size;
  if (d->raw_size - d->window_base < size) size = d->raw_size - d->window_base;
  *room = size - filled;
  return d->window + filled;
}

// The inflate window and, after it, the reference row: one block.
bool allocate_window(RowDecoder* d, uint32_t window_size) {
  uint32_t size;
  d->window = nullptr;
  d->prev = nullptr;
  if (!checked_add_u32(window_size, d->row_length, &size)) return false;
  d->window = static_cast<uint8_t*>(png_alloc(size > 0 ? size : 1));
  if (d->window == nullptr) return false;
  d->prev = d->window + window_size;
  d->window_size = window_size;
  return true;
}

namespace {

int png_read_image_chunk(RowDecoder* d, uint32_t length) {
  png_stream* stream = d->stream;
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
#if defined(PIXFOLD_HAVE_ISAL)
  if (d->fast) return fast_inflate_chunk(d, stream->chunk_buffer, length);
#endif
  return png_inflate_chunk(d, stream->chunk_buffer, length);
}

// The buffers of a pass, made at the first IDAT chunk. zlib gets a window of
// a few rows, unless the stream asks for a deflate window under 32 KiB:
// then zlib's acceptance of distances depends on how much output one call
// sees, so it gets the whole image in one window as it always did.
int begin_image_data(RowDecoder* d) {
  png_stream* stream = d->stream;
  // Small images get a window of all their rows.
  uint32_t rows =
      stream->height < kStripRows || d->raw_size <= kWholeWindowSize ? stream->height : kStripRows;
  uint32_t window_size;
  if (!checked_mul_u32(rows, d->raw_row, &window_size)) return png_no_memory;
  d->window_rows = rows;
  if (!allocate_window(d, window_size)) return png_no_memory;
  uint32_t strip_size = kStripRows * d->row_length;
  if (d->consumer == nullptr) {
    d->own_strip = static_cast<uint8_t*>(png_alloc(strip_size > 0 ? strip_size : 1));
  }
  if (d->consumer == nullptr && d->own_strip == nullptr) return png_no_memory;
  stream->raw_data = d->window;
  stream->raw_size = d->raw_size;
#if defined(PIXFOLD_HAVE_ISAL)
  if (d->fast) return fast_inflate_begin(d);
#endif
  if (stream->zstream == nullptr) return png_inflate_begin(stream);
  return png_ok;
}

// 0 to go on, 1 at IEND, or a negative code.
int png_next_chunk(RowDecoder* d) {
  png_stream* stream = d->stream;
  uint32_t length;
  if (png_read_u32(stream, &length) != 0) return png_file_error;
  uint8_t type[4];
  if (png_stream_read(stream, type, 1, 4) != 4) return png_file_error;
  if (std::memcmp(type, kIdat, 4) == 0) {
    if (d->window == nullptr) {
      int r = begin_image_data(d);
      if (r != png_ok) return r;
    }
    return png_read_image_chunk(d, length);
  }
  if (std::memcmp(type, kIend, 4) == 0) return png_done;
  // Every other chunk (ancillary ones, PLTE, a second header) is skipped
  // with its CRC unchecked.
  png_skip_chunk_rest(stream, length);
  return png_ok;
}

int decode_rows(png_stream* stream, const PngRowConsumer* consumer, bool fast,
                bool checked = true) {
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
  uint32_t row_length = 0;
  uint32_t image_size;
  uint32_t raw_size = 0;
  if (stream->bytes_per_pixel == 0) return png_unsupported;
  if (stream->height > 0 &&
      (!checked_mul_u32(stream->width, stream->bytes_per_pixel, &row_length) ||
       !checked_mul_u32(row_length, stream->height, &image_size) ||
       !checked_add_u32(image_size, stream->height, &raw_size))) {
    return png_unsupported;
  }

  RowDecoder d = {};
  d.stream = stream;
  d.consumer = consumer;
  d.fast = fast;
  d.checked = checked;
  d.row_length = row_length;
  d.raw_row = stream->height > 0 ? row_length + 1 : 0;
  d.raw_size = raw_size;

  int r = png_ok;
  while (r == png_ok) r = png_next_chunk(&d);

  // Every raw byte must have come from the deflate stream: an image that
  // ends early (or has no IDAT at all) would otherwise hand out undefined
  // rows. Only an image without pixel bytes may do without image data.
  if (r == png_done && raw_size > 0 && (d.window == nullptr || d.produced != raw_size)) {
    r = png_zlib_error;
  }
  if (fast && r == png_done && raw_size > 0 && !d.finished) r = png_fast_refused;
  if (fast && r != png_done) r = png_fast_refused;
#if defined(PIXFOLD_HAVE_ISAL)
  // The walk must have seen the final block end where ISA-L did.
  if (fast && checked && d.isal != nullptr &&
      (d.check == nullptr || d.check_result != deflate_check_end)) {
    r = png_fast_refused;
  }
#endif

  if (stream->chunk_buffer != nullptr) {
    png_free(stream->chunk_buffer);
    stream->chunk_buffer = nullptr;
    stream->chunk_buffer_size = 0;
  }
  if (stream->zstream != nullptr) png_inflate_finish(stream);
#if defined(PIXFOLD_HAVE_ISAL)
  if (d.isal != nullptr) png_free(d.isal);
  if (d.check != nullptr) png_free(d.check);
#endif

  if (r == png_done && d.bad_filter) r = png_bad_filter;
  // IEND after every row, or after none for an image without pixel bytes.
  if (r == png_done) r = png_ok;
  if (d.window != nullptr) png_free(d.window);
  if (d.own_strip != nullptr) png_free(d.own_strip);
  stream->raw_data = nullptr;
  stream->raw_size = 0;
  return r;
}

// png_get_data's consumer: rows go straight into the caller's buffer.
struct BufferTarget {
  uint8_t* buffer;
  uint32_t row_length;
};

uint8_t* buffer_strip(void* user, uint32_t first_row, uint32_t) {
  auto* t = static_cast<BufferTarget*>(user);
  return t->buffer + size_t{first_row} * t->row_length;
}

void buffer_rows(void*, uint32_t, uint32_t) {}

}  // namespace

int png_get_data(png_stream* stream, uint8_t* buffer) {
  BufferTarget target = {buffer, stream->width * stream->bytes_per_pixel};
  PngRowConsumer consumer = {buffer_strip, buffer_rows, &target};
  return decode_rows(stream, &consumer, false);
}

int png_decode_rows(png_stream* stream, const PngRowConsumer* consumer, int inflater) {
#if defined(PIXFOLD_HAVE_ISAL)
  return decode_rows(stream, consumer, inflater != png_inflater_zlib,
                     inflater != png_inflater_fast_unchecked);
#else
  static_cast<void>(inflater);
  return decode_rows(stream, consumer, false);
#endif
}

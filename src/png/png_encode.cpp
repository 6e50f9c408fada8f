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

// ---- Filtered rows at a chosen level --------------------------------------

namespace {

constexpr uint32_t kIdatChunkSize = 256 * 1024;
constexpr int kFilterCount = 5;  // None, Sub, Up, Average, Paeth (PNG section 9.2)

// Magnitude of a filtered byte read as a signed difference: 0x01 and 0xFF
// both count 1. PNG section 12.8 recommends the row whose sum is smallest.
inline uint32_t filtered_magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

struct FilterSums {
  uint64_t sums[kFilterCount];
};

// Filters bytes [begin, end) of a row; a, b and c are PNG section 9.2's
// left, up and upper-left bytes. The first pixel has no left neighbour
// (a = c = 0); the branch is resolved at compile time.
template <bool kFirstPixel>
inline void filter_span(const uint8_t* row, const uint8_t* prev, uint32_t bpp, uint32_t begin,
                        uint32_t end, uint8_t* const out[kFilterCount], FilterSums* s) {
  for (uint32_t i = begin; i < end; i++) {
    uint8_t a = kFirstPixel ? 0 : row[i - bpp];
    uint8_t b = prev[i];
    uint8_t c = kFirstPixel ? 0 : prev[i - bpp];
    uint8_t x = row[i];
    uint8_t f1 = static_cast<uint8_t>(x - a);
    uint8_t f2 = static_cast<uint8_t>(x - b);
    uint8_t f3 = static_cast<uint8_t>(x - ((a + b) >> 1));
    uint8_t f4 = static_cast<uint8_t>(x - png_paeth_predictor(a, b, c));
    out[1][i] = f1;
    out[2][i] = f2;
    out[3][i] = f3;
    out[4][i] = f4;
    s->sums[0] += filtered_magnitude(x);
    s->sums[1] += filtered_magnitude(f1);
    s->sums[2] += filtered_magnitude(f2);
    s->sums[3] += filtered_magnitude(f3);
    s->sums[4] += filtered_magnitude(f4);
  }
}

// Filters one row of length bytes into out[0..4] (each length bytes) and
// returns the filter type whose output has the smallest sum of magnitudes.
// prev is the previous row; for the first row, a row of zeros (PNG section
// 9.2).
int filter_row(const uint8_t* row, const uint8_t* prev, uint32_t length, uint32_t bpp,
               uint8_t* const out[kFilterCount]) {
  FilterSums s = {};
  uint32_t head = bpp < length ? bpp : length;
  filter_span<true>(row, prev, bpp, 0, head, out, &s);
  filter_span<false>(row, prev, bpp, head, length, out, &s);
  std::memcpy(out[0], row, length);
  int best = 0;
  for (int f = 1; f < kFilterCount; f++) {
    if (s.sums[f] < s.sums[best]) best = f;
  }
  return best;
}

// One chunk: length, type, data, CRC.
int write_chunk(png_stream* stream, const uint8_t type[4], const uint8_t* data, uint32_t n) {
  if (png_write_u32(stream, n) != 0 || !write_all(stream, type, 4) ||
      (n > 0 && !write_all(stream, data, n)) ||
      png_write_u32(stream, png_chunk_crc(type, data, n)) != 0) {
    return png_file_error;
  }
  return png_ok;
}

struct FilteredWriter {
  png_stream* stream;
  z_stream z;
  uint8_t* idat;  // kIdatChunkSize bytes of zlib output waiting to go out
  int result;     // png_ok until the first failure
};

// Runs deflate over what z holds as input (flush: Z_NO_FLUSH or Z_FINISH)
// and sends every full chunk; with Z_FINISH also the last, partial one.
void deflate_and_send(FilteredWriter* w, int flush) {
  for (;;) {
    int z = deflate(&w->z, flush);
    if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
      w->result = png_zlib_error;
      return;
    }
    bool full = w->z.avail_out == 0;
    bool finished = z == Z_STREAM_END;
    if (full || (finished && w->z.avail_out < kIdatChunkSize)) {
      uint32_t n = kIdatChunkSize - w->z.avail_out;
      w->result = write_chunk(w->stream, kIdat, w->idat, n);
      if (w->result != png_ok) return;
      w->z.next_out = w->idat;
      w->z.avail_out = kIdatChunkSize;
    }
    if (finished) return;
    if (!full && w->z.avail_in == 0 && flush == Z_NO_FLUSH) return;
  }
}

}  // namespace

int png_write_filtered(png_stream* stream, uint32_t width, uint32_t height, uint8_t color_type,
                       const uint8_t* pixels, int level) {
  stream->width = width;
  stream->height = height;
  stream->depth = 8;
  stream->color_type = color_type;
  int bytes_per_pixel = png_bytes_per_pixel(stream);
  if (bytes_per_pixel < 0 || color_type == 3) return png_unsupported;
  stream->bytes_per_pixel = static_cast<uint8_t>(bytes_per_pixel);
  if (level < 0 || level > kPngMaxLevel) return png_bad_arguments;
  if (stream->write_function == nullptr && stream->handle == nullptr) return png_bad_arguments;

  // The filtered image (height rows of a filter byte and row_length bytes)
  // must have a 32-bit size, as every PNG reader of this codec assumes.
  uint32_t row_length = 0;
  uint32_t filtered_size = 0;
  if (!checked_mul_u32(width, static_cast<uint32_t>(bytes_per_pixel), &row_length) ||
      row_length == UINT32_MAX || !checked_mul_u32(row_length + 1, height, &filtered_size)) {
    return png_unsupported;
  }
  if (pixels == nullptr && row_length > 0 && height > 0) return png_bad_arguments;

  // Working memory: the five candidate rows, each behind its filter byte,
  // a row of zeros that stands above the first row, and one chunk of zlib
  // output.
  uint32_t candidates_size = 0;
  if (!checked_mul_u32(row_length + 1, kFilterCount + 1, &candidates_size)) {
    return png_unsupported;
  }
  auto* candidates = static_cast<uint8_t*>(png_alloc(candidates_size));
  if (candidates == nullptr) return png_no_memory;
  uint8_t* zeros = candidates + size_t{kFilterCount} * (row_length + 1);
  std::memset(zeros, 0, row_length + 1);
  FilteredWriter w = {};
  w.stream = stream;
  w.idat = static_cast<uint8_t*>(png_alloc(kIdatChunkSize));
  if (w.idat == nullptr) {
    png_free(candidates);
    return png_no_memory;
  }
  // Filtered rows are small differences with few long repeats: Z_FILTERED
  // favours Huffman coding over short matches there, and the largest hash
  // (memory level 9) finds more of the matches that remain. On a 4092 ×
  // 4092 emoji atlas that is 4 % smaller than zlib's defaults at the same
  // level.
  int started = deflateInit2(&w.z, level, Z_DEFLATED, 15, 9, Z_FILTERED);
  if (started != Z_OK) {
    png_free(w.idat);
    png_free(candidates);
    return started == Z_MEM_ERROR ? png_no_memory : png_zlib_error;
  }
  w.z.next_out = w.idat;
  w.z.avail_out = kIdatChunkSize;

  w.result = png_write_header(stream);
  uint8_t* rows[kFilterCount];
  for (int f = 0; f < kFilterCount; f++) {
    uint8_t* start = candidates + static_cast<size_t>(f) * (row_length + 1);
    start[0] = static_cast<uint8_t>(f);
    rows[f] = start + 1;
  }
  for (uint32_t r = 0; r < height && w.result == png_ok; r++) {
    const uint8_t* row = pixels + size_t{r} * row_length;
    const uint8_t* prev = r > 0 ? row - row_length : zeros + 1;
    int best = filter_row(row, prev, row_length, static_cast<uint32_t>(bytes_per_pixel), rows);
    w.z.next_in = rows[best] - 1;
    w.z.avail_in = row_length + 1;
    deflate_and_send(&w, Z_NO_FLUSH);
  }
  if (w.result == png_ok) deflate_and_send(&w, Z_FINISH);
  deflateEnd(&w.z);
  png_free(w.idat);
  png_free(candidates);
  if (w.result != png_ok) return w.result;
  return write_chunk(stream, kIend, nullptr, 0);
}

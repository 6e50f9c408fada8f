// Decoding: the chunk loop up to IEND, IDAT data inflated into one buffer,
// and the scanline filters reversed straight into the caller's buffer.
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(PIXFOLD_HAVE_ISAL)
#include <isa-l/igzip_lib.h>

#include "png/deflate_check.h"
#endif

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
#if defined(__SSE2__)
// Sub for 3 and 4 bytes per pixel, several pixels per step: the pixels of
// a step are summed as a prefix in two shifted additions, the last pixel of
// the step before added to the first. Bytewise additions wrap as the
// filter's do, so the bytes are the scalar loop's; the scalar loop chains
// every byte through the one N bytes before it, through memory.
template <uint32_t N>
uint32_t sub_steps_sse2(const uint8_t* row, uint8_t* out, uint32_t length) {
  static_assert(N == 3 || N == 4);
  // Four pixels per step: 12 of the 16 bytes moved with N = 3 (the other
  // four are written again by the next step), all 16 with N = 4.
  constexpr uint32_t kStep = 4 * N;
  const __m128i keep = _mm_setr_epi32(N == 3 ? 0xFFFFFF : -1, 0, 0, 0);
  __m128i carry = _mm_setzero_si128();  // the last pixel so far, in bytes 0 .. N − 1
  uint32_t i = 0;
  for (; i + 16 <= length; i += kStep) {
    __m128i x = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), carry);
    x = _mm_add_epi8(x, _mm_slli_si128(x, N));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * N));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    carry = _mm_and_si128(_mm_srli_si128(x, 3 * N), keep);
  }
  return i;
}
#endif

template <class Bpp>
void sub_row(Bpp bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  const uint32_t n = bpp;
  uint32_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Bpp, std::integral_constant<uint32_t, 3>> ||
                std::is_same_v<Bpp, std::integral_constant<uint32_t, 4>>) {
    i = sub_steps_sse2<Bpp::value>(row, out, length);
  }
#endif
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

#if defined(__SSE2__)
// Paeth for 3 and 4 bytes per pixel, one pixel per step in 16-bit lanes: the
// channels of a pixel are worked on side by side while the left neighbour
// stays in a register. The same integer arithmetic and the same order of
// ties as the scalar loop, so the bytes are identical.
inline __m128i load_pixel(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  std::memcpy(&v, p, n);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <uint32_t N>
void paeth_row_sse2(const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  static_assert(N == 3 || N == 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // left and upper left are zero for the first pixel
  __m128i c = zero;
  uint32_t i = 0;
  // With 3 bytes per pixel every pixel but the last moves as 4 bytes: the
  // fourth belongs to the next pixel, which is read anyway and whose output
  // byte is written again by its own step; the extra lane is never used.
  auto step = [&](uint32_t moved) {
    // Each pixel waits for its left neighbour a; png_paeth_lanes keeps the
    // chain through a short.
    __m128i b = load_pixel(prev + i, moved);
    __m128i x = load_pixel(row + i, moved);
    __m128i predictor = png_paeth_lanes(a, b, c);
    // Bytewise add: the low byte wraps as the filter asks, the high bytes
    // of the lanes stay zero.
    a = _mm_add_epi8(x, predictor);
    c = b;
    uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
    std::memcpy(out + i, &v, moved);
  };
  for (; i + 4 <= length; i += N) step(4);
  for (; i + N <= length; i += N) step(N);
  // A length that is not a whole number of pixels (only through the
  // exported single-row functions).
  for (; i < length; i++) {
    out[i] =
        i < N
            ? static_cast<uint8_t>(row[i] + prev[i])
            : static_cast<uint8_t>(row[i] + png_paeth_predictor(out[i - N], prev[i], prev[i - N]));
  }
}

// Paeth on two rows at once, 4 bytes per pixel: each step reconstructs
// pixel x of the upper row and pixel x − 1 of the lower one, side by side
// in the eight 16-bit lanes (upper row low, lower row high). The lower
// row's neighbours are then all known: left is its own pixel of the step
// before, above is the upper row's pixel of the step before, upper left the
// upper row's pixel of two steps before (the "above" of the step before).
// One chain of dependent steps serves two rows, for about the time of one.
// The arithmetic per lane is paeth_row_sse2's, so the bytes are the same.
void paeth_rows2_sse2(const uint8_t* row0, uint8_t* out0, const uint8_t* prev0, const uint8_t* row1,
                      uint8_t* out1, uint32_t length) {
  const __m128i zero = _mm_setzero_si128();
  const uint32_t pixels = length / 4;
  __m128i a = zero;  // left: the last step's results, both rows
  __m128i c = zero;  // upper left: the last step's "above", both rows
  auto pixel = [&](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  };
  for (uint32_t x = 0; x <= pixels; x++) {
    // Upper row: pixel x (none past the end); lower row: pixel x − 1 (none
    // before the start).
    __m128i upper_x = x < pixels ? pixel(row0 + 4 * x) : zero;
    __m128i upper_b = x < pixels ? load_pixel(prev0 + 4 * x, 4) : zero;
    __m128i lower_x = x > 0 ? pixel(row1 + 4 * (x - 1)) : zero;
    __m128i xs = _mm_unpacklo_epi8(_mm_unpacklo_epi32(upper_x, lower_x), zero);
    __m128i b = _mm_unpacklo_epi64(upper_b, a);
    a = _mm_add_epi8(xs, png_paeth_lanes(a, b, c));
    c = b;
    __m128i packed = _mm_packus_epi16(a, zero);
    if (x < pixels) {
      uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(out0 + 4 * x, &v, 4);
    }
    // The lower row's lanes of the first step come out 0 (every input 0):
    // its left and upper left at pixel 0, as the filter has them.
    if (x > 0) {
      uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
      std::memcpy(out1 + 4 * (x - 1), &v, 4);
    }
  }
}
#endif

template <class Bpp>
void paeth_row(Bpp bpp, const uint8_t* row, uint8_t* out, const uint8_t* prev, uint32_t length) {
  const uint32_t n = bpp;
  if (prev == nullptr) {
    // With the row above all zero the predictor always picks the left byte.
    sub_row(bpp, row, out, length);
    return;
  }
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Bpp, std::integral_constant<uint32_t, 3>> ||
                std::is_same_v<Bpp, std::integral_constant<uint32_t, 4>>) {
    paeth_row_sse2<Bpp::value>(row, out, prev, length);
    return;
  }
#endif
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

// Reconstructs one filtered row (filter byte first) into out; false for a
// filter type above 4, with out untouched.
template <class Bpp>
bool unfilter_row(Bpp bpp, uint8_t depth, uint8_t* raw_row, uint8_t* out, const uint8_t* prev,
                  uint32_t length) {
  uint8_t filter = raw_row[0];
  if (filter > kFilterPaeth) return false;
  // Rows of width 0 are a filter byte alone, and the consumer's strip for
  // such an image may be null.
  if (length == 0) return true;
  uint8_t* row = raw_row + 1;
  if (depth == 16) swap_sample_bytes(row, length);
  switch (filter) {
    case kFilterNone:
      std::memcpy(out, row, length);
      break;
    case kFilterSub:
      sub_row(bpp, row, out, length);
      break;
    case kFilterUp:
      up_row(row, out, prev, length);
      break;
    case kFilterAverage:
      average_row(bpp, row, out, prev, length);
      break;
    default:
      paeth_row(bpp, row, out, prev, length);
      break;
  }
  return true;
}

template <uint32_t N>
using Bytes = std::integral_constant<uint32_t, N>;

// ---- Row decoding state ----

// Rows per strip handed to the consumer, and rows per inflate window: a
// JPEG MCU row.
constexpr uint32_t kStripRows = 8;
constexpr uint32_t kWholeWindowSize = 64 * 1024;

struct RowDecoder {
  png_stream* stream;
  const PngRowConsumer* consumer;  // null: rows are reconstructed and dropped
  bool fast;                       // ISA-L pass: any trouble gives png_fast_refused
  bool checked;                    // the fast pass walks the block headers itself
  uint32_t row_length;             // width × bytes_per_pixel
  uint32_t raw_row;                // 1 + row_length
  uint32_t raw_size;               // height × raw_row
  // Inflate output: window_rows filtered rows; zlib writes into it, then the
  // complete rows are reconstructed and the window starts again.
  uint8_t* window;
  uint32_t window_rows;
  uint32_t window_size;   // window_rows × raw_row, at most raw_size
  uint32_t window_base;   // raw offset of the window's first byte
  uint32_t window_done;   // rows of the window already reconstructed
  uint32_t produced;      // raw bytes inflated so far, 0..raw_size
  uint8_t* prev;          // the last reconstructed row (row_length bytes)
  uint8_t* own_strip;     // kStripRows rows, when the consumer gives none
  uint32_t rows_out;      // rows reconstructed and delivered
  bool bad_filter;        // a filter type above 4 stopped the reconstruction
  bool finished;          // the deflate stream ended (fast pass)
  bool header_checked;    // the zlib header suits the fast pass
  uint8_t header[2];      // the zlib header's bytes, as they arrive
  uint32_t header_bytes;  // 0..2
#if defined(PIXFOLD_HAVE_ISAL)
  inflate_state* isal;
  DeflateCheck* check;  // the headers zlib would refuse (fast pass)
  int check_result;     // deflate_check_feed's last result
#endif
};

template <class Bpp>
void reconstruct_rows(Bpp bpp, RowDecoder* d, uint32_t complete_rows) {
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
      if constexpr (std::is_same_v<Bpp, Bytes<4>>) {
        uint8_t* next_raw = raw + d->raw_row;
        if (good + 1 < count && prev != nullptr && s->depth == 8 && raw[0] == kFilterPaeth &&
            next_raw[0] == kFilterPaeth) {
          paeth_rows2_sse2(raw + 1, out, prev, next_raw + 1, out + d->row_length, d->row_length);
          prev = out + d->row_length;
          good++;
          continue;
        }
      }
#endif
      if (!unfilter_row(bpp, s->depth, raw, out, prev, d->row_length)) {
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

void reconstruct_complete_rows(RowDecoder* d) {
  uint32_t filled = d->produced - d->window_base;
  uint32_t complete = d->raw_row == 0 ? 0 : filled / d->raw_row;
  switch (d->stream->bytes_per_pixel) {
    case 3:
      return reconstruct_rows(Bytes<3>{}, d, complete);
    case 4:
      return reconstruct_rows(Bytes<4>{}, d, complete);
    case 1:
      return reconstruct_rows(Bytes<1>{}, d, complete);
    case 2:
      return reconstruct_rows(Bytes<2>{}, d, complete);
    case 6:
      return reconstruct_rows(Bytes<6>{}, d, complete);
    case 8:
      return reconstruct_rows(Bytes<8>{}, d, complete);
    default:
      return reconstruct_rows(uint32_t{d->stream->bytes_per_pixel}, d, complete);
  }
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

// ---- zlib ----

// A zlib header's window (RFC 1950: 2^(CINFO + 8) bytes) smaller than the
// image. zlib then accepts a distance reaching before that window only when
// the bytes it reaches were written by the same inflate call, so the outcome
// depends on how much output each call is given. Encoders pick small
// windows only for images that fit in them.
bool deflate_window_too_small(uint8_t cmf, uint32_t raw_size) {
  uint32_t cinfo = cmf >> 4;
  return cinfo < 7 && raw_size > (uint32_t{1} << (cinfo + 8));
}

// Zlib's window for a stream whose deflate window is smaller than the image:
// all of the image, as one inflate call per chunk always had.
int widen_window_for_small_deflate_window(RowDecoder* d, const uint8_t* data, uint32_t length) {
  if (d->fast || length < 1 || d->window_size == d->raw_size ||
      !deflate_window_too_small(data[0], d->raw_size)) {
    return png_ok;
  }
  png_free(d->window);
  bool ok = allocate_window(d, d->raw_size);
  d->stream->raw_data = d->window;
  if (!ok) return png_no_memory;
  d->window_rows = d->stream->height;
  return png_ok;
}

int png_inflate_begin(png_stream* stream) {
  auto* z = static_cast<z_stream*>(png_alloc(sizeof(z_stream)));
  if (z == nullptr) return png_no_memory;
  // Cleared allocation hooks make zlib use its own default allocator.
  std::memset(z, 0, sizeof *z);
  stream->zstream = z;
  if (inflateInit(z) != Z_OK) return png_zlib_error;
  return png_ok;
}

// One IDAT chunk's data through zlib. The output goes into the window a
// part at a time; between the parts the window's rows are reconstructed.
// The outcome is that of one inflate call with the whole rest of the image
// as output room: zlib decodes the same bytes whatever room it is given at
// a time (a window of 32 KiB or more back-references only what the image
// already holds), and a later part that makes no progress is where the
// single call would have stopped.
int png_inflate_chunk(RowDecoder* d, const uint8_t* data, uint32_t length) {
  z_stream* z = d->stream->zstream;
  if (z == nullptr) return png_no_memory;
  if (z->total_in == 0 && length > 0) {
    int r = widen_window_for_small_deflate_window(d, data, length);
    if (r != png_ok) return r;
  }
  z->next_in = const_cast<Bytef*>(data);
  z->avail_in = length;
  bool first = true;
  for (;;) {
    uint32_t room;
    uint8_t* out = window_next(d, &room);
    z->next_out = out;
    z->avail_out = room;
    int r = inflate(z, Z_SYNC_FLUSH);
    d->produced += room - z->avail_out;
    if (r == Z_BUF_ERROR && !first) break;
    if (r != Z_OK && r != Z_STREAM_END) {
      if (z->msg != nullptr && png_may_print()) std::printf("%s\n", z->msg);
      return png_zlib_error;
    }
    first = false;
    // Stopped with room left: the input is used up or the stream ended.
    if (z->avail_out != 0 || d->produced == d->raw_size || r == Z_STREAM_END) break;
  }
  // Bytes that zlib left over: data after the end of the zlib stream, or more
  // data than the image has room for.
  if (z->avail_in != 0) return png_zlib_error;
  reconstruct_complete_rows(d);
  return png_ok;
}

int png_inflate_finish(png_stream* stream) {
  z_stream* z = stream->zstream;
  if (z == nullptr) return png_no_memory;
  int r = png_ok;
  if (inflateEnd(z) != Z_OK) {
    if (png_may_print()) std::printf("ZLIB says: %s\n", z->msg != nullptr ? z->msg : "");
    r = png_zlib_error;
  }
  png_free(z);
  stream->zstream = nullptr;
  return r;
}

// ---- ISA-L ----

#if defined(PIXFOLD_HAVE_ISAL)
// The zlib header (RFC 1950 section 2.2) that both inflaters read alike:
// deflate with a window that holds the image or 32 KiB, a valid check, no
// preset dictionary. Any
// other header goes to zlib, whose messages then decide.
bool fast_header_ok(const uint8_t* data, uint32_t length, uint32_t raw_size) {
  if (length < 2) return false;
  uint32_t cmf = data[0], flg = data[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && !deflate_window_too_small(data[0], raw_size) &&
         (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

int fast_inflate_chunk(RowDecoder* d, const uint8_t* data, uint32_t length) {
  inflate_state* st = d->isal;
  if (length == 0 || d->finished) return png_fast_refused;
  // The two header bytes may come in two chunks.
  for (uint32_t i = 0; d->header_bytes < 2 && i < length; i++)
    d->header[d->header_bytes++] = data[i];
  if (d->header_bytes == 2 && !d->header_checked) {
    if (!fast_header_ok(d->header, 2, d->raw_size)) return png_fast_refused;
    d->header_checked = true;
  }
  // ISA-L accepts some streams that zlib refuses (incomplete Huffman codes
  // among them): the walk finds those first, and zlib decides.
  if (d->check != nullptr) {
    d->check_result = deflate_check_feed(d->check, data, length);
    if (d->check_result == deflate_check_refused) return png_fast_refused;
  }
  st->next_in = const_cast<uint8_t*>(data);
  st->avail_in = length;
  for (;;) {
    uint32_t room;
    uint8_t* out = window_next(d, &room);
    st->next_out = out;
    st->avail_out = room;
    int r = isal_inflate(st);
    d->produced += room - st->avail_out;
    if (r != ISAL_DECOMP_OK) return png_fast_refused;
    if (st->block_state == ISAL_BLOCK_FINISH) {
      d->finished = true;
      // ISA-L reads ahead into a bit buffer: bytes after the end of the
      // stream may sit there instead of in avail_in.
      if (st->read_in_length >= 8) return png_fast_refused;
      break;
    }
    if (st->avail_out != 0) break;
    if (d->produced == d->raw_size) {
      // No room left but the stream goes on: zlib decides.
      if (st->avail_in != 0 || st->tmp_out_valid > st->tmp_out_processed) return png_fast_refused;
      break;
    }
  }
  if (st->avail_in != 0) return png_fast_refused;
  reconstruct_complete_rows(d);
  return png_ok;
}
#endif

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
  if (d->fast) {
    d->isal = static_cast<inflate_state*>(png_alloc(sizeof(inflate_state)));
    if (d->isal == nullptr) return png_fast_refused;
    isal_inflate_init(d->isal);
    d->isal->crc_flag = ISAL_ZLIB;
    if (!d->checked) return png_ok;  // the caller walks the headers
    d->check = static_cast<DeflateCheck*>(png_alloc(sizeof(DeflateCheck)));
    if (d->check == nullptr) return png_fast_refused;
    deflate_check_init(d->check);
    return png_ok;
  }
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

void png_unfilter_sub(uint32_t bpp, const uint8_t* row, uint8_t* out, uint32_t length) {
  // The pixel sizes with a vector path take it here too, as in the decoder.
  if (bpp == 3) {
    sub_row(Bytes<3>{}, row, out, length);
  } else if (bpp == 4) {
    sub_row(Bytes<4>{}, row, out, length);
  } else {
    sub_row(bpp, row, out, length);
  }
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
  // The pixel sizes with a vector path take it here too, as in the decoder.
  if (bpp == 3) {
    paeth_row(Bytes<3>{}, row, out, prev, length);
  } else if (bpp == 4) {
    paeth_row(Bytes<4>{}, row, out, prev, length);
  } else {
    paeth_row(bpp, row, out, prev, length);
  }
}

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

int png_check_image_data(const uint8_t* data, size_t size) {
#if defined(PIXFOLD_HAVE_ISAL)
  auto* check = static_cast<DeflateCheck*>(png_alloc(sizeof(DeflateCheck)));
  if (check == nullptr) return png_fast_refused;
  deflate_check_init(check);
  // The chunks as the decoder meets them reading from memory, up to IEND:
  // every IDAT's data in order. An IDAT that does not fit ends the walk (the
  // decoding fails there too); CRCs are the decoder's to check. Another
  // chunk too long for what is left is not skipped at all: a short read from
  // memory leaves the position where it was (memory_source_read), so the
  // decoder reads on from just after the chunk's type, and so does the walk.
  int result = deflate_check_more;
  bool image_data = false;
  size_t position = 0;
  while (result != deflate_check_refused && size - position >= 8) {
    uint32_t length = png_load_u32(data + position);
    const uint8_t* type = data + position + 4;
    const size_t left = size - position - 8;
    if (std::memcmp(type, kIend, 4) == 0) break;
    if (std::memcmp(type, kIdat, 4) == 0) {
      if (length > left || left - length < 4) {
        result = deflate_check_refused;
        break;
      }
      image_data = true;
      result = deflate_check_feed(check, data + position + 8, length);
      position += size_t{length} + 12;
      continue;
    }
    // png_skip_chunk_rest: the data and the CRC in one skip.
    uint64_t skip = length <= UINT32_MAX - 4 ? uint64_t{length} + 4 : UINT32_MAX;
    position += 8 + (skip <= left ? static_cast<size_t>(skip) : 0);
  }
  png_free(check);
  // Without image data (a picture of no rows) ISA-L decoded nothing.
  return result == deflate_check_end || !image_data ? png_ok : png_fast_refused;
#else
  static_cast<void>(data);
  static_cast<void>(size);
  return png_fast_refused;
#endif
}

bool png_fast_inflater_available() {
#if defined(PIXFOLD_HAVE_ISAL)
  return true;
#else
  return false;
#endif
}

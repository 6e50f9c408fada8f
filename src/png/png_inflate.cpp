// The PNG decoder's inflaters: the IDAT data of a pass inflated into the
// row window (png_decode_internal.h) by zlib, or by ISA-L in the fast pass,
// which hands over to zlib wherever the two could disagree: a zlib header
// that ISA-L reads otherwise, and the block headers that deflate_check.cpp
// finds zlib would refuse.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "png/png.h"
#include "png/png_decode_internal.h"
#include "png/png_internal.h"

namespace {

const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
const uint8_t kIend[4] = {'I', 'E', 'N', 'D'};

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

}  // namespace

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
namespace {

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

}  // namespace

// The ISA-L state of a fast pass and, unless the caller walks the block
// headers itself, the walk that finds what zlib would refuse.
int fast_inflate_begin(RowDecoder* d) {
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

// The rows of any PNG as 8-bit RGBA, a few at a time (png_rgba_rows_open).
//
// Each pass is read by a cursor: an inflate state, the chunk after the one
// it is reading, and the pass's raw row and two reconstructed rows. A
// non-interlaced picture has one cursor, which inflates as the rows are
// asked for. An Adam7 picture's passes follow one another in the data, but
// a band of rows needs some rows of every pass: the first walk over the
// data (which checks it as png_rgba_decode would) copies its inflate state
// at the start of each pass (inflateCopy), so that each pass can then be
// read on from where its last band stopped. Worked example, a 16-row
// picture: band 0 (rows 0..7) takes pass 1's row 0 (picture row 0), pass
// 2's row 0, pass 3's row 0 (row 4), pass 4's rows 0 and 1 (rows 0 and 4),
// pass 5's rows 0..1 (rows 2, 6), pass 6's rows 0..3 (rows 0, 2, 4, 6) and
// pass 7's rows 0..3 (rows 1, 3, 5, 7); band 1 the next ones of each.
#include <zlib.h>

#include <cstring>

#include "png/png.h"
#include "png/png_internal.h"
#include "png/png_rgba.h"
#include "png/png_rgba_internal.h"
#include "util/checked.h"

namespace {

constexpr uint32_t kBandRows = 8;  // the tallest Adam7 step: every band holds whole steps

// One pass being inflated.
struct Cursor {
  z_stream z;
  bool open;           // z holds an inflate state (inflateEnd owed)
  bool ended;          // the zlib stream ended: later image data are ignored
  size_t offset;       // the chunk after the one z reads from
  uint32_t width;      // pixels per row of the pass, 1..2^31 − 1
  uint32_t height;     // rows of the pass
  uint32_t row;        // next row of the pass, 0..height
  uint32_t row_bytes;  // filtered bytes per row, without the filter byte
  uint8_t* raw;        // filter byte + row_bytes, as inflated; owns the block
  uint8_t* current;    // reconstruction room
  uint8_t* previous;   // the last reconstructed row of the pass
};

}  // namespace

struct PngRgbaRows {
  PngRgbaHeader header;
  PngRgbaChunks chunks;  // the walk; its offset is the reading cursor's
  const PngRgbaPass* passes;
  int pass_count;           // 1 or 7
  uint32_t bits_per_pixel;  // 1..64
  uint32_t bpp;             // bytes per complete pixel, at least 1 (PNG section 9.2)
  Cursor cursors[7];        // one per pass; empty passes stay closed
  uint8_t* band;            // Adam7: kBandRows rows of width × 4
  uint32_t band_first;      // first picture row held in band
  uint32_t band_rows;       // rows held there, 0 before the first band
  uint32_t next_row;        // next picture row handed out, 0..height
  int result;               // the first failure, sticky; 0 while none
};

namespace {

// Walks the chunks from the cursor's place to the next image data and gives
// them to its inflate state (unless its stream ended). Meeting IEND here
// means rows are missing.
int next_data(PngRgbaRows* r, Cursor* c) {
  r->chunks.offset = c->offset;
  for (;;) {
    int kind;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    int code = png_rgba_walk(&r->chunks, &kind, &body, &length);
    c->offset = r->chunks.offset;
    if (code != png_ok) return code;
    if (kind == png_rgba_chunk_end) return png_zlib_error;
    if (kind == png_rgba_chunk_data && !c->ended) {
      c->z.next_in = const_cast<Bytef*>(body);
      c->z.avail_in = length;
      return png_ok;
    }
  }
}

// Inflates the cursor's next filtered row, filter byte first, into raw, as
// png_rgba_decode's inflate_chunk does: also with no input left (zlib may
// still hold output), and on to the next chunk only when room is left.
int fill_row(PngRgbaRows* r, Cursor* c) {
  const uint32_t total = c->row_bytes + 1;
  uint32_t filled = 0;
  for (;;) {
    if (!c->ended) {
      c->z.next_out = c->raw + filled;
      c->z.avail_out = total - filled;
      int z = inflate(&c->z, Z_NO_FLUSH);
      filled = total - c->z.avail_out;
      if (z == Z_STREAM_END) {
        c->ended = true;
      } else if (z != Z_OK && z != Z_BUF_ERROR) {
        return png_zlib_error;
      }
      if (filled == total) return png_ok;
    }
    int code = next_data(r, c);
    if (code != png_ok) return code;
  }
}

// The next row of the cursor's pass, reconstructed into previous.
int next_pass_row(PngRgbaRows* r, Cursor* c) {
  int code = fill_row(r, c);
  if (code != png_ok) return code;
  if (!png_rgba_unfilter(c->raw[0], r->bpp, c->raw + 1, c->current,
                         c->row == 0 ? nullptr : c->previous, c->row_bytes)) {
    return png_bad_filter;
  }
  uint8_t* t = c->previous;
  c->previous = c->current;
  c->current = t;
  c->row++;
  return png_ok;
}

// What follows the last row, up to IEND, as png_rgba_decode walks it.
int walk_to_end(PngRgbaRows* r, const Cursor& c) {
  r->chunks.offset = c.offset;
  for (;;) {
    int kind;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    int code = png_rgba_walk(&r->chunks, &kind, &body, &length);
    if (code != png_ok) return code;
    if (kind == png_rgba_chunk_end) return png_ok;
  }
}

uint32_t row_bytes_of(const PngRgbaRows* r, uint32_t width) {
  // width < 2^31 and at most 64 bits a pixel: the product fits 64 bits, and
  // png_rgba_rows_open checked that the whole width's row fits 32.
  return static_cast<uint32_t>((uint64_t{width} * r->bits_per_pixel + 7) / 8);
}

// Room for the cursor's rows: raw (with its filter byte) and two
// reconstructed ones, one block.
bool give_rows(PngRgbaRows* r, Cursor* c, uint32_t width, uint32_t height) {
  c->width = width;
  c->height = height;
  c->row = 0;
  c->row_bytes = row_bytes_of(r, width);
  auto* block = static_cast<uint8_t*>(png_alloc(3 * c->row_bytes + 1));
  if (block == nullptr) return false;
  c->raw = block;
  c->current = block + 1 + c->row_bytes;
  c->previous = c->current + c->row_bytes;
  return true;
}

void close_cursor(Cursor* c) {
  if (c->open) inflateEnd(&c->z);
  c->open = false;
  if (c->raw != nullptr) png_free(c->raw);
  c->raw = nullptr;
}

// The first walk over an Adam7 file, from the first image data that
// `reader` stands on: inflates every row (checking its filter byte, as
// png_rgba_decode would reject it), copies the inflate state into each
// pass's cursor where that pass starts, and walks on to IEND.
int walk_passes(PngRgbaRows* r, Cursor* reader) {
  for (int p = 0; p < r->pass_count; p++) {
    const PngRgbaPass& pass = r->passes[p];
    uint32_t width = png_rgba_pass_extent(r->header.width, pass.x0, pass.dx);
    uint32_t height = png_rgba_pass_extent(r->header.height, pass.y0, pass.dy);
    if (width == 0 || height == 0) continue;
    Cursor* c = &r->cursors[p];
    if (!give_rows(r, c, width, height)) return png_no_memory;
    if (inflateCopy(&c->z, &reader->z) != Z_OK) return png_no_memory;
    c->open = true;
    c->ended = reader->ended;
    c->offset = reader->offset;
    reader->row_bytes = c->row_bytes;
    for (uint32_t y = 0; y < height; y++) {
      int code = fill_row(r, reader);
      if (code != png_ok) return code;
      if (reader->raw[0] > 4) return png_bad_filter;
    }
  }
  return walk_to_end(r, *reader);
}

// Fills the band that holds next_row with its rows of every pass.
int fill_band(PngRgbaRows* r) {
  r->band_first = r->next_row - r->next_row % kBandRows;
  r->band_rows =
      r->header.height - r->band_first < kBandRows ? r->header.height - r->band_first : kBandRows;
  const size_t stride = size_t{r->header.width} * 4;
  for (int p = 0; p < r->pass_count; p++) {
    Cursor* c = &r->cursors[p];
    if (!c->open) continue;
    const PngRgbaPass& pass = r->passes[p];
    for (;;) {
      uint64_t y = pass.y0 + uint64_t{c->row} * pass.dy;
      if (c->row == c->height || y >= r->band_first + r->band_rows) break;
      int code = next_pass_row(r, c);
      if (code != png_ok) return code;
      uint8_t* out = r->band + (y - r->band_first) * stride + size_t{pass.x0} * 4;
      png_rgba_expand_row(r->chunks.expansion, c->previous, c->width, out, size_t{pass.dx} * 4);
    }
  }
  return png_ok;
}

}  // namespace

int png_rgba_rows_open(const uint8_t* data, size_t size, PngRgbaHeader* header,
                       PngRgbaRows** rows) {
  *rows = nullptr;
  PngRgbaHeader h;
  int code = png_rgba_header_any_size(data, size, &h);
  if (code != png_ok) return code;
  auto* r = static_cast<PngRgbaRows*>(png_alloc(sizeof(PngRgbaRows)));
  if (r == nullptr) return png_no_memory;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->header = h;
  png_rgba_chunks_begin(&r->chunks, data, size, &r->header);
  r->passes = h.interlace == 1 ? kPngAdam7 : kPngWholePicture;
  r->pass_count = h.interlace == 1 ? 7 : 1;
  r->bits_per_pixel = static_cast<uint32_t>(png_rgba_channels(h.color_type)) * h.depth;
  r->bpp = r->bits_per_pixel >= 8 ? r->bits_per_pixel / 8 : 1;

  // The rows handed out, the widest filtered row three times over, and an
  // Adam7 band must all have 32-bit sizes.
  uint64_t widest = (uint64_t{h.width} * r->bits_per_pixel + 7) / 8;
  uint32_t band_bytes = 0;
  if (uint64_t{h.width} * 4 >= kPngRgbaMaxBytes || widest * 3 + 1 > UINT32_MAX ||
      (h.interlace == 1 && !checked_mul3_u32(h.width, kBandRows, 4, &band_bytes))) {
    png_rgba_rows_close(r);
    return png_unsupported;
  }

  // The chunks before the image data, then the first of them. A
  // non-interlaced file is read by its one cursor from here on; an Adam7
  // file by a reader of its own that walks it whole first.
  Cursor walker = {};
  Cursor* reader = h.interlace == 0 ? &r->cursors[0] : &walker;
  reader->offset = r->chunks.offset;
  code = inflateInit(&reader->z) == Z_OK ? png_ok : png_no_memory;
  reader->open = code == png_ok;
  if (code == png_ok) code = next_data(r, reader);
  if (code == png_ok && h.interlace == 0) {
    if (!give_rows(r, reader, h.width, h.height)) code = png_no_memory;
  } else if (code == png_ok) {
    walker.raw = static_cast<uint8_t*>(png_alloc(static_cast<uint32_t>(widest) + 1));
    r->band = static_cast<uint8_t*>(png_alloc(band_bytes));
    code = walker.raw == nullptr || r->band == nullptr ? png_no_memory : walk_passes(r, &walker);
  }
  close_cursor(&walker);
  if (code != png_ok) {
    png_rgba_rows_close(r);
    return code;
  }
  *header = h;
  *rows = r;
  return png_ok;
}

int png_rgba_rows_next(PngRgbaRows* r, uint8_t* row) {
  if (r->result != png_ok) return r->result;
  if (r->next_row >= r->header.height) return png_bad_arguments;
  int code = png_ok;
  if (r->header.interlace == 0) {
    Cursor* c = &r->cursors[0];
    code = next_pass_row(r, c);
    if (code == png_ok) png_rgba_expand_row(r->chunks.expansion, c->previous, c->width, row, 4);
  } else {
    if (r->band_rows == 0 || r->next_row >= r->band_first + r->band_rows) code = fill_band(r);
    if (code == png_ok) {
      const size_t stride = size_t{r->header.width} * 4;
      std::memcpy(row, r->band + (r->next_row - r->band_first) * stride, stride);
    }
  }
  if (code != png_ok) {
    r->result = code;
    return code;
  }
  r->next_row++;
  return png_ok;
}

int png_rgba_rows_finish(PngRgbaRows* r) {
  if (r->result != png_ok) return r->result;
  if (r->next_row < r->header.height) return png_bad_arguments;
  // An Adam7 file was walked to its end when it was opened.
  if (r->header.interlace == 1) return png_ok;
  r->result = walk_to_end(r, r->cursors[0]);
  return r->result;
}

void png_rgba_rows_close(PngRgbaRows* r) {
  if (r == nullptr) return;
  for (Cursor& c : r->cursors) close_cursor(&c);
  if (r->band != nullptr) png_free(r->band);
  png_free(r);
}

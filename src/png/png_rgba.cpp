// Any PNG into 8-bit RGBA. The chunks are walked in place in the file's
// bytes; the image data are inflated row by row into a row buffer, each row
// reconstructed against the previous one of its pass and expanded straight
// into the picture, so the working memory is three rows and zlib's window.
#include "png/png_rgba.h"

#include <zlib.h>

#include <cstring>

#include "png/png.h"
#include "png/png_filter.h"
#include "png/png_internal.h"
#include "png/png_rgba_internal.h"
#include "util/checked.h"

namespace {

// Chunk types these readers know (PNG section 11).
constexpr uint32_t kIhdr = 0x49484452;
constexpr uint32_t kPlte = 0x504C5445;
constexpr uint32_t kIdat = 0x49444154;
constexpr uint32_t kIend = 0x49454E44;
constexpr uint32_t kTrns = 0x74524E53;

// Chunk length, type and CRC around the data (PNG section 5.3).
constexpr size_t kChunkOverhead = 12;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

// The depths PNG section 11.2.2 allows for each colour type.
bool depth_allowed(uint8_t color_type, uint8_t depth) {
  switch (color_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

bool is_critical(uint32_t type) { return (type & 0x20000000) == 0; }

// One chunk found in the data: its type and its data bytes.
struct Chunk {
  uint32_t type;
  uint32_t length;
  const uint8_t* body;
  bool crc_ok;
};

// The chunk at *offset: 0 and *offset past it, or png_end_of_file when it
// does not fit in the data.
int next_chunk(const uint8_t* data, size_t size, size_t* offset, Chunk* chunk) {
  if (size - *offset < kChunkOverhead) return png_end_of_file;
  const uint8_t* p = data + *offset;
  uint32_t length = png_load_u32(p);
  if (length > kMaxChunkLength || size - *offset - kChunkOverhead < length) return png_end_of_file;
  chunk->type = png_load_u32(p + 4);
  chunk->length = length;
  chunk->body = p + 8;
  chunk->crc_ok = png_load_u32(p + 8 + length) == png_chunk_crc(p + 4, p + 8, length);
  *offset += kChunkOverhead + length;
  return png_ok;
}

inline uint8_t from16(uint32_t v) { return static_cast<uint8_t>((v * 255 + 32767) / 65535); }

// Low-depth grey to 0..255: v × 255 / (2^depth − 1) is v × 255, 85 or 17.
inline uint8_t scale_low(uint32_t v, uint8_t depth) {
  return static_cast<uint8_t>(v * (depth == 1 ? 255u : depth == 2 ? 85u : depth == 4 ? 17u : 1u));
}

// The n-th sample of a packed low-depth row, most significant bits first.
inline uint32_t packed_sample(const uint8_t* row, uint32_t n, uint8_t depth) {
  uint32_t bit = n * depth;
  return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

}  // namespace

int png_rgba_channels(uint8_t color_type) {
  switch (color_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

void png_rgba_chunks_begin(PngRgbaChunks* chunks, const uint8_t* data, size_t size,
                           const PngRgbaHeader* header) {
  chunks->data = data;
  chunks->size = size;
  chunks->offset = 8 + kChunkOverhead + 13;  // past the signature and IHDR
  PngRgbaExpansion& e = chunks->expansion;
  e.header = header;
  for (auto& entry : e.palette) {
    entry[0] = entry[1] = entry[2] = 0;
    entry[3] = 255;
  }
  e.has_key = false;
  e.key[0] = e.key[1] = e.key[2] = 0;
  chunks->have_palette = false;
  chunks->palette_entries = 0;
  chunks->seen_data = false;
}

int png_rgba_walk(PngRgbaChunks* chunks, int* kind, const uint8_t** body, uint32_t* length) {
  Chunk chunk;
  int r = next_chunk(chunks->data, chunks->size, &chunks->offset, &chunk);
  if (r != png_ok) return r;
  if (!chunk.crc_ok && is_critical(chunk.type)) return png_crc_error;
  *kind = png_rgba_chunk_other;
  PngRgbaExpansion* e = &chunks->expansion;
  const PngRgbaHeader& h = *e->header;
  switch (chunk.type) {
    case kIend:
      *kind = png_rgba_chunk_end;
      break;
    case kIdat:
      if (h.color_type == 3 && !chunks->have_palette) return png_unsupported;
      chunks->seen_data = true;
      *kind = png_rgba_chunk_data;
      *body = chunk.body;
      *length = chunk.length;
      break;
    case kPlte:
      // Only a palette picture's own palette matters; the suggested
      // palette of an RGB picture is ignored.
      if (h.color_type != 3 || chunks->have_palette || chunks->seen_data) break;
      if (chunk.length == 0 || chunk.length % 3 != 0 || chunk.length / 3 > (1u << h.depth)) {
        return png_unsupported;
      }
      for (uint32_t i = 0; i < chunk.length / 3; i++) {
        std::memcpy(e->palette[i], chunk.body + 3 * i, 3);
      }
      chunks->have_palette = true;
      chunks->palette_entries = chunk.length / 3;
      break;
    case kTrns:
      // A damaged or misplaced tRNS is dropped, as decoders drop a damaged
      // ancillary chunk; the picture is then read as opaque.
      if (!chunk.crc_ok || chunks->seen_data) break;
      if (h.color_type == 3) {
        // More alphas than palette entries make the chunk invalid; it is
        // dropped whole, as libpng drops it.
        if (!chunks->have_palette || chunk.length > chunks->palette_entries) break;
        for (uint32_t i = 0; i < chunk.length; i++) e->palette[i][3] = chunk.body[i];
      } else if (h.color_type == 0 && chunk.length == 2) {
        e->key[0] = static_cast<uint16_t>(chunk.body[0] << 8 | chunk.body[1]);
        e->has_key = true;
      } else if (h.color_type == 2 && chunk.length == 6) {
        for (int c = 0; c < 3; c++) {
          e->key[c] = static_cast<uint16_t>(chunk.body[2 * c] << 8 | chunk.body[2 * c + 1]);
        }
        e->has_key = true;
      }
      break;
    default:
      if (is_critical(chunk.type)) return png_unsupported;
      break;
  }
  return png_ok;
}

bool png_rgba_unfilter(uint8_t filter, uint32_t bpp, const uint8_t* filtered, uint8_t* out,
                       const uint8_t* prev, uint32_t length) {
  switch (filter) {
    case 0:
      std::memcpy(out, filtered, length);
      return true;
    case 1:
      png_unfilter_sub(bpp, filtered, out, length);
      return true;
    case 2:
      png_unfilter_up(bpp, filtered, out, prev, length);
      return true;
    case 3:
      png_unfilter_average(bpp, filtered, out, prev, length);
      return true;
    case 4:
      png_unfilter_paeth(bpp, filtered, out, prev, length);
      return true;
    default:
      return false;
  }
}

void png_rgba_expand_row(const PngRgbaExpansion& e, const uint8_t* row, uint32_t count,
                         uint8_t* out, size_t step) {
  const PngRgbaHeader& h = *e.header;
  const uint8_t depth = h.depth;
  switch (h.color_type) {
    case 0:
      for (uint32_t k = 0; k < count; k++, out += step) {
        uint32_t v = depth == 16  ? uint32_t{row[2 * k]} << 8 | row[2 * k + 1]
                     : depth == 8 ? row[k]
                                  : packed_sample(row, k, depth);
        uint8_t g = depth == 16  ? from16(v)
                    : depth == 8 ? static_cast<uint8_t>(v)
                                 : scale_low(v, depth);
        out[0] = out[1] = out[2] = g;
        out[3] = e.has_key && v == e.key[0] ? 0 : 255;
      }
      return;
    case 2:
      if (depth == 8) {
        for (uint32_t k = 0; k < count; k++, out += step) {
          const uint8_t* s = row + 3 * k;
          out[0] = s[0];
          out[1] = s[1];
          out[2] = s[2];
          out[3] = e.has_key && s[0] == e.key[0] && s[1] == e.key[1] && s[2] == e.key[2] ? 0 : 255;
        }
      } else {
        for (uint32_t k = 0; k < count; k++, out += step) {
          const uint8_t* s = row + 6 * k;
          uint32_t r = uint32_t{s[0]} << 8 | s[1];
          uint32_t g = uint32_t{s[2]} << 8 | s[3];
          uint32_t b = uint32_t{s[4]} << 8 | s[5];
          out[0] = from16(r);
          out[1] = from16(g);
          out[2] = from16(b);
          out[3] = e.has_key && r == e.key[0] && g == e.key[1] && b == e.key[2] ? 0 : 255;
        }
      }
      return;
    case 3:
      for (uint32_t k = 0; k < count; k++, out += step) {
        uint32_t index = depth == 8 ? row[k] : packed_sample(row, k, depth);
        std::memcpy(out, e.palette[index], 4);
      }
      return;
    case 4:
      for (uint32_t k = 0; k < count; k++, out += step) {
        if (depth == 8) {
          out[0] = out[1] = out[2] = row[2 * k];
          out[3] = row[2 * k + 1];
        } else {
          const uint8_t* s = row + 4 * k;
          out[0] = out[1] = out[2] = from16(uint32_t{s[0]} << 8 | s[1]);
          out[3] = from16(uint32_t{s[2]} << 8 | s[3]);
        }
      }
      return;
    default:  // 6
      if (depth == 8) {
        if (step == 4) {
          std::memcpy(out, row, size_t{count} * 4);
          return;
        }
        for (uint32_t k = 0; k < count; k++, out += step) std::memcpy(out, row + 4 * k, 4);
      } else {
        for (uint32_t k = 0; k < count; k++, out += step) {
          const uint8_t* s = row + 8 * k;
          for (int c = 0; c < 4; c++) out[c] = from16(uint32_t{s[2 * c]} << 8 | s[2 * c + 1]);
        }
      }
      return;
  }
}

namespace {

// The rows of all passes, filled by inflate one row at a time.
struct RowState {
  const PngRgbaHeader* header;
  const PngRgbaExpansion* expansion;
  uint8_t* pixels;
  const PngRgbaPass* passes;
  int pass_count;
  int pass;              // current pass, pass_count when every row is done
  uint32_t pass_width;   // pixels per row of the current pass
  uint32_t pass_height;  // rows of the current pass
  uint32_t row;          // next row of the current pass
  uint32_t row_bytes;    // filtered bytes per row of the pass, without the filter byte
  uint32_t filled;       // bytes of raw (filter byte included) received for this row
  uint32_t bpp;          // bytes per complete pixel, at least 1 (PNG section 9.2)
  uint32_t bits_per_pixel;
  uint8_t* raw;       // filter byte + row_bytes, as inflated
  uint8_t* current;   // reconstructed row
  uint8_t* previous;  // reconstructed row above, in the same pass
  bool bad_filter;
};

// Moves to the next pass that has pixels (Adam7 passes of a small picture
// may be empty and then have no bytes at all, not even filter bytes).
void begin_pass(RowState* s) {
  for (; s->pass < s->pass_count; s->pass++) {
    const PngRgbaPass& p = s->passes[s->pass];
    s->pass_width = png_rgba_pass_extent(s->header->width, p.x0, p.dx);
    s->pass_height = png_rgba_pass_extent(s->header->height, p.y0, p.dy);
    if (s->pass_width > 0 && s->pass_height > 0) break;
  }
  s->row = 0;
  s->filled = 0;
  if (s->pass < s->pass_count) {
    s->row_bytes = static_cast<uint32_t>((uint64_t{s->pass_width} * s->bits_per_pixel + 7) / 8);
  }
}

void finish_row(RowState* s) {
  if (!png_rgba_unfilter(s->raw[0], s->bpp, s->raw + 1, s->current,
                         s->row == 0 ? nullptr : s->previous, s->row_bytes)) {
    s->bad_filter = true;
    return;
  }
  const PngRgbaPass& p = s->passes[s->pass];
  size_t y = size_t{p.y0} + size_t{s->row} * p.dy;
  uint8_t* out = s->pixels + (y * s->header->width + p.x0) * 4;
  png_rgba_expand_row(*s->expansion, s->current, s->pass_width, out, size_t{p.dx} * 4);
  uint8_t* t = s->previous;
  s->previous = s->current;
  s->current = t;
  s->filled = 0;
  if (++s->row == s->pass_height) {
    s->pass++;
    begin_pass(s);
  }
}

bool rows_done(const RowState* s) { return s->pass >= s->pass_count; }

// Inflates one IDAT chunk's data into rows. Data after the end of the zlib
// stream, or after the last row, are ignored.
int inflate_chunk(z_stream* z, RowState* s, const uint8_t* data, uint32_t length, bool* ended) {
  z->next_in = const_cast<Bytef*>(data);
  z->avail_in = length;
  // Also with no input left: zlib may still hold output of this chunk's
  // data (the rest of a long match) that the last row needs.
  while (!*ended && !rows_done(s)) {
    uint32_t want = s->row_bytes + 1 - s->filled;
    z->next_out = s->raw + s->filled;
    z->avail_out = want;
    int r = inflate(z, Z_NO_FLUSH);
    s->filled += want - z->avail_out;
    if (r == Z_STREAM_END) {
      *ended = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return png_zlib_error;
    }
    // Room left means zlib used up its input (or the stream ended).
    if (s->filled != s->row_bytes + 1) break;
    finish_row(s);
    if (s->bad_filter) return png_bad_filter;
  }
  return png_ok;
}

int decode_chunks(PngRgbaChunks* chunks, RowState* s, z_stream* z) {
  bool ended = false;
  for (;;) {
    int kind;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    int r = png_rgba_walk(chunks, &kind, &body, &length);
    if (r != png_ok) return r;
    if (kind == png_rgba_chunk_end) return rows_done(s) ? png_ok : png_zlib_error;
    if (kind == png_rgba_chunk_data) {
      r = inflate_chunk(z, s, body, length, &ended);
      if (r != png_ok) return r;
    }
  }
}

}  // namespace

int png_rgba_header_any_size(const uint8_t* data, size_t size, PngRgbaHeader* header) {
  if (data == nullptr) return png_bad_arguments;
  // A few bytes that start like a PNG are a cut-off PNG.
  if (size < 8)
    return std::memcmp(data, png_signature, size) != 0 ? png_no_header : png_end_of_file;
  if (std::memcmp(data, png_signature, 8) != 0) return png_no_header;
  size_t offset = 8;
  Chunk chunk;
  int r = next_chunk(data, size, &offset, &chunk);
  if (r != png_ok) return r;
  if (chunk.type != kIhdr || chunk.length != 13 || !chunk.crc_ok) return png_crc_error;
  const uint8_t* b = chunk.body;
  PngRgbaHeader h = {png_load_u32(b), png_load_u32(b + 4), b[8], b[9], b[12]};
  // Sizes are 1..2^31 − 1 (PNG section 11.2.2); compression and filter
  // method 0 are the only ones defined.
  if (h.width == 0 || h.height == 0 || h.width > kMaxChunkLength || h.height > kMaxChunkLength ||
      !depth_allowed(h.color_type, h.depth) || b[10] != 0 || b[11] != 0 || h.interlace > 1) {
    return png_unsupported;
  }
  *header = h;
  return png_ok;
}

int png_rgba_header(const uint8_t* data, size_t size, PngRgbaHeader* header) {
  PngRgbaHeader h;
  int r = png_rgba_header_any_size(data, size, &h);
  if (r != png_ok) return r;
  if (uint64_t{h.width} * h.height * 4 >= kPngRgbaMaxBytes) return png_unsupported;
  *header = h;
  return png_ok;
}

int png_rgba_decode(const uint8_t* data, size_t size, uint8_t* pixels) {
  PngRgbaHeader h;
  int r = png_rgba_header(data, size, &h);
  if (r != png_ok) return r;

  PngRgbaChunks chunks;
  png_rgba_chunks_begin(&chunks, data, size, &h);

  RowState s = {};
  s.header = &h;
  s.expansion = &chunks.expansion;
  s.pixels = pixels;
  s.passes = h.interlace == 1 ? kPngAdam7 : kPngWholePicture;
  s.pass_count = h.interlace == 1 ? 7 : 1;
  s.bits_per_pixel = static_cast<uint32_t>(png_rgba_channels(h.color_type)) * h.depth;
  s.bpp = s.bits_per_pixel >= 8 ? s.bits_per_pixel / 8 : 1;
  // The widest row (the whole width; < 2^31 × 64 bits fits 64 bits), one
  // block for the raw row and the two reconstructed ones.
  uint64_t row_bytes = (uint64_t{h.width} * s.bits_per_pixel + 7) / 8;
  uint32_t block;
  if (row_bytes > UINT32_MAX || !checked_mul_u32(static_cast<uint32_t>(row_bytes), 3, &block) ||
      !checked_add_u32(block, 1, &block)) {
    return png_unsupported;
  }
  auto* rows = static_cast<uint8_t*>(png_alloc(block));
  if (rows == nullptr) return png_no_memory;
  s.raw = rows;
  s.current = rows + 1 + row_bytes;
  s.previous = s.current + row_bytes;
  begin_pass(&s);

  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    png_free(rows);
    return png_no_memory;
  }
  r = decode_chunks(&chunks, &s, &z);
  inflateEnd(&z);
  png_free(rows);
  return r;
}

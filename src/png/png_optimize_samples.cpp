// The optimiser's reading of a source's exact samples, and its look over
// them. Sources of 8 bits or fewer are read by png_rgba_decode, whose 8-bit
// RGBA is exact for them; 16-bit sources are read here at 16 bits through
// the same chunk walk and row reconstruction.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_optimize_internal.h"
#include "png/png_rgba_internal.h"
#include "util/checked.h"

namespace {

// PNG stores 16-bit samples most significant byte first, so the bytes 0x12 0x34 give 0x1234
// whatever the machine's byte order.
inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One reconstructed 16-bit row of a pass (colour type 0, 2, 4 or 6) into
// RGBA samples: pixel k goes to out + k·step.
void expand_row16(const PngRgbaExpansion& e, const uint8_t* row, uint32_t count, uint16_t* out,
                  size_t step) {
  // Colour type 3 cannot arrive here, since a palette picture has at most 8 bits of depth; that
  // leaves 6 for the default case.
  const uint8_t type = e.header->color_type;
  for (uint32_t k = 0; k < count; k++, out += step) {
    switch (type) {
      case 0: {
        uint16_t g = load16(row + 2 * k);
        out[0] = out[1] = out[2] = g;
        // The key is compared at all 16 bits, so a grey of 0x1235 stays opaque beside a key of
        // 0x1234.
        out[3] = e.has_key && g == e.key[0] ? 0 : 65535;
        break;
      }
      case 2: {
        const uint8_t* s = row + 6 * k;
        out[0] = load16(s);
        out[1] = load16(s + 2);
        out[2] = load16(s + 4);
        bool keyed = e.has_key && out[0] == e.key[0] && out[1] == e.key[1] && out[2] == e.key[2];
        out[3] = keyed ? 0 : 65535;
        break;
      }
      case 4:
        out[0] = out[1] = out[2] = load16(row + 4 * k);
        out[3] = load16(row + 4 * k + 2);
        break;
      default:  // 6
        for (int c = 0; c < 4; c++) out[c] = load16(row + 8 * k + 2 * c);
        break;
    }
  }
}

// A 16-bit picture: the image data inflated whole (every pass's filtered
// rows, as many bytes as the samples), then each row reconstructed and
// expanded. The same results as png_rgba_decode for the same damage.
int read16(const uint8_t* data, size_t size, const PngRgbaHeader& h, PngOptPicture* picture) {
  const bool adam7 = h.interlace == 1;
  const PngRgbaPass* passes = adam7 ? kPngAdam7 : kPngWholePicture;
  const int pass_count = adam7 ? 7 : 1;
  const uint32_t bpp = static_cast<uint32_t>(png_rgba_channels(h.color_type)) * 2;
  // Rows of 8 bytes a pixel at most under 2^31 pixels: 64-bit sums.
  uint64_t total = 0;
  // Each row costs a filter byte plus its pixels: a plain 3 × 2 RGB picture takes 2 × (1 + 3 × 6)
  // = 38 bytes. A pass without columns has no bytes at all, not even filter bytes.
  for (int p = 0; p < pass_count; p++) {
    uint64_t w = png_rgba_pass_extent(h.width, passes[p].x0, passes[p].dx);
    uint64_t rows = png_rgba_pass_extent(h.height, passes[p].y0, passes[p].dy);
    if (w > 0) total += rows * (1 + w * bpp);
  }
  if (total > SIZE_MAX / 2 || total > (uint64_t{1} << 34)) return png_unsupported;
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[total]);
  // Two rows of the full width, enough for the widest pass. They hold no filter byte, because that
  // is read straight from raw.
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[size_t{h.width} * bpp * 2]);
  if (raw == nullptr || rows == nullptr) return png_no_memory;

  PngRgbaChunks chunks;
  png_rgba_chunks_begin(&chunks, data, size, &h);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return png_no_memory;
  size_t filled = 0;
  bool ended = false;
  int r = png_ok;
  // The walk goes on to IEND even once every row is filled, so a bad critical chunk or a cut-off
  // file after the image data is still reported. It also records a tRNS key in chunks.expansion,
  // which the row expansion below needs.
  for (;;) {
    int kind;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    r = png_rgba_walk(&chunks, &kind, &body, &length);
    if (r != png_ok) break;
    if (kind == png_rgba_chunk_end) {
      if (filled != total) r = png_zlib_error;
      break;
    }
    if (kind != png_rgba_chunk_data || ended || filled == total) continue;
    z.next_in = const_cast<Bytef*>(body);
    z.avail_in = length;
    // All IDAT chunks feed one zlib stream. Several rounds may be needed for one chunk, because a
    // round gives at most 2^30 bytes and zlib can hold back output after its input is used up.
    while (filled < total) {
      size_t want = total - filled;
      z.next_out = raw.get() + filled;
      z.avail_out = static_cast<uInt>(want < (size_t{1} << 30) ? want : (size_t{1} << 30));
      uInt before = z.avail_out;
      int zr = inflate(&z, Z_NO_FLUSH);
      filled += before - z.avail_out;
      if (zr == Z_STREAM_END) {
        ended = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with this input; the next IDAT chunk
      // carries on from there.
      if (zr != Z_OK && zr != Z_BUF_ERROR) {
        r = png_zlib_error;
        break;
      }
      if (z.avail_out != 0) break;  // this chunk's data used up
    }
    if (r != png_ok) break;
  }
  inflateEnd(&z);
  if (r != png_ok) return r;

  picture->maxval = 65535;
  picture->samples.resize(size_t{h.width} * h.height * 4);
  uint8_t* current = rows.get();
  uint8_t* previous = rows.get() + size_t{h.width} * bpp;
  const uint8_t* in = raw.get();
  for (int p = 0; p < pass_count; p++) {
    const PngRgbaPass& pass = passes[p];
    uint32_t w = png_rgba_pass_extent(h.width, pass.x0, pass.dx);
    uint32_t height = png_rgba_pass_extent(h.height, pass.y0, pass.dy);
    // Such a pass added nothing to total, so in must not move either, or every later pass would be
    // read from the wrong place.
    if (w == 0) continue;
    const uint32_t length = w * bpp;
    for (uint32_t y = 0; y < height; y++, in += 1 + length) {
      // The first row of a pass has no row above it, though previous may still hold the last row
      // of the pass before.
      if (!png_rgba_unfilter(in[0], bpp, in + 1, current, y == 0 ? nullptr : previous, length)) {
        return png_bad_filter;
      }
      // Places the pass's row in the full picture. With x0 = 4 and dx = 8, pixel 1 of the row
      // lands in column 12, a step of 32 samples after pixel 0.
      size_t row = size_t{pass.y0} + size_t{y} * pass.dy;
      uint16_t* out = picture->samples.data() + (row * h.width + pass.x0) * 4;
      expand_row16(chunks.expansion, current, w, out, size_t{pass.dx} * 4);
      // Swapping the pointers makes this row the one above for the next, without a copy.
      uint8_t* t = previous;
      previous = current;
      current = t;
    }
  }
  return png_ok;
}

// Fibonacci hashing: the top 11 bits of the product pick one of 2048 slots.
static_assert(PngOptColours::kSlots == 1u << 11, "the hash gives 11 bits");
// The product wraps at 32 bits by intent. Neighbouring colours spread out: 1 goes to slot 1265 and
// 2 to slot 483.
inline uint32_t colour_hash(uint32_t rgba) { return (rgba * 2654435761u) >> 21; }

}  // namespace

// Width and height are set before anything is read, so they say nothing about success; only a
// result of 0 makes the picture usable.
int png_opt_read_picture(const uint8_t* data, size_t size, const PngRgbaHeader& header,
                         PngOptPicture* picture) {
  picture->width = header.width;
  picture->height = header.height;
  const size_t pixels = size_t{header.width} * header.height;
  if (header.depth == 16) return read16(data, size, header, picture);
  std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[pixels * 4]);
  if (rgba == nullptr) return png_no_memory;
  int r = png_rgba_decode(data, size, rgba.get());
  if (r != png_ok) return r;
  picture->maxval = 255;
  // Widens each byte to 16 bits without scaling, so the samples stay 0..255 to match maxval.
  picture->samples.assign(rgba.get(), rgba.get() + pixels * 4);
  return png_ok;
}

// The keys may stay uninitialised, because find and add look at a slot's count before its key.
void png_opt_colours_clear(PngOptColours* c) {
  std::memset(c->counts, 0, sizeof c->counts);
  c->used = 0;
  c->full = false;
}

// Linear probing from the hashed slot, wrapping at the end of the table. Colours are not removed
// one by one, so a free slot proves that the colour is absent. The result indexes keys and counts;
// it is not a palette entry.
int png_opt_colours_find(const PngOptColours& c, uint32_t rgba) {
  for (uint32_t i = colour_hash(rgba);; i = (i + 1) & (PngOptColours::kSlots - 1)) {
    if (c.counts[i] == 0) return -1;
    if (c.keys[i] == rgba) return static_cast<int>(i);
  }
}

void png_opt_colours_add(PngOptColours* c, uint32_t rgba) {
  if (c->full) return;
  // At most 257 of 2048 slots are taken, so the probe always ends.
  static_assert(PngOptColours::kSlots >= 4 * 257, "the colour set stays sparse");
  for (uint32_t i = colour_hash(rgba);; i = (i + 1) & (PngOptColours::kSlots - 1)) {
    if (c->counts[i] == 0) {
      // The 257th distinct colour sets full but is not stored. From then on the counts stand
      // still, even for colours already in the set.
      if (++c->used > 256) {
        c->full = true;
        return;
      }
      c->keys[i] = rgba;
      c->counts[i] = 1;
      return;
    }
    if (c->keys[i] == rgba) {
      // The count stops at its maximum, since wrapping to 0 would mark the slot as free.
      if (c->counts[i] < UINT32_MAX) c->counts[i]++;
      return;
    }
  }
}

// Must run before anything is added. Most flags start true and are only ever cleared, so one_clear
// means something only together with has_clear.
void png_opt_analysis_begin(PngOptAnalysis* a, uint32_t maxval) {
  a->maxval = maxval;
  a->opaque = true;
  a->grey = true;
  a->halves_equal = maxval == 65535;
  a->binary_alpha = true;
  a->has_clear = false;
  a->one_clear = true;
  a->clear[0] = a->clear[1] = a->clear[2] = 0;
  a->grey_depth = 1;
  png_opt_colours_clear(&a->colours);
}

namespace {

// The least depth (1, 2, 4, 8) whose scale holds an 8-bit grey value v:
// 1 bit holds 0 and 255, 2 bits the multiples of 85, 4 bits those of 17.
inline uint32_t grey_depth_of(uint32_t v) {
  // The order matters, as every multiple of 255 is also one of 85 and 17. So 170 gives 2, 51 gives
  // 4 and 100 gives 8.
  if (v % 255 == 0) return 1;
  if (v % 85 == 0) return 2;
  if (v % 17 == 0) return 4;
  return 8;
}

void add_colour(PngOptAnalysis* a, uint16_t r, uint16_t g, uint16_t b) {
  if (r != g || g != b) a->grey = false;
  // A 16-bit sample with equal halves, such as 0x4545, is an 8-bit value times 257 and can drop to
  // 8 bits without loss; 0x4546 cannot.
  if (a->maxval == 65535) {
    if ((r >> 8) != (r & 255) || (g >> 8) != (g & 255) || (b >> 8) != (b & 255)) {
      a->halves_equal = false;
    }
  } else if (a->grey_depth < 8) {
    // Only red is looked at, so grey_depth is meaningful only while grey holds.
    uint32_t d = grey_depth_of(r);
    if (d > a->grey_depth) a->grey_depth = d;
  }
}

}  // namespace

void png_opt_analysis_add_colour(PngOptAnalysis* a, const uint16_t rgb[3]) {
  add_colour(a, rgb[0], rgb[1], rgb[2]);
}

void png_opt_analysis_add(PngOptAnalysis* a, const uint16_t* rgba, size_t count) {
  const uint16_t max = static_cast<uint16_t>(a->maxval);
  for (size_t i = 0; i < count; i++, rgba += 4) {
    const uint16_t alpha = rgba[3];
    add_colour(a, rgba[0], rgba[1], rgba[2]);
    if (alpha != max) {
      a->opaque = false;
      if (alpha != 0) {
        a->binary_alpha = false;
      } else if (!a->has_clear) {
        a->has_clear = true;
        // Copies three samples, leaving alpha out; later clear pixels are compared with this first
        // one.
        std::memcpy(a->clear, rgba, sizeof a->clear);
      } else if (std::memcmp(a->clear, rgba, sizeof a->clear) != 0) {
        a->one_clear = false;
      }
    }
    if (a->maxval == 65535) {
      if ((alpha >> 8) != (alpha & 255)) a->halves_equal = false;
    } else if (!a->colours.full) {
      // At this depth each sample fits a byte, so 0x12, 0x34, 0x56 and alpha 0x78 pack to
      // 0x12345678. Clear pixels that differ in their hidden colour count as different entries.
      png_opt_colours_add(&a->colours, uint32_t{rgba[0]} << 24 | uint32_t{rgba[1]} << 16 |
                                           uint32_t{rgba[2]} << 8 | alpha);
    }
  }
}

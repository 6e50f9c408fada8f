// The optimiser's chunks: which of the source's it keeps, and the new file
// put together around the new image data (PNG sections 5.6 and 11).
#include <cstring>

#include "png/png.h"
#include "png/png_internal.h"
#include "png/png_optimize_internal.h"

namespace {

constexpr uint32_t chunk_type(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 |
         uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

constexpr uint32_t kIhdr = chunk_type("IHDR");
constexpr uint32_t kPlte = chunk_type("PLTE");
constexpr uint32_t kIdat = chunk_type("IDAT");
constexpr uint32_t kIend = chunk_type("IEND");
constexpr uint32_t kTrns = chunk_type("tRNS");
constexpr uint32_t kSbit = chunk_type("sBIT");
constexpr uint32_t kBkgd = chunk_type("bKGD");
constexpr uint32_t kHist = chunk_type("hIST");
constexpr uint32_t kIccp = chunk_type("iCCP");
constexpr uint32_t kActl = chunk_type("acTL");
static_assert(kIhdr == 0x49484452 && kTrns == 0x74524E53, "PNG section 11 type codes");

// How the picture looks: kept byte for byte whatever the colour type
// becomes, and kept by strip. (iCCP restrains the colour type: a grey
// profile needs a grey picture, an RGB one a colour picture.)
bool is_colour_space(uint32_t type) {
  return type == chunk_type("gAMA") || type == chunk_type("cHRM") || type == chunk_type("sRGB") ||
         type == kIccp || type == chunk_type("cICP") || type == chunk_type("mDCv") ||
         type == chunk_type("cLLi");
}

// Chunks marked unsafe to copy (PNG section 5.4: bit 5 of the fourth byte
// clear) that do not depend on the samples all the same: a suggested
// palette, the time, the physical scale, stereo layout.
bool is_independent(uint32_t type) {
  return type == chunk_type("sPLT") || type == chunk_type("tIME") || type == chunk_type("sCAL") ||
         type == chunk_type("sTER");
}

bool is_critical(uint32_t type) { return (type & 0x20000000) == 0; }
bool is_safe_to_copy(uint32_t type) { return (type & 0x20) != 0; }

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// sBIT (PNG section 11.3.3.4): one byte per channel of the colour type,
// each 1..sample depth (8 for a palette). False for a chunk that breaks
// the rules, which is dropped.
bool read_sbit(const PngOptChunk& c, const PngRgbaHeader& h, uint8_t sbit[4]) {
  static const uint32_t kLength[7] = {1, 0, 3, 3, 2, 0, 4};
  if (h.color_type > 6 || c.length != kLength[h.color_type] || c.length == 0) return false;
  const uint8_t limit = h.color_type == 3 ? 8 : h.depth;
  for (uint32_t i = 0; i < c.length; i++) {
    if (c.body[i] == 0 || c.body[i] > limit) return false;
  }
  const uint8_t* b = c.body;
  switch (h.color_type) {
    case 0:
      sbit[0] = sbit[1] = sbit[2] = b[0];
      sbit[3] = 0;
      break;
    case 4:
      sbit[0] = sbit[1] = sbit[2] = b[0];
      sbit[3] = b[1];
      break;
    default:
      sbit[0] = b[0];
      sbit[1] = b[1];
      sbit[2] = b[2];
      sbit[3] = h.color_type == 6 ? b[3] : 0;
      break;
  }
  return true;
}

// bKGD (PNG section 11.3.5.1) as a colour at the picture's sample scale:
// low-depth grey scaled as the samples are, a palette index through PLTE.
bool read_bkgd(const PngOptChunk& c, const PngRgbaHeader& h, const PngOptChunk* plte,
               uint16_t rgb[3]) {
  const uint32_t max = (1u << h.depth) - 1;
  switch (h.color_type) {
    case 3:
      if (c.length != 1 || plte == nullptr || c.body[0] >= plte->length / 3) return false;
      for (int i = 0; i < 3; i++) rgb[i] = plte->body[3 * c.body[0] + i];
      return true;
    case 0:
    case 4: {
      if (c.length != 2) return false;
      uint32_t v = load16(c.body);
      if (v > max) return false;
      if (h.depth < 8) v *= 255 / max;
      rgb[0] = rgb[1] = rgb[2] = static_cast<uint16_t>(v);
      return true;
    }
    default:
      if (c.length != 6) return false;
      for (int i = 0; i < 3; i++) {
        rgb[i] = load16(c.body + 2 * i);
        if (rgb[i] > max) return false;
      }
      return true;
  }
}

// Appends n bytes (resize and copy: GCC 12 warns wrongly about insert of a
// few bytes at the end).
void append(std::vector<uint8_t>* file, const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  size_t at = file->size();
  file->resize(at + n);
  std::memcpy(file->data() + at, bytes, n);
}

void put_u32(std::vector<uint8_t>* file, uint32_t v) {
  uint8_t b[4];
  png_store_u32(b, v);
  append(file, b, 4);
}

void put_chunk(std::vector<uint8_t>* file, uint32_t type, const uint8_t* body, uint32_t length) {
  uint8_t t[4];
  png_store_u32(t, type);
  put_u32(file, length);
  append(file, t, 4);
  append(file, body, length);
  put_u32(file, png_chunk_crc(t, body, length));
}

}  // namespace

void png_opt_take_chunks(const uint8_t* data, size_t size, const PngRgbaHeader& h, bool strip,
                         PngOptChunks* chunks) {
  *chunks = PngOptChunks{};
  const PngOptChunk* plte = nullptr;
  PngOptChunk plte_chunk = {};
  bool seen_data = false;
  const bool grey_source = h.color_type == 0 || h.color_type == 4;
  // The file read without fault, so every chunk up to IEND is whole.
  for (size_t at = 8; size - at >= 12;) {
    PngOptChunk c = {png_load_u32(data + at + 4), data + at + 8, png_load_u32(data + at)};
    if (c.length > size - at - 12) break;
    at += 12 + size_t{c.length};
    if (c.type == kIend) break;
    if (c.type == kIdat) {
      seen_data = true;
      continue;
    }
    if (c.type == kPlte && plte == nullptr && !seen_data) {
      plte_chunk = c;
      plte = &plte_chunk;
    }
    if (c.type == kActl) chunks->animated = true;
    // Critical chunks are made again; a damaged ancillary chunk is one a
    // decoder ignores, and goes.
    if (is_critical(c.type)) continue;
    if (png_load_u32(c.body + c.length) !=
        png_chunk_crc(data + at - 8 - c.length, c.body, c.length))
      continue;
    if (c.type == kTrns || c.type == kHist) continue;
    if (c.type == kSbit) {
      if (!seen_data && read_sbit(c, h, chunks->sbit)) chunks->has_sbit = true;
      continue;
    }
    if (c.type == kBkgd) {
      if (!strip && !seen_data && read_bkgd(c, h, plte, chunks->bkgd)) chunks->has_bkgd = true;
      continue;
    }
    if (is_colour_space(c.type) && !seen_data) {
      chunks->colour_space.push_back(c);
      if (c.type == kIccp) (grey_source ? chunks->grey_profile : chunks->colour_profile) = true;
      continue;
    }
    // Misplaced colour-space chunks are ignored by decoders; they stay
    // where they were, as do the chunks that say nothing of the samples.
    if (strip) continue;
    if (!is_colour_space(c.type) && !is_safe_to_copy(c.type) && !is_independent(c.type)) continue;
    (seen_data ? chunks->after_data : chunks->before_data).push_back(c);
  }
}

void png_opt_write_file(uint32_t width, uint32_t height, const PngOptTarget& t,
                        const PngOptChunks& chunks, const std::vector<uint8_t>& zlib_data,
                        std::vector<uint8_t>* file) {
  file->clear();
  file->reserve(zlib_data.size() + 1024);
  append(file, png_signature, 8);
  uint8_t ihdr[13];
  png_store_u32(ihdr, width);
  png_store_u32(ihdr + 4, height);
  ihdr[8] = t.depth;
  ihdr[9] = t.color_type;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, not interlaced
  put_chunk(file, kIhdr, ihdr, 13);
  for (const PngOptChunk& c : chunks.colour_space) put_chunk(file, c.type, c.body, c.length);
  if (t.sbit_length > 0) put_chunk(file, kSbit, t.sbit, t.sbit_length);
  if (t.color_type == 3) {
    std::vector<uint8_t> plte, trns;
    for (uint32_t rgba : t.palette) {
      plte.push_back(static_cast<uint8_t>(rgba >> 24));
      plte.push_back(static_cast<uint8_t>(rgba >> 16));
      plte.push_back(static_cast<uint8_t>(rgba >> 8));
    }
    for (uint32_t i = 0; i < t.translucent; i++) trns.push_back(static_cast<uint8_t>(t.palette[i]));
    put_chunk(file, kPlte, plte.data(), static_cast<uint32_t>(plte.size()));
    if (!trns.empty()) put_chunk(file, kTrns, trns.data(), static_cast<uint32_t>(trns.size()));
  } else if (t.key) {
    uint8_t key[6];
    const uint32_t n = t.color_type == 0 ? 1 : 3;
    for (uint32_t i = 0; i < n; i++) {
      key[2 * i] = static_cast<uint8_t>(t.key_value[i] >> 8);
      key[2 * i + 1] = static_cast<uint8_t>(t.key_value[i]);
    }
    put_chunk(file, kTrns, key, 2 * n);
  }
  if (t.bkgd_length > 0) put_chunk(file, kBkgd, t.bkgd, t.bkgd_length);
  for (const PngOptChunk& c : chunks.before_data) put_chunk(file, c.type, c.body, c.length);
  constexpr size_t kMaxIdat = 0x7FFFFFFF;
  for (size_t at = 0; at < zlib_data.size() || at == 0; at += kMaxIdat) {
    size_t n = zlib_data.size() - at < kMaxIdat ? zlib_data.size() - at : kMaxIdat;
    put_chunk(file, kIdat, zlib_data.data() + at, static_cast<uint32_t>(n));
    if (n == 0) break;
  }
  for (const PngOptChunk& c : chunks.after_data) put_chunk(file, c.type, c.body, c.length);
  put_chunk(file, kIend, nullptr, 0);
}

// The palette side of a kept PNG: the picture quantised to an 8-bit
// palette (quantize_rgba) at the run's floor, written as a PNG and handed
// to the lossless optimiser, which finds its few colours and writes PLTE
// and tRNS at the fewest bits per pixel. Fewer colours compress better, so
// after 256 colours reach the floor the fewest that also reach it are
// looked for (kTreeQuantizeColours).
#include <zlib.h>

#include <cstring>
#include <new>
#include <vector>

#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_rgba.h"
#include "quantize/quantize.h"
#include "tree/tree_fold.h"
#include "util/checked.h"

namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Appends by resize and copy: vector::insert of a range here makes the
// MinGW i686 GCC 12 see a write past the vector's first allocation that
// cannot happen (-Wstringop-overflow).
void append(std::vector<uint8_t>* out, const void* data, size_t size) {
  if (size == 0) return;
  const size_t at = out->size();
  out->resize(at + size);
  std::memcpy(out->data() + at, data, size);
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  append(out, b, 4);
}

// One chunk (PNG section 5.3): length, type, data, CRC of type and data.
void put_chunk(std::vector<uint8_t>* out, const char type[5], const uint8_t* data, size_t size) {
  put32(out, static_cast<uint32_t>(size));
  const size_t start = out->size();
  append(out, type, 4);
  append(out, data, size);
  uLong crc = crc32(0L, out->data() + start, static_cast<uInt>(size + 4));
  put32(out, static_cast<uint32_t>(crc));
}

// The source's ancillary chunks that say how its colours look (gAMA, iCCP,
// sRGB, ...) or that describe the file (text, time) go along, so that the
// palette PNG looks and reads as the source does; the optimiser strips
// what --strip drops. Left behind: those tied to the source's colour type
// (tRNS, sBIT, bKGD, hIST, made again or meaningless for the new one) and
// unknown chunks unsafe to copy (PNG section 5.4). An animated PNG
// (acTL) is not quantised at all: false.
bool copy_chunks(const uint8_t* data, size_t size, std::vector<uint8_t>* before,
                 std::vector<uint8_t>* after) {
  size_t at = sizeof kSignature;
  bool seen_idat = false;
  while (size - at >= 12) {
    const uint32_t length = load32(data + at);
    if (length > size - at - 12) return true;  // the decoder already judged the file
    const uint8_t* type = data + at + 4;
    const size_t whole = size_t{length} + 12;
    if (std::memcmp(type, "acTL", 4) == 0) return false;
    const bool critical = (type[0] & 0x20) == 0;
    const bool safe = (type[3] & 0x20) != 0;
    const bool known_colour_space =
        std::memcmp(type, "gAMA", 4) == 0 || std::memcmp(type, "cHRM", 4) == 0 ||
        std::memcmp(type, "sRGB", 4) == 0 || std::memcmp(type, "iCCP", 4) == 0 ||
        std::memcmp(type, "cICP", 4) == 0;
    const bool tied = std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "sBIT", 4) == 0 ||
                      std::memcmp(type, "bKGD", 4) == 0 || std::memcmp(type, "hIST", 4) == 0;
    if (std::memcmp(type, "IDAT", 4) == 0) seen_idat = true;
    if (!critical && !tied && (safe || known_colour_space)) {
      std::vector<uint8_t>* to = seen_idat ? after : before;
      to->insert(to->end(), data + at, data + at + whole);
    }
    if (std::memcmp(type, "IEND", 4) == 0) break;
    at += whole;
  }
  return true;
}

// The quantised picture as an 8-bit palette PNG compressed fast: the
// optimiser compresses it again at its own effort, so only its pixels
// matter here. False when memory fails.
bool write_palette_png(const QuantizePalette& palette, const uint8_t* indices, uint32_t width,
                       uint32_t height, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& after, std::vector<uint8_t>* out) {
  // Rows with filter type 0 in front (PNG section 9.2). width × height is
  // at most kPngOptimizeWholePixels here, so the sums cannot overflow.
  const size_t stride = size_t{width} + 1;
  std::vector<uint8_t> raw(stride * height);
  for (uint32_t y = 0; y < height; y++) {
    raw[y * stride] = 0;
    std::memcpy(&raw[y * stride + 1], indices + size_t{y} * width, width);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 1) !=
      Z_OK) {
    return false;
  }
  out->clear();
  append(out, kSignature, sizeof kSignature);
  uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; i++) {
    ihdr[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 3;  // colour type: palette
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  append(out, before.data(), before.size());
  uint8_t plte[256 * 3], trns[256];
  for (uint32_t i = 0; i < palette.colours; i++) {
    std::memcpy(plte + 3 * i, palette.rgba + 4 * i, 3);
    trns[i] = palette.rgba[4 * i + 3];
  }
  put_chunk(out, "PLTE", plte, size_t{palette.colours} * 3);
  // Translucent entries come first, so tRNS stops after the last of them.
  if (palette.translucent > 0) put_chunk(out, "tRNS", trns, palette.translucent);
  put_chunk(out, "IDAT", packed.data(), packed_size);
  append(out, after.data(), after.size());
  put_chunk(out, "IEND", nullptr, 0);
  return true;
}

// std::vector::resize without the exception a failed allocation throws.
bool vector_resize(std::vector<uint8_t>* v, size_t size) {
  try {
    v->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

int tree_palette_png(const uint8_t* data, size_t size, const uint8_t* rgba, uint32_t width,
                     uint32_t height, uint32_t max_colours, const TreeFoldSettings& settings,
                     std::vector<uint8_t>* png, QuantizePalette* palette) {
  png->clear();
  std::vector<uint8_t> before, after;
  if (uint64_t{width} * height > kPngOptimizeWholePixels ||
      !copy_chunks(data, size, &before, &after)) {
    return quantize_too_large;
  }
  std::vector<uint8_t> indices;
  if (!vector_resize(&indices, size_t{width} * height)) return quantize_no_memory;
  QuantizeSettings q;
  q.min_psnr = settings.has_min_psnr ? settings.min_psnr : 0;
  q.max_colours = max_colours;
  int code = quantize_rgba(rgba, width, height, q, indices.data(), palette);
  if (code != quantize_ok) return code;
  std::vector<uint8_t> written;
  if (!write_palette_png(*palette, indices.data(), width, height, before, after, &written)) {
    return quantize_no_memory;
  }
  int optimised = png_optimize(written.data(), written.size(),
                               {settings.strip, png_optimize_deflate_default, true}, png);
  if (optimised < 0) return quantize_no_memory;
  if (optimised != png_optimize_smaller) *png = std::move(written);
  return quantize_ok;
}

void tree_fold_quantize(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                        TreeFoldResult* result) {
  if (!settings.quantize || settings.keep || result->quantize_done) return;
  result->quantize_done = true;
  PngRgbaHeader header;
  if (png_rgba_header(data, size, &header) != png_ok) return;
  // Pictures the optimiser holds whole; larger ones are rare as sprites, and
  // their RGBA and indices would take more memory than a job should.
  const uint64_t pixels = uint64_t{header.width} * header.height;
  if (pixels > kPngOptimizeWholePixels) return;
  std::vector<uint8_t> rgba;
  if (!vector_resize(&rgba, static_cast<size_t>(pixels) * 4)) return;
  if (png_rgba_decode(data, size, rgba.data()) != png_ok) return;

  QuantizePalette palette;
  if (tree_palette_png(data, size, rgba.data(), header.width, header.height,
                       kTreeQuantizeGateColours, settings, &result->palette,
                       &palette) != quantize_ok) {
    return;  // fewer colours only lower the figures
  }
  result->palette_colours = palette.colours;
  result->palette_psnr_colour = palette.psnr_colour;
  result->palette_psnr_alpha = palette.psnr_alpha;
  // Without a floor nothing says how few colours are too few.
  if (!settings.has_min_psnr) return;
  std::vector<uint8_t> file;
  for (const uint32_t colours : kTreeQuantizeColours) {
    // As many entries as the first palette used give that palette again.
    if (colours >= result->palette_colours) return;
    if (tree_palette_png(data, size, rgba.data(), header.width, header.height, colours, settings,
                         &file, &palette) != quantize_ok) {
      continue;
    }
    if (file.size() < result->palette.size()) {
      result->palette.swap(file);
      result->palette_colours = palette.colours;
      result->palette_psnr_colour = palette.psnr_colour;
      result->palette_psnr_alpha = palette.psnr_alpha;
    }
    return;
  }
}

/*
 * Builds PNG files through libpng and takes them apart again at chunk level. Encoding has two
 * stages: libpng writes a complete file into a vector, then that file is split into chunks, its
 * IDAT data is cut anew, extra chunks are put in and everything is joined with fresh CRCs. The
 * decoders share one libpng routine, and the RGBA variants then convert its samples to the wanted
 * depth. In libpng calls errors come back by longjmp, so buffers that grow during a call belong to
 * job structs in the caller's frame.
 */
#include "png_oracle.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Each byte is widened to unsigned before the shift; left as a promoted int, a first byte of 128
// or more would be shifted into the sign bit.
uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void append_be32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// Samples per pixel for a PNG colour type; a palette image has one, the index. Undefined types
// give 0, which makes row_bytes 0 as well.
int channels_of(int color_type) {
  switch (color_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// Rounds up to whole bytes and leaves out the filter byte: 5 grey pixels of depth 1 take (5 + 7) /
// 8 = 1 byte, 3 RGB pixels of depth 16 take 18.
size_t row_bytes(uint32_t width, int color_type, int depth) {
  return (size_t{width} * channels_of(color_type) * depth + 7) / 8;
}

// libpng reports errors by longjmp; the state that must survive it lives
// behind a pointer, never in locals changed after setjmp.
struct ErrorState {
  jmp_buf jump;
  std::string message;
};

// The message is copied before the jump, which abandons libpng's stack frames.
void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  state->message = message;
  longjmp(state->jump, 1);
}

void on_warning(png_structp, png_const_charp) {}

void write_to_vector(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Passed in place of null, for which libpng would use its own flush and treat the io pointer as a
// FILE.
void flush_nothing(png_structp) {}

struct ReadSource {
  const std::vector<uint8_t>* file;
  size_t position;
};

void read_from_vector(png_structp png, png_bytep data, size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  // position never passes the file's size, so the subtraction cannot wrap. png_error does not
  // return, so the copy below runs only when enough bytes are left.
  if (length > source->file->size() - source->position) png_error(png, "read past the end");
  std::memcpy(data, source->file->data() + source->position, length);
  source->position += length;
}

// Turns a PNG filter type into libpng's mask bit. filter must be 0 to 4, as it indexes the table
// directly.
int filter_flag(int filter) {
  static const int kFlags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH};
  return kFlags[filter];
}

// palette and rows are here rather than in libpng_encode so that a longjmp does not skip their
// destructors; pixels and options are borrowed.
struct EncodeJob {
  const uint8_t* pixels;
  uint32_t width;
  uint32_t height;
  int color_type;
  int depth;
  const OraclePngOptions* options;
  std::vector<uint8_t> out;
  std::vector<png_color> palette;
  std::vector<png_bytep> rows;
};

bool libpng_encode(EncodeJob* job) {
  ErrorState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Errors raised from here on land in this branch. png and info were set before setjmp and are
  // not reassigned after it, so they still hold valid values for the cleanup.
  if (setjmp(state.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const OraclePngOptions& options = *job->options;
  png_set_write_fn(png, &job->out, write_to_vector, flush_nothing);
  png_set_compression_level(png, options.compression_level);
  png_set_IHDR(png, info, job->width, job->height, job->depth, job->color_type,
               options.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job->color_type == 3) {
    int entries = 1 << job->depth;
    for (int i = 0; i < entries; i++) {
      // Spreads the greys evenly from 0 to 255: depth 2 has 4 entries, 0, 85, 170 and 255, and at
      // depth 8 each entry equals its index.
      auto grey = static_cast<png_byte>(i * 255 / (entries - 1));
      job->palette.push_back({grey, grey, grey});
    }
    png_set_PLTE(png, info, job->palette.data(), entries);
  }
  // Every filter is enabled up front so that libpng sets up its buffers for
  // all of them; the per-row choice follows.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);

  size_t stride = row_bytes(job->width, job->color_type, job->depth);
  for (uint32_t y = 0; y < job->height; y++) {
    job->rows.push_back(const_cast<png_bytep>(job->pixels + y * stride));
  }
  if (options.interlace || options.row_filters.empty()) {
    if (options.interlace) png_set_interlace_handling(png);
    png_write_image(png, job->rows.data());
  } else {
    for (uint32_t y = 0; y < job->height; y++) {
      int filter = options.row_filters[y % options.row_filters.size()];
      // The setting applies to rows written after it, so it has to precede png_write_row.
      png_set_filter(png, PNG_FILTER_TYPE_BASE, filter_flag(filter));
      png_write_row(png, job->rows[y]);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Re-splits the IDAT data and inserts the extra chunks.
std::vector<uint8_t> rearrange(const std::vector<uint8_t>& file, const OraclePngOptions& options) {
  std::vector<OraclePngChunk> chunks;
  if (!oracle_png_split(file, &chunks)) return {};
  // The IDAT chunks of a file carry one continuous zlib stream, so their data can be joined and
  // cut at other places without changing the image.
  std::vector<uint8_t> idat;
  std::vector<OraclePngChunk> head;
  std::vector<OraclePngChunk> tail;
  bool seen_idat = false;
  for (const OraclePngChunk& chunk : chunks) {
    if (chunk.type == "IDAT") {
      idat.insert(idat.end(), chunk.data.begin(), chunk.data.end());
      seen_idat = true;
    } else {
      (seen_idat ? tail : head).push_back(chunk);
    }
  }
  std::vector<OraclePngChunk> idats;
  if (options.idat_sizes.empty()) {
    for (const OraclePngChunk& chunk : chunks) {
      if (chunk.type == "IDAT") idats.push_back(chunk);
    }
  } else {
    size_t offset = 0;
    for (size_t k = 0; offset < idat.size(); k++) {
      // With 10 bytes of data and sizes 4 and 0, the chunks get 4, 0, 4, 0 and 2 bytes. At least
      // one size must be above 0, since nothing else moves the offset.
      size_t size = options.idat_sizes[k % options.idat_sizes.size()];
      if (size > idat.size() - offset) size = idat.size() - offset;
      idats.push_back(
          {"IDAT", std::vector<uint8_t>(idat.begin() + offset, idat.begin() + offset + size)});
      offset += size;
    }
  }
  // Header and PLTE stay in front; the extra chunks follow them.
  std::vector<OraclePngChunk> result(head.begin(), head.end());
  result.insert(result.end(), options.before_idat.begin(), options.before_idat.end());
  for (size_t k = 0; k < idats.size(); k++) {
    result.push_back(idats[k]);
    // With a single IDAT chunk these land after all the image data; splitting into two or more
    // puts them truly in between.
    if (k == 0)
      result.insert(result.end(), options.between_idat.begin(), options.between_idat.end());
  }
  result.insert(result.end(), options.after_idat.begin(), options.after_idat.end());
  result.insert(result.end(), tail.begin(), tail.end());
  return oracle_png_join(result);
}

struct DecodeJob {
  const std::vector<uint8_t>* file;
  OraclePngImage* image;
  std::vector<png_bytep> rows;
  bool rgba;  // expand to RGBA of the image's own depth (8 or 16)
};

bool libpng_decode(DecodeJob* job, std::string* error) {
  ErrorState state;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  ReadSource source = {job->file, 0};
  if (setjmp(state.jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (error != nullptr) *error = state.message;
    return false;
  }
  png_set_read_fn(png, &source, read_from_vector);
  png_read_info(png, info);
  OraclePngImage* image = job->image;
  // Read before any transformation is set up, so color_type and depth describe the file and not
  // the expanded output. The RGBA decoders rely on depth to know how wide the returned samples
  // are.
  image->width = png_get_image_width(png, info);
  image->height = png_get_image_height(png, info);
  image->color_type = png_get_color_type(png, info);
  image->depth = png_get_bit_depth(png, info);
  image->interlace = png_get_interlace_type(png, info);
  if (image->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  if (job->rgba) {
    // Palette to RGB, low-depth grey to 8 bits, tRNS to an alpha channel; no
    // gamma or sBIT transformation is asked for, so none is applied.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    // png_set_expand already makes an alpha channel from tRNS, so an opaque one is added only when
    // the file has neither. Either way each pixel ends up with four channels.
    if ((image->color_type & PNG_COLOR_MASK_ALPHA) == 0 &&
        png_get_valid(png, info, PNG_INFO_tRNS) == 0) {
      png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    }
  }
  // Brings info up to date with the transformations, so the row size below is that of the output:
  // a 4-pixel palette row takes 16 bytes as RGBA.
  png_read_update_info(png, info);
  size_t stride = png_get_rowbytes(png, info);
  // The buffer gets its full size before row pointers are taken into it; resizing it later would
  // leave them dangling.
  image->pixels.assign(stride * image->height, 0);
  for (uint32_t y = 0; y < image->height; y++)
    job->rows.push_back(image->pixels.data() + y * stride);
  png_read_image(png, job->rows.data());
  // Reads on to the end of the file, so an error libpng raises after the image data still fails
  // the decode.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::vector<uint8_t> oracle_png_encode(const uint8_t* pixels, uint32_t width, uint32_t height,
                                       int color_type, int depth, const OraclePngOptions& options) {
  EncodeJob job = {pixels, width, height, color_type, depth, &options, {}, {}, {}};
  if (!libpng_encode(&job)) return {};
  // Runs with default options too; the file is then rebuilt from the same chunks in the same
  // order.
  return rearrange(job.out, options);
}

bool oracle_png_decode(const std::vector<uint8_t>& file, OraclePngImage* image,
                       std::string* error) {
  DecodeJob job = {&file, image, {}, false};
  return libpng_decode(&job, error);
}

bool oracle_png_decode_rgba8(const std::vector<uint8_t>& file, OraclePngImage* image,
                             std::string* error) {
  DecodeJob job = {&file, image, {}, true};
  if (!libpng_decode(&job, error)) return false;
  if (image->depth == 16) {
    // 16-bit samples (most significant byte first) rounded to 8 bits here,
    // not by libpng, whose own scaling is not the rounding wanted.
    std::vector<uint8_t> narrow(image->pixels.size() / 2);
    for (size_t i = 0; i < narrow.size(); i++) {
      uint32_t v = uint32_t{image->pixels[2 * i]} << 8 | image->pixels[2 * i + 1];
      // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives 65662 /
      // 65535 = 1. The largest product, 65535 × 255, fits easily in 32 bits.
      narrow[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
    }
    image->pixels = std::move(narrow);
  }
  return true;
}

bool oracle_png_decode_rgba16(const std::vector<uint8_t>& file, OraclePngImage* image,
                              std::string* error) {
  DecodeJob job = {&file, image, {}, true};
  if (!libpng_decode(&job, error)) return false;
  if (image->depth != 16) {
    // v × 257 is v in both bytes: the exact 16-bit value of an 8-bit one.
    std::vector<uint8_t> wide(image->pixels.size() * 2);
    for (size_t i = 0; i < image->pixels.size(); i++) {
      // For example 200 becomes the bytes 200, 200, which read as 51400 = 200 × 257.
      wide[2 * i] = wide[2 * i + 1] = image->pixels[i];
    }
    image->pixels = std::move(wide);
  }
  return true;
}

bool oracle_png_split(const std::vector<uint8_t>& file, std::vector<OraclePngChunk>* chunks) {
  chunks->clear();
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
  size_t pos = 8;
  while (pos < file.size()) {
    // A chunk takes at least 12 bytes: length, type and CRC, 4 each. On failure, chunks keeps
    // those found before the bad one.
    if (file.size() - pos < 12) return false;
    uint32_t length = load_be32(&file[pos]);
    // Compared by subtraction, so a huge length cannot overflow a sum and slip through.
    if (file.size() - pos - 12 < length) return false;
    OraclePngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    chunk.data.assign(file.begin() + pos + 8, file.begin() + pos + 8 + length);
    chunks->push_back(chunk);
    pos += 12 + size_t{length};
  }
  return true;
}

std::vector<uint8_t> oracle_png_join(const std::vector<OraclePngChunk>& chunks) {
  std::vector<uint8_t> out(kSignature, kSignature + 8);
  for (const OraclePngChunk& chunk : chunks) {
    append_be32(&out, static_cast<uint32_t>(chunk.data.size()));
    // The CRC covers type and data but not the length, so its start is noted after the length is
    // written. A type must have exactly four characters for the result to parse.
    size_t type_at = out.size();
    out.insert(out.end(), chunk.type.begin(), chunk.type.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    append_be32(&out, static_cast<uint32_t>(crc32(0, out.data() + type_at, out.size() - type_at)));
  }
  return out;
}

std::vector<uint8_t> oracle_png_from_zlib(uint32_t width, uint32_t height, int color_type,
                                          int depth, const std::vector<uint8_t>& zlib_data) {
  std::vector<uint8_t> header;
  append_be32(&header, width);
  append_be32(&header, height);
  // Depth and colour type, then zeros for compression method, filter method and no interlacing,
  // complete the 13-byte header. None of the values is checked, so invalid headers can be built as
  // well.
  header.insert(header.end(),
                {static_cast<uint8_t>(depth), static_cast<uint8_t>(color_type), 0, 0, 0});
  return oracle_png_join({{"IHDR", header}, {"IDAT", zlib_data}, {"IEND", {}}});
}

bool oracle_png_inflate(const std::vector<uint8_t>& file, std::vector<uint8_t>* raw) {
  std::vector<OraclePngChunk> chunks;
  if (!oracle_png_split(file, &chunks) || chunks.empty() || chunks[0].data.size() != 13)
    return false;
  const uint8_t* header = chunks[0].data.data();
  // Each row has a filter byte before its samples: a 4 × 3 RGB image of depth 8 needs 3 × (1 + 12)
  // = 39 bytes.
  size_t expected =
      size_t{load_be32(header + 4)} * (1 + row_bytes(load_be32(header), header[9], header[8]));
  std::vector<uint8_t> idat;
  for (const OraclePngChunk& chunk : chunks) {
    if (chunk.type == "IDAT") idat.insert(idat.end(), chunk.data.begin(), chunk.data.end());
  }
  raw->assign(expected, 0);
  uLongf produced = expected;
  uLong consumed = idat.size();
  int r = uncompress2(raw->data(), &produced, idat.data(), &consumed);
  // More data than expected does not fit and makes zlib report an error; a stream that ends
  // properly but too soon is caught by the size comparison. raw may hold partial output on
  // failure.
  return r == Z_OK && produced == expected;
}

// The fold of one PNG in two passes over its rows. The first codes the
// stacked JPEG into memory 8 rows at a time (and makes the original's
// thumbnail), then codes it again with Huffman tables fitted to its scan;
// the second, only for a JPEG that may ship or that the report
// shows, decodes the JPEG with unfold_rows and reads the PNG again beside
// it, row for row, for the figures (and the rebuild's thumbnails). Working
// memory: a few rows of each, zlib's and the JPEG coder's state, the
// thumbnails' column sums; besides, the JPEG itself (twice for a moment,
// as its tables are fitted).
#include "tree/tree_fold.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "convert/convert.h"
#include "image/image.h"
#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_huffman_opt.h"
#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_rgba.h"
#include "unfold/unfold_figures.h"
#include "util/alloc.h"

namespace {

constexpr uint32_t kGroupRows = 8;  // an MCU row of the stacked JPEG

void fail(TreeFoldResult* result, int code) {
  tree_fold_release(result);
  result->decision = tree_fold_failed;
  result->error = png_error_text(code);
  result->measured = false;
  result->optimised = {};
  result->palette = {};
}

// ---- Thumbnails: a box filter over rows as they come ----

// Source column x falls in thumbnail column x · tw / w (rows alike), so
// every box is ⌊w / tw⌋ or ⌈w / tw⌉ pixels wide. Worked example: w = 200,
// tw = 96: columns 0..2 → 0, 3..4 → 1, 5..6 → 2, ...
struct Shrinker {
  TreeThumbnail* out;
  uint32_t width;  // source
  uint32_t height;
  bool largest;                  // the largest of channel 0 (alpha errors), not the mean
  std::vector<uint32_t> column;  // source x → thumbnail x
  std::vector<uint64_t> sums;    // per thumbnail column: A·R, A·G, A·B, A, pixels
  uint32_t row;                  // next source row
  uint32_t out_row;              // thumbnail row being gathered
};

void shrink_begin(Shrinker* s, TreeThumbnail* out, uint32_t width, uint32_t height, bool largest) {
  uint32_t longest = width > height ? width : height;
  uint32_t tw = width, th = height;
  if (longest > kTreeThumbnailSide) {
    tw = static_cast<uint32_t>((uint64_t{width} * kTreeThumbnailSide + longest / 2) / longest);
    th = static_cast<uint32_t>((uint64_t{height} * kTreeThumbnailSide + longest / 2) / longest);
  }
  out->width = tw > 0 ? tw : 1;
  out->height = th > 0 ? th : 1;
  out->rgba.assign(size_t{out->width} * out->height * 4, 0);
  s->out = out;
  s->width = width;
  s->height = height;
  s->largest = largest;
  s->column.resize(width);
  for (uint32_t x = 0; x < width; x++) {
    s->column[x] = static_cast<uint32_t>(uint64_t{x} * out->width / width);
  }
  s->sums.assign(size_t{out->width} * 5, 0);
  s->row = 0;
  s->out_row = 0;
}

void shrink_emit(Shrinker* s) {
  uint8_t* out = s->out->rgba.data() + size_t{s->out_row} * s->out->width * 4;
  for (uint32_t t = 0; t < s->out->width; t++, out += 4) {
    uint64_t* sum = &s->sums[size_t{t} * 5];
    if (s->largest) {
      out[0] = out[1] = out[2] = static_cast<uint8_t>(sum[0]);
      out[3] = 255;
    } else if (sum[3] > 0) {
      for (int c = 0; c < 3; c++) out[c] = static_cast<uint8_t>((sum[c] + sum[3] / 2) / sum[3]);
      out[3] = static_cast<uint8_t>((sum[3] + sum[4] / 2) / sum[4]);
    }
    for (int c = 0; c < 5; c++) sum[c] = 0;
  }
}

// One source row of RGBA (largest: channel 0 of each pixel counts).
void shrink_row(Shrinker* s, const uint8_t* rgba) {
  if (s->out == nullptr) return;
  uint32_t out_row = static_cast<uint32_t>(uint64_t{s->row} * s->out->height / s->height);
  if (out_row != s->out_row) {
    shrink_emit(s);
    s->out_row = out_row;
  }
  for (uint32_t x = 0; x < s->width; x++, rgba += 4) {
    uint64_t* sum = &s->sums[size_t{s->column[x]} * 5];
    if (s->largest) {
      if (rgba[0] > sum[0]) sum[0] = rgba[0];
      continue;
    }
    uint32_t a = rgba[3];
    sum[0] += a * rgba[0];
    sum[1] += a * rgba[1];
    sum[2] += a * rgba[2];
    sum[3] += a;
    sum[4]++;
  }
  if (++s->row == s->height) shrink_emit(s);
}

// ---- The second pass: the JPEG's rows beside the PNG's ----

struct Comparison {
  PngRgbaRows* png;
  const uint8_t* kept;  // the picture's rows kept by the first pass, or null: read again
  uint32_t next_row;
  uint32_t width;
  uint8_t* original;  // one row of width × 4
  uint8_t* straight;  // one row: the rebuild unpremultiplied, or the alpha errors
  int png_result;     // the PNG reader's result, should the reading fail
  UnfoldFigures figures;
  Shrinker rebuild;  // out null: no thumbnails
  Shrinker errors;
};

int compare_begin(void* user, uint32_t width, uint32_t) {
  return static_cast<Comparison*>(user)->width == width ? 0 : 1;
}

int compare_rows(void* user, const uint8_t* pixels, uint32_t count) {
  auto* c = static_cast<Comparison*>(user);
  const size_t stride = size_t{c->width} * 4;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* rebuilt = pixels + i * stride;
    const uint8_t* read = c->original;
    if (c->kept != nullptr) {
      read = c->kept + size_t{c->next_row++} * stride;
    } else {
      c->png_result = png_rgba_rows_next(c->png, c->original);
      if (c->png_result != png_ok) return 1;
    }
    // One row at a time through the same comparison as pixfold-unfold's.
    UnfoldImage decoded = {c->width, 1, const_cast<uint8_t*>(rebuilt)};
    Image original = {image_kind_png, 0, c->width, 1, const_cast<uint8_t*>(read)};
    UnfoldFigures row;
    unfold_compare(decoded, original, &row);
    unfold_figures_add(&c->figures, row);
    if (c->rebuild.out == nullptr) continue;
    std::memcpy(c->straight, rebuilt, stride);
    UnfoldImage straight = {c->width, 1, c->straight};
    unfold_unpremultiply(&straight);
    shrink_row(&c->rebuild, c->straight);
    for (size_t x = 0; x < stride; x += 4) {
      int e = read[x + 3] - rebuilt[x + 3];
      c->straight[x] = static_cast<uint8_t>(e < 0 ? -e : e);
    }
    shrink_row(&c->errors, c->straight);
  }
  return 0;
}

// The rebuilt rows kept whole, to be compared once the decoding is done.
struct Buffered {
  uint32_t width;
  uint8_t* pixels;
  size_t capacity;
  size_t filled;
};

int buffer_begin(void* user, uint32_t width, uint32_t) {
  return static_cast<Buffered*>(user)->width == width ? 0 : 1;
}

int buffer_rows(void* user, const uint8_t* pixels, uint32_t count) {
  auto* b = static_cast<Buffered*>(user);
  const size_t bytes = size_t{b->width} * 4 * count;
  if (b->filled + bytes > b->capacity) return 1;
  std::memcpy(b->pixels + b->filled, pixels, bytes);
  b->filled += bytes;
  return 0;
}

// Measures result->jpeg against the PNG: 0, or a PNG or unfold code (the
// unfold side can only lack memory: it reads back what the coder wrote).
// kept: the picture's rows as the first pass read them, or null to read
// them again.
int measure(const uint8_t* data, size_t size, const uint8_t* kept, bool thumbnails, bool stream,
            TreeFoldResult* result) {
  Comparison c = {};
  c.width = result->width;
  c.kept = kept;
  if (kept == nullptr) {
    PngRgbaHeader header;
    int code = png_rgba_rows_open(data, size, &header, &c.png);
    if (code != png_ok) return code;
  }
  std::vector<uint8_t> rows(size_t{c.width} * 8);
  c.original = rows.data();
  c.straight = rows.data() + size_t{c.width} * 4;
  if (thumbnails) {
    shrink_begin(&c.rebuild, &result->rebuild, result->width, result->height, false);
    shrink_begin(&c.errors, &result->alpha_error, result->width, result->height, true);
  }
  int unfolded;
  const uint64_t pixels = uint64_t{result->width} * result->height;
  if (!stream && pixels <= kTreeBufferedRebuildPixels) {
    // The picture is decoded whole, then the same comparison runs over
    // the kept rows, in the same order.
    const size_t bytes = static_cast<size_t>(pixels) * 4;
    std::unique_ptr<uint8_t[]> rebuilt(new (std::nothrow) uint8_t[bytes]);
    if (rebuilt == nullptr) {
      png_rgba_rows_close(c.png);
      return png_no_memory;
    }
    Buffered buffered = {c.width, rebuilt.get(), bytes, 0};
    UnfoldRowConsumer consumer = {buffer_begin, buffer_rows, &buffered};
    unfolded = unfold_rows(result->jpeg.data, result->jpeg.size, unfold_premultiplied, &consumer);
    if (unfolded == unfold_ok && buffered.filled != bytes) unfolded = unfold_stopped;
    if (unfolded == unfold_ok && compare_rows(&c, rebuilt.get(), result->height) != 0) {
      unfolded = unfold_stopped;
    }
  } else {
    UnfoldRowConsumer consumer = {compare_begin, compare_rows, &c};
    unfolded = unfold_rows(result->jpeg.data, result->jpeg.size, unfold_premultiplied, &consumer);
  }
  png_rgba_rows_close(c.png);
  if (unfolded == unfold_stopped && c.png_result != png_ok) return c.png_result;
  if (unfolded != unfold_ok) return png_no_memory;
  result->psnr_colour = unfold_psnr(c.figures.colour_squared_error, c.figures.colour_samples);
  result->psnr_alpha = unfold_psnr(c.figures.alpha_squared_error, c.figures.alpha_samples);
  result->max_alpha_error = c.figures.max_alpha_error;
  result->measured = true;
  return png_ok;
}

// ---- The first pass: PNG rows into the stacked JPEG ----

// Bytes past the limit that a JPEG's last groups and joins may add before
// the coding stops.
constexpr double kSlackBytes = 1 << 16;

void reserve(ConvertBytes* bytes, uint32_t capacity) {
  bytes->data = static_cast<uint8_t*>(track_alloc(capacity));
  bytes->capacity = bytes->data != nullptr ? capacity : 0;
}

// The coded JPEG again with Huffman tables fitted to its own scan (T.81
// K.2): the same pixels in fewer bytes, 9 to 18 % on real trees. The
// rewrite holds the JPEG twice for a moment, never the coefficients. The
// JPEG stays as coded when the rewrite refuses it or is not smaller.
int fit_huffman_tables(ConvertBytes* jpeg) {
  std::vector<uint8_t> fitted;
  int code = jpeg_optimize_huffman(jpeg->data, jpeg->size, &fitted);
  if (code == jpeg_opt_no_memory) return png_no_memory;
  if (code != jpeg_opt_ok || fitted.size() >= jpeg->size) return png_ok;
  std::memcpy(jpeg->data, fitted.data(), fitted.size());
  jpeg->size = fitted.size();
  return png_ok;
}

// The blocks of the JPEG coded so far, counted for the least size that
// fitted tables can give it: the colour rows in the stream, the alpha rows
// in their segment. Opened at the first need; closed with the record.
struct FittedCounters {
  JpegOptCounter* parts[2] = {nullptr, nullptr};
  bool failed = false;  // no count: the coded size stands
  ~FittedCounters() {
    for (JpegOptCounter* part : parts) jpeg_opt_counter_close(part);
  }
};

// The fewest bytes the JPEG coded so far can take once its tables are
// fitted (passed, its size as coded, when it cannot be counted). The first
// call counts every block so far, later ones the new blocks.
uint64_t least_fitted_bytes(FittedCounters* c, const ConvertBytes& jpeg, const ConvertBytes& alpha,
                            uint64_t passed) {
  if (!c->failed && c->parts[0] == nullptr) {
    c->failed = jpeg_opt_counter_open(jpeg.data, jpeg.size, &c->parts[0]) != jpeg_opt_ok ||
                jpeg_opt_counter_open_part(c->parts[0], &c->parts[1]) != jpeg_opt_ok;
  }
  if (!c->failed) {
    c->failed = jpeg_opt_counter_add(c->parts[0], jpeg.data, jpeg.size) != jpeg_opt_ok ||
                jpeg_opt_counter_add(c->parts[1], alpha.data, alpha.size) != jpeg_opt_ok;
  }
  if (c->failed) return passed;
  return jpeg_opt_counter_least_bytes(c->parts, 2);
}

// Codes the JPEG into result->jpeg unless it cannot pay (then stopped). The
// rows are read to the end either way, so that a damaged file fails as it
// did when it was read whole: a kept PNG ships as it is, and must not ship
// damaged. Reading rows costs little beside coding them.
// keep, when not null, receives every row as read while the coding goes
// on (width × height × 4 bytes), for the comparison.
int code_jpeg(const uint8_t* data, size_t size, const TreeFoldSettings& settings, uint8_t* keep,
              TreeFoldResult* result) {
  PngRgbaRows* png = nullptr;
  PngRgbaHeader header;
  int code = png_rgba_rows_open(data, size, &header, &png);
  if (code != png_ok) return code;
  const uint32_t width = header.width, height = header.height;
  std::vector<uint8_t> group(size_t{width} * 4 * kGroupRows);
  Shrinker thumbnail = {};
  if (settings.thumbnails) shrink_begin(&thumbnail, &result->original, width, height, false);

  ConvertStacker stacker = {};
  stacker.width = width;
  stacker.height = height;
  stacker.bpp = 4;
  stacker.encode = true;
  stacker.quality = settings.quality;
  // A JPEG that may pay has at most limit bytes, its alpha half alike:
  // room for that much from the start spares the copies of growing (and
  // costs nothing until it is written; a block this large is mapped).
  if (!settings.always) {
    double limit = static_cast<double>(size) * (1.0 - settings.min_saving) + kSlackBytes;
    if (limit > kSlackBytes && limit < static_cast<double>(UINT32_MAX)) {
      reserve(&result->jpeg, static_cast<uint32_t>(limit));
      reserve(&stacker.alpha_bytes, static_cast<uint32_t>(limit));
    }
  }
  bool coding = convert_stacker_begin(&stacker, convert_bytes_sink, &result->jpeg);
  if (!coding) code = png_no_memory;
  FittedCounters counters;
  const size_t stride = size_t{width} * 4;
  for (uint32_t first = 0; code == png_ok && first < height; first += kGroupRows) {
    uint32_t count = height - first < kGroupRows ? height - first : kGroupRows;
    for (uint32_t i = 0; i < count && code == png_ok; i++) {
      code = png_rgba_rows_next(png, group.data() + i * stride);
      if (code == png_ok) shrink_row(&thumbnail, group.data() + i * stride);
    }
    if (code != png_ok || !coding) continue;
    if (keep != nullptr) std::memcpy(keep + size_t{first} * stride, group.data(), count * stride);
    convert_premultiply_rows(group.data(), 4, size_t{count} * width);
    convert_stacker_group(&stacker, group.data(), first, count);
    if (result->jpeg.failed || stacker.alpha_bytes.failed) code = png_no_memory;
    // What was sent so far only grows (the alpha half is stuffed when it
    // joins): once it cannot pay, the whole JPEG cannot. It ships with
    // fitted tables, so what counts is the least it can become under them.
    uint64_t passed = result->jpeg.size + stacker.alpha_bytes.size;
    if (!settings.always && fold_saving(size, passed) < settings.min_saving) {
      uint64_t least = least_fitted_bytes(&counters, result->jpeg, stacker.alpha_bytes, passed);
      if (fold_saving(size, least) < settings.min_saving) {
        coding = false;
        result->stopped = true;
        result->jpeg_passed = least;
      }
    }
  }
  if (code == png_ok && coding && !convert_stacker_finish(&stacker)) code = png_no_memory;
  if (code == png_ok && coding && result->jpeg.failed) code = png_no_memory;
  if (code == png_ok && coding) code = fit_huffman_tables(&result->jpeg);
  if (code == png_ok) code = png_rgba_rows_finish(png);
  convert_stacker_release(&stacker);
  png_rgba_rows_close(png);
  return code;
}

// Reads every row of a PNG that ships as it is without being folded, only
// to find damage.
int check_rows(const uint8_t* data, size_t size) {
  PngRgbaRows* png = nullptr;
  PngRgbaHeader header;
  int code = png_rgba_rows_open(data, size, &header, &png);
  if (code != png_ok) return code;
  std::vector<uint8_t> row;
  if (uint64_t{header.width} * 4 > SIZE_MAX / 2) {
    code = png_no_memory;
  } else {
    row.resize(size_t{header.width} * 4);
  }
  for (uint32_t y = 0; code == png_ok && y < header.height; y++) {
    code = png_rgba_rows_next(png, row.data());
  }
  if (code == png_ok) code = png_rgba_rows_finish(png);
  png_rgba_rows_close(png);
  return code;
}

}  // namespace

void tree_fold_png(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                   TreeFoldResult* result) {
  *result = TreeFoldResult{};
  {
    // The codecs' one-time set-up reads and sets process-wide flags.
    static std::mutex setup;
    std::lock_guard<std::mutex> lock(setup);
    image_init_codecs();
  }
  // Any size the header may give is read here: a picture too large for a
  // stacked JPEG (or for holding whole) ships as it is, unread.
  PngRgbaHeader header;
  int code = png_rgba_header_any_size(data, size, &header);
  if (code != png_ok) return fail(result, code);
  result->width = header.width;
  result->height = header.height;
  result->decision = tree_fold_kept;
  if (settings.keep || header.width > kMaxStackedSide || header.height > kMaxStackedSide / 2) {
    code = check_rows(data, size);
    if (code != png_ok) return fail(result, code);
    return tree_fold_optimise(data, size, settings, result);
  }

  // A picture small enough keeps its rows from the first pass for the
  // comparison, which then need not read the PNG again.
  const uint64_t pixels = uint64_t{header.width} * header.height;
  std::unique_ptr<uint8_t[]> kept;
  if (!settings.stream_comparison && pixels <= kTreeBufferedRebuildPixels) {
    kept.reset(new (std::nothrow) uint8_t[static_cast<size_t>(pixels) * 4]);
  }
  code = code_jpeg(data, size, settings, kept.get(), result);
  if (code != png_ok) return fail(result, code);
  if (result->stopped) {
    tree_fold_release(result);
    return tree_fold_optimise(data, size, settings, result);
  }
  double saving = fold_saving(size, result->jpeg.size);
  // The comparison is only worth its time where its figures count: for a
  // JPEG that may ship (they go into the manifest) or for the report.
  if (!settings.always && !settings.thumbnails && saving < settings.min_saving) {
    tree_fold_release(result);
    return tree_fold_optimise(data, size, settings, result);
  }
  code = measure(data, size, kept.get(), settings.thumbnails, settings.stream_comparison, result);
  if (code != png_ok) return fail(result, code);
  bool good = !settings.has_min_psnr ||
              (result->psnr_colour >= settings.min_psnr && result->psnr_alpha >= settings.min_psnr);
  if (!settings.always && !(saving >= settings.min_saving && good)) {
    return tree_fold_optimise(data, size, settings, result);
  }
  result->decision = tree_fold_folded;
  // The fold was decided against the source; it must pay against the PNG
  // that would ship instead.
  if (settings.always) return;
  // A palette PNG can be far smaller than any lossless one (a quarter of
  // the bytes per pixel before compression): every fold is held against it.
  tree_fold_quantize(data, size, settings, result);
  if (!result->palette.empty() &&
      fold_saving(result->palette.size(), result->jpeg.size) < settings.min_saving) {
    result->decision = tree_fold_kept;
    return tree_fold_optimise(data, size, settings, result);
  }
  // Optimising costs far more than folding, so it is done only where it
  // could plausibly turn the decision: when the JPEG would pay even against
  // a PNG kTreeOptimiseMaxShare smaller, it stands.
  if (!settings.optimise) return;
  const double sure = 1.0 - (1.0 - settings.min_saving) * (1.0 - kTreeOptimiseMaxShare);
  if (saving >= sure) return;
  tree_fold_optimise(data, size, settings, result);
  if (result->decision == tree_fold_failed) return;
  if (fold_saving(tree_kept_bytes(*result, size), result->jpeg.size) < settings.min_saving) {
    result->decision = tree_fold_kept;
  }
}

void tree_fold_optimise(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                        TreeFoldResult* result) {
  if (settings.optimise && !result->optimise_done) {
    result->optimise_done = true;
    int code = png_optimize(data, size, {settings.strip, png_optimize_deflate_default, true},
                            &result->optimised);
    if (code < 0) return fail(result, code);
  }
  tree_fold_quantize(data, size, settings, result);
}

void tree_fold_release(TreeFoldResult* result) {
  if (result->jpeg.data != nullptr) track_free(result->jpeg.data);
  result->jpeg = {};
}

#include "tree/tree_fold.h"

#include <cstring>
#include <mutex>

#include "image/image.h"
#include "png/png.h"
#include "png/png_rgba.h"
#include "tool/convert.h"
#include "unfold/unfold_tool.h"
#include "util/alloc.h"
#include "util/checked.h"

namespace {

// The library's JPEG decoder keeps its state in one record per process.
std::mutex& jpeg_decoder_turn() {
  static std::mutex turn;
  return turn;
}

void fail(TreeFoldResult* result, int code) {
  result->decision = tree_fold_failed;
  result->error = png_error_text(code);
}

}  // namespace

double tree_saving(uint64_t png_bytes, uint64_t jpeg_bytes) {
  if (png_bytes == 0) return 0.0;
  return 1.0 - static_cast<double>(jpeg_bytes) / static_cast<double>(png_bytes);
}

void tree_fold_png(const uint8_t* data, size_t size, const TreeFoldSettings& settings,
                   TreeFoldResult* result) {
  *result = {};
  {
    // The codecs' one-time set-up clears the JPEG decoder's record: never
    // while another thread decodes.
    std::lock_guard<std::mutex> lock(jpeg_decoder_turn());
    image_init_codecs();
  }
  PngRgbaHeader header;
  int code = png_rgba_header(data, size, &header);
  if (code != png_ok) return fail(result, code);
  result->width = header.width;
  result->height = header.height;
  uint32_t bytes;
  if (!checked_mul3_u32(header.width, header.height, 4, &bytes)) return fail(result, png_unsupported);
  Image original = {image_kind_png, 0, header.width, header.height, nullptr};
  original.pixels = static_cast<uint8_t*>(track_alloc(bytes));
  if (original.pixels == nullptr) return fail(result, png_no_memory);
  code = png_rgba_decode(data, size, original.pixels);
  if (code != png_ok) {
    image_release(&original);
    return fail(result, code);
  }

  // A picture too large for a stacked JPEG (65535 rows) ships as it is.
  result->decision = tree_fold_kept;
  if (header.width <= kMaxStackedSide && header.height <= kMaxStackedSide / 2) {
    if (!convert_rgba_jpeg(original, &result->jpeg)) {
      image_release(&original);
      tree_fold_release(result);
      return fail(result, png_no_memory);
    }
    double saving = tree_saving(size, result->jpeg.size);
    // The comparison is only worth its time where its figures count: for a
    // JPEG that may ship (they go into the manifest) or for the report.
    bool wanted = (settings.always || settings.keep_pictures ||
                            saving >= settings.min_saving);
    UnfoldImage rebuilt = {};
    int unfolded = unfold_bad_arguments;
    if (wanted) {
      std::lock_guard<std::mutex> lock(jpeg_decoder_turn());
      unfolded = unfold_memory(result->jpeg.data, result->jpeg.size, unfold_premultiplied, &rebuilt);
    }
    if (unfolded == unfold_ok) {
      UnfoldFigures figures;
      unfold_compare(rebuilt, original, &figures);
      result->measured = true;
      result->psnr_colour = unfold_psnr(figures.colour_squared_error, figures.colour_samples);
      result->psnr_alpha = unfold_psnr(figures.alpha_squared_error, figures.alpha_samples);
      result->max_alpha_error = figures.max_alpha_error;
      bool good = !settings.has_min_psnr || (result->psnr_colour >= settings.min_psnr &&
                                             result->psnr_alpha >= settings.min_psnr);
      if (settings.always || (saving >= settings.min_saving && good)) {
        result->decision = tree_fold_folded;
      }
      if (settings.keep_pictures) {
        unfold_unpremultiply(&rebuilt);
        result->rebuild = static_cast<uint8_t*>(track_alloc(bytes));
        if (result->rebuild != nullptr) std::memcpy(result->rebuild, rebuilt.pixels, bytes);
      }
      unfold_release(&rebuilt);
    } else if (wanted) {
      // The library reads back what it wrote; failing here is memory.
      image_release(&original);
      tree_fold_release(result);
      return fail(result, png_no_memory);
    }
  }
  if (settings.keep_pictures) {
    result->original = original.pixels;
  } else {
    image_release(&original);
  }
}

void tree_fold_release(TreeFoldResult* result) {
  if (result->jpeg.data != nullptr) track_free(result->jpeg.data);
  result->jpeg = {};
  if (result->original != nullptr) track_free(result->original);
  if (result->rebuild != nullptr) track_free(result->rebuild);
  result->original = result->rebuild = nullptr;
}

// pixfold-unfold's work on one file: read the stacked JPEG, rebuild the
// PNG (row by row into a temporary file, renamed when complete), and with
// --compare read the original and measure what the fold cost.
#include <cstdio>
#include <cstring>
#include <string>

#include "image/image.h"
#include "pixfold-unfold/unfold_program.h"
#include "platform/platform.h"
#include "png/png.h"
#include "png/png_rgba.h"
#include "unfold/unfold.h"
#include "unfold/unfold_figures.h"
#include "util/alloc.h"
#include "util/file.h"
#include "util/names.h"
#include "util/output_file.h"

namespace {

// Owned buffers of one file, given back on every path.
struct FileBuffers {
  uint8_t* jpeg = nullptr;
  uint8_t* original_file = nullptr;
  Image original = {};
  UnfoldImage picture = {};
  ~FileBuffers() {
    if (jpeg != nullptr) track_free(jpeg);
    if (original_file != nullptr) track_free(original_file);
    image_release(&original);
    unfold_release(&picture);
  }
};

bool is_png_signature(const uint8_t* data, int32_t size) {
  return size >= 8 && std::memcmp(data, png_signature, 8) == 0;
}

// The original's name into report->original; false after reporting why not.
bool name_original(const UnfoldOptions& options, const char* file, UnfoldFileReport* report,
                   UnfoldProgress* progress) {
  if (options.original != nullptr) {
    std::snprintf(report->original, sizeof report->original, "%s", options.original);
  } else if (!unfold_original_name(file, report->original, sizeof report->original)) {
    unfold_report_error(progress, file, "path too long");
    return false;
  }
  return true;
}

void report_size_mismatch(const char* file, const char* original, uint32_t original_width,
                          uint32_t original_height, uint32_t width, uint32_t height,
                          UnfoldProgress* progress) {
  char reason[kPlatformPathCapacity + 128];
  std::snprintf(reason, sizeof reason, "original %s is %ux%u, the stacked picture %ux%u", original,
                original_width, original_height, width, height);
  unfold_report_error(progress, file, reason);
}

// The two sizes from the headers alone, before either picture is decoded:
// a 1 x 1 stacked picture beside a 16384 x 16383 original is refused at
// once instead of after a gigabyte of decoding. True after reporting a
// mismatch; false when the sizes agree or a header does not give one (the
// decoding that follows says what is wrong).
bool sizes_differ(const char* file, const uint8_t* jpeg, int32_t jpeg_size, const char* original,
                  UnfoldProgress* progress) {
  uint32_t width = 0, height = 0;
  if (unfold_size(jpeg, static_cast<size_t>(jpeg_size), &width, &height) != unfold_ok) {
    return false;
  }
  // The signature and IHDR: 8 + 4 + 4 + 13 + 4 bytes.
  uint8_t head[33];
  FILE* in = platform_fopen(original, "rb");
  if (in == nullptr) return false;
  size_t got = std::fread(head, 1, sizeof head, in);
  std::fclose(in);
  PngRgbaHeader header;
  // Only the kinds the comparison reads (8-bit RGB or RGBA): any other
  // original is refused as such, as before.
  if (png_rgba_header(head, got, &header) != 0 || header.depth != 8 ||
      (header.color_type != 2 && header.color_type != 6) ||
      (header.width == width && header.height == height)) {
    return false;
  }
  report_size_mismatch(file, original, header.width, header.height, width, height, progress);
  return true;
}

// Reads and compares the original (named in report->original); false after
// reporting why it could not.
bool compare_with_original(const char* file, FileBuffers* buffers, UnfoldFileReport* report,
                           UnfoldProgress* progress) {
  char reason[kPlatformPathCapacity + 128];
  int32_t size = 0;
  buffers->original_file = read_whole_file(report->original, &size);
  if (buffers->original_file == nullptr) {
    std::snprintf(reason, sizeof reason, "cannot read original %s", report->original);
    unfold_report_error(progress, file, reason);
    return false;
  }
  // The loader's and the PNG codec's lines for a refused or damaged original
  // would land on standard output, in the middle of the report (or the JSON
  // lines): the reason goes to standard error below instead.
  png_set_quiet(true);
  bool loaded = is_png_signature(buffers->original_file, size) &&
                image_load_memory(&buffers->original, buffers->original_file, size) == 0;
  png_set_quiet(false);
  if (!loaded) {
    std::snprintf(reason, sizeof reason, "original %s is not an 8-bit RGB or RGBA PNG",
                  report->original);
    unfold_report_error(progress, file, reason);
    return false;
  }
  if (buffers->original.width != report->width || buffers->original.height != report->height) {
    report_size_mismatch(file, report->original, buffers->original.width, buffers->original.height,
                         report->width, report->height, progress);
    return false;
  }
  report->png_bytes = size;
  unfold_compare(buffers->picture, buffers->original, &report->figures);
  return true;
}

// A PNG written row by row into a temporary file beside output, renamed
// over it only when complete.
struct PngTarget {
  const char* output;
  int level;
  OutputFile file;
  png_stream stream;
  PngRowWriter writer;
  bool writing;
};

int png_target_begin(void* user, uint32_t width, uint32_t height) {
  auto* t = static_cast<PngTarget*>(user);
  if (!output_file_begin(&t->file, t->output, output_file_buffer_default)) return -1;
  std::memset(&t->stream, 0, sizeof t->stream);
  UnfoldPngDeflate deflate = unfold_png_deflate(t->level);
  if (png_open_output(&t->stream, nullptr, output_file_stream(&t->file)) != 0) return -1;
  if (png_rows_begin(&t->writer, &t->stream, width, height, 6, deflate.kind, deflate.level) != 0) {
    return -1;
  }
  t->writing = true;
  return 0;
}

int png_target_rows(void* user, const uint8_t* pixels, uint32_t count) {
  auto* t = static_cast<PngTarget*>(user);
  return png_rows_write(&t->writer, pixels, count) == 0 ? 0 : -1;
}

// True when output now holds the whole PNG; otherwise nothing is left.
bool png_target_end(PngTarget* t, bool complete) {
  if (t->writing) {
    complete = complete && png_rows_finish(&t->writer) == 0;
    png_rows_abort(&t->writer);
  }
  return output_file_finish(&t->file, t->output, complete);
}

bool write_png(const char* output, const UnfoldImage& picture, int level) {
  PngTarget target = {};
  target.output = output;
  target.level = level;
  bool written = png_target_begin(&target, picture.width, picture.height) == 0 &&
                 png_target_rows(&target, picture.pixels, picture.height) == 0;
  return png_target_end(&target, written);
}

int accept_size(void*, uint32_t, uint32_t) { return 0; }
int accept_rows(void*, const uint8_t*, uint32_t) { return 0; }

// Rebuilds and writes the PNG as the rows come, without holding the
// picture: 0, or -1 after reporting a failure. As when the picture was
// rebuilt before anything was written, a JPEG that does not decode is
// reported as such even when the output may not (refusal: why) or could
// not be written.
int unfold_to_png(const char* file, const char* output, int level, const uint8_t* jpeg,
                  int32_t size, const char* refusal, UnfoldProgress* progress) {
  UnfoldRowConsumer decode_only = {accept_size, accept_rows, nullptr};
  if (refusal != nullptr) {
    int result = unfold_rows(jpeg, static_cast<size_t>(size), unfold_straight, &decode_only);
    unfold_report_error(progress, file, result == unfold_ok ? refusal : unfold_error_text(result));
    return -1;
  }
  PngTarget target = {};
  target.output = output;
  target.level = level;
  UnfoldRowConsumer consumer = {png_target_begin, png_target_rows, &target};
  int result = unfold_rows(jpeg, static_cast<size_t>(size), unfold_straight, &consumer);
  bool written = png_target_end(&target, result == unfold_ok);
  if (result == unfold_stopped) {
    result = unfold_rows(jpeg, static_cast<size_t>(size), unfold_straight, &decode_only);
    if (result == unfold_ok) result = unfold_stopped;
  }
  if (result != unfold_ok && result != unfold_stopped) {
    unfold_report_error(progress, file, unfold_error_text(result));
    return -1;
  }
  if (!written) {
    char reason[kPlatformPathCapacity + 64];
    std::snprintf(reason, sizeof reason, "cannot write %s", output);
    unfold_report_error(progress, file, reason);
    return -1;
  }
  return 0;
}

}  // namespace

int unfold_one_file(const UnfoldOptions& options, size_t index, UnfoldGuard* guard,
                    UnfoldFileReport* report, UnfoldProgress* progress) {
  const char* file = options.files[index];
  report->file = file;
  const std::string& output_name = guard->outputs[index];
  if (output_name.empty()) {
    unfold_report_error(progress, file, "path too long");
    return -1;
  }
  const char* output = output_name.c_str();

  FileBuffers buffers;
  int32_t size = 0;
  buffers.jpeg = read_whole_file(file, &size);
  if (buffers.jpeg == nullptr) {
    unfold_report_error(progress, file, "cannot read file");
    return -1;
  }
  unfold_progress_show(progress, index, options.files.size(), file, size);
  report->jpeg_bytes = size;
  if (is_png_signature(buffers.jpeg, size)) {
    unfold_report_error(progress, file, "a PNG, not a stacked JPEG");
    return -1;
  }
  if (!options.compare) {
    char reason[2 * kPlatformPathCapacity + 64];
    bool refused = unfold_output_refusal(options, *guard, index, output, report->original, reason,
                                         sizeof reason);
    if (unfold_to_png(file, output, options.level, buffers.jpeg, size, refused ? reason : nullptr,
                      progress) != 0) {
      return -1;
    }
    unfold_note_written(guard, output, index);
    return 0;
  }
  if (!name_original(options, file, report, progress) ||
      sizes_differ(file, buffers.jpeg, size, report->original, progress)) {
    return -1;
  }
  // --compare from here on: the colours as pixfold coded them, premultiplied,
  // to set against the original's.
  int result = unfold_memory(buffers.jpeg, static_cast<size_t>(size), unfold_premultiplied,
                             &buffers.picture);
  track_free(buffers.jpeg);
  buffers.jpeg = nullptr;
  if (result != unfold_ok) {
    unfold_report_error(progress, file, unfold_error_text(result));
    return -1;
  }
  report->width = buffers.picture.width;
  report->height = buffers.picture.height;

  if (!compare_with_original(file, &buffers, report, progress)) return -1;
  unfold_unpremultiply(&buffers.picture);
  if (options.check_only) return 0;

  char reason[2 * kPlatformPathCapacity + 64];
  if (unfold_output_refusal(options, *guard, index, output, report->original, reason,
                            sizeof reason)) {
    unfold_report_error(progress, file, reason);
    return -1;
  }
  if (!write_png(output, buffers.picture, options.level)) {
    std::snprintf(reason, sizeof reason, "cannot write %s", output);
    unfold_report_error(progress, file, reason);
    return -1;
  }
  unfold_note_written(guard, output, index);
  return 0;
}

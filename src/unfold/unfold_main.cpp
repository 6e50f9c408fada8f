// pixfold-unfold: rebuilds the transparent PNG from each stacked JPEG that
// pixfold wrote, and with --compare reports what the fold cost.
//
// Exit status: 0 when every file succeeded, 1 when any failed or fell below
// --min-psnr, 2 for a wrong command line.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "png/png.h"
#include "unfold/unfold.h"
#include "unfold/unfold_tool.h"
#include "util/alloc.h"
#include "util/command_line.h"
#include "util/file.h"
#include "util/path.h"

namespace {

constexpr char kProgram[] = "pixfold-unfold";
// Chosen by measurement against Pillow's PNG output of the same pixels (see
// the README): level 6 (zlib's 6 on two threads) writes files no larger
// than Pillow's default level; level 5 is about 0.5 % larger, level 1
// (ISA-L) about 5 % larger and several times faster.
constexpr int kDefaultLevel = 6;

constexpr char kUsage[] =
    "Usage: pixfold-unfold [options] FILE...\n"
    "Rebuild the transparent PNG from each stacked JPEG written by pixfold.\n"
    "\n"
    "Each FILE (W x 2H: colour premultiplied over black above, alpha as grey\n"
    "below) becomes a W x H RGBA PNG named after it: hero_png.jpg gives\n"
    "hero_unfolded.png, x.jpeg gives x_unfolded.png.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  write the PNGs into DIR instead of beside each FILE\n"
    "      --level N         compression of the PNGs, 0 (none, fastest) to 9\n"
    "                        (smallest); default 6\n"
    "      --compare         also read the original PNG (hero.png for hero_png.jpg)\n"
    "                        and report what the fold cost\n"
    "      --original PATH   with --compare and one FILE: the original PNG\n"
    "      --json            with --compare: one JSON object per line\n"
    "      --check-only      with --compare: report only, write no PNG\n"
    "      --min-psnr DB     with --compare: fail when a file's psnr_colour or\n"
    "                        psnr_alpha is below DB\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "      --                end of options: every word after it is a FILE\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed or fell below\n"
    "--min-psnr, 2 for a wrong command line.\n";

struct Options {
  const char* output_dir = nullptr;
  const char* original = nullptr;
  int level = kDefaultLevel;
  bool compare = false;
  bool json = false;
  bool check_only = false;
  bool has_min_psnr = false;
  double min_psnr = 0;
  std::vector<const char*> files;
};

// ---- Command line ---------------------------------------------------------

int usage_error(const char* format, const char* word) {
  return command_line_error(kProgram, format, word);
}

bool parse_level(const char* text, int* level) {
  if (text[0] < '0' || text[0] > '9' || text[1] != '\0') return false;
  *level = text[0] - '0';
  return true;
}

bool parse_decibels(const char* text, double* value) { return command_line_number(text, value); }

// Fills options from argv; returns -1 to go on, or the exit status (0 after
// --help or --version, 2 for a wrong command line).
bool unfold_takes_value(const std::string& name) {
  return name == "-o" || name == "--output-dir" || name == "--level" || name == "--original" ||
         name == "--min-psnr";
}

int parse_command_line(int argc, char** argv, Options* options) {
  CommandLine line = {argc, argv, kProgram, 1, false};
  std::string name;
  const char* value = nullptr;
  for (;;) {
    int item = command_line_next(&line, unfold_takes_value, &name, &value);
    if (item == command_line_end) break;
    if (item == command_line_wrong) return 2;
    if (item == command_line_operand) {
      options->files.push_back(value);
      continue;
    }
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--version") {
      std::printf("%s %s\n", kProgram, PIXFOLD_VERSION);
      return 0;
    } else if (name == "-o" || name == "--output-dir") {
      if (value[0] == '\0') return usage_error("%s needs a folder", name.c_str());
      options->output_dir = value;
    } else if (name == "--level") {
      if (!parse_level(value, &options->level)) {
        return usage_error("--level takes 0 to 9, not '%s'", value);
      }
    } else if (name == "--original") {
      options->original = value;
    } else if (name == "--min-psnr") {
      if (!parse_decibels(value, &options->min_psnr)) {
        return usage_error("--min-psnr takes a number of decibels, not '%s'", value);
      }
      options->has_min_psnr = true;
    } else if (name == "--compare") {
      options->compare = true;
    } else if (name == "--json") {
      options->json = true;
    } else if (name == "--check-only") {
      options->check_only = true;
    } else {
      return usage_error("unknown option '%s'", name.c_str());
    }
  }

  if (options->files.empty()) return usage_error("%s", "no FILE given");
  if (!options->compare) {
    const char* needs_compare = options->json           ? "--json"
                                : options->check_only   ? "--check-only"
                                : options->has_min_psnr ? "--min-psnr"
                                : options->original     ? "--original"
                                                        : nullptr;
    if (needs_compare != nullptr) return usage_error("%s needs --compare", needs_compare);
  }
  if (options->original != nullptr && options->files.size() != 1) {
    return usage_error("%s", "--original needs exactly one FILE");
  }
  return -1;
}

// ---- Progress -------------------------------------------------------------

// A line on standard error while a long run goes on, for a person watching
// a terminal: shown once the run has taken a second, or for a big file.
// It is rubbed out with spaces rather than a terminal escape, which not
// every console understands.
struct Progress {
  bool enabled;
  int shown_length;  // characters of the line on screen, 0 when none
  std::chrono::steady_clock::time_point start;
};

constexpr int32_t kBigFileBytes = 4 << 20;

void progress_clear(Progress* progress) {
  if (progress->shown_length == 0) return;
  std::fprintf(stderr, "\r%*s\r", progress->shown_length, "");
  std::fflush(stderr);
  progress->shown_length = 0;
}

void progress_show(Progress* progress, size_t index, size_t count, const char* file,
                   int32_t file_bytes) {
  if (!progress->enabled) return;
  auto elapsed = std::chrono::steady_clock::now() - progress->start;
  if (elapsed < std::chrono::seconds(1) && file_bytes < kBigFileBytes) return;
  progress_clear(progress);
  int length = std::fprintf(stderr, "%s: %zu/%zu %s", kProgram, index + 1, count, file);
  std::fflush(stderr);
  progress->shown_length = length > 0 ? length : 0;
}

// ---- Files a run must not replace -----------------------------------------

// Decided by what the paths name, not how they are spelt ("./x", "a/../x", a
// link, a hard link): an output is never written over an input or an
// original of the run, and two inputs whose outputs are one file give it to
// the first alone.
using FileKey = std::pair<uint64_t, uint64_t>;

FileKey key_of(const PlatformFileId& id) { return {id.volume, id.index}; }

struct Guard {
  std::set<FileKey> inputs;           // every input and original that exists
  std::vector<std::string> outputs;   // by input; empty when the name does not fit
  std::vector<int> first_owner;       // an earlier input with the same output, or -1
  std::map<FileKey, size_t> written;  // the outputs this run wrote, and by which input
};

// Plans every output before anything is written, so that which input keeps
// an output does not depend on whether another one decodes. An output that
// exists is the file it names; one that does not is its folder's identity
// and its file name (two spellings of a folder are one folder). Letter case
// is compared as given: a folder that ignores it is caught when the second
// output is about to be written (see output_refusal).
void plan_outputs(const Options& options, Guard* guard) {
  const size_t count = options.files.size();
  guard->outputs.assign(count, std::string());
  guard->first_owner.assign(count, -1);
  // (identity, "") for an output that exists; (its folder's identity, its
  // file name) for one that does not yet, never empty.
  std::map<std::pair<FileKey, std::string>, size_t> owners;
  for (size_t i = 0; i < count; i++) {
    const char* file = options.files[i];
    PlatformFileId id;
    if (platform_file_id(file, &id)) guard->inputs.insert(key_of(id));
    char name[kPlatformPathCapacity];
    if (options.compare) {
      const char* original = options.original;
      if (original == nullptr && unfold_original_name(file, name, sizeof name)) original = name;
      if (original != nullptr && platform_file_id(original, &id)) {
        guard->inputs.insert(key_of(id));
      }
    }
    if (!unfold_output_name(file, options.output_dir, name, sizeof name)) continue;
    guard->outputs[i] = name;
    std::pair<FileKey, std::string> key;
    if (platform_file_id(name, &id)) {
      key.first = key_of(id);
    } else {
      const char* base = path_file_name(name);
      std::string folder(name, static_cast<size_t>(base - name));
      if (!platform_file_id(folder.empty() ? "." : folder.c_str(), &id)) continue;
      key = {key_of(id), base};
    }
    auto [earlier, added] = owners.emplace(key, i);
    if (!added) guard->first_owner[i] = static_cast<int>(earlier->second);
  }
}

// Why file index may not write output (original: its original with
// --compare): true with the reason filled in, or false when it may.
bool output_refusal(const Options& options, const Guard& guard, size_t index, const char* output,
                    const char* original, char* reason, size_t capacity) {
  PlatformFileId id;
  const bool exists = platform_file_id(output, &id);
  // The original's name as given is compared too, for a file system that
  // keeps no identities (no input's name ends like an output's).
  if ((exists && guard.inputs.count(key_of(id)) != 0) ||
      (options.compare && std::strcmp(output, original) == 0)) {
    std::snprintf(reason, capacity, "output %s would replace an input", output);
    return true;
  }
  int owner = guard.first_owner[index];
  if (owner < 0 && exists) {
    auto written = guard.written.find(key_of(id));
    if (written != guard.written.end()) owner = static_cast<int>(written->second);
  }
  if (owner < 0) return false;
  std::snprintf(reason, capacity, "output %s would replace the output of %s", output,
                options.files[static_cast<size_t>(owner)]);
  return true;
}

// ---- One file -------------------------------------------------------------

struct FileReport {
  const char* file;
  char original[kPlatformPathCapacity];
  uint32_t width;
  uint32_t height;
  UnfoldFigures figures;
  int64_t png_bytes;
  int64_t jpeg_bytes;
};

void report_error(Progress* progress, const char* file, const char* reason) {
  progress_clear(progress);
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, file, reason);
}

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

// Reads and compares the original; false after reporting why it could not.
bool compare_with_original(const Options& options, const char* file, FileBuffers* buffers,
                           FileReport* report, Progress* progress) {
  char reason[kPlatformPathCapacity + 128];
  if (options.original != nullptr) {
    std::snprintf(report->original, sizeof report->original, "%s", options.original);
  } else if (!unfold_original_name(file, report->original, sizeof report->original)) {
    report_error(progress, file, "path too long");
    return false;
  }
  int32_t size = 0;
  buffers->original_file = read_whole_file(report->original, &size);
  if (buffers->original_file == nullptr) {
    std::snprintf(reason, sizeof reason, "cannot read original %s", report->original);
    report_error(progress, file, reason);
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
    report_error(progress, file, reason);
    return false;
  }
  if (buffers->original.width != report->width || buffers->original.height != report->height) {
    std::snprintf(reason, sizeof reason, "original %s is %ux%u, the stacked picture %ux%u",
                  report->original, buffers->original.width, buffers->original.height,
                  report->width, report->height);
    report_error(progress, file, reason);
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
  PlatformTempFile temp;
  bool temp_open;
  png_stream stream;
  PngRowWriter writer;
  bool writing;
};

int png_target_begin(void* user, uint32_t width, uint32_t height) {
  auto* t = static_cast<PngTarget*>(user);
  if (!platform_temp_create(t->output, &t->temp)) return -1;
  t->temp_open = true;
  std::memset(&t->stream, 0, sizeof t->stream);
  UnfoldPngDeflate deflate = unfold_png_deflate(t->level);
  if (png_open_output(&t->stream, nullptr, t->temp.file) != 0) return -1;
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
  if (!t->temp_open) return false;
  return platform_temp_finish(&t->temp, t->output, complete);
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
                  int32_t size, const char* refusal, Progress* progress) {
  UnfoldRowConsumer decode_only = {accept_size, accept_rows, nullptr};
  if (refusal != nullptr) {
    int result = unfold_rows(jpeg, static_cast<size_t>(size), unfold_straight, &decode_only);
    report_error(progress, file, result == unfold_ok ? refusal : unfold_error_text(result));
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
    report_error(progress, file, unfold_error_text(result));
    return -1;
  }
  if (!written) {
    char reason[kPlatformPathCapacity + 64];
    std::snprintf(reason, sizeof reason, "cannot write %s", output);
    report_error(progress, file, reason);
    return -1;
  }
  return 0;
}

// 0 when the file was rebuilt (and compared), -1 after reporting a failure.
int unfold_one(const Options& options, size_t index, Guard* guard, FileReport* report,
               Progress* progress) {
  const char* file = options.files[index];
  report->file = file;
  const std::string& output_name = guard->outputs[index];
  if (output_name.empty()) {
    report_error(progress, file, "path too long");
    return -1;
  }
  const char* output = output_name.c_str();

  FileBuffers buffers;
  int32_t size = 0;
  buffers.jpeg = read_whole_file(file, &size);
  if (buffers.jpeg == nullptr) {
    report_error(progress, file, "cannot read file");
    return -1;
  }
  progress_show(progress, index, options.files.size(), file, size);
  report->jpeg_bytes = size;
  if (is_png_signature(buffers.jpeg, size)) {
    report_error(progress, file, "a PNG, not a stacked JPEG");
    return -1;
  }
  if (!options.compare) {
    char reason[2 * kPlatformPathCapacity + 64];
    bool refused =
        output_refusal(options, *guard, index, output, report->original, reason, sizeof reason);
    if (unfold_to_png(file, output, options.level, buffers.jpeg, size, refused ? reason : nullptr,
                      progress) != 0) {
      return -1;
    }
    PlatformFileId id;
    if (platform_file_id(output, &id)) guard->written.emplace(key_of(id), index);
    return 0;
  }
  int result =
      unfold_memory(buffers.jpeg, static_cast<size_t>(size),
                    options.compare ? unfold_premultiplied : unfold_straight, &buffers.picture);
  track_free(buffers.jpeg);
  buffers.jpeg = nullptr;
  if (result != unfold_ok) {
    report_error(progress, file, unfold_error_text(result));
    return -1;
  }
  report->width = buffers.picture.width;
  report->height = buffers.picture.height;

  if (options.compare) {
    if (!compare_with_original(options, file, &buffers, report, progress)) return -1;
    unfold_unpremultiply(&buffers.picture);
  }
  if (options.check_only) return 0;

  char reason[2 * kPlatformPathCapacity + 64];
  if (output_refusal(options, *guard, index, output, report->original, reason, sizeof reason)) {
    report_error(progress, file, reason);
    return -1;
  }
  if (!write_png(output, buffers.picture, options.level)) {
    std::snprintf(reason, sizeof reason, "cannot write %s", output);
    report_error(progress, file, reason);
    return -1;
  }
  PlatformFileId id;
  if (platform_file_id(output, &id)) guard->written.emplace(key_of(id), index);
  return 0;
}

// ---- Report ---------------------------------------------------------------

double saved_fraction(int64_t png_bytes, int64_t jpeg_bytes) {
  return png_bytes > 0 ? 1.0 - static_cast<double>(jpeg_bytes) / static_cast<double>(png_bytes)
                       : 0.0;
}

std::string json_decibels(double db) {
  if (!std::isfinite(db)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", db);
  return text;
}

void print_json(const FileReport& r) {
  std::printf(
      "{\"file\":%s,\"original\":%s,\"width\":%u,\"height\":%u,\"psnr_colour\":%s,"
      "\"psnr_alpha\":%s,\"max_alpha_error\":%d,\"png_bytes\":%lld,\"jpeg_bytes\":%lld,"
      "\"saved\":%.6f}\n",
      unfold_json_string(r.file).c_str(), unfold_json_string(r.original).c_str(), r.width, r.height,
      json_decibels(unfold_psnr(r.figures.colour_squared_error, r.figures.colour_samples)).c_str(),
      json_decibels(unfold_psnr(r.figures.alpha_squared_error, r.figures.alpha_samples)).c_str(),
      r.figures.max_alpha_error, static_cast<long long>(r.png_bytes),
      static_cast<long long>(r.jpeg_bytes), saved_fraction(r.png_bytes, r.jpeg_bytes));
}

void print_table_header() {
  std::printf("%11s %11s %15s %11s %11s %7s  %s\n", "psnr_colour", "psnr_alpha", "max_alpha_error",
              "png_bytes", "jpeg_bytes", "saved", "file");
}

std::string table_decibels(double db) {
  if (!std::isfinite(db)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f dB", db);
  return text;
}

void print_table_row(const char* name, const UnfoldFigures& f, int64_t png_bytes,
                     int64_t jpeg_bytes) {
  std::printf("%11s %11s %15d %11lld %11lld %6.1f%%  %s\n",
              table_decibels(unfold_psnr(f.colour_squared_error, f.colour_samples)).c_str(),
              table_decibels(unfold_psnr(f.alpha_squared_error, f.alpha_samples)).c_str(),
              f.max_alpha_error, static_cast<long long>(png_bytes),
              static_cast<long long>(jpeg_bytes), 100.0 * saved_fraction(png_bytes, jpeg_bytes),
              name);
}

// True when either figure is below the floor; says so on standard error.
bool below_floor(const Options& options, const FileReport& r, Progress* progress) {
  if (!options.has_min_psnr) return false;
  double colour = unfold_psnr(r.figures.colour_squared_error, r.figures.colour_samples);
  double alpha = unfold_psnr(r.figures.alpha_squared_error, r.figures.alpha_samples);
  if (colour >= options.min_psnr && alpha >= options.min_psnr) return false;
  char reason[160];
  std::snprintf(reason, sizeof reason, "psnr_colour %s, psnr_alpha %s: below --min-psnr %g",
                table_decibels(colour).c_str(), table_decibels(alpha).c_str(), options.min_psnr);
  report_error(progress, r.file, reason);
  return true;
}

int run_command(int argc, char** argv) {
  Options options;
  int status = parse_command_line(argc, argv, &options);
  if (status >= 0) return status;

  image_init_codecs();
  Progress progress = {platform_stderr_is_terminal(), 0, std::chrono::steady_clock::now()};
  bool any_failed = false;
  bool header_printed = false;
  UnfoldFigures total = {};
  int64_t total_png = 0;
  int64_t total_jpeg = 0;
  size_t compared = 0;
  Guard guard;
  plan_outputs(options, &guard);
  for (size_t i = 0; i < options.files.size(); i++) {
    FileReport report = {};
    if (unfold_one(options, i, &guard, &report, &progress) != 0) {
      any_failed = true;
      continue;
    }
    if (!options.compare) continue;
    if (below_floor(options, report, &progress)) any_failed = true;
    progress_clear(&progress);
    if (options.json) {
      print_json(report);
    } else {
      if (!header_printed) print_table_header();
      header_printed = true;
      print_table_row(report.file, report.figures, report.png_bytes, report.jpeg_bytes);
    }
    std::fflush(stdout);
    unfold_figures_add(&total, report.figures);
    total_png += report.png_bytes;
    total_jpeg += report.jpeg_bytes;
    compared++;
  }
  progress_clear(&progress);
  if (compared > 0 && !options.json) print_table_row("total", total, total_png, total_jpeg);
  return any_failed ? 1 : 0;
}

}  // namespace

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  int status = run_command(argc, argv);
  // A report, help or version text that never reached standard output (a
  // full disk, a pipe closed while SIGPIPE is ignored) is a failure that a
  // script must see, not a success with nothing to read.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write to standard output\n", kProgram);
    if (status == 0) status = 1;
  }
  return status;
}

// Premultiplying and saving: the JPEG the save writes, the permissions it
// gives, and every way it can fail without losing the file already there.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "image/image.h"
#include "jpeg/jpeg_enc.h"
#include "jpeg_oracle.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

// ---- premultiply ----

TEST(Premultiply, Examples) {
  // Each colour becomes colour × alpha / divisor, truncated and clamped to 255, and alpha becomes
  // 255. For example 200 × 128 / 255 = 100.39 gives 100, and 129 × 255 / 128 = 256.99 clamps to
  // 255. Divisor 0 is a case of its own that clears all four bytes, alpha included.
  struct Case {
    const char* name;
    std::vector<uint8_t> pixel;
    uint8_t divisor;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"half alpha", {200, 100, 50, 128}, 255, {100, 50, 25, 255}},
      {"opaque keeps its colour", {12, 34, 250, 255}, 255, {12, 34, 250, 255}},
      {"transparent becomes black", {200, 100, 50, 0}, 255, {0, 0, 0, 255}},
      {"truncates", {1, 254, 255, 254}, 255, {0, 253, 254, 255}},
      {"divisor 0 clears", {200, 100, 50, 128}, 0, {0, 0, 0, 0}},
      {"divisor 128", {10, 20, 30, 64}, 128, {5, 10, 15, 255}},
      {"divisor 128 clamps", {255, 129, 128, 255}, 128, {255, 255, 255, 255}},
      {"divisor 1 clamps", {0, 1, 2, 200}, 1, {0, 200, 255, 255}},
      {"divisor 254 clamps", {255, 254, 10, 255}, 254, {255, 255, 10, 255}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixel = c.pixel;
    premultiply_pixels(pixel.data(), 1, 1, c.divisor);
    EXPECT_EQ(pixel, c.expected) << c.name;
  }
}

// Covers all 65536 pairs of alpha and colour in one 256 × 256 picture, with alpha as the row and
// colour as the column. The three channels carry different values, so a result written to the
// wrong channel shows up.
TEST(Premultiply, EveryAlphaAndColourWithDivisor255) {
  std::vector<uint8_t> pixels;
  for (int alpha = 0; alpha < 256; alpha++) {
    for (int colour = 0; colour < 256; colour++) {
      pixels.insert(pixels.end(), {static_cast<uint8_t>(colour), static_cast<uint8_t>(255 - colour),
                                   static_cast<uint8_t>(colour / 3), static_cast<uint8_t>(alpha)});
    }
  }
  premultiply_pixels(pixels.data(), 256, 256, 255);
  for (int alpha = 0; alpha < 256; alpha++) {
    for (int colour = 0; colour < 256; colour++) {
      // The index has to mirror the insertion order above: alpha in the outer loop, colour in the
      // inner one, 4 bytes per pixel.
      const uint8_t* p = &pixels[(alpha * 256 + colour) * 4];
      // Integer division truncates, so the result must match exactly, with no rounding tolerance.
      ASSERT_EQ(p[0], alpha * colour / 255) << alpha << " " << colour;
      ASSERT_EQ(p[1], alpha * (255 - colour) / 255) << alpha << " " << colour;
      ASSERT_EQ(p[2], alpha * (colour / 3) / 255) << alpha << " " << colour;
      ASSERT_EQ(p[3], 255);
    }
  }
}

TEST(Premultiply, RecordCoversItsOwnPixelsOnly) {
  // 3 × 2 pixels, then one more that is not the record's.
  std::vector<uint8_t> pixels(7 * 4, 100);
  Image image = {image_kind_jpeg, 80, 3, 2, pixels.data()};
  // The record's 3 × 2 size limits the work to the first 24 bytes. There 100 × 100 / 255 = 39.2
  // gives 39; the seventh pixel, from byte 24 on, must stay at 100.
  image_premultiply(&image, 255);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + i * 4, pixels.begin() + i * 4 + 4),
              (std::vector<uint8_t>{39, 39, 39, 255}));
  }
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + 24, pixels.end()), std::vector<uint8_t>(4, 100));
}

// The stacked picture as the encoder receives it: colour premultiplied
// above, alpha as grey (untouched, being opaque) below.
TEST(Premultiply, StackedPictureAsTheEncoderSeesIt) {
  // One opaque, one transparent and one half-transparent pixel.
  std::vector<uint8_t> source = {12, 34, 56, 255, 200, 100, 50, 0, 200, 100, 50, 128};
  Image loaded = {image_kind_png, 0, 3, 1, source.data()};
  std::vector<uint8_t> stacked(3 * 2 * 4);
  // Stacking must come before premultiplying, which overwrites alpha with 255; the lower half
  // would otherwise be white everywhere. The output needs twice the source height, hence 3 × 2 × 4
  // bytes.
  convert_build_stacked(loaded, stacked.data());
  premultiply_pixels(stacked.data(), 3, 2, 255);
  EXPECT_EQ(stacked, (std::vector<uint8_t>{12,  34,  56,  255, 0, 0, 0, 255, 100, 50,  25,  255,  //
                                           255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255}));
}

// ---- saving ----

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A picture with every kind of alpha: the stacked layout's upper half.
std::vector<uint8_t> rgba_picture(int width, int height) {
  std::vector<uint8_t> pixels;
  uint32_t seed = 7;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      seed = seed * 1103515245u + 12345u;
      pixels.insert(pixels.end(),
                    {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                     static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>((x + y) * 3)});
    }
  }
  return pixels;
}

// Takes its arguments in the manner of fwrite, with the handle pointing to the vector that
// collects the bytes. Returning count reports that everything was accepted.
int collect_sink(const void* data, int size, int count, void* handle) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(handle);
  const auto* from = static_cast<const uint8_t*>(data);
  bytes->insert(bytes->end(), from, from + size * count);
  return count;
}

TEST(ImageSave, JpegIsThePremultipliedPictureAtTheRecordsQuality) {
  struct Case {
    uint8_t record_quality;
    int encoded_quality;
  };
  // A record quality of 0 is encoded at 80; the other values pass through unchanged.
  const Case cases[] = {{0, 80}, {95, 95}, {80, 80}};
  TempDir dir;
  const int width = 61, height = 45;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.record_quality));
    std::vector<uint8_t> pixels = rgba_picture(width, height);
    // The expected file is made by premultiplying a copy and calling the encoder directly. The
    // save has to produce the same bytes, which ties it to divisor 255 and to premultiplying
    // before encoding.
    std::vector<uint8_t> premultiplied = pixels;
    premultiply_pixels(premultiplied.data(), width, height, 255);
    std::vector<uint8_t> expected;
    int32_t counter = 0;
    ASSERT_EQ(jpeg_encode(&expected, collect_sink, &counter, premultiplied.data(), width, height, 4,
                          c.encoded_quality),
              1);

    Image image = {image_kind_jpeg, c.record_quality, width, height, pixels.data()};
    std::string path = dir.file("out.jpg");
    StdoutCapture capture;
    int result = image_save_file(&image, path.c_str());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pixels, premultiplied);  // the record keeps the change
    std::vector<uint8_t> written = read_file(path);
    EXPECT_EQ(written, expected);
    // Also shows that the temporary file was renamed or removed and not left beside the output.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out.jpg"});

    std::vector<uint8_t> decoded;
    OracleJpegInfo info;
    std::string error;
    ASSERT_TRUE(oracle_jpeg_decode(written, 3, &decoded, &info, &error)) << error;
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    // The oracle returns 3 channels, so alpha is dropped from the source before the two are
    // compared.
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < premultiplied.size(); i += 4) {
      rgb.insert(rgb.end(), premultiplied.begin() + static_cast<long>(i),
                 premultiplied.begin() + static_cast<long>(i) + 3);
    }
    EXPECT_GT(psnr(rgb, decoded), 25.0);  // about 27 dB at 80: the blue channel is noise
  }
}

TEST(ImageSave, ReplacesAnExistingFileWithThePermissionsOfAPlainCreate) {
  TempDir dir;
  std::string path = dir.file("out.jpg");
  for (mode_t mask : {022, 077, 002}) {
    write_file(path, {1, 2, 3});
    // The old file gets 0600 so that permissions carried over from it would be noticed. The result
    // must follow the umask instead: 022 gives 0644 and 002 gives 0664.
    chmod(path.c_str(), 0600);
    std::vector<uint8_t> pixels = rgba_picture(9, 9);
    Image image = {image_kind_jpeg, 80, 9, 9, pixels.data()};
    mode_t previous = umask(mask);
    int result = image_save_file(&image, path.c_str());
    // The umask belongs to the whole process, so it is restored right after the save, before an
    // assertion can leave the test early.
    umask(previous);
    EXPECT_EQ(result, 0);
    std::vector<uint8_t> written = read_file(path);
    // Makes sure there are bytes to index before the JPEG start marker is checked.
    ASSERT_GT(written.size(), 607u);
    EXPECT_EQ(written[0], 0xFF);
    EXPECT_EQ(written[1], 0xD8);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

// Temporary files made one after another in one folder, none finished yet:
// every one has a name of its own beside the target, exists, carries the
// permissions of a plain create, and is gone after a finish that does not
// keep it, leaving the target untouched.
TEST(ImageSave, TemporaryFilesInOneFolderNeverClash) {
  TempDir dir;
  std::string target = dir.file("out.jpg");
  write_file(target, {7, 8, 9});
  // Under umask 027 a plain create gives 0666 & ~027 = 0640, the mode checked for each file below.
  mode_t previous = umask(027);
  // All 300 stay open together, so a name cannot become free again and be reused while the loop
  // runs.
  std::vector<PlatformTempFile> temps(300);
  std::set<std::string> names;
  for (PlatformTempFile& temp : temps) {
    ASSERT_TRUE(platform_temp_create(target.c_str(), &temp));
    ASSERT_NE(temp.file, nullptr);
    names.insert(temp.path);
  }
  umask(previous);
  // The set drops duplicates, so equal sizes prove that the names are distinct.
  EXPECT_EQ(names.size(), temps.size());
  for (const std::string& name : names) {
    // rfind with position 0 matches only at the start, which makes this a prefix test: the file
    // must lie in the target's own folder, where a rename stays on one file system.
    EXPECT_EQ(name.rfind(dir.path() + "/.pixfold-", 0), 0u) << name;
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0640u) << name;
  }
  for (PlatformTempFile& temp : temps) {
    // False is the expected result when the file is not kept; here it does not signal an error.
    EXPECT_FALSE(platform_temp_finish(&temp, target.c_str(), false));
  }
  for (const std::string& name : names) {
    struct stat status;
    EXPECT_NE(stat(name.c_str(), &status), 0) << name;
  }
  EXPECT_EQ(read_file(target), (std::vector<uint8_t>{7, 8, 9}));
}

// Saves on several threads at once (a batch saves on each of its
// threads): each file holds the bytes a save on its own writes, so no
// thread's output passes through another's buffer.
TEST(ImageSave, ThreadsSavingAtOnceWriteTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr uint32_t kWidth = 512, kHeight = 256;  // each JPEG is larger than a 64 KiB buffer
  TempDir dir;
  std::vector<std::vector<uint8_t>> pictures(kThreads);
  std::vector<std::vector<uint8_t>> alone(kThreads);
  for (int t = 0; t < kThreads; t++) {
    // Each thread gets its own seed, so the pictures differ and bytes that ended up in another
    // thread's file would be detected.
    uint32_t state = 12345u + static_cast<uint32_t>(t);
    pictures[t].resize(size_t{kWidth} * kHeight * 4);
    for (uint8_t& byte : pictures[t]) {
      // Noise compresses badly, which keeps each JPEG above the 65536 bytes asserted below.
      state = state * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(state >> 24);
    }
    // The save premultiplies the record's pixels in place: a copy each time.
    std::vector<uint8_t> pixels = pictures[t];
    Image image = {image_kind_jpeg, 90, kWidth, kHeight, pixels.data()};
    std::string path = dir.file("alone" + std::to_string(t) + ".jpg");
    ASSERT_EQ(image_save_file(&image, path.c_str()), 0);
    alone[t] = read_file(path);
    ASSERT_GT(alone[t].size(), size_t{1} << 16);
  }
  // Later rounds reuse the file names, so they also replace existing outputs while other saves are
  // running.
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> threads;
    // Starting at -1 means a thread that never stores its result counts as failed. The vector has
    // its full size before the threads start, and each one writes only its own element, so no lock
    // is needed.
    std::vector<int> results(kThreads, -1);
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads run; the other
      // captures are references to objects that outlive the join.
      threads.emplace_back([&, t] {
        std::vector<uint8_t> pixels = pictures[t];
        Image image = {image_kind_jpeg, 90, kWidth, kHeight, pixels.data()};
        results[t] =
            image_save_file(&image, dir.file("at_once" + std::to_string(t) + ".jpg").c_str());
      });
    }
    // All threads are joined before results or files are read, so the checks see finished saves.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(results[t], 0);
      EXPECT_EQ(read_file(dir.file("at_once" + std::to_string(t) + ".jpg")), alone[t])
          << "round " << round << ", thread " << t;
    }
  }
}

// Keeps writes to files below limit bytes from succeeding, as a full disk
// would: writes past it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
  // process. Only the soft limit is lowered; the hard limit stays, so an unprivileged process can
  // raise the soft one again. Both settings affect the whole process, not just this thread.
  explicit FileSizeLimit(rlim_t limit) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit is lifted before the old signal handler returns.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_;
  void (*previous_handler_)(int);
};

TEST(ImageSave, FailuresLeaveTheExistingOutputAndNoTemporaryFile) {
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t width;
    uint32_t height;
    std::string target;  // relative to the folder; "" for the output
    rlim_t size_limit;   // 0: none
  };
  // Covers refusals that follow from the record, paths that cannot be written, and writes that
  // fail partway. A JPEG frame stores its width in 16 bits, so 65535 is the largest possible and
  // 65536 must be refused.
  const Case cases[] = {
      {"BMP record", image_kind_bmp, 8, 8, "", 0},
      {"unknown kind", 7, 8, 8, "", 0},
      {"width 0", image_kind_jpeg, 0, 8, "", 0},
      {"height 0", image_kind_jpeg, 8, 0, "", 0},
      {"wider than a JPEG frame", image_kind_jpeg, 65536, 1, "", 0},
      {"folder missing", image_kind_jpeg, 8, 8, "missing/out.jpg", 0},
      {"folder is a file", image_kind_jpeg, 8, 8, "old.jpg/out.jpg", 0},
      {"output is a folder", image_kind_jpeg, 8, 8, "sub", 0},
      // The header fits stdio's buffer: the failure shows at the flush.
      {"disk full at the flush", image_kind_jpeg, 8, 8, "", 300},
      // Several buffers of noise: writes fail while the encoder runs.
      {"disk full while encoding", image_kind_jpeg, 512, 512, "", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string old_path = dir.file("old.jpg");
    const std::vector<uint8_t> old_bytes = {0xFF, 0xD8, 'o', 'l', 'd', 0xFF, 0xD9};
    write_file(old_path, old_bytes);
    // Serves as the target in the case where the output is a folder; in each case it must still be
    // there and empty at the end.
    mkdir(dir.file("sub").c_str(), 0755);
    std::string path = c.target.empty() ? old_path : dir.file(c.target);

    std::vector<uint8_t> pixels =
        rgba_picture(static_cast<int>(c.width), static_cast<int>(c.height));
    Image image = {c.kind, 80, c.width, c.height, pixels.data()};
    StdoutCapture capture;
    int result;
    {
      // The inner block confines the limit to the save, so neither the setup writes nor the checks
      // afterwards run under it.
      FileSizeLimit limit(c.size_limit == 0 ? RLIM_INFINITY : c.size_limit);
      result = image_save_file(&image, path.c_str());
    }
    // Each failure, whatever its cause, prints this one message with the path as the caller passed
    // it.
    EXPECT_EQ(capture.finish(), "can't write:" + path + "\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file(old_path), old_bytes);
    std::vector<std::string> entries = folder_entries(dir.path());
    // Sorted because the order of folder_entries is unspecified. Exactly these two names may
    // remain, so a leftover temporary file fails the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"old.jpg", "sub"}));
    EXPECT_TRUE(folder_entries(dir.file("sub")).empty());
  }
}

TEST(ImageSave, FolderThatCannotBeWritten) {
  // /proc takes no new files, whoever runs the test (root included).
  std::vector<uint8_t> pixels = rgba_picture(8, 8);
  Image image = {image_kind_jpeg, 80, 8, 8, pixels.data()};
  const char* path = "/proc/pixfold-save-test.jpg";
  StdoutCapture capture;
  int result = image_save_file(&image, path);
  EXPECT_EQ(capture.finish(), std::string("can't write:") + path + "\n");
  EXPECT_EQ(result, -1);
  // The path lies outside any test folder, so this confirms directly that no output appeared
  // there.
  EXPECT_FALSE(file_exists(path));
}

}  // namespace

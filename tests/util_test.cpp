#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_util.h"
#include "util/alloc.h"
#include "util/file.h"
#include "util/path.h"

namespace {

struct StripCase {
  const char* source;
  const char* expected;
};

TEST(StripExtension, Table) {
  const StripCase cases[] = {
      {"", ""},
      {"a", "a"},
      {"a.", "a."},  // the last character is never the dot
      {"a.b.", "a"},
      {".cfg", ""},
      {".png", ""},
      {"name.", "name."},
      {"noext", "noext"},
      {"photo.final.png", "photo.final"},
      {"a.b/c", "a.b/c"},  // a folder's dot is not the file's extension
      {"dir.v2/noext", "dir.v2/noext"},
      {"dir.v2/hero.png", "dir.v2/hero"},
      {"/abs/path/x.tar.gz", "/abs/path/x.tar"},
      {"./.hidden", "./"},
  };
  for (const StripCase& c : cases) {
    std::vector<char> out(std::strlen(c.source) + 1, '#');
    strip_extension(out.data(), c.source);
    EXPECT_STREQ(out.data(), c.expected) << "source: " << c.source;
  }
}

// '\' is an ordinary character in POSIX names but separates folders on
// Windows, where a dot in a folder name must not be taken for the file's
// extension (else the output would land in the folder's parent).
TEST(StripExtension, BackslashFollowsTheSystem) {
  bool separates = platform_is_separator('\\');
  const StripCase cases[] = {
      {"dir.x\\file", separates ? "dir.x\\file" : "dir"},
      {"a.b\\c", separates ? "a.b\\c" : "a"},
      {"C:\\art.v2\\logo", separates ? "C:\\art.v2\\logo" : "C:\\art"},
      {"art\\hero.final.png", "art\\hero.final"},
  };
  for (const StripCase& c : cases) {
    std::vector<char> out(std::strlen(c.source) + 1, '#');
    strip_extension(out.data(), c.source);
    EXPECT_STREQ(out.data(), c.expected) << "source: " << c.source;
  }
  EXPECT_TRUE(platform_is_separator('/'));
  EXPECT_FALSE(platform_is_separator('.'));
  EXPECT_FALSE(platform_is_separator(':'));
}

TEST(PathFileName, Table) {
  bool separates = platform_is_separator('\\');
  const StripCase cases[] = {
      {"hero.png", "hero.png"},
      {"art/ui/button.png", "button.png"},
      {"art/", ""},
      {"", ""},
      {"art\\hero.png", separates ? "hero.png" : "art\\hero.png"},
  };
  for (const StripCase& c : cases) {
    EXPECT_STREQ(path_file_name(c.source), c.expected) << "path: " << c.source;
  }
}

TEST(ReadWholeFile, ReadsEveryByte) {
  TempDir dir;
  for (size_t size : {0u, 1u, 4095u, 4096u, 100001u}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + size);
    write_file(dir.file("f"), bytes);
    int32_t got_size = -5;
    uint8_t* buffer = read_whole_file(dir.file("f").c_str(), &got_size);
    ASSERT_NE(buffer, nullptr) << size;
    ASSERT_EQ(got_size, static_cast<int32_t>(size));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer));
    track_free(buffer);
  }
}

TEST(ReadWholeFile, FailuresLeaveSizeAlone) {
  TempDir dir;
  int32_t size = 1234;
  EXPECT_EQ(read_whole_file(dir.file("missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 1234);
  // A folder opens but cannot be read as a file.
  EXPECT_EQ(read_whole_file(dir.path().c_str(), &size), nullptr);
  EXPECT_EQ(size, 1234);
}

uint8_t hook_bytes[3] = {1, 2, 3};
std::string hook_path;
uint8_t* fake_reader(const char* path, int32_t* size) {
  hook_path = path;
  *size = 3;
  auto* copy = static_cast<uint8_t*>(track_alloc(3));
  std::memcpy(copy, hook_bytes, 3);
  return copy;
}

TEST(ReadWholeFile, HookReplacesTheFileSystem) {
  set_file_reader(fake_reader);
  int32_t size = 0;
  uint8_t* buffer = read_whole_file("/no/such/file", &size);
  set_file_reader(nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(hook_path, "/no/such/file");
  EXPECT_EQ(size, 3);
  EXPECT_EQ(buffer[2], 3);
  track_free(buffer);
  EXPECT_EQ(read_whole_file("/no/such/file", &size), nullptr);  // built-in again
}

TEST(AllocRegistry, RecordsRangesAndChecksThem) {
  int before = range_report_last.count;
  // Larger than any block this test file allocated before, so no stale entry
  // of a freed block at the same address can cover the ranges below.
  constexpr uint32_t kSize = 3u << 20;
  auto* block = static_cast<uint8_t*>(track_alloc(kSize));
  ASSERT_NE(block, nullptr);
  ASSERT_LE(alloc_registry_count, kAllocRegistryCapacity);

  check_range(block, kSize);
  check_range(block + 10, 50);
  check_range(block + kSize - 1, 1);
  EXPECT_EQ(range_report_last.count, before);

  // One byte past the end is reported with its exact range.
  check_range(block + 1, kSize);
  EXPECT_EQ(range_report_last.count, before + 1);
  EXPECT_EQ(range_report_last.start, reinterpret_cast<uintptr_t>(block + 1));
  EXPECT_EQ(range_report_last.end, reinterpret_cast<uintptr_t>(block + 1 + kSize));

  // A released block keeps its entry.
  track_free(block);
  check_range(block, kSize);
  EXPECT_EQ(range_report_last.count, before + 1);
}

TEST(AllocRegistry, StopsRecordingWhenFull) {
  std::vector<void*> blocks;
  while (alloc_registry_count < kAllocRegistryCapacity) blocks.push_back(track_alloc(8));
  EXPECT_EQ(alloc_registry_count, kAllocRegistryCapacity);
  int before = range_report_last.count;
  auto* unrecorded = static_cast<uint8_t*>(track_alloc(8));
  ASSERT_NE(unrecorded, nullptr);
  EXPECT_EQ(alloc_registry_count, kAllocRegistryCapacity);
  check_range(unrecorded, 8);
  EXPECT_EQ(range_report_last.count, before + 1);
  track_free(unrecorded);
  for (void* b : blocks) track_free(b);
}

}  // namespace

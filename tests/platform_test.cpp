// The platform layer's file identity: one file by any spelling, links
// followed, and a link told apart from what it points to.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_util.h"

namespace {

TEST(Platform, FileIdentityIsTheFileNotTheSpelling) {
  TempDir dir;
  write_file(dir.file("x.png"), {1, 2, 3});
  write_file(dir.file("other.png"), {1, 2, 3});  // the same bytes, another file
  // The row sub/../x.png needs this folder, since a path through a missing folder may not resolve.
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_hard_link(dir.file("x.png"), dir.file("hard.png"));
  std::error_code error;
  // The target is relative to the link's own folder. Taking an error code keeps a system that
  // refuses symbolic links from throwing here, and the test goes on without them.
  std::filesystem::create_symlink("x.png", dir.file("soft.png"), error);
  const bool links = !error;
  if (links) {
    std::filesystem::create_symlink("soft.png", dir.file("chain.png"));
    std::filesystem::create_symlink("missing.png", dir.file("dangling.png"));
    std::filesystem::create_directory_symlink("sub", dir.file("folder_link"));
  }

  PlatformFileId x;
  ASSERT_TRUE(platform_file_id(dir.file("x.png").c_str(), &x));
  EXPECT_FALSE(x.link);
  struct Case {
    std::string path;
    bool exists;
    bool same_as_x;
    bool link;
    // Set on rows whose path exists only when the symbolic links above could be made.
    bool needs_links;
  };
  const Case cases[] = {
      {dir.file("./x.png"), true, true, false, false},
      {dir.file("sub/../x.png"), true, true, false, false},
      {dir.file("hard.png"), true, true, false, false},
      {dir.file("other.png"), true, false, false, false},
      {dir.file("sub"), true, false, false, false},
      {dir.file("missing.png"), false, false, false, false},
      {dir.file("x.png/y.png"), false, false, false, false},
      {dir.file("soft.png"), true, true, true, true},
      {dir.file("chain.png"), true, true, true, true},
      {dir.file("dangling.png"), false, false, true, true},
      {dir.file("folder_link"), true, false, true, true},
  };
  for (const Case& c : cases) {
    if (c.needs_links && !links) continue;
    SCOPED_TRACE(c.path);
    PlatformFileId id;
    EXPECT_EQ(platform_file_id(c.path.c_str(), &id), c.exists);
    // The link flag describes the path itself and is filled in even when the call returns false:
    // dangling.png is a link although its target is missing.
    EXPECT_EQ(id.link, c.link);
    EXPECT_EQ(platform_same_file(id, x), c.same_as_x);
    if (!c.exists) {
      // A failed lookup must leave zeros, not whatever id held before the call.
      EXPECT_TRUE(id.volume == 0 && id.index == 0);
    }
  }
  PlatformFileId sub;
  PlatformFileId folder_link;
  ASSERT_TRUE(platform_file_id(dir.file("sub").c_str(), &sub));
  if (links) {
    ASSERT_TRUE(platform_file_id(dir.file("folder_link").c_str(), &folder_link));
    // The table showed only that folder_link is not x.png; this shows that it has the identity of
    // the folder it points to.
    EXPECT_TRUE(platform_same_file(sub, folder_link));
  } else {
    std::printf("symbolic links cannot be made here; their cases are skipped\n");
  }
}

}  // namespace

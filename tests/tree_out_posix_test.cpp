// OUT's lock and the interruption cleanup of temporary files made in a held
// folder, seen from another process (fork and signals: POSIX systems).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "test_util.h"

namespace {

// The exit status of a child that tries to lock path: 0 refused, 1 locked,
// 2 could not open.
int lock_in_child(const std::string& path) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    PlatformFolder folder;
    if (platform_folder_open(path.c_str(), &folder) != platform_at_ok) _exit(2);
    _exit(platform_folder_lock(&folder) == platform_lock_taken ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformFolderProcess, AnotherProcessIsRefusedTheLock) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  EXPECT_EQ(lock_in_child(dir.file("out")), 1);  // nobody holds it: a child gets it
  PlatformFolder held;
  ASSERT_EQ(platform_folder_open(dir.file("out").c_str(), &held), platform_at_ok);
  ASSERT_EQ(platform_folder_lock(&held), platform_lock_taken);
  EXPECT_EQ(lock_in_child(dir.file("out")), 0);
  EXPECT_EQ(lock_in_child(dir.path()), 1);  // another folder is free
  platform_folder_close(&held);
  EXPECT_EQ(lock_in_child(dir.file("out")), 1);
}

// A child makes a temporary file in a held folder and waits; the folder is
// then renamed and the child's working folder is elsewhere, so only the
// held folder still leads to the file. SIGTERM must leave nothing.
TEST(PlatformFolderProcess, InterruptionRemovesATemporaryFileInAHeldFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    platform_install_interrupt_cleanup();
    PlatformFolder folder;
    if (platform_folder_open(dir.file("out").c_str(), &folder) != platform_at_ok) _exit(10);
    PlatformTempFile temp;
    if (!platform_temp_create_at(&folder, &temp)) _exit(11);
    if (std::fputs("partly written", temp.file) < 0 || std::fflush(temp.file) != 0) _exit(12);
    if (chdir("/") != 0) _exit(13);
    if (write(ready[1], "r", 1) != 1) _exit(14);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child could not make its file";
  close(ready[0]);
  std::filesystem::rename(dir.file("out"), dir.file("moved"));
  auto during = folder_snapshot(dir.file("moved"));
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during.begin()->first.rfind(".pixfold-", 0), 0u);
  EXPECT_EQ(during.begin()->first.size(), 15u);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_TRUE(folder_snapshot(dir.file("moved")).empty());
}

}  // namespace

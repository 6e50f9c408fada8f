// A helper program for the process tests: makes a temporary file in FOLDER
// through a held folder (platform_temp_create_at), writes part of it, prints
// its name and waits to be interrupted, so that a test can see the
// interruption cleanup remove it. Under Wine, where a gtest cannot fork,
// tests/windows_process_test.py runs it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"

int tool_main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pixfold_temp_holder FOLDER\n");
    return 2;
  }
  platform_install_interrupt_cleanup();
  PlatformFolder folder;
  PlatformTempFile temp;
  if (platform_folder_open(argv[1], &folder) != platform_at_ok ||
      !platform_temp_create_at(&folder, &temp)) {
    std::fprintf(stderr, "pixfold_temp_holder: %s: cannot make a temporary file\n", argv[1]);
    return 1;
  }
  if (std::fputs("partly written", temp.file) < 0 || std::fflush(temp.file) != 0) return 1;
  std::printf("%s\n", temp.path);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

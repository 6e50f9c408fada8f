// The default number of workers: the cgroup v2 files read as the kernel
// writes them, and the count the process ends with.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

TEST(PlatformCores, CpuMaxQuotaRoundsUp) {
  // Texts as /sys/fs/cgroup/.../cpu.max holds them ("QUOTA PERIOD\n"), and
  // shapes it never has, which must limit nothing (0).
  struct Case {
    const char* text;
    int cores;
  } cases[] = {
      {"max 100000\n", 0},                   // no quota: the kernel's default
      {"max 100000", 0},                     //
      {"100000 100000\n", 1},                // one processor's worth
      {"150000 100000\n", 2},                // 1.5: two workers keep it busy
      {"200000 100000\n", 2},                //
      {"200001 100000\n", 3},                //
      {"50000 100000\n", 1},                 // half a processor still runs one worker
      {"1000 1000\n", 1},                    // the smallest period the kernel takes
      {"6400000 100000\n", 64},              //
      {"", 0},                               // cgroup v1, or no file
      {"100000\n", 0},                       // one field
      {"100000 0\n", 0},                     // no period
      {"-100000 100000\n", 0},               // a sign
      {"100000  100000\n", 0},               // two spaces
      {"100000 100000\nx\n", 0},             // a second line
      {"1e5 100000\n", 0},                   //
      {"99999999999999999999 100000\n", 0},  // past 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_cpu_max_cores(c.text), c.cores) << '"' << c.text << '"';
  }
}

TEST(PlatformCores, CgroupV2PathIsTheUnifiedLine) {
  struct Case {
    const char* text;
    bool found;
    const char* path;
  } cases[] = {
      {"0::/\n", true, "/"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", true,
       "/user.slice/user-1000.slice/session-2.scope"},
      // A hybrid system: the v1 lines first, the unified one last.
      {"4:memory:/docker/abc\n1:cpu,cpuacct:/docker/abc\n0::/docker/abc\n", true, "/docker/abc"},
      {"0::/system.slice/x.service", true, "/system.slice/x.service"},  // no final newline
      // cgroup v1 alone: no unified hierarchy.
      {"12:cpu,cpuacct:/\n4:memory:/process_api/1f\n", false, ""},
      {"", false, ""},
      {"0::\n", false, ""},               // no path
      {"10::/not/unified\n", false, ""},  // another hierarchy's ID
      {"0:cpu:/a\n", false, ""},          // controllers named: v1
  };
  for (const Case& c : cases) {
    std::string path = "untouched";
    EXPECT_EQ(platform_cgroup_v2_path(c.text, &path), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(path, c.path) << c.text;
    }
  }
}

TEST(PlatformCores, UsableCoresAreSomeOfTheMachine) {
  int cores = platform_usable_cores();
  EXPECT_GE(cores, 1);
  unsigned machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(cores, static_cast<int>(machine));
  }
}

}  // namespace

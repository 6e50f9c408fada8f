// The text side of platform_usable_cores: /proc/self/cgroup and cpu.max as
// the Linux kernel's cgroup v2 interface writes them
// (Documentation/admin-guide/cgroup-v2.rst), parsed strictly enough that a
// file of another shape limits nothing rather than everything.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace {

// A decimal count of 1 to 18 digits: no sign, no space, no overflow.
bool read_count(const std::string& text, size_t begin, size_t end, uint64_t* value) {
  if (begin >= end || end - begin > 18) return false;
  *value = 0;
  for (size_t i = begin; i < end; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return true;
}

}  // namespace

bool platform_cgroup_v2_path(const std::string& text, std::string* path) {
  // One line per hierarchy, "ID:CONTROLLERS:PATH"; the unified (v2) one is
  // "0::PATH", and its path is absolute within the cgroup file system.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 3, "0::") == 0 && end - start > 3 && text[start + 3] == '/') {
      *path = text.substr(start + 3, end - start - 3);
      return true;
    }
    start = end + 1;
  }
  return false;
}

int platform_cpu_max_cores(const std::string& text) {
  // "150000 100000\n": 1.5 processors' worth of time each period, so two
  // workers keep it busy. "max 100000": no quota.
  size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  size_t end = text.find('\n', space);
  if (end == std::string::npos) end = text.size();
  if (end + 1 < text.size()) return 0;  // more than one line
  uint64_t quota, period;
  if (!read_count(text, 0, space, &quota) || !read_count(text, space + 1, end, &period) ||
      period == 0) {
    return 0;
  }
  uint64_t cores = quota / period + (quota % period != 0 ? 1 : 0);
  if (cores < 1) cores = 1;
  return cores > 4096 ? 4096 : static_cast<int>(cores);
}

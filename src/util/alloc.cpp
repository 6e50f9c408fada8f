#include "util/alloc.h"

#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

AllocRegistryEntry alloc_registry[kAllocRegistryCapacity];
int32_t alloc_registry_count = 0;
RangeReport range_report_last = {0, 0, 0};

namespace {

// Image-sized blocks are touched once, front to back, right after they are
// allocated: huge pages save most of their page faults.
constexpr uint32_t kHugePageThreshold = 8u << 20;

// The conversion decodes on one thread while another codes, and both
// allocate: appending to the registry and reading it take this lock.
std::mutex registry_lock;

}  // namespace

void* track_alloc(uint32_t size) {
  // malloc(0) may return null or a unique block; either is handed on as is.
  void* block = std::malloc(size);
  if (block != nullptr && size >= kHugePageThreshold) platform_advise_huge_pages(block, size);
  if (block == nullptr) return block;
  std::lock_guard<std::mutex> guard(registry_lock);
  if (alloc_registry_count < kAllocRegistryCapacity) {
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    alloc_registry[alloc_registry_count] = {start, start + size};
    alloc_registry_count++;
  }
  return block;
}

void track_free(void* block) { std::free(block); }

void check_range(const void* start, uint32_t length) {
  uintptr_t first = reinterpret_cast<uintptr_t>(start);
  uintptr_t end = first + length;
  std::unique_lock<std::mutex> guard(registry_lock);
  for (int32_t i = 0; i < alloc_registry_count; i++) {
    if (alloc_registry[i].start <= first && alloc_registry[i].end >= end) return;
  }
  guard.unlock();
  range_report_hook(start, reinterpret_cast<const void*>(end));
}

void range_report_hook(const void* start, const void* end) {
  range_report_last.count++;
  range_report_last.start = reinterpret_cast<uintptr_t>(start);
  range_report_last.end = reinterpret_cast<uintptr_t>(end);
}

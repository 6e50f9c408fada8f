#include "util/alloc.h"

#include <sys/mman.h>

#include <cstdlib>

AllocRegistryEntry alloc_registry[kAllocRegistryCapacity];
int32_t alloc_registry_count = 0;
RangeReport range_report_last = {0, 0, 0};

namespace {

// Image-sized blocks (the file, the inflated rows, the pixels, the stacked
// picture) are touched once, front to back, right after they are allocated.
// In 4 KiB pages a 4096 × 4096 conversion takes close to 100,000 page faults,
// which cost more than the decoding and encoding together; asking for
// transparent huge pages makes that a few hundred. It is only advice: where
// the kernel declines, nothing changes.
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr uint32_t kHugePageThreshold = 8u << 20;

void advise_huge_pages(void* block, uint32_t size) {
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void* track_alloc(uint32_t size) {
  // malloc(0) may return null or a unique block; either is handed on as is.
  void* block = std::malloc(size);
  if (block != nullptr && size >= kHugePageThreshold) advise_huge_pages(block, size);
  if (block != nullptr && alloc_registry_count < kAllocRegistryCapacity) {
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
  for (int32_t i = 0; i < alloc_registry_count; i++) {
    if (alloc_registry[i].start <= first && alloc_registry[i].end >= end) return;
  }
  range_report_hook(start, reinterpret_cast<const void*>(end));
}

void range_report_hook(const void* start, const void* end) {
  range_report_last.count++;
  range_report_last.start = reinterpret_cast<uintptr_t>(start);
  range_report_last.end = reinterpret_cast<uintptr_t>(end);
}

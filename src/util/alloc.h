// The allocation pair of the image layer and the PNG codec. Every block it
// hands out is recorded in a fixed registry of address ranges, which
// check_range consults; the conversion itself never does.
#pragma once

#include <cstdint>

constexpr int32_t kAllocRegistryCapacity = 1024;

struct AllocRegistryEntry {
  uintptr_t start;  // first byte of the block
  uintptr_t end;    // start + size in bytes
};

// Appended in allocation order, never removed or reused; once all 1024
// entries are used, later blocks are handed out unrecorded.
extern AllocRegistryEntry alloc_registry[kAllocRegistryCapacity];
extern int32_t alloc_registry_count;  // 0..1024 entries used

// malloc, recording (block, block + size) while the registry has room.
void* track_alloc(uint32_t size);

// free; the registry keeps the block's entry.
void track_free(void* block);

// Calls range_report_hook when no recorded block contains the whole range
// [start, start + length).
void check_range(const void* start, uint32_t length);

// Called by check_range for an unrecorded range. It only counts and remembers
// the range, so that a debugger or a test can see what was reported.
void range_report_hook(const void* start, const void* end);

struct RangeReport {
  int32_t count;    // reports since start of the process
  uintptr_t start;  // last reported range
  uintptr_t end;
};
extern RangeReport range_report_last;

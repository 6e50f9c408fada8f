/*
 * Wraps malloc and free with shared counters, which SetUp resets before it hands the pair to
 * png_init.
 */
#include "counting_alloc.h"

#include <cstdlib>

#include "png/png.h"

namespace counting {
int allocations = 0;
int frees = 0;
int fail_at = -1;
}  // namespace counting

void* counting_alloc(uint32_t size) {
  // A refused request is not counted, so with fail_at 2 the third request and those after it fail.
  if (counting::allocations == counting::fail_at) return nullptr;
  counting::allocations++;
  return std::malloc(size);
}

void counting_free(void* block) {
  if (block != nullptr) counting::frees++;
  std::free(block);
}

void CountingAllocatorTest::SetUp() {
  counting::allocations = counting::frees = 0;
  counting::fail_at = -1;
  png_init(counting_alloc, counting_free);
}

void CountingAllocatorTest::TearDown() { png_init(nullptr, nullptr); }

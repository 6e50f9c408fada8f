// An allocator pair for the PNG codec that counts blocks and can be told to
// fail, so tests can see that every failure path frees what it allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace counting {
extern int allocations;  // blocks handed out
extern int frees;        // non-null blocks given back
extern int fail_at;      // the allocation (0-based) that returns null; -1 for none
}  // namespace counting

void* counting_alloc(uint32_t size);
void counting_free(void* block);

// Installs the counting pair for the test and restores malloc / free after.
class CountingAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

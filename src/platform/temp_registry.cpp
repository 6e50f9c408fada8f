#include "platform/temp_registry.h"

#include <atomic>

namespace {

enum SlotState { slot_free = 0, slot_claimed = 1, slot_armed = 2 };

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the registry is read from a signal handler");

std::atomic<int> slot_states[kTempRegistrySlots];
std::atomic<int> open_windows{0};
std::atomic<bool> interrupted{false};

// How many times the handler looks for open windows before it goes on: with
// a pause of about a millisecond, about a second.
constexpr int kWaitLooks = 1000;
// And then for files being made, about ten seconds at the most (below).
constexpr int kMakingLooks = 10000;

bool any_claimed() {
  for (int i = 0; i < kTempRegistrySlots; i++) {
    if (slot_states[i].load() == slot_claimed) return true;
  }
  return false;
}

}  // namespace

bool temp_registry_enter() {
  // Sequentially consistent on both sides (here: count, then look at the
  // flag; the handler: flag, then look at the count), so that either this
  // thread sees the interruption or the handler sees the open window.
  open_windows.fetch_add(1);
  if (!interrupted.load()) return true;
  open_windows.fetch_sub(1);
  return false;
}

void temp_registry_leave() { open_windows.fetch_sub(1); }

int temp_registry_claim() {
  for (int i = 0; i < kTempRegistrySlots; i++) {
    int expected = slot_free;
    if (slot_states[i].load(std::memory_order_relaxed) == slot_free &&
        slot_states[i].compare_exchange_strong(expected, slot_claimed)) {
      return i;
    }
  }
  return -1;
}

void temp_registry_arm(int slot) { slot_states[slot].store(slot_armed); }

void temp_registry_release(int slot) { slot_states[slot].store(slot_free); }

void temp_registry_interrupt(void (*pause_briefly)(), void (*remove)(int slot)) {
  interrupted.store(true);
  for (int look = 0; look < kWaitLooks && open_windows.load() != 0; look++) pause_briefly();
  // A window may stay open because its thread waits for a lock that the
  // interrupted thread holds (stdio's, say): that thread's file is armed
  // already. But a slot that is claimed and not armed is a file being made,
  // its create still in the kernel, which takes no lock of ours and can be
  // slow on a busy disk: removing the armed files without waiting for it
  // would leave that file behind once the create returns.
  for (int look = 0; look < kMakingLooks && any_claimed(); look++) pause_briefly();
  for (int i = 0; i < kTempRegistrySlots; i++) {
    if (slot_states[i].load() == slot_armed) remove(i);
  }
}

#include "util/thread.h"

#include <exception>

bool thread_start(std::thread* thread, void (*body)(void* user), void* user) {
  // std::thread reports a refused pthread_create (EAGAIN at a thread limit)
  // as std::system_error, and a failed allocation of its state as
  // std::bad_alloc; neither leaves this module.
  try {
    *thread = std::thread(body, user);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Starting a thread that the system may refuse. At a process's or a
// container's thread limit (RLIMIT_NPROC, a pids cgroup) std::thread throws;
// every thread the programs start goes through thread_start instead, which
// catches that here and tells the caller to do the work on its own thread,
// so a refusal changes nothing a user sees but the speed.
#pragma once

#include <thread>

// Starts body(user) on a new thread held in *thread. True when it runs
// there (join it with thread->join()); false when no thread could be made:
// body has not run and never will, *thread is left empty, and the caller
// does the work itself.
bool thread_start(std::thread* thread, void (*body)(void* user), void* user);

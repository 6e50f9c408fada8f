// The registry of the temporary files being written, which an interruption
// removes before the program ends: both systems' platform layers keep their
// files' names beside it, indexed by slot, and their interruption handlers
// (a signal handler on POSIX systems, a console control handler on its own
// thread on Windows) call temp_registry_interrupt. Fixed size and lock-free,
// so that it is safe from a signal handler and from any number of writing
// threads at once.
//
// A slot goes free -> claimed (its owner fills in the name) -> armed (the
// file exists: an interruption removes it) -> free. Every change happens
// inside a window (temp_registry_enter .. temp_registry_leave); an
// interruption waits for the open windows to close before it reads the
// slots, so it never misses a file that was just made nor removes a name
// that was just handed back. On POSIX systems the caller also blocks the
// interrupting signals in its thread for the window, so the handler never
// runs on a thread that holds one open.
#pragma once

// Temporary files that may be open at once, over all threads: far more than
// any program here holds (one per writing thread), so a caller never meets
// the limit. The names' storage is untouched memory until it is used.
constexpr int kTempRegistrySlots = 1024;

// Opens a window. False when an interruption is already under way (the
// program is ending): nothing may be made then, and no window is open.
bool temp_registry_enter();
void temp_registry_leave();

// Inside a window: a free slot for a new file (-1 when all are taken),
// the file made (armed), the slot handed back (free).
int temp_registry_claim();
void temp_registry_arm(int slot);
void temp_registry_release(int slot);

// From the interruption handler: refuses new windows, waits for the open
// ones to close (pause_briefly between looks, at most about a second in
// all, so a stuck thread cannot hold the program up) and for the files
// being made to exist (claimed slots armed or handed back: at most about
// ten seconds more), then calls remove for every armed slot. pause_briefly
// and remove must be safe in the handler's context (async-signal-safe on
// POSIX systems).
void temp_registry_interrupt(void (*pause_briefly)(), void (*remove)(int slot));

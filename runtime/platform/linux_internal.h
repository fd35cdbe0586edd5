// Helpers shared by the Linux sources of the platform layer; not part of its interface.
#pragma once

// Reads "Key:   value kB" lines of a /proc file into bytes; -1 where a key is absent.
void linux_kb_fields(const char* path, const char* const* keys, double* bytes, int n);

// The module whose crash frames are kept like the executable's ("" when none).
const char* linux_kept_module();
// Arms the write watch on a thread the platform starts, before it runs anything.
void linux_watch_thread_started();

// The real-time signal that stops a thread for plat_intr_stop; the fault handler masks it.
int linux_intr_signal();

// Helpers shared by the Linux sources of the platform layer; not part of its interface.
#pragma once

// Reads "Key:   value kB" lines of a /proc file into bytes; -1 where a key is absent.
void linux_kb_fields(const char* path, const char* const* keys, double* bytes, int n);

// The real-time signal that stops a thread for plat_intr_stop; the fault handler masks it.
int linux_intr_signal();

// Logging and the fatal stop. Every line goes to standard error; a normal run also writes it to
// logs/kez.log beside the executable. No lock is taken, so any thread (the crash handler
// included) may log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "base/rows.h"

// Format checks of a printf-like function as the C library's printf reads formats: the Windows
// build's (mingw-w64's own printf, __USE_MINGW_ANSI_STDIO) is GNU's, not the system's.
#ifdef __MINGW_PRINTF_FORMAT
#define RT_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define RT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// One line: "[host] ", the message (cut so the whole line fits 2,047 bytes) and a newline.
void rt_log(const char* fmt, ...) RT_PRINTF(1, 2);
// Raw text without prefix or newline, at most 2,047 bytes; empty results write nothing.
void rt_logf(const char* fmt, ...) RT_PRINTF(1, 2);
void rt_vlogf(const char* fmt, va_list ap) RT_PRINTF(1, 0);
// The writer under both: standard error, then the log file or the early buffer.
void rt_log_raw(const char* bytes, size_t n);
// The runtime's version text, "1.0.0".
const char* rt_port_version();
// Path of this run's log file; "" while none is open.
const char* rt_log_file();
// "FATAL: " + message, the memory-commit line with KEZ_TRACE=perf, the fatal notes, then exit 70
// without exit handlers.
[[noreturn]] void rt_fatal(const char* fmt, ...) RT_PRINTF(1, 2);

// A note a higher layer adds to every fatal stop (the kernel's on the virtual cores), written
// after the message; the stop walks the rows with no lock and no allocation.
struct RtFatalNote {
    void (*note)();
};
#define RT_FATAL_NOTE(fn) RT_ROW(kez_fatal_note, RtFatalNote) = {fn}

// Normal run: rotate the older copies and open logs/kez.log beside the executable, writing the
// early lines into it first. Falls back to standard error only (silently) when that fails or
// when standard error is itself a regular file.
void rt_log_open();
// Diagnostic modes: standard error only; the early lines are dropped.
void rt_log_stderr_only();
// 0 undecided (early buffer), 1 file open, 2 standard error only.
int rt_log_state();

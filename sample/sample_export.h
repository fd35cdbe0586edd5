// The library's own exports, which the runtime and the tests look up by name: on Windows the
// exports of the DLL (the rest of the library stays inside it), elsewhere the default visibility.
#pragma once

#ifdef _WIN32
#define SAMPLE_EXPORT __declspec(dllexport)
#else
#define SAMPLE_EXPORT __attribute__((visibility("default")))
#endif

// The console's network services answered offline, the observers of the game's start-up
// functions and the cryptographic random source.
#pragma once

#include <cstdint>

struct Cpu;

// Results: a network service that is not available (module 162, description 1), and the
// cancelled software keyboard (module 157, description 1).
inline constexpr uint32_t OFFLINE_UNAVAILABLE = 0x2A2;
inline constexpr uint32_t OFFLINE_KEYBOARD_CANCELLED = 0x29D;
inline constexpr int OFFLINE_CLOCK_TASKS = 8;
// What stream play says it needs (nn::streamplay::GetRequiredMemorySize).
inline constexpr uint64_t OFFLINE_STREAM_MEMORY = 4096;

// The finish event of a network-clock task object: found or made, bound with manual clear on the
// calling guest thread. A ninth task stops the process.
uint64_t offline_task_event(Cpu* c, uint64_t task);
// The built-in profile picture (a baseline JPEG of 256 x 256 in one blue), made once.
const uint8_t* offline_profile_picture(uint64_t* size);
// n bytes from the system's random source; 0 on failure.
int offline_random_fill(uint8_t* p, uint64_t n);

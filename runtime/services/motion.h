// Motion fusion: player 1's accelerometer and gyroscope samples become the console's six-axis
// state (acceleration in g, rates in revolutions a second, accumulated angles in revolutions and
// an orientation matrix), kept in a ring of the newest 64 samples.
//
// One writer (the input thread) feeds a filter under its reader-writer lock taken exclusively;
// any number of readers (the game's threads) read under it shared.
#pragma once

#include <cstdint>

#include "platform/platform.h"

enum : int {
    MOTION_RING = 64,
};

// The console's six-axis state; also the layout of the ring entries.
struct MotionState {
    int64_t delta_ns;  // time since the previous sample
    int64_t sampling;  // sample number, from 1
    float acc[3];      // g
    float gyro[3];     // revolutions per second
    float angle[3];    // revolutions, accumulated per axis
    float dir[9];      // orientation: R transposed, row-major
    uint32_t attributes;  // 1 = connected
    uint32_t reserved;
};
static_assert(sizeof(MotionState) == 96);

struct MotionFusion {
    PlatMutex lock;
    MotionState ring[MOTION_RING];
    uint64_t produced;  // samples written; the newest is at (produced - 1) % 64
    uint64_t last_ns;   // time of the last sample, 0 before the first
    uint64_t first;     // number of the oldest sample readers may take
    double R[3][3];     // orientation, rows r0, r1, r2
    double angle[3];
    int32_t restart;    // 1 until the first sample has aligned R
};

// The process's filter, made thread-safely on first use.
MotionFusion* motion_global();
// A new filter, set up the same way.
MotionFusion* motion_new();
// One sample: acceleration in g, rates in rad/s, on the console's axes, at now_ns.
void motion_feed(MotionFusion* f, const double acc[3], const double gyro[3], uint64_t now_ns);
// Up to max of the newest samples, newest first; none once the last is 200 ms old.
int motion_read(MotionFusion* f, MotionState* out, int max, uint64_t now_ns);

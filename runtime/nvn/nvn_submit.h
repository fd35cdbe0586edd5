// The submission counter: the number of the latest queue submission, which dates recording
// copies, texture pins and the back ends' work.
#pragma once

#include <cstdint>

// The number of the latest submission; 0 before the first. Numbers start at 1.
uint64_t nvn_submit_count();
// Counts one more submission and answers its number (the submission preparation calls it first).
uint64_t nvn_submit_next();

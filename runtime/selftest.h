// The --selftest mode: runs the checks of every module in a fixed order, printing to standard
// output, and returns the exit code (0 when every check passed, 1 otherwise).
#pragma once

int selftest();

// The clock and the system's error codes and texts. basics_posix.cpp and basics_win.cpp.
//
// Error codes are ints: an errno value, or on Windows a system error code stored negated.
#pragma once

#include <cstdint>

// Milliseconds of elapsed real time from a fixed point.
std::int64_t clock_ms();

// The system's description of an error code.
const char* error_text(int err);

// The error code of the last failed C library call (errno).
int last_errno();

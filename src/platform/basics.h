// The clock and the system's error codes and texts. basics_posix.cpp and basics_win.cpp.
//
// Error codes are ints: an errno value, or on Windows a system error code stored negated.
#pragma once

#include <cstdint>

// Milliseconds of elapsed real time from a fixed point.
std::int64_t clock_ms();

// An error code of the layer's own, beyond the system's: the image is the standard input, and
// that is a terminal (where a user would type the image), and its text.
constexpr int ERROR_INPUT_IS_TERMINAL = 0x40000001;
constexpr const char* INPUT_IS_TERMINAL_TEXT = "the standard input is a terminal; pipe an image into it";

// The system's description of an error code (or the layer's own).
const char* error_text(int err);

// The error code of the last failed C library call (errno).
int last_errno();

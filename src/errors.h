// Exit statuses, and the one way the tool reports a failed system call.
#pragma once

// Exit statuses of a run.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Prints "msg: <the system's description of err>" and a line feed on the standard error, after
// flushing the standard output so that the two keep their order.
void report_error(const char* msg, int err);

// The same with a reason of the tool's own: "msg: reason".
void report_failure(const char* msg, const char* reason);

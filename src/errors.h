// How a run ends, and the one way the tool reports a failure or a refusal.
#pragma once

#include <cstddef>

// How a run or one of its steps ends. An error code (0 or an errno-like code) is an int apart,
// and never means a stop.
enum class Exit { ok, failed, usage, stopped };

// The process's exit status for e: 0, 1, 2, or Exit::stopped for a stop.
int exit_code(Exit e);

// How a step ends that saw a stop request: Exit::stopped, the request's signal kept for the exit
// status.
Exit stopped();

// stopped() when a stop request has come, else otherwise.
Exit stopped_or(Exit otherwise);

// Prints "msg: <the system's description of err>" and a line feed on the standard error, after
// flushing the standard output so that the two keep their order.
void report_error(const char* msg, int err);

// The same with a reason of the tool's own: "msg: reason".
void report_failure(const char* msg, const char* reason);

// Prints text as it is on the standard error, after flushing the standard output (a line of the
// tool's own, or a child program's output).
void report_text(const char* text, std::size_t size);

// Prints a refusal on the standard output as a line of its own after an empty one: a line feed,
// the text that format and its values give, a line feed.
[[gnu::format(printf, 1, 2)]] void report_refusal(const char* format, ...);

// Prints line and a line feed on the standard output (the early errors that the tool has always
// printed there).
void report_line(const char* line);

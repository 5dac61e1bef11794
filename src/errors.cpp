// How a run ends as a process's exit status, and the error helper shared by every part of the tool.
#include "errors.h"

#include <cstdarg>
#include <cstdio>

#include "platform.h"

// The signal of the stop request that a step ended on (0: none yet).
static int stopped_by = 0;

int exit_code(Exit e)
{
    switch (e) {
    case Exit::ok:
        return 0;
    case Exit::failed:
        return 1;
    case Exit::usage:
        return 2;
    case Exit::stopped:
        return 128 + (stopped_by != 0 ? stopped_by : static_cast<int>(stop_signal));
    }
    return 1;
}

Exit stopped()
{
    if (stopped_by == 0)
        stopped_by = stop_signal;
    return Exit::stopped;
}

Exit stopped_or(Exit otherwise)
{
    return stop_signal ? stopped() : otherwise;
}

void report_failure(const char* msg, const char* reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", msg, reason);
}

void report_error(const char* msg, int err)
{
    report_failure(msg, error_text(err));
}

void report_text(const char* text, std::size_t size)
{
    std::fflush(stdout);
    std::fwrite(text, 1, size, stderr);
}

void report_refusal(const char* format, ...)
{
    std::va_list values;
    va_start(values, format);
    std::fputc('\n', stdout);
    std::vprintf(format, values);
    std::fputc('\n', stdout);
    va_end(values);
}

void report_line(const char* line)
{
    std::puts(line);
}

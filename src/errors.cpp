// The error helper shared by every part of the tool.
#include "errors.h"

#include <cstdio>

#include "platform.h"

void report_failure(const char* msg, const char* reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", msg, reason);
}

void report_error(const char* msg, int err)
{
    report_failure(msg, error_text(err));
}

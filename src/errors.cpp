// The error helper shared by every part of the tool.
#include "errors.h"

#include <cstdio>

#include "platform.h"

void report_error(const char* msg, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", msg, error_text(err));
}

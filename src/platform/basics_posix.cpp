// The clock and error texts on POSIX systems: CLOCK_MONOTONIC and strerror.
#include "platform/basics.h"

#include <time.h>

#include <cerrno>
#include <cstring>

const char* error_text(int err)
{
    if (err == ERROR_INPUT_IS_TERMINAL)
        return INPUT_IS_TERMINAL_TEXT;
    return std::strerror(err);
}

int last_errno()
{
    return errno;
}

std::int64_t clock_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The clock and error texts on Windows: GetTickCount64, strerror for errno values and
// FormatMessage for system codes (stored negated).
#include "platform/basics.h"

#include <cerrno>
#include <cstring>

#include "platform/win.h"

const char* error_text(int err)
{
    if (err == ERROR_INPUT_IS_TERMINAL)
        return INPUT_IS_TERMINAL_TEXT;
    if (err >= 0)
        return std::strerror(err);
    static char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(-err), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    if (n == 0)
        return "Unknown error";
    text[n] = '\0';
    return text;
}

int last_errno()
{
    return errno;
}

std::int64_t clock_ms()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

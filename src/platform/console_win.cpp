// The console on Windows: UTF-8 output, the standard input in binary, the console window's
// width, and the arguments in UTF-8 from the wide command line.
#include "platform/console.h"

#include "platform/win.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

void guard_standard_streams()
{
    // The C runtime keeps descriptors 0, 1 and 2 for the standard streams, open or not.
}

void console_setup()
{
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdin), _O_BINARY);
}

int terminal_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

char** utf8_arguments(int argc, char** argv)
{
    // The UTF-8 of the command line (32767 UTF-16 units at most: 3 bytes each at most, and a
    // NUL for each argument) and its pointers, made once at start-up and kept for the whole run.
    static char text[4 * 32768];
    static char* args[32768 / 2 + 1];
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    bool ok = wide != nullptr && count == argc && count < static_cast<int>(sizeof args / sizeof *args);
    std::size_t used = 0;
    for (int i = 0; ok && i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text + used, static_cast<int>(sizeof text - used),
                                          nullptr, nullptr);
        ok = n > 0;
        args[i] = text + used;
        used += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (wide != nullptr)
        LocalFree(wide);
    if (!ok)
        return argv;
    args[count] = nullptr;
    return args;
}

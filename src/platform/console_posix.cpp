// The console on POSIX systems: descriptors 0 to 2 kept taken, the terminal's width from
// TIOCGWINSZ; the arguments are UTF-8 already.
#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

void guard_standard_streams()
{
    // A closed descriptor gets /dev/null opened the wrong way round, so that using it fails.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

void console_setup()
{
}

int terminal_width()
{
    winsize ws;
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_col;
}

char** utf8_arguments(int, char** argv)
{
    return argv;
}

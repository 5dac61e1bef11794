// What the POSIX files of the platform layer share (see posix.h).
#include "platform/posix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/signals.h"

// Wraps POSIX calls on files, devices and signals so that callers get a plain count, error code,
// number or false. The functions share no state, save that ignore_lease_breaks keeps SIGIO's
// former action from one call to the next. Its calls don't nest: a single false undoes any number
// of trues.
std::int64_t read_fully(int fd, bool in_order, void* buf, std::size_t n, std::uint64_t at, int* err)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = in_order ? read(fd, p + got, n - got) : pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            // A caught stop request sets stop_signal before the call returns EINTR, so the read
            // then fails with that code, and bytes already read go unreported.
            if (errno == EINTR && !stop_signal)
                continue;
            *err = errno;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

int set_length(int fd, std::uint64_t length)
{
    int rc;
    do
        rc = ftruncate(fd, static_cast<off_t>(length));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

std::uint64_t number_in_file(const char* path)
{
    char text[32] = {};
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    unsigned long long n = 0;
    if (file >= 0) {
        // Reading one byte less than the zeroed buffer holds leaves a NUL for sscanf to stop at.
        if (read(file, text, sizeof text - 1) <= 0 || std::sscanf(text, "%llu", &n) != 1)
            n = 0;
        close(file);
    }
    return n;
}

bool folder_of(const char* path, char (&folder)[PATH_BYTES])
{
    const char* slash = std::strrchr(path, '/');
    // A slash at the very start is kept as the folder: "/a" gives "/", while "/a/b" gives "/a".
    const std::size_t n = slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= PATH_BYTES)
        return false;
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else
        std::memcpy(folder, path, n), folder[n] = '\0';
    return true;
}

FileStamp stamp_of(const struct stat& sb)
{
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(sb.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    return stamp;
}

std::uint64_t device_capacity(int fd)
{
    std::uint64_t bytes = 0;
#ifdef BLKGETSIZE64
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return bytes;
#endif
    // This leaves the descriptor standing at the end, so a later in-order read would find nothing
    // unless the position is set again.
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

std::uint64_t stdin_offset()
{
    // A pipe or terminal can't seek: lseek returns -1, which becomes 0.
    off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

static struct sigaction sigio_before;
static bool sigio_ignored = false;

void ignore_lease_breaks(bool ignore)
{
    // A second call with true would store SIG_IGN in sigio_before and lose the former action for
    // good.
    if (ignore == sigio_ignored)
        return;
    if (ignore) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGIO, &action, &sigio_before);
    } else {
        sigaction(SIGIO, &sigio_before, nullptr);
    }
    sigio_ignored = ignore;
}

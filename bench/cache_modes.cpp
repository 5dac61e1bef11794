// Three ways to read a file once in blocks of 512 KiB, and what each leaves in the page cache:
// plain reads (everything stays), reads with RWF_DONTCACHE (the kernel drops as it goes), and
// plain reads with POSIX_FADV_DONTNEED of each 8 MiB once 8 MiB more are read (what the tool does). Linux only.
//
//   cache_modes FILE plain|dontcache|dontneed cold|warm
//
// cold drops the file's pages first, warm reads it whole first. Prints the seconds the reads
// took and the MiB of the file in memory afterwards (cachestat), or "refused" when the kernel
// does not know the flag.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080
#endif
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace {

constexpr std::size_t BLOCK = 512 * 1024;
constexpr off_t BEHIND = 8 << 20;

// MiB of fd in the page cache, or -1 when the kernel can't tell.
double cached_mib(int fd)
{
    struct {
        std::uint64_t off, len;
    } range{0, 0};
    std::uint64_t stat[5] = {};
    if (syscall(__NR_cachestat, fd, &range, stat, 0) != 0)
        return -1;
    return static_cast<double>(stat[0]) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: cache_modes FILE plain|dontcache|dontneed cold|warm\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const off_t size = lseek(fd, 0, SEEK_END);
    std::vector<unsigned char> buf(BLOCK);
    if (std::strcmp(argv[3], "cold") == 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    } else {
        for (off_t at = 0; at < size; at += BLOCK)
            if (pread(fd, buf.data(), BLOCK, at) < 0)
                return 1;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto start = std::chrono::steady_clock::now();
    for (off_t at = 0; at < size; at += BLOCK) {
        iovec part{buf.data(), BLOCK};
        const ssize_t got = mode == "dontcache" ? preadv2(fd, &part, 1, at, RWF_DONTCACHE) : pread(fd, buf.data(), BLOCK, at);
        if (got < 0) {
            std::puts("refused");
            return 0;
        }
        // Whole aligned pieces, so that the kernel's large folios are dropped whole.
        if (mode == "dontneed" && at % BEHIND == 0 && at >= 2 * BEHIND)
            posix_fadvise(fd, at - 2 * BEHIND, BEHIND, POSIX_FADV_DONTNEED);
    }
    if (mode == "dontneed")
        posix_fadvise(fd, size > 2 * BEHIND ? (size - 2 * BEHIND) / BEHIND * BEHIND : 0, 0, POSIX_FADV_DONTNEED);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %.0f\n", seconds, cached_mib(fd));
    close(fd);
    return 0;
}

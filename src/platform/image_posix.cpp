// The image read on POSIX systems (Linux): descriptors, pread, SEEK_DATA and SEEK_HOLE, the
// page cache asked with cachestat or reads from memory only, and read leases for other writers.
#include "platform/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#if !defined(__NR_cachestat) && (defined(__x86_64__) || defined(__aarch64__))
#define __NR_cachestat 451  // Linux 6.5; older headers lack it
#endif
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/basics.h"
#include "platform/posix.h"
#include "platform/signals.h"

// The page cache: what was in memory before the scan stays, what it brings in is dropped behind
// it. pagekeep.cpp decides which chunks; here the system is asked and told.

namespace {

// cachestat(2)'s range and answer.
struct CacheStatRange {
    std::uint64_t off, len;
};
struct CacheStat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

}  // namespace

// Pages of [off, off + len) of the descriptor at context in memory (cachestat), or -1.
static std::int64_t pages_in_memory(void* context, std::uint64_t off, std::uint64_t len)
{
#ifdef __NR_cachestat
    CacheStatRange range{off, len};
    CacheStat stat{};
    if (syscall(__NR_cachestat, *static_cast<int*>(context), &range, &stat, 0) != 0)
        return -1;
    return static_cast<std::int64_t>(stat.nr_cache);
#else
    (void)context, (void)off, (void)len;
    return -1;
#endif
}

// Bytes the system reads ahead on the device of sb (a device's own setting, or that of the device
// a file lies on), or 0 when unknown.
static std::uint64_t readahead_bytes(int fd, const struct stat& sb)
{
#if defined(__linux__) && defined(BLKRAGET)
    if (S_ISBLK(sb.st_mode)) {
        long sectors = 0;
        return ioctl(fd, BLKRAGET, &sectors) == 0 && sectors > 0 ? static_cast<std::uint64_t>(sectors) * 512 : 0;
    }
    char path[80];
    std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", major(sb.st_dev), minor(sb.st_dev));
    return number_in_file(path) * 1024;
#else
    (void)fd, (void)sb;
    return 0;
#endif
}

// True when the descriptor is a file of a file system that keeps its pages in another file's
// cache (overlayfs: the file below), where cachestat on it sees none of them.
static bool cache_elsewhere(int fd)
{
#ifdef __linux__
    constexpr unsigned long OVERLAYFS_MAGIC = 0x794c7630;
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == OVERLAYFS_MAGIC;
#else
    (void)fd;
    return false;
#endif
}

// Chooses how the image's pages in memory are told apart: cachestat where the kernel answers it
// for this file, else reads from memory only, else not at all (streams, other systems).
static void keep_open(ImageFile& image, const struct stat& sb)
{
    KeepMode mode = KeepMode::off;
    int fd = static_cast<int>(image.handle);
    if (image.kind != InputKind::stream) {
#if defined(__linux__) && defined(RWF_NOWAIT)
        mode = KeepMode::nowait;
#endif
        if (pages_in_memory(&fd, 0, 1) >= 0 && !cache_elsewhere(fd))
            mode = KeepMode::ask;
    }
    keep_setup(image.keep, mode, image.base + image.size, mode == KeepMode::off ? 0 : readahead_bytes(fd, sb));
}

// Drops from the page cache the granules of chunk c that were not in memory before.
static void keep_drop(ImageFile& image, const KeptChunk& c)
{
    std::uint64_t off = 0, len = 0;
    for (int g = 0; keep_next_run(image.keep, c, &g, &off, &len);)
        posix_fadvise(static_cast<int>(image.handle), static_cast<off_t>(off), static_cast<off_t>(len),
                      POSIX_FADV_DONTNEED);
}

// Drops the chunks that lie behind a read of the file's bytes [at, at + n); every one with all.
static void keep_drop_passed(ImageFile& image, std::uint64_t at, std::uint64_t n, bool all)
{
    KeptChunk c;
    while (keep_take_passed(image.keep, at, n, all, &c))
        keep_drop(image, c);
}

// Looks at the chunks that a read of the file's bytes [at, at + n) and the read-ahead after it
// reach, before they are read: which of their pages are not in memory yet.
static void keep_look(ImageFile& image, std::uint64_t at, std::uint64_t n)
{
    PageKeep& k = image.keep;
    if (k.mode != KeepMode::ask && k.mode != KeepMode::cold)
        return;
    int fd = static_cast<int>(image.handle);
    const long page = sysconf(_SC_PAGESIZE);
    std::uint64_t first = 0, last = 0;
    keep_wanted(k, at, n, &first, &last);
    for (std::uint64_t index = first; index < last; ++index) {
        if (keep_known(k, index))
            continue;
        std::uint64_t ours = ~0ull;
        if (k.mode == KeepMode::ask &&
            !keep_ask_chunk(k, index, page > 0 ? static_cast<std::uint64_t>(page) : 4096, pages_in_memory, &fd, &ours)) {
            k.mode = KeepMode::off;  // what is remembered so far is still dropped
            return;
        }
        KeptChunk evicted;
        keep_add(k, index, ours, at, &evicted);
        if (evicted.used)
            keep_drop(image, evicted);
    }
}

// With no cachestat: reads [at, at + n) from memory only, as long as every block so far was there.
// Returns the bytes got; a block that is not wholly there turns the scan cold.
static std::size_t read_while_warm(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t at)
{
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (image.keep.mode != KeepMode::nowait)
        return 0;
    iovec part{buf, n};
    ssize_t got;
    do
        got = preadv2(static_cast<int>(image.handle), &part, 1, static_cast<off_t>(at), RWF_NOWAIT);
    while (got < 0 && errno == EINTR && !stop_signal);
    if (got < 0 && errno != EAGAIN) {
        image.keep.mode = KeepMode::off;  // reads from memory only are not supported here
        return 0;
    }
    const std::uint64_t have = got > 0 ? static_cast<std::uint64_t>(got) : 0;
    if (have < n && at + have < image.keep.end)
        image.keep.mode = KeepMode::cold;
    return static_cast<std::size_t>(have);
#else
    (void)image, (void)buf, (void)n, (void)at;
    return 0;
#endif
}

// What the image behind sb is: its kind, its length or capacity (capacity: a block device's, as
// device_capacity tells), and where the standard input stands when it is the image.
static ImageLook look_of(const struct stat& sb, std::uint64_t capacity, bool is_stdin)
{
    ImageLook look;
    if (S_ISREG(sb.st_mode)) {
        look.kind = InputKind::regular;
        look.whole = static_cast<std::uint64_t>(sb.st_size);
    } else if (S_ISBLK(sb.st_mode)) {
        look.kind = InputKind::device;
        look.whole = capacity;
    }
    look.at = is_stdin && look.kind != InputKind::stream ? stdin_offset() : 0;
    return look;
}

bool image_look(const char* path, ImageLook* look)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    struct stat sb;
    if ((is_stdin ? fstat(STDIN_FILENO, &sb) : stat(path, &sb)) != 0)
        return false;
    std::uint64_t capacity = 0;
    if (S_ISBLK(sb.st_mode)) {
        int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return false;
        capacity = device_capacity(fd);
        if (!is_stdin)
            close(fd);
    }
    *look = look_of(sb, capacity, is_stdin);
    return true;
}

int image_open(const char* path, ImageFile* image)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    int fd = STDIN_FILENO;
    if (is_stdin && isatty(fd))
        return ERROR_INPUT_IS_TERMINAL;  // nothing would come but what a user types
    if (!is_stdin) {
        do
            fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR && !stop_signal);
        if (fd < 0)
            return errno;
    }
    image->handle = fd;
    image->owned = !is_stdin;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int err = errno;
        image_close(*image);
        return err;
    }
    const ImageLook look = look_of(sb, S_ISBLK(sb.st_mode) ? device_capacity(fd) : 0, is_stdin);
    image->kind = look.kind;
    image->base = look.at;
    image->size = image_size(look);
    if (look.kind == InputKind::regular) {
        image->sparse = static_cast<std::int64_t>(sb.st_blocks) * 512 < sb.st_size;
        image->stamp = stamp_of(sb);
        image->id = {static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
    }
#ifdef F_SETPIPE_SZ
    // A pipe that holds a whole block takes fewer turns between the writer and the scan.
    if (S_ISFIFO(sb.st_mode))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
#endif
    keep_open(*image, sb);
    return 0;
}

void image_close(ImageFile& image)
{
    if (image.handle >= 0)
        keep_drop_passed(image, 0, 0, true);
    if (image.owned && image.handle >= 0)
        close(static_cast<int>(image.handle));
    image.handle = -1;
}

std::int64_t image_read(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t off, int* err)
{
    const int fd = static_cast<int>(image.handle);
    if (image.kind == InputKind::stream)
        return read_fully(fd, true, buf, n, 0, err);
    const std::uint64_t at = image.base + off;
    const std::size_t warm = read_while_warm(image, buf, n, at);
    keep_look(image, at, n);  // after the read from memory only, which may turn the scan cold
    std::int64_t got = warm;
    if (warm < n) {
        got = read_fully(fd, false, buf + warm, n - warm, at + warm, err);
        if (got < 0)
            return -1;
        got += static_cast<std::int64_t>(warm);
    }
    keep_drop_passed(image, at, static_cast<std::uint64_t>(got), false);
    return got;
}

std::int64_t image_read_cached(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t off)
{
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (image.kind == InputKind::stream)
        return -1;
    const std::uint64_t at = image.base + off;
    keep_look(image, at, n);
    iovec part{buf, n};
    ssize_t got;
    do
        got = preadv2(static_cast<int>(image.handle), &part, 1, static_cast<off_t>(at), RWF_NOWAIT);
    while (got < 0 && errno == EINTR && !stop_signal);
    if (got < 0 && errno != EAGAIN)
        return -1;
    const std::uint64_t have = got > 0 ? static_cast<std::uint64_t>(got) : 0;
    if (image.keep.mode == KeepMode::nowait && have < n && at + have < image.keep.end)
        image.keep.mode = KeepMode::cold;  // the scan reads from the disk from here on
    keep_drop_passed(image, at, have, false);
    return static_cast<std::int64_t>(have);
#else
    (void)image, (void)buf, (void)n, (void)off;
    return -1;
#endif
}

DataMap image_find_data(ImageFile& image, std::uint64_t off, std::uint64_t* begin, std::uint64_t* end)
{
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int fd = static_cast<int>(image.handle);
    const off_t from = static_cast<off_t>(image.base + off);
    off_t data = lseek(fd, from, SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO)
            return DataMap::unknown;
        off_t eof = lseek(fd, 0, SEEK_END);
        if (eof < 0)
            return DataMap::unknown;
        *end = static_cast<std::uint64_t>(eof > from ? eof : from) - image.base;
        return DataMap::none;
    }
    if (data < from)
        return DataMap::unknown;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data)
        return DataMap::unknown;
    *begin = static_cast<std::uint64_t>(data) - image.base;
    *end = static_cast<std::uint64_t>(hole) - image.base;
    return DataMap::data;
#else
    (void)image, (void)off, (void)begin, (void)end;
    return DataMap::unknown;
#endif
}

void image_advise(ImageFile& image, Advice advice, std::uint64_t off, std::uint64_t len)
{
    if (image.kind == InputKind::stream)
        return;
    const int fd = static_cast<int>(image.handle);
    if (advice == Advice::sequential) {
        image.keep.backward = false;
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if (advice == Advice::backward) {
        image.keep.backward = true;
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    } else {
        keep_look(image, image.base + off, len);  // before the system brings the bytes in
        posix_fadvise(fd, static_cast<off_t>(image.base + off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
    }
}

bool image_unchanged(ImageFile& image)
{
    if (image.kind != InputKind::regular)
        return true;
    struct stat sb;
    if (fstat(static_cast<int>(image.handle), &sb) != 0)
        return false;
    FileStamp now = stamp_of(sb);
    return now.size == image.stamp.size && now.mtime_ns == image.stamp.mtime_ns;
}

OtherWriters image_other_writers(ImageFile& image)
{
#ifdef F_SETLEASE
    if (image.kind != InputKind::regular || image.handle < 0)
        return OtherWriters::unknown;
    const int fd = static_cast<int>(image.handle);
    ignore_lease_breaks(true);
    OtherWriters found = OtherWriters::unknown;
    // A read lease is refused only to a file open for writing. A holder that lets go at once
    // (a device or a probe just closing it) is waited for, half a second at most.
    for (int tries = 0; tries < 25; ++tries) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            fcntl(fd, F_SETLEASE, F_UNLCK);
            found = OtherWriters::none;
            break;
        }
        if (errno != EAGAIN || stop_signal)
            break;
        found = OtherWriters::some;
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    ignore_lease_breaks(false);
    return found;
#else
    (void)image;
    return OtherWriters::unknown;
#endif
}

// The platform layer on POSIX systems (Linux): descriptors, pread, SEEK_DATA and SEEK_HOLE.
#include "platform.h"

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#if !defined(__NR_cachestat) && (defined(__x86_64__) || defined(__aarch64__))
#define __NR_cachestat 451  // Linux 6.5; older headers lack it
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "options.h"

extern char** environ;

volatile std::sig_atomic_t stop_signal = 0;

static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

void catch_stop_requests()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);  // no SA_RESTART: a blocking open or read returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// The stop requests' signals.
static sigset_t stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    return stops;
}

void hold_stop_requests(bool hold)
{
    const sigset_t stops = stop_signals();
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
}

// The calling thread's signal mask before block_stops_for_workers(true).
static sigset_t mask_before_workers;

void block_stops_for_workers(bool block)
{
    const sigset_t stops = stop_signals();
    if (block)
        pthread_sigmask(SIG_BLOCK, &stops, &mask_before_workers);
    else
        pthread_sigmask(SIG_SETMASK, &mask_before_workers, nullptr);
}

const char* error_text(int err)
{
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

static FileStamp stamp_of(const struct stat& sb)
{
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(sb.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    return stamp;
}

// Capacity in bytes of the block device open as fd, or 0.
static std::uint64_t device_capacity(int fd)
{
    std::uint64_t bytes = 0;
#ifdef BLKGETSIZE64
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return bytes;
#endif
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// Where the standard input stands when it is a file or a device; 0 otherwise.
static std::uint64_t stdin_offset()
{
    off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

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

// The number that the small file at path (a setting in /proc or /sys) starts with, or 0.
static std::uint64_t number_in_file(const char* path)
{
    char text[32] = {};
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    unsigned long long n = 0;
    if (file >= 0) {
        if (read(file, text, sizeof text - 1) <= 0 || std::sscanf(text, "%llu", &n) != 1)
            n = 0;
        close(file);
    }
    return n;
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

int image_open(const char* path, ImageFile* image)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    int fd = STDIN_FILENO;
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
    const std::uint64_t base = is_stdin && (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode)) ? stdin_offset() : 0;
    image->base = base;
    if (S_ISREG(sb.st_mode)) {
        image->kind = InputKind::regular;
        std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
        image->size = size > base ? size - base : 0;
        image->sparse = static_cast<std::int64_t>(sb.st_blocks) * 512 < sb.st_size;
        image->stamp = stamp_of(sb);
        image->id = {static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
    } else if (S_ISBLK(sb.st_mode)) {
        image->kind = InputKind::device;
        std::uint64_t size = device_capacity(fd);
        image->size = size > base ? size - base : 0;
    } else {
        image->kind = InputKind::stream;
#ifdef F_SETPIPE_SZ
        // A pipe that holds a whole block takes fewer turns between the writer and the scan.
        if (S_ISFIFO(sb.st_mode))
            fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BLOCK_BYTES));
#endif
    }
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

// Reads n bytes of fd into buf: at offset at, or where it stands when in_order. Retries
// interrupted reads unless a stop was asked for, and goes on after short ones. Returns the bytes
// read (fewer than n only at the end), or -1 with *err set.
static std::int64_t read_fully(int fd, bool in_order, void* buf, std::size_t n, std::uint64_t at, int* err)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = in_order ? read(fd, p + got, n - got) : pread(fd, p + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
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

// Leases. A lease break is told with SIGIO, which would end the process: it is ignored while
// the tool holds a lease (the steps under a write lease are short, and the one answer to a break,
// the release, comes when they are done).

static struct sigaction sigio_before;
static bool sigio_ignored = false;

// Ignores SIGIO (ignore true) or gives it back its former action.
static void ignore_lease_breaks(bool ignore)
{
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

// Milliseconds that the kernel lets a broken lease stand (fs.lease-break-time), 0 when unknown.
static std::int64_t lease_break_ms()
{
    return static_cast<std::int64_t>(number_in_file("/proc/sys/fs/lease-break-time")) * 1000;
}

// Places a write lease on the writer's descriptor, where the system grants one: none while any
// other descriptor of the file is open, and none on a file system without leases.
static void hold_others_off(ImageWriter& writer)
{
#ifdef F_SETLEASE
    ignore_lease_breaks(true);
    const std::int64_t since = clock_ms();
    if (fcntl(static_cast<int>(writer.handle), F_SETLEASE, F_WRLCK) == 0) {
        writer.held = true;
        // A second's margin for the kernel's own clock, which counts the break time in ticks.
        writer.sure_until = since + lease_break_ms() - 1000;
        return;
    }
    ignore_lease_breaks(false);
#else
    (void)writer;
#endif
}

// What open fd finds at the image's path, its size and time left aside: the scanned file or not.
static bool same_file(const struct stat& sb, const ImageFile& image)
{
    return S_ISREG(sb.st_mode) && static_cast<std::uint64_t>(sb.st_dev) == image.id.volume &&
           static_cast<std::uint64_t>(sb.st_ino) == image.id.index;
}

int writer_open(const char* path, const ImageFile& image, ImageWriter* writer, WriterFile* found)
{
    *found = WriterFile::other;
    int fd;
    do
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    if (!same_file(sb, image)) {
        close(fd);
        return 0;
    }
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
        *found = WriterFile::busy;
        close(fd);
        return 0;
    }
    // A file system without locks (ENOLCK, EINVAL) is written unlocked.
    ImageWriter opened;
    opened.handle = fd;
    hold_others_off(opened);
    if (fstat(fd, &sb) != 0) {
        int err = errno;
        writer_close(opened);
        return err;
    }
    const FileStamp now = stamp_of(sb);
    *found = same_file(sb, image) && now.size == image.stamp.size && now.mtime_ns == image.stamp.mtime_ns
                 ? WriterFile::same
                 : WriterFile::changed;
    if (*found != WriterFile::same) {
        writer_close(opened);
        return 0;
    }
    *writer = opened;
    return 0;
}

int writer_state(ImageWriter& writer, WriterState* state)
{
    const int fd = static_cast<int>(writer.handle);
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return errno;
    state->size = static_cast<std::uint64_t>(sb.st_size);
    state->change_ns = static_cast<std::int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    state->held = false;
#ifdef F_GETLEASE
    // A broken lease says F_UNLCK or F_RDLCK at once, but holds the other program off until the
    // kernel removes it.
    state->held = writer.held && (fcntl(fd, F_GETLEASE) == F_WRLCK || clock_ms() < writer.sure_until);
#endif
    return 0;
}

int writer_write(ImageWriter& writer, const unsigned char* p, std::size_t n, std::uint64_t off)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(static_cast<int>(writer.handle), p + done, n - done, static_cast<off_t>(off + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        if (w == 0)
            return EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

std::int64_t writer_read(ImageWriter& writer, unsigned char* buf, std::size_t n, std::uint64_t off, int* err)
{
    return read_fully(static_cast<int>(writer.handle), false, buf, n, off, err);
}

int writer_flush(ImageWriter& writer)
{
    int rc;
    do
        rc = fsync(static_cast<int>(writer.handle));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// ftruncate, retried when interrupted. Returns 0 or an error code.
static int set_length(int fd, std::uint64_t length)
{
    int rc;
    do
        rc = ftruncate(fd, static_cast<off_t>(length));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int writer_set_length(ImageWriter& writer, std::uint64_t length)
{
    return set_length(static_cast<int>(writer.handle), length);
}

void writer_close(ImageWriter& writer)
{
    if (writer.handle >= 0)
        close(static_cast<int>(writer.handle));  // releases the lock and the lease
    if (writer.held)
        ignore_lease_breaks(false);
    writer.handle = -1;
    writer.held = false;
}

double dblFileSize(const char* path)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    struct stat sb;
    if ((is_stdin ? fstat(STDIN_FILENO, &sb) : stat(path, &sb)) != 0 || S_ISDIR(sb.st_mode))
        return 0.0;
    std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
    if (S_ISBLK(sb.st_mode)) {
        int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return 0.0;
        size = device_capacity(fd);
        if (!is_stdin)
            close(fd);
    }
    if (is_stdin && (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode))) {
        std::uint64_t at = stdin_offset();
        size = size > at ? size - at : 0;
    }
    return static_cast<double>(size);
}

// True when the image at image_path is the file behind sb.
static bool same_as_image(const struct stat& sb, const char* image_path)
{
    struct stat img;
    int rc = std::strcmp(image_path, "-") == 0 ? fstat(STDIN_FILENO, &img) : stat(image_path, &img);
    return rc == 0 && img.st_dev == sb.st_dev && img.st_ino == sb.st_ino;
}

// True when descriptor fd is the regular file behind sb.
static bool stream_is(int fd, const struct stat& sb)
{
    struct stat st;
    return S_ISREG(sb.st_mode) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == sb.st_dev &&
           st.st_ino == sb.st_ino;
}

// Why the file behind sb can't be the result file for the image at image_path, or ok.
static ResultOpen result_clash(const struct stat& sb, const char* image_path)
{
    if (same_as_image(sb, image_path))
        return ResultOpen::is_image;
    if (S_ISBLK(sb.st_mode))
        return ResultOpen::is_device;
    if (stream_is(STDOUT_FILENO, sb))
        return ResultOpen::is_stdout;
    if (stream_is(STDERR_FILENO, sb))
        return ResultOpen::is_stderr;
    return ResultOpen::ok;
}

// Closes fd, and removes path when this run created it, leaving things as they were.
static void give_up(int fd, const char* path, bool created)
{
    close(fd);
    if (created)
        unlink(path);
}

ResultOpen result_open(const char* path, const char* image_path, std::FILE** file)
{
    // Looked at before opening, so that a device is never opened for writing (nor refused with
    // the wrong reason when that fails) and the file behind a standard stream is never emptied,
    // and again once open, for a file this run creates and one that was swapped in between.
    struct stat sb;
    if (stat(path, &sb) == 0) {
        if (ResultOpen clash = result_clash(sb, image_path); clash != ResultOpen::ok)
            return clash;
    }

    // Regular files are opened for reading too, to look at what they hold before emptying them.
    bool created = false;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == ENXIO))
                fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT)
                break;
        } else {
            break;
        }
    }
    if (fd < 0)
        return ResultOpen::failed;
    if (fstat(fd, &sb) != 0) {
        give_up(fd, path, created);
        return ResultOpen::failed;
    }
    if (ResultOpen clash = result_clash(sb, image_path); clash != ResultOpen::ok) {
        give_up(fd, path, created);
        return clash;
    }
    if (S_ISREG(sb.st_mode) && sb.st_size > 0) {
        char text[24];
        int err = 0;
        std::int64_t n =
            sb.st_size < static_cast<off_t>(sizeof text) ? read_fully(fd, false, text, sizeof text, 0, &err) : -1;
        if (n < 0 || n != sb.st_size || !looks_like_result(text, static_cast<std::size_t>(n))) {
            close(fd);
            return ResultOpen::holds_other;
        }
        if (set_length(fd, 0) != 0) {
            close(fd);
            return ResultOpen::failed;
        }
    }
    *file = fdopen(fd, "w");
    if (*file == nullptr) {
        give_up(fd, path, created);
        return ResultOpen::failed;
    }
    return ResultOpen::ok;
}

// True when descriptor fd is a regular file, the image at image_path.
static bool stream_is_image(int fd, const char* image_path)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && same_as_image(sb, image_path);
}

StreamsOnImage streams_on_image(const char* image_path)
{
    StreamsOnImage on;
    on.out = stream_is_image(STDOUT_FILENO, image_path);
    on.err = stream_is_image(STDERR_FILENO, image_path);
    return on;
}

char** utf8_arguments(int, char** argv)
{
    return argv;
}

bool path_exists(const char* path)
{
    struct stat sb;
    return lstat(path, &sb) == 0 || (errno != ENOENT && errno != ENAMETOOLONG);
}

// Writes the folder that holds path into folder (PATH_BYTES): what is before its last slash, "."
// without one. False when it is too long.
static bool folder_of(const char* path, char (&folder)[PATH_BYTES])
{
    const char* slash = std::strrchr(path, '/');
    const std::size_t n = slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= PATH_BYTES)
        return false;
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else
        std::memcpy(folder, path, n), folder[n] = '\0';
    return true;
}

// The name of path inside its folder.
static const char* name_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool same_path(const char* a, const char* b)
{
    if (std::strcmp(a, b) == 0)
        return true;
    if (std::strcmp(name_of(a), name_of(b)) != 0)
        return false;
    static char folder_a[PATH_BYTES], folder_b[PATH_BYTES];
    struct stat fa, fb;
    return folder_of(a, folder_a) && folder_of(b, folder_b) && stat(folder_a, &fa) == 0 && stat(folder_b, &fb) == 0 &&
           fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

// Reads the short text file at path into text (size bytes, NUL-terminated); false when it can't.
static bool read_short_file(const char* path, char* text, std::size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// A partition of a disk: its device number and its number in the disk's table.
struct DiskPartition {
    dev_t dev = 0;
    int number = 0;
};

// Most partitions of a disk looked at.
constexpr int DISK_PARTITIONS = 256;

// The partitions that /sys/dev/block lists below the block device disk, into parts (at most
// max); returns how many.
static int disk_partitions(dev_t disk, DiskPartition* parts, int max)
{
    char dir[64];
    std::snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", major(disk), minor(disk));
    DIR* d = opendir(dir);
    if (d == nullptr)
        return 0;
    int n = 0;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.' || n == max)
            continue;
        char file[PATH_BYTES], text[32];
        unsigned maj = 0, min = 0;
        int number = 0;
        if (std::snprintf(file, sizeof file, "%s/%s/dev", dir, entry->d_name) >= static_cast<int>(sizeof file) ||
            !read_short_file(file, text, sizeof text) || std::sscanf(text, "%u:%u", &maj, &min) != 2)
            continue;
        std::snprintf(file, sizeof file, "%s/%s/partition", dir, entry->d_name);
        if (read_short_file(file, text, sizeof text))
            std::sscanf(text, "%d", &number);
        parts[n++] = DiskPartition{makedev(maj, min), number};
    }
    closedir(d);
    return n;
}

// True when the block device dev is disk or one of the partitions that /sys/dev/block lists
// below it.
static bool device_of_disk(dev_t dev, dev_t disk)
{
    if (dev == disk)
        return true;
    static DiskPartition parts[DISK_PARTITIONS];
    const int n = disk_partitions(disk, parts, DISK_PARTITIONS);
    for (int i = 0; i < n; ++i)
        if (parts[i].dev == dev)
            return true;
    return false;
}

int mounted_partitions(const char* image_path, int* numbers, int max)
{
    struct stat img;
    int rc = std::strcmp(image_path, "-") == 0 ? fstat(STDIN_FILENO, &img) : stat(image_path, &img);
    if (rc != 0 || !S_ISBLK(img.st_mode))
        return 0;
    static DiskPartition parts[DISK_PARTITIONS + 1];
    int n = disk_partitions(img.st_rdev, parts, DISK_PARTITIONS);
    parts[n++] = DiskPartition{img.st_rdev, 0};
    bool mounted[DISK_PARTITIONS + 1] = {};
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr)
        return 0;
    // Each line: mount ID, parent ID, major:minor of the mounted device, then more fields.
    char* line = nullptr;
    std::size_t size = 0;
    while (getline(&line, &size, f) > 0) {
        unsigned maj = 0, min = 0;
        if (std::sscanf(line, "%*s %*s %u:%u", &maj, &min) != 2)
            continue;
        for (int i = 0; i < n; ++i)
            if (parts[i].dev == makedev(maj, min))
                mounted[i] = true;
    }
    std::free(line);
    std::fclose(f);
    int found = 0;
    for (int i = 0; i < n && found < max; ++i)
        if (mounted[i])
            numbers[found++] = parts[i].number;
    std::sort(numbers, numbers + found);
    return found;
}

bool path_on_image_disk(const char* path, const char* image_path)
{
    static char folder_path[PATH_BYTES];
    struct stat img, folder;
    int rc = std::strcmp(image_path, "-") == 0 ? fstat(STDIN_FILENO, &img) : stat(image_path, &img);
    if (rc != 0 || !S_ISBLK(img.st_mode) || !folder_of(path, folder_path) || stat(folder_path, &folder) != 0)
        return false;
    return device_of_disk(folder.st_dev, img.st_rdev);
}

// The copy's write-behind, done by the writes themselves: each whole step of the copy is sent
// to the disk as soon as it is written (sync_file_range with SYNC_FILE_RANGE_WRITE, which only
// starts the writeback); the step WRITEBACK_LAG steps before it is waited for and its pages
// dropped. The unwritten pages and the copy's pages in memory stay within that window.

// Bytes of the copy sent to the disk at a time.
constexpr std::uint64_t WRITEBACK_STEP = 8ull << 20;
// Steps sent and not waited for yet.
constexpr std::uint64_t WRITEBACK_LAG = 2;

namespace {

// The write-behind's state for the one copy that a run makes.
struct WriteBehind {
    int fd = -1;                // the copy
    bool active = false;        // the file system takes part writebacks
    int error = 0;              // of a writeback that failed
    std::uint64_t written = 0;  // the copy's bytes before this are written (holes count)
    std::uint64_t sent = 0;     // ... on their way to the disk
    std::uint64_t dropped = 0;  // ... on the disk and out of memory
};

}  // namespace

static WriteBehind behind;

// Sends the whole steps written and not sent yet to the disk, then waits for those more than
// WRITEBACK_LAG steps behind and drops them.
static void behind_step(WriteBehind& w)
{
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    const std::uint64_t send_to = w.written / WRITEBACK_STEP * WRITEBACK_STEP;
    const std::uint64_t from = w.sent, drop_from = w.dropped;
    const std::uint64_t drop_to = send_to > WRITEBACK_LAG * WRITEBACK_STEP ? send_to - WRITEBACK_LAG * WRITEBACK_STEP : 0;
    int rc = 0;
    if (send_to > from)
        while ((rc = sync_file_range(w.fd, static_cast<off_t>(from), static_cast<off_t>(send_to - from),
                                     SYNC_FILE_RANGE_WRITE)) != 0 && errno == EINTR) {
        }
    if (rc == 0 && drop_to > drop_from) {
        const off_t at = static_cast<off_t>(drop_from), len = static_cast<off_t>(drop_to - drop_from);
        while ((rc = sync_file_range(w.fd, at, len,
                                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0 &&
               errno == EINTR) {
        }
        if (rc == 0)
            posix_fadvise(w.fd, at, len, POSIX_FADV_DONTNEED);
    }
    const int err = rc == 0 ? 0 : errno;
    if (err == EIO || err == ENOSPC || err == EDQUOT)
        w.error = err;
    else if (err != 0)
        w.active = false;  // not for this file system: the final flush does it all
    w.sent = send_to > w.sent ? send_to : w.sent;
    w.dropped = drop_to > w.dropped ? drop_to : w.dropped;
#else
    w.active = false;
#endif
}

// Starts the write-behind of the copy open as fd.
static void behind_start(int fd)
{
    WriteBehind& w = behind;
    w.fd = fd;
    w.active = true;
    w.error = 0;
    w.written = w.sent = w.dropped = 0;
}

// Stops the write-behind. Returns the error of a writeback that failed, or 0.
static int behind_stop()
{
    behind.fd = -1;
    return behind.error;
}

// Opens a new unnamed file in the folder of path with mode into *fd: -1 where the file system
// has none. Returns 0 or an error code.
static int open_unnamed(const char* path, mode_t mode, int* fd)
{
    *fd = -1;
#ifdef O_TMPFILE
    static char folder[PATH_BYTES];
    if (!folder_of(path, folder))
        return ENAMETOOLONG;
    do
        *fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    while (*fd < 0 && errno == EINTR);
    // A file system without unnamed files says so with one of these.
    if (*fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
#else
    (void)path, (void)mode;
#endif
    return 0;
}

int output_create(const char* path, OutputFile* out)
{
    int fd = -1;
    out->temp[0] = '\0';
    struct stat sb;
    if (lstat(path, &sb) != 0 && errno != ENOENT)
        return errno;  // a name too long for the system, say: refused before the copy, not at its end
    if (int err = open_unnamed(path, 0666, &fd); err != 0)
        return err;
    if (fd < 0) {
        if (std::snprintf(out->temp, sizeof out->temp, "%s.part", path) >= static_cast<int>(sizeof out->temp)) {
            out->temp[0] = '\0';
            return ENAMETOOLONG;
        }
        do
            fd = open(out->temp, O_CREAT | O_EXCL | O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int err = errno;
            if (err != EEXIST)
                out->temp[0] = '\0';
            return err;
        }
    }
    out->writer.handle = fd;
    behind_start(fd);
    return 0;
}

int output_write(OutputFile& out, const unsigned char* p, std::size_t n, std::uint64_t off)
{
    WriteBehind& w = behind;
    if (w.error != 0)
        return w.error;
    if (int err = writer_write(out.writer, p, n, off); err != 0)
        return err;
    const bool new_step = (off + n) / WRITEBACK_STEP > w.written / WRITEBACK_STEP;
    if (off + n > w.written)
        w.written = off + n;
    if (new_step && w.active)
        behind_step(w);
    return w.error;
}

// Gives the unnamed file open as fd the name path, never replacing anything there.
static int link_unnamed(int fd, const char* path)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
#ifdef AT_EMPTY_PATH
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
        return 0;
#endif
    return errno;
}

// Renames the file at temp to path, never replacing anything there.
static int rename_no_replace(const char* temp, const char* path)
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    if (link(temp, path) != 0)
        return errno;
    unlink(temp);
    return 0;
}

// Flushes the folder that holds path. A folder that can't be flushed on its own is no error.
static int flush_folder(const char* path)
{
    static char folder[PATH_BYTES];
    if (!folder_of(path, folder))
        return ENAMETOOLONG;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc;
    do
        rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    int err = rc == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
    close(fd);
    return err;
}

int output_publish(OutputFile& out, const char* path)
{
    const int fd = static_cast<int>(out.writer.handle);
    int err = behind_stop();
    if (err != 0)
        return err;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // flushed: what is left in memory is clean
    err = out.temp[0] == '\0' ? link_unnamed(fd, path) : rename_no_replace(out.temp, path);
    if (err != 0)
        return err;
    out.temp[0] = '\0';
    err = flush_folder(path);
    if (err != 0) {
        unlink(path);
        return err;
    }
    writer_close(out.writer);
    return 0;
}

void output_discard(OutputFile& out)
{
    if (out.writer.handle >= 0)
        behind_stop();
    writer_close(out.writer);
    if (out.temp[0] != '\0')
        unlink(out.temp);
    out.temp[0] = '\0';
}

int punch_hole(ImageWriter& writer, std::uint64_t off, std::uint64_t len)
{
    if (len == 0)
        return 0;
#if defined(__linux__) && defined(FALLOC_FL_PUNCH_HOLE) && defined(FALLOC_FL_KEEP_SIZE)
    int rc;
    do
        rc = fallocate(static_cast<int>(writer.handle), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                       static_cast<off_t>(off), static_cast<off_t>(len));
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
#else
    (void)writer, (void)off, (void)len;
    return EOPNOTSUPP;
#endif
}

int scratch_create(const char* path, ImageWriter* out)
{
    int fd = -1;
    if (int err = open_unnamed(path, 0600, &fd); err != 0)
        return err;
    if (fd < 0) {
        static char name[PATH_BYTES];
        if (std::snprintf(name, sizeof name, "%s.fs.part", path) >= static_cast<int>(sizeof name))
            return ENAMETOOLONG;
        do
            fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_NOCTTY | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return errno;
        unlink(name);
    }
    out->handle = fd;
    out->held = false;
    return 0;
}

bool writer_child_path(const ImageWriter& writer, char* out, std::size_t size)
{
    const int n = std::snprintf(out, size, "/proc/%ld/fd/%d", static_cast<long>(getpid()), static_cast<int>(writer.handle));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Child processes: started with posix_spawn (no shell), their output read through a pipe while
// the stop requests are watched.

// True when path names a regular file that may be run.
static bool runnable(const char* path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && access(path, X_OK) == 0;
}

// Writes folder/name into out (size bytes) when it fits and names a program that may be run.
static bool program_in(const char* folder, std::size_t folder_len, const char* name, char* out, std::size_t size)
{
    if (folder_len == 0 || folder[0] != '/')  // a relative folder would run what the current one holds
        return false;
    const int n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(folder_len), folder, name);
    return n > 0 && static_cast<std::size_t>(n) < size && runnable(out);
}

bool find_program(const char* name, char* out, std::size_t size)
{
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || size == 0)
        return false;
    if (const char* path = std::getenv("PATH")) {
        for (const char* at = path;; ++at) {
            const char* colon = std::strchr(at, ':');
            const std::size_t len = colon == nullptr ? std::strlen(at) : static_cast<std::size_t>(colon - at);
            if (program_in(at, len, name, out, size))
                return true;
            if (colon == nullptr)
                break;
            at = colon;
        }
    }
    for (const char* folder : {"/usr/sbin", "/sbin"})
        if (program_in(folder, std::strlen(folder), name, out, size))
            return true;
    out[0] = '\0';
    return false;
}

// Sets up how the child starts: the standard input from /dev/null, the standard output and error
// into the pipe's writing end, every other descriptor closed; the stop requests' signals at their
// default actions and none blocked, whatever the tool holds. Returns 0 or an error code.
static int child_setup(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr, int out)
{
    int err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(actions, out, STDOUT_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(actions, out, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also those that the tool got from its own parent without close-on-exec.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGIO})
        sigaddset(&defaults, sig);
    if (err == 0)
        err = posix_spawnattr_setsigmask(attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(attr, &defaults);
    if (err == 0)
        err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
}

// Starts the program at path with argv, its output into the pipe's writing end out. Returns 0 or
// an error code; *pid is the child's.
static int child_start(const char* path, const char* const argv[], int out, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0)
        return err;
    int err = posix_spawnattr_init(&attr);
    if (err == 0) {
        err = child_setup(&actions, &attr, out);
        if (err == 0)
            err = posix_spawn(pid, path, &actions, &attr, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// Reads what the pipe's reading end fd holds into the output, 64 KiB at most, waiting up to
// wait_ms for the first bytes; it never blocks longer. Returns false once the pipe is at its end
// or fails: every writing end is closed.
static bool child_read(int fd, OutputTail& output, int wait_ms)
{
    char piece[4096];
    pollfd p{fd, POLLIN, 0};
    for (int pieces = 0; pieces < 16 && poll(&p, 1, wait_ms) > 0; ++pieces) {
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        tail_add(output, piece, static_cast<std::size_t>(got));
        wait_ms = 0;
    }
    return true;
}

// Takes how the child ended from its wait status.
static void child_ended(int status, ChildRun* run)
{
    if (WIFEXITED(status)) {
        run->end = ChildEnd::exited;
        run->status = WEXITSTATUS(status);
    } else {
        run->end = ChildEnd::signaled;
        run->status = WTERMSIG(status);
    }
}

// Milliseconds between the looks at the stop requests and the child.
constexpr int CHILD_LOOK_MS = 20;

// Reads the child's output from the pipe's reading end fd until it has ended and been waited
// for. A stop request sends it SIGTERM, and SIGKILL CHILD_GRACE_MS later. Closes fd.
static void child_wait(pid_t pid, int fd, ChildRun* run)
{
    bool open = true, stopping = false, killed = false;
    std::int64_t stop_at = 0;
    for (;;) {
        if (stop_signal && !stopping) {
            kill(pid, SIGTERM);
            stopping = true;
            stop_at = clock_ms();
        }
        if (stopping && !killed && clock_ms() - stop_at >= CHILD_GRACE_MS) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (open)
            open = child_read(fd, run->output, CHILD_LOOK_MS);
        else
            poll(nullptr, 0, CHILD_LOOK_MS);
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // What it wrote last, up to the pipe's end (a child of its own may hold the pipe open).
            for (int looks = 0; open && looks < 64; ++looks)
                open = child_read(fd, run->output, 0);
            child_ended(status, run);
            break;
        }
        if (got < 0 && errno != EINTR) {
            run->end = ChildEnd::lost;
            run->error = errno;
            break;
        }
    }
    close(fd);
    if (stopping && run->end != ChildEnd::lost)
        run->end = ChildEnd::stopped;
}

void run_program(const char* path, const char* const argv[], ChildRun* run)
{
    run->end = ChildEnd::not_started;
    run->status = run->error = 0;
    run->output = OutputTail{};
    if (stop_signal) {
        run->end = ChildEnd::stopped;
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run->error = errno;
        return;
    }
    pid_t pid = 0;
    run->error = child_start(path, argv, fds[1], &pid);
    close(fds[1]);
    if (run->error != 0) {
        close(fds[0]);
        return;
    }
    child_wait(pid, fds[0], run);
    tail_finish(run->output);
}

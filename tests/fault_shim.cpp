// Preloaded into the tool by the tests to make its reads misbehave. Settings, from the
// environment:
//   FAULT_FAIL_AFTER=N  reads fail with EIO once N bytes have been delivered
//   FAULT_SHORT=K       no read delivers more than K bytes
//   FAULT_EINTR=M       every M-th read fails with EINTR before delivering anything
//   FAULT_DELAY_MS=D    every read waits D milliseconds first
//   FAULT_SEEK_DATA=E   lseek with SEEK_DATA fails with errno E
//   FAULT_SEEK_HOLE=E   lseek with SEEK_HOLE fails with errno E
//   FAULT_WRITE_FAIL=N  the N-th positioned write (pwrite) fails with EIO, writing nothing
//   FAULT_SHORT_WRITE=K no positioned write writes more than K bytes
//   FAULT_WRITE_ZERO=N  the N-th positioned write returns 0, writing nothing
//   FAULT_WRITE_EINTR=M every M-th positioned write fails with EINTR, writing nothing
//   FAULT_FSYNC_FAIL=N  the N-th fsync fails with EIO
//   FAULT_FSYNC_EINTR=M every M-th fsync fails with EINTR, flushing nothing
//   FAULT_TRUNCATE_FAIL=E  ftruncate fails with errno E, changing nothing
//   FAULT_TRUNCATE_EINTR=N the first N ftruncate calls fail with EINTR, changing nothing
//   FAULT_LINK_FAIL=E   giving a file a name (linkat, link, renameat2, rename) fails with errno E
//   FAULT_NAME_TAKEN=1  just before a file is given a name (linkat, link, renameat2, rename),
//                       another file, holding "taken\n", takes that name
//   FAULT_NO_TMPFILE=1  opening an unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a file
//                       system that has none
//   FAULT_NOT_CACHED=1  reads that may only take what is in memory (RWF_NOWAIT) find nothing
//                       there: they fail with EAGAIN
//   FAULT_NOWAIT_FAIL=E reads that may only take what is in memory fail with errno E
//   FAULT_CACHESTAT=E   the question how much of a file is in memory (cachestat) fails with
//                       errno E, as on a kernel without it (ENOSYS)
//   FAULT_SYNC_RANGE=E  writebacks started or waited for by sync_file_range fail with errno E
//   FAULT_KILL_BEFORE=N the process is killed (SIGKILL) just before its N-th call that writes
//                       the image: pwrite, fsync and ftruncate counted together
//   FAULT_RAISE_BEFORE=N:S  signal S is raised just before the N-th of those calls
//   FAULT_RAISE_ON_READ=X:S signal S is raised once, just after the first positioned read
//                       (pread, preadv2) that delivers the byte at offset X has delivered it
//   FAULT_CHANGE_ON_READ=N:X:V  from the N-th positioned read (pread, preadv2) that delivers
//                       the byte at offset X on, that byte reads as V, as on a device whose
//                       bytes changed between two reads
//   FAULT_RAISE_AFTER_SPAWN=N:S  signal S is raised just after the N-th child process started
//                       (fork) has started, while it runs
//   FAULT_KILL_PROGRAM=NAME  a program of that name that the shim is loaded into (a child of the
//                       tool, which inherits the setting) kills itself (SIGKILL) at its first read
//   FAULT_TOUCH_ON_WRITE_OPEN=N  a file opened for reading and writing by a path for the N-th
//                       time (each path counted alone, from 1) first gets another modification
//                       time, as if it was changed just then
//   FAULT_TOUCH_BEFORE_FSTAT=N  just before a descriptor's N-th fstat (each descriptor that open
//                       gave counted alone, from its open), its file gets another modification
//                       time, as if it was changed just then
//   FAULT_GROW_BEFORE_FSTAT=N  just before the N-th fstat of a descriptor opened for reading and
//                       writing, its file grows by a byte and keeps its modification time
//   FAULT_MOVE_BEFORE_FSTAT=N:PATH  just before a descriptor's N-th fstat (after the change
//                       above), the file at PATH is moved (rename) over the path that the
//                       descriptor was opened by, as another file taking the image's place
//   FAULT_LEASE=E       placing a lease (fcntl F_SETLEASE with F_RDLCK or F_WRLCK) fails with
//                       errno E, as for a file of another owner (EACCES) or on a file system
//                       without leases (EINVAL)
//   FAULT_LEASE_LOST=N  from its N-th call on, F_GETLEASE answers F_UNLCK, as once the kernel
//                       breaks the lease, and the lease-break time reads as none
//   FAULT_LEASE_READ=N  the same, but F_GETLEASE answers F_RDLCK, as once the kernel has broken a
//                       write lease down to a read lease (another program opened the file to read)
// Only reads from descriptors other than the standard output and error are touched. The tool
// is built with 64-bit offsets, so its positioned reads are pread64 and preadv64v2.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#ifndef __NR_cachestat
#define __NR_cachestat 451  // x86_64 and the generic table
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Faults {
    bool loaded = false;
    std::uint64_t fail_after = UINT64_MAX;
    std::uint64_t short_reads = 0;
    std::uint64_t eintr_every = 0;
    std::uint64_t delay_ms = 0;
    std::uint64_t seek_data_errno = 0;
    std::uint64_t seek_hole_errno = 0;
    std::uint64_t write_fail = 0;
    std::uint64_t short_writes = 0;
    std::uint64_t write_zero = 0;
    std::uint64_t write_eintr_every = 0;
    std::uint64_t fsync_fail = 0;
    std::uint64_t fsync_eintr_every = 0;
    std::uint64_t truncate_eintr = 0;
    std::uint64_t truncates = 0;
    std::uint64_t truncate_errno = 0;
    std::uint64_t link_errno = 0;
    bool name_taken = false;
    bool no_tmpfile = false;
    bool not_cached = false;
    std::uint64_t nowait_errno = 0;
    std::uint64_t cachestat_errno = 0;
    std::uint64_t sync_range_errno = 0;
    std::uint64_t kill_before = 0;
    std::uint64_t raise_before = 0;
    int raise_signal = 0;
    std::uint64_t raise_at_byte = 0;
    int raise_on_read = 0;
    std::uint64_t change_from = 0;  // FAULT_CHANGE_ON_READ: N, X and V
    std::uint64_t change_at = 0;
    unsigned char change_to = 0;
    std::uint64_t change_reads = 0;  // the reads that delivered byte X so far
    std::uint64_t raise_after_spawn = 0;
    int spawn_signal = 0;
    std::uint64_t spawns = 0;
    std::uint64_t touch_on_write_open = 0;
    std::uint64_t touch_before_fstat = 0;
    std::uint64_t grow_before_fstat = 0;
    std::uint64_t move_before_fstat = 0;
    const char* move_from = nullptr;
    std::uint64_t lease_errno = 0;
    std::uint64_t lease_lost = 0;
    bool lease_read = false;  // a lost lease reads as a read lease
    std::uint64_t write_calls = 0;
    std::uint64_t delivered = 0;
    std::uint64_t calls = 0;
    std::uint64_t writes = 0;
    std::uint64_t fsyncs = 0;
};

Faults faults;

// The descriptors that open gave: the path each was opened by, and its fstat calls since.
constexpr int OPENED = 256;
char opened_path[OPENED][4096];
std::uint64_t fstat_calls[OPENED];
bool opened_rdwr[OPENED];

std::uint64_t setting(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

void load()
{
    if (faults.loaded)
        return;
    faults.fail_after = setting("FAULT_FAIL_AFTER", UINT64_MAX);
    faults.short_reads = setting("FAULT_SHORT", 0);
    faults.eintr_every = setting("FAULT_EINTR", 0);
    faults.delay_ms = setting("FAULT_DELAY_MS", 0);
    faults.seek_data_errno = setting("FAULT_SEEK_DATA", 0);
    faults.seek_hole_errno = setting("FAULT_SEEK_HOLE", 0);
    faults.write_fail = setting("FAULT_WRITE_FAIL", 0);
    faults.short_writes = setting("FAULT_SHORT_WRITE", 0);
    faults.write_zero = setting("FAULT_WRITE_ZERO", 0);
    faults.write_eintr_every = setting("FAULT_WRITE_EINTR", 0);
    faults.fsync_fail = setting("FAULT_FSYNC_FAIL", 0);
    faults.fsync_eintr_every = setting("FAULT_FSYNC_EINTR", 0);
    faults.truncate_eintr = setting("FAULT_TRUNCATE_EINTR", 0);
    faults.truncate_errno = setting("FAULT_TRUNCATE_FAIL", 0);
    faults.link_errno = setting("FAULT_LINK_FAIL", 0);
    faults.name_taken = setting("FAULT_NAME_TAKEN", 0) != 0;
    faults.no_tmpfile = setting("FAULT_NO_TMPFILE", 0) != 0;
    faults.not_cached = setting("FAULT_NOT_CACHED", 0) != 0;
    faults.nowait_errno = setting("FAULT_NOWAIT_FAIL", 0);
    faults.cachestat_errno = setting("FAULT_CACHESTAT", 0);
    faults.sync_range_errno = setting("FAULT_SYNC_RANGE", 0);
    faults.kill_before = setting("FAULT_KILL_BEFORE", 0);
    if (const char* raise_at = std::getenv("FAULT_RAISE_BEFORE"); raise_at != nullptr) {
        char* colon = nullptr;
        faults.raise_before = std::strtoull(raise_at, &colon, 10);
        faults.raise_signal = *colon == ':' ? std::atoi(colon + 1) : 0;
    }
    if (const char* raise_at = std::getenv("FAULT_RAISE_ON_READ"); raise_at != nullptr) {
        char* colon = nullptr;
        faults.raise_at_byte = std::strtoull(raise_at, &colon, 10);
        faults.raise_on_read = *colon == ':' ? std::atoi(colon + 1) : 0;
    }
    if (const char* change = std::getenv("FAULT_CHANGE_ON_READ"); change != nullptr) {
        char* colon = nullptr;
        faults.change_from = std::strtoull(change, &colon, 10);
        if (*colon == ':')
            faults.change_at = std::strtoull(colon + 1, &colon, 10);
        if (*colon == ':')
            faults.change_to = static_cast<unsigned char>(std::strtoul(colon + 1, nullptr, 10));
    }
    if (const char* raise_at = std::getenv("FAULT_RAISE_AFTER_SPAWN"); raise_at != nullptr) {
        char* colon = nullptr;
        faults.raise_after_spawn = std::strtoull(raise_at, &colon, 10);
        faults.spawn_signal = *colon == ':' ? std::atoi(colon + 1) : 0;
    }
    if (const char* name = std::getenv("FAULT_KILL_PROGRAM"); name != nullptr &&
        strcmp(name, program_invocation_short_name) == 0)
        kill(getpid(), SIGKILL);
    faults.touch_on_write_open = setting("FAULT_TOUCH_ON_WRITE_OPEN", 0);
    faults.touch_before_fstat = setting("FAULT_TOUCH_BEFORE_FSTAT", 0);
    faults.grow_before_fstat = setting("FAULT_GROW_BEFORE_FSTAT", 0);
    if (const char* move = std::getenv("FAULT_MOVE_BEFORE_FSTAT"); move != nullptr) {
        char* colon = nullptr;
        faults.move_before_fstat = std::strtoull(move, &colon, 10);
        faults.move_from = *colon == ':' ? colon + 1 : nullptr;
    }
    faults.lease_errno = setting("FAULT_LEASE", 0);
    faults.lease_lost = setting("FAULT_LEASE_LOST", 0);
    if (std::uint64_t read = setting("FAULT_LEASE_READ", 0); read != 0)
        faults.lease_lost = read, faults.lease_read = true;
    faults.loaded = true;
}

// Decides the fate of a read of n bytes: -1 (errno set) to fail it, else the bytes to ask for.
long long plan(int fd, std::size_t n)
{
    load();
    if (fd == 1 || fd == 2)
        return static_cast<long long>(n);
    ++faults.calls;
    if (faults.delay_ms != 0) {
        timespec pause{static_cast<time_t>(faults.delay_ms / 1000), static_cast<long>(faults.delay_ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
    }
    if (faults.eintr_every != 0 && faults.calls % faults.eintr_every == 0) {
        errno = EINTR;
        return -1;
    }
    if (faults.delivered >= faults.fail_after) {
        errno = EIO;
        return -1;
    }
    if (faults.short_reads != 0 && n > faults.short_reads)
        n = faults.short_reads;
    if (faults.fail_after != UINT64_MAX && n > faults.fail_after - faults.delivered)
        n = faults.fail_after - faults.delivered;
    return static_cast<long long>(n);
}

ssize_t count_bytes(ssize_t got)
{
    if (got > 0)
        faults.delivered += static_cast<std::uint64_t>(got);
    return got;
}

// Raises FAULT_RAISE_ON_READ's signal, once, when got bytes read at off hold its byte.
ssize_t raise_on_read(off64_t off, ssize_t got)
{
    const std::uint64_t at = faults.raise_at_byte, from = static_cast<std::uint64_t>(off);
    if (faults.raise_on_read != 0 && got > 0 && from <= at && at - from < static_cast<std::uint64_t>(got)) {
        const int sig = faults.raise_on_read;
        faults.raise_on_read = 0;
        raise(sig);
    }
    return got;
}

// Changes FAULT_CHANGE_ON_READ's byte in the got bytes read at off into buf, from the read it
// names on.
ssize_t change_on_read(off64_t off, void* buf, ssize_t got)
{
    const std::uint64_t at = faults.change_at, from = static_cast<std::uint64_t>(off);
    if (faults.change_from != 0 && got > 0 && from <= at && at - from < static_cast<std::uint64_t>(got) &&
        ++faults.change_reads >= faults.change_from)
        static_cast<unsigned char*>(buf)[at - from] = faults.change_to;
    return got;
}

// Counts a call that writes the image; kills the process before the one FAULT_KILL_BEFORE names,
// and raises a signal before the one FAULT_RAISE_BEFORE names.
void write_call()
{
    load();
    if (++faults.write_calls == faults.kill_before)
        kill(getpid(), SIGKILL);
    if (faults.write_calls == faults.raise_before && faults.raise_signal != 0)
        raise(faults.raise_signal);
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

pid_t fork()
{
    static auto real = next<pid_t (*)()>("fork");
    load();
    const pid_t pid = real();
    if (pid > 0 && ++faults.spawns == faults.raise_after_spawn && faults.spawn_signal != 0)
        raise(faults.spawn_signal);
    return pid;
}

ssize_t read(int fd, void* buf, std::size_t n)
{
    static auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    long long want = plan(fd, n);
    return want < 0 ? -1 : count_bytes(real(fd, buf, static_cast<std::size_t>(want)));
}

ssize_t pread64(int fd, void* buf, std::size_t n, off64_t off)
{
    static auto real = next<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
    long long want = plan(fd, n);
    return want < 0 ? -1
                    : raise_on_read(off, change_on_read(off, buf, count_bytes(real(fd, buf, static_cast<std::size_t>(want), off))));
}

// Reads that only take what is in memory get the same faults, or find nothing there.
ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off64_t off, int flags)
{
    static auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("preadv64v2");
    load();
    if ((faults.not_cached || faults.nowait_errno != 0) && (flags & RWF_NOWAIT) != 0) {
        errno = faults.nowait_errno != 0 ? static_cast<int>(faults.nowait_errno) : EAGAIN;
        return -1;
    }
    if (count != 1)
        return real(fd, iov, count, off, flags);
    long long want = plan(fd, iov[0].iov_len);
    if (want < 0)
        return -1;
    struct iovec part = {iov[0].iov_base, static_cast<std::size_t>(want)};
    return raise_on_read(off, change_on_read(off, part.iov_base, count_bytes(real(fd, &part, 1, off, flags))));
}

off64_t lseek64(int fd, off64_t off, int whence)
{
    static auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
    load();
    std::uint64_t fail = whence == SEEK_DATA ? faults.seek_data_errno : whence == SEEK_HOLE ? faults.seek_hole_errno : 0;
    if (fail != 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    return real(fd, off, whence);
}

ssize_t pwrite64(int fd, const void* buf, std::size_t n, off64_t off)
{
    static auto real = next<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
    write_call();
    if (++faults.writes == faults.write_fail) {
        errno = EIO;
        return -1;
    }
    if (faults.writes == faults.write_zero)
        return 0;
    if (faults.write_eintr_every != 0 && faults.writes % faults.write_eintr_every == 0) {
        errno = EINTR;
        return -1;
    }
    if (faults.short_writes != 0 && n > faults.short_writes)
        n = faults.short_writes;
    return real(fd, buf, n, off);
}

int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    write_call();
    if (++faults.fsyncs == faults.fsync_fail) {
        errno = EIO;
        return -1;
    }
    if (faults.fsync_eintr_every != 0 && faults.fsyncs % faults.fsync_eintr_every == 0) {
        errno = EINTR;
        return -1;
    }
    return real(fd);
}

int ftruncate64(int fd, off64_t length)
{
    static auto real = next<int (*)(int, off64_t)>("ftruncate64");
    write_call();
    if (++faults.truncates <= faults.truncate_eintr) {
        errno = EINTR;
        return -1;
    }
    if (faults.truncate_errno != 0) {
        errno = static_cast<int>(faults.truncate_errno);
        return -1;
    }
    return real(fd, length);
}

// Fails a call that names a file when FAULT_LINK_FAIL is set: true then, with errno set. Before
// that, with FAULT_NAME_TAKEN, a file takes the name to.
static bool link_fails(const char* to)
{
    load();
    if (faults.name_taken) {
        static auto real_open = next<int (*)(const char*, int, ...)>("open64");
        const int fd = real_open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static auto real_write = next<ssize_t (*)(int, const void*, std::size_t)>("write");
            real_write(fd, "taken\n", 6);
            close(fd);
        }
    }
    if (faults.link_errno == 0)
        return false;
    errno = static_cast<int>(faults.link_errno);
    return true;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return link_fails(to) ? -1 : real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("link");
    return link_fails(to) ? -1 : real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return link_fails(to) ? -1 : real(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return link_fails(to) ? -1 : real(from, to);
}

// The paths opened for reading and writing, each with the times it was.
static constexpr int WRITE_PATHS = 16;
static char write_path[WRITE_PATHS][512];
static std::uint64_t write_opens[WRITE_PATHS];

// Counts an open of path for reading and writing; returns how many there were of it, this one
// included (0 once the table is full).
static std::uint64_t count_write_open(const char* path)
{
    for (int i = 0; i < WRITE_PATHS; ++i) {
        if (write_path[i][0] == '\0')
            std::snprintf(write_path[i], sizeof write_path[i], "%s", path);
        if (strcmp(write_path[i], path) == 0)
            return ++write_opens[i];
    }
    return 0;
}

// Opening a file for writing may first change its modification time (a change in place);
// opening an unnamed file may fail as on a file system that has none.
static int open_touched(const char* path, int flags, mode_t mode)
{
    load();
    if (faults.no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (faults.lease_lost != 0 && strcmp(path, "/proc/sys/fs/lease-break-time") == 0)
        path = "/dev/null";
    if (faults.touch_on_write_open != 0 && (flags & O_ACCMODE) == O_RDWR &&
        count_write_open(path) == faults.touch_on_write_open) {
        const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        utimensat(AT_FDCWD, path, times, 0);
    }
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    const int fd = real(path, flags, mode);
    if (fd >= 0 && fd < OPENED) {
        std::snprintf(opened_path[fd], sizeof opened_path[fd], "%s", path);
        fstat_calls[fd] = 0;
        opened_rdwr[fd] = (flags & O_ACCMODE) == O_RDWR;
    }
    return fd;
}

// The tool is built with 64-bit offsets: its open is open64.
int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return open_touched(path, flags, mode);
}

// A descriptor's fstat may first see its file changed in place, or another file moved over its
// path. The tool is built with 64-bit offsets: its fstat is fstat64.
int fstat64(int fd, struct stat64* sb)
{
    static auto real = next<int (*)(int, struct stat64*)>("fstat64");
    load();
    if (fd > 2 && fd < OPENED) {
        const std::uint64_t n = ++fstat_calls[fd];
        if (n == faults.grow_before_fstat && opened_rdwr[fd]) {
            struct stat64 now;
            if (real(fd, &now) == 0) {
                static auto real_ftruncate = next<int (*)(int, off64_t)>("ftruncate64");
                real_ftruncate(fd, now.st_size + 1);
                const timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
                futimens(fd, times);
            }
        }
        if (n == faults.touch_before_fstat) {
            const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
            futimens(fd, times);
        }
        if (n == faults.move_before_fstat && faults.move_from != nullptr && opened_path[fd][0] != '\0') {
            static auto real_rename = next<int (*)(const char*, const char*)>("rename");
            real_rename(faults.move_from, opened_path[fd]);
        }
    }
    return real(fd, sb);
}

// Placing a lease fails on request; every other fcntl passes. The tool is built with 64-bit
// offsets: its fcntl is fcntl64.
int fcntl64(int fd, int cmd, ...)
{
    static auto real = next<int (*)(int, int, ...)>("fcntl64");
    load();
    va_list args;
    va_start(args, cmd);
    const long arg = va_arg(args, long);
    va_end(args);
    if (cmd == F_SETLEASE && arg != F_UNLCK && faults.lease_errno != 0) {
        errno = static_cast<int>(faults.lease_errno);
        return -1;
    }
    static std::uint64_t getlease_calls = 0;
    if (cmd == F_GETLEASE && faults.lease_lost != 0 && ++getlease_calls >= faults.lease_lost)
        return faults.lease_read ? F_RDLCK : F_UNLCK;
    return real(fd, cmd, arg);
}

// cachestat(2), which the tool calls through syscall(), fails on request; every other call passes.
long syscall(long number, ...)
{
    static auto real = next<long (*)(long, ...)>("syscall");
    load();
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a)
        arg = va_arg(args, long);
    va_end(args);
    if (number == __NR_cachestat && faults.cachestat_errno != 0) {
        errno = static_cast<int>(faults.cachestat_errno);
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int sync_file_range(int fd, off64_t off, off64_t n, unsigned int flags)
{
    static auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    load();
    if (faults.sync_range_errno != 0) {
        errno = static_cast<int>(faults.sync_range_errno);
        return -1;
    }
    return real(fd, off, n, flags);
}

}  // extern "C"

// The image opened for writing on POSIX systems (Linux): an exclusive flock, then a write lease
// where the system grants one, so that other programs' opens wait while the cut's steps run.
#include "platform/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/basics.h"
#include "platform/posix.h"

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

// Opens path for reading and writing, never creating or emptying it. Returns the descriptor, or
// -1 with errno set.
static int open_for_writing(const char* path)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Takes an exclusive flock of fd without waiting. False when another holds a lock of the file;
// a file system without locks (ENOLCK, EINVAL) counts as locked.
static bool lock_alone(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 || errno != EWOULDBLOCK;
}

int writer_probe(const char* path, bool* busy)
{
    *busy = false;
    const int fd = open_for_writing(path);
    if (fd < 0)
        return errno;
    *busy = !lock_alone(fd);
    close(fd);  // releases the lock
    return 0;
}

int writer_open(const char* path, const ImageFile& image, ImageWriter* writer, WriterFile* found)
{
    *found = WriterFile::other;
    const int fd = open_for_writing(path);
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
    if (!lock_alone(fd)) {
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

// -out's new file on POSIX systems (Linux): an unnamed file (O_TMPFILE) linked to its name once
// complete, else path.part renamed without replacing; its write-behind; scratch files, the
// /proc path by which a child opens one, and holes punched with fallocate.
#include "platform/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif

#include <cerrno>
#include <cstdio>

#include "platform/posix.h"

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

int scratch_create_named(const char* path, ImageWriter* out, char* name, std::size_t size)
{
    if (std::snprintf(name, size, "%s.fs.part", path) >= static_cast<int>(size)) {
        name[0] = '\0';
        return ENAMETOOLONG;
    }
    int fd = -1;
    do
        fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_NOCTTY | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        name[0] = '\0';
        return errno;
    }
    out->handle = fd;
    out->held = false;
    return 0;
}

void scratch_unname(char* name)
{
    if (name[0] != '\0')
        unlink(name);
    name[0] = '\0';
}

bool writer_child_path(const ImageWriter& writer, char* out, std::size_t size)
{
    const int n = std::snprintf(out, size, "/proc/%ld/fd/%d", static_cast<long>(getpid()), static_cast<int>(writer.handle));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Files named by path on POSIX systems: lstat and stat, device and inode numbers, and the small
// file opened with O_EXCL first so that this run knows whether it created it.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/output.h"
#include "platform/posix.h"

bool path_exists(const char* path)
{
    struct stat sb;
    // lstat doesn't follow a link, so a dangling one counts as there. Other errors, such as EACCES
    // on a folder, also give true: what can't be looked at is not taken for absent.
    return lstat(path, &sb) == 0 || (errno != ENOENT && errno != ENAMETOOLONG);
}

// The name of path inside its folder.
static const char* name_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // "a/b.txt" gives "b.txt"; a path that ends in a slash gives an empty name.
    return slash == nullptr ? path : slash + 1;
}

bool same_path(const char* a, const char* b)
{
    if (std::strcmp(a, b) == 0)
        return true;
    // Names are compared byte for byte, so two hard links to one file under different names are
    // different places.
    if (std::strcmp(name_of(a), name_of(b)) != 0)
        return false;
    static char folder_a[PATH_BYTES], folder_b[PATH_BYTES];
    struct stat fa, fb;
    // Folders are compared by device and inode, so "x/f" and "./x/f" match, as does a folder
    // reached through a link. A folder that can't be looked up gives false.
    return folder_of(a, folder_a) && folder_of(b, folder_b) && stat(folder_a, &fa) == 0 && stat(folder_b, &fb) == 0 &&
           fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino;
}

// The node that the stat sb (rc its call's result) tells of.
static FileNode node_of(int rc, const struct stat& sb)
{
    FileNode node;
    // After a failed call sb holds nothing usable, so the default node (none, not known) is
    // returned before sb is read.
    if (rc != 0)
        return node;
    node.kind = S_ISREG(sb.st_mode)   ? NodeKind::regular
                : S_ISBLK(sb.st_mode) ? NodeKind::device
                                      : NodeKind::other;
    node.known = true;
    node.id = {static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
    node.size = S_ISREG(sb.st_mode) ? static_cast<std::uint64_t>(sb.st_size) : 0;
    return node;
}

FileNode node_at(const char* path)
{
    struct stat sb;
    const int rc = stat(path, &sb);
    return node_of(rc, sb);
}

// What the image at image_path is.
static FileNode image_node(const char* image_path)
{
    struct stat sb;
    const int rc = std::strcmp(image_path, "-") == 0 ? fstat(STDIN_FILENO, &sb) : stat(image_path, &sb);
    return node_of(rc, sb);
}

FileNode stream_node(int which)
{
    struct stat sb;
    const int rc = fstat(which == 2 ? STDERR_FILENO : STDOUT_FILENO, &sb);
    return node_of(rc, sb);
}

bool same_node(const FileNode& a, const FileNode& b)
{
    // An inode number is unique only within its device, so both must match. Two failed look-ups
    // both hold 0 and 0, and known keeps them from matching.
    return a.known && b.known && a.id.volume == b.id.volume && a.id.index == b.id.index;
}

bool node_is_image(const FileNode& node, const char* image_path)
{
    return same_node(node, image_node(image_path));
}

bool small_open(const char* path, SmallFile* file)
{
    // Opened for reading too, to look at what it holds before emptying it.
    file->created = false;
    int fd = -1;
    // A file can vanish between the refused creation and the plain open (EEXIST, then ENOENT), so
    // creation is tried again. A dangling link gives that pair each round, and the limit of three
    // ends it.
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file->created = true;
        } else if (errno == EEXIST) {
            // No O_CREAT here, so this open can't create a file while created is still false.
            fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == ENXIO))
                fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT)
                break;
        } else {
            break;
        }
    }
    file->handle = fd;
    return fd >= 0;
}

bool small_node(const SmallFile& file, FileNode* node)
{
    struct stat sb;
    const int rc = fstat(static_cast<int>(file.handle), &sb);
    *node = node_of(rc, sb);
    return rc == 0;
}

std::int64_t small_read(SmallFile& file, char* buf, std::size_t n)
{
    int err = 0;
    return read_fully(static_cast<int>(file.handle), false, buf, n, 0, &err);
}

bool small_empty(SmallFile& file)
{
    return set_length(static_cast<int>(file.handle), 0) == 0;
}

std::FILE* small_stream(SmallFile& file)
{
    // fdopen with "w" doesn't truncate, so old content stays unless small_empty ran before.
    std::FILE* stream = fdopen(static_cast<int>(file.handle), "w");
    if (stream == nullptr)
        close(static_cast<int>(file.handle));
    // Cleared on both outcomes, so a later small_abandon doesn't close the descriptor twice;
    // created stays set, so it can still remove the file.
    file.handle = -1;
    return stream;
}

void small_abandon(SmallFile& file, const char* path)
{
    if (file.handle >= 0)
        close(static_cast<int>(file.handle));
    file.handle = -1;
    if (file.created)
        unlink(path);
}

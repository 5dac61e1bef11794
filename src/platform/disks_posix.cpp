// Disks on POSIX systems (Linux): the partitions that /sys/dev/block lists below a disk, and
// those of them that /proc/self/mountinfo names.
#include "platform/disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/output.h"
#include "platform/posix.h"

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

#include "options.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parse_number(const char* text, std::int64_t* out)
{
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

OptionReport read_option(int argc, const char* const* argv, int* index, Settings& settings,
                         WindowArgs& window)
{
    OptionReport report;
    const char* arg = argv[*index];
    report.option = arg;
    if (arg[0] != '-') {
        ++*index;
        return report;
    }

    const char which = arg[1];
    if (which == 'n' || which == 'f') {
        (which == 'n' ? settings.noprogress : settings.fullscan) = true;
        ++*index;
        return report;
    }
    if (which != 'b' && which != 'e' && which != 'r' && which != 's') {
        report.status = OptionStatus::unknown;
        return report;
    }
    if (*index + 1 >= argc) {
        report.status = OptionStatus::missing_value;
        return report;
    }
    report.value = argv[*index + 1];
    *index += 2;

    std::int64_t number = 0;
    bool is_number = parse_number(report.value, &number);
    switch (which) {
    case 'r':
        report.status = OptionStatus::result;
        break;
    case 's':
        if (!is_number || number <= 0 || number > INT32_MAX)
            report.status = OptionStatus::bad_sector_size;
        else
            settings.sector_size = static_cast<std::int32_t>(number);
        break;
    default:
        if (!is_number) {
            report.status = OptionStatus::bad_number;
            break;
        }
        (which == 'b' ? settings.cropstart : settings.cropend) = number;
        (which == 'b' ? window.begin : window.end) = report;
        break;
    }
    return report;
}

// True when sector × size fits in a signed 64-bit byte offset.
static bool fits_bytes(std::int64_t sector, std::int64_t size)
{
    std::int64_t bytes;
    return !__builtin_mul_overflow(sector, size, &bytes);
}

OptionReport check_window(const Settings& settings, const WindowArgs& window)
{
    const std::int64_t size = settings.sector_size != 0 ? settings.sector_size : 512;
    OptionReport report;
    if (window.begin.option != nullptr && !fits_bytes(settings.cropstart, size))
        report = window.begin;
    else if (window.end.option != nullptr && !fits_bytes(settings.cropend, size))
        report = window.end;
    if (report.option != nullptr) {
        report.status = OptionStatus::bad_number;
        return report;
    }
    // Without a start, only a negative end comes too early.
    bool after = settings.cropstart == 0
                     ? settings.cropend >= 0
                     : settings.cropend == 0 || settings.cropstart < settings.cropend;
    if (!after)
        report.status = OptionStatus::bad_window;
    return report;
}

// Capacity in bytes of the block device at path ("-" is the standard input), or 0.
static double device_size(const char* path)
{
    bool is_stdin = std::strcmp(path, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0.0;
    std::uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        off_t end = lseek(fd, 0, SEEK_END);
        bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    if (!is_stdin)
        close(fd);
    return static_cast<double>(bytes);
}

// Size in bytes of the file at path ("-" is the standard input): a block device's capacity,
// 0 for a directory or when the look-up fails.
double dblFileSize(const char* path)
{
    struct stat sb;
    int rc = std::strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &sb) : stat(path, &sb);
    if (rc != 0 || S_ISDIR(sb.st_mode))
        return 0.0;
    if (S_ISBLK(sb.st_mode))
        return device_size(path);
    return static_cast<double>(sb.st_size);
}

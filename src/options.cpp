// Reading the options and their numbers, and checking the window.
#include "options.h"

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

// False for a word that begins as an option that writes but is not spelled as one: only "-cut",
// "-out" and "-minimize" are these options.
static bool spelled_whole(const char* arg)
{
    switch (arg[1]) {
    case 'c':
        return std::strcmp(arg, "-cut") == 0;
    case 'o':
        return std::strcmp(arg, "-out") == 0;
    case 'm':
        return std::strcmp(arg, "-minimize") == 0;
    default:
        return true;
    }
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
    if (!spelled_whole(arg)) {
        report.status = OptionStatus::unknown;
        return report;
    }
    if (which == 'c') {
        settings.cut = settings.gpt = true;  // -cut leaves out a GPT backup table, as -gpt does
        ++*index;
        return report;
    }
    if (which == 'n' || which == 'f' || which == 'g' || which == 't' || which == 'm') {
        (which == 'n'   ? settings.noprogress
         : which == 'f' ? settings.fullscan
         : which == 'g' ? settings.gpt
         : which == 'm' ? settings.minimize
                        : settings.tailfirst) = true;
        ++*index;
        return report;
    }
    if (which != 'b' && which != 'e' && which != 'r' && which != 's' && which != 'p' && which != 'o' &&
        which != 'k' && which != 'l') {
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
    case 'o':
        if (std::strcmp(report.value, "-") == 0) {
            report.status = OptionStatus::out_dash;
        } else {
            settings.out = report.value;
            settings.gpt = true;  // -out leaves out a GPT backup table, as -cut does
        }
        break;
    case 'p':
        if (!is_number || number < 0 || number > 255)
            report.status = OptionStatus::bad_pad;
        else
            settings.pad = static_cast<unsigned char>(number);
        break;
    case 'k':
        if (!is_number || number < 0 || number > KEEPFREE_MAX_MIB)
            report.status = OptionStatus::bad_keepfree;
        else
            settings.keepfree_mib = number;
        window.keepfree = report;
        break;
    case 'l':
        if (!is_number || number < INT32_MIN || number > INT32_MAX) {
            report.status = OptionStatus::bad_level;
        } else {
            settings.level = static_cast<int>(number);
            settings.level_given = true;
        }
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

// Reads the option at argv[*index] as read_option does, into settings of its own, and always
// moves *index on: past an unknown option or a missing value too.
static OptionReport step_option(int argc, const char* const* argv, int* index, Settings& settings)
{
    WindowArgs window;
    const int at = *index;
    OptionReport report = read_option(argc, argv, index, settings, window);
    if (*index == at)
        ++*index;
    return report;
}

// True when the options from argv[2] on hold one that writes (-cut, -out), as read_option reads
// them: a word that is an option's value is none.
static bool writes_a_file(int argc, const char* const* argv)
{
    Settings settings;
    for (int i = 2; i < argc;)
        step_option(argc, argv, &i, settings);
    return cutting(settings);
}

OptionReport read_options(int argc, const char* const* argv, int* index, Settings& settings, WindowArgs& window)
{
    const bool writing = writes_a_file(argc, argv);
    while (*index < argc) {
        if (writing && argv[*index][0] != '-') {
            OptionReport report;
            report.status = OptionStatus::unexpected;
            report.option = argv[*index];
            return report;
        }
        OptionReport report = read_option(argc, argv, index, settings, window);
        if (report.status != OptionStatus::ok)
            return report;
    }
    return {};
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
    // An end (0: the image's end) must lie after the start, and a negative one comes before
    // every window, whatever the start.
    bool after = settings.cropend == 0 || (settings.cropend > 0 && settings.cropstart < settings.cropend);
    if (!after)
        report.status = OptionStatus::bad_window;
    else if (settings.cut && (settings.cropstart != 0 || window.end.option != nullptr))
        report.status = OptionStatus::cut_window;
    else if (settings.minimize && settings.out == nullptr)
        report.status = OptionStatus::minimize_no_out;
    else if (window.keepfree.option != nullptr && !settings.minimize)
        report.status = OptionStatus::keepfree_no_minimize;
    else if (settings.minimize && (windowed(settings) || window.end.option != nullptr || settings.pad != 0))
        report.status = OptionStatus::minimize_window;
    return report;
}

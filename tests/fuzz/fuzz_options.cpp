// Feeds the option reader and the window check random argument lists (the input split at NUL
// bytes), as the front end runs them. They must not crash or read out of bounds, and must end
// in a valid set of settings or one of the documented refusals.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

static void require(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"Sectrail", "disk.img"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Settings settings;
    WindowArgs window;
    OptionReport report;
    for (int i = 2; i < argc;) {
        const int before = i;
        report = read_option(argc, argv.data(), &i, settings, window);
        require(report.option == argv[before]);
        if (report.status != OptionStatus::ok && report.status != OptionStatus::result) {
            require(report.status != OptionStatus::bad_window);
            require((report.value == nullptr) == (report.status == OptionStatus::unknown ||
                                                  report.status == OptionStatus::missing_value));
            return 0;
        }
        require(i == before + 1 || (i == before + 2 && report.value == argv[before + 1]));
        require(settings.sector_size >= 0);
    }
    report = check_window(settings, window);
    if (report.status == OptionStatus::bad_number) {
        require(report.option != nullptr && report.value != nullptr);
        return 0;
    }
    require(report.status == OptionStatus::ok || report.status == OptionStatus::bad_window ||
            report.status == OptionStatus::cut_window);
    // -cut takes the whole image only.
    require((report.status == OptionStatus::cut_window) ==
            (report.status != OptionStatus::bad_window && settings.cut &&
             (settings.cropstart != 0 || window.end.option != nullptr)));
    if (report.status == OptionStatus::ok) {
        const std::int64_t s = settings.sector_size != 0 ? settings.sector_size : 512;
        std::int64_t bytes;
        require(!__builtin_mul_overflow(settings.cropstart, s, &bytes));
        require(!__builtin_mul_overflow(settings.cropend, s, &bytes));
        require(settings.cropend >= 0);
        require(settings.cropend == 0 || settings.cropstart < settings.cropend);
    }
    return 0;
}

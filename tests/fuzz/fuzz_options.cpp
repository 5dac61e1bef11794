// Feeds the option reader and the window check random argument lists (the input split at NUL
// bytes), as the front end runs them. They must not crash or read out of bounds, and must end
// in a valid set of settings or one of the documented refusals; -cut, -out and -minimize take
// effect only when spelled whole, and a stray word is refused only beside -cut or -out.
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

    // Each option as read_option reads it alone: one that writes only when spelled whole.
    bool cut_given = false, out_given = false, minimize_given = false;
    for (int i = 2; i < argc;) {
        Settings alone;
        WindowArgs window;
        const int before = i;
        const OptionReport report = read_option(argc, argv.data(), &i, alone, window);
        require(report.option == argv[before]);
        const char which = argv[before][0] == '-' ? argv[before][1] : '\0';
        if (which == 'c' || which == 'o' || which == 'm')
            require(report.status != OptionStatus::ok || std::string(argv[before]) == "-cut" ||
                    std::string(argv[before]) == "-out" || std::string(argv[before]) == "-minimize");
        require(!alone.cut || std::string(argv[before]) == "-cut");
        require(!alone.minimize || std::string(argv[before]) == "-minimize");
        require(alone.keepfree_mib >= 0 && alone.keepfree_mib <= KEEPFREE_MAX_MIB);
        minimize_given = minimize_given || alone.minimize;
        require(alone.out == nullptr || (std::string(argv[before]) == "-out" && alone.out == argv[before + 1]));
        cut_given = cut_given || alone.cut;
        out_given = out_given || alone.out != nullptr;
        if (report.status == OptionStatus::unknown || report.status == OptionStatus::missing_value) {
            require(i == before && report.value == nullptr);
            ++i;
        } else {
            require(i == before + 1 || (i == before + 2 && report.value == argv[before + 1]));
        }
    }

    // The whole line: a stray word is refused only beside an option that writes.
    Settings settings;
    WindowArgs window;
    OptionReport report;
    int at = 2;
    while ((report = read_options(argc, argv.data(), &at, settings, window)).status == OptionStatus::result)
        require(at >= 4 && argv[at - 1] == report.value && argv[at - 2][0] == '-' && argv[at - 2][1] == 'r');
    require(settings.sector_size >= 0);
    if (report.status == OptionStatus::unexpected) {
        require(report.option[0] != '-' && (cut_given || out_given));
        return 0;
    }
    if (report.status != OptionStatus::ok) {
        require(report.status != OptionStatus::bad_window && report.status != OptionStatus::result);
        require((report.value == nullptr) ==
                (report.status == OptionStatus::unknown || report.status == OptionStatus::missing_value));
        return 0;
    }
    require(settings.cut == cut_given && (settings.out != nullptr) == out_given && settings.minimize == minimize_given);
    report = check_window(settings, window);
    if (report.status == OptionStatus::bad_number) {
        require(report.option != nullptr && report.value != nullptr);
        return 0;
    }
    require(report.status == OptionStatus::ok || report.status == OptionStatus::bad_window ||
            report.status == OptionStatus::cut_window || report.status == OptionStatus::minimize_no_out ||
            report.status == OptionStatus::keepfree_no_minimize || report.status == OptionStatus::minimize_window);
    // -minimize with -out and the whole image only; -keepfree with -minimize only.
    if (report.status == OptionStatus::ok && settings.minimize)
        require(settings.out != nullptr && settings.cropstart == 0 && window.end.option == nullptr && settings.pad == 0);
    if (report.status == OptionStatus::ok && window.keepfree.option != nullptr)
        require(settings.minimize);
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

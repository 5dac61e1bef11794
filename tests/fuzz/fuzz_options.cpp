// Feeds the reading of the command line and its rules random argument lists (the input split at
// NUL bytes), as the front end runs them. They must not crash or read out of bounds, and must end
// in a valid set of settings or one of the documented refusals; -cut, -out and -minimize take
// effect only when spelled whole (-zerofree too), and a stray word is refused only beside -cut or
// -out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

static void require(bool ok)
{
    if (!ok)
        std::abort();
}

// The rules print their refusals; nobody reads them here.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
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

    // Each option alone, as the line reads it: one that writes only when spelled whole; a word
    // that is no option is skipped; an option takes the next word as its value, whatever it is.
    bool cut_given = false, out_given = false, minimize_given = false;
    for (int i = 2; i < argc;) {
        const int before = i;
        const bool dash = argv[i][0] == '-';
        // An option that takes a value misses it when it is the last word.
        const char* last_argv[] = {"Sectrail", "disk.img", argv[i], nullptr};
        const bool takes_value = read_command_line(3, last_argv).refused == Refused::missing_value;
        const bool has_value = takes_value && argc > i + 1;
        const char* alone_argv[] = {"Sectrail", "disk.img", argv[i], has_value ? argv[i + 1] : nullptr, nullptr};
        const CommandLine alone = read_command_line(has_value ? 4 : 3, alone_argv);
        const Settings& s = alone.settings;
        const char which = dash ? argv[before][1] : '\0';
        if (which == 'c' || which == 'o' || which == 'm')
            require(alone.refused != Refused::none || std::string(argv[before]) == "-cut" ||
                    std::string(argv[before]) == "-out" || std::string(argv[before]) == "-minimize");
        require(!s.cut || std::string(argv[before]) == "-cut");
        require(!s.minimize || std::string(argv[before]) == "-minimize");
        require(!s.zerofree || std::string(argv[before]) == "-zerofree" || s.minimize);
        require(s.keepfree_mib >= 0 && s.keepfree_mib <= KEEPFREE_MAX_MIB);
        require(s.out == nullptr || (std::string(argv[before]) == "-out" && s.out == argv[before + 1]));
        require(alone.results.empty() || (which == 'r' && alone.results.size() == 1 && alone.results[0] == argv[before + 1]));
        cut_given = cut_given || s.cut;
        out_given = out_given || s.out != nullptr;
        minimize_given = minimize_given || s.minimize;
        if (!dash) {
            require(alone.refused == Refused::none);
            ++i;
            continue;
        }
        require(alone.refused != Refused::unexpected);
        if (alone.refused != Refused::none)
            require(alone.at.option == argv[before]);
        if (alone.refused == Refused::unknown || alone.refused == Refused::missing_value) {
            require(alone.at.value == nullptr && (alone.refused == Refused::unknown || i + 1 == argc));
            ++i;
        } else if (alone.refused != Refused::none) {
            require(takes_value && alone.at.value == argv[before + 1]);
            i += 2;
        } else {
            i += takes_value ? 2 : 1;
        }
    }

    // The whole line: a stray word is refused only beside an option that writes.
    const CommandLine line = read_command_line(argc, argv.data());
    const Settings& settings = line.settings;
    require(settings.sector_size >= 0);
    for (const char* result : line.results)
        require(result != nullptr);
    if (line.refused == Refused::unexpected) {
        require(line.at.option[0] != '-' && (cut_given || out_given));
        return 0;
    }
    if (line.refused != Refused::none) {
        require(line.at.option != nullptr && line.at.option[0] == '-');
        require((line.at.value == nullptr) ==
                (line.refused == Refused::unknown || line.refused == Refused::missing_value));
        return 0;
    }
    require(settings.cut == cut_given && (settings.out != nullptr) == out_given && settings.minimize == minimize_given);
    const Refused why = check_rules(line, "disk.img", line.results.size());
    if (why == Refused::bad_number) {
        require(line.begin.option != nullptr || line.end.option != nullptr);
        return 0;
    }
    // Past the window's rules come those of the system, the format and the output file.
    const bool window_held = why != Refused::bad_window && why != Refused::cut_window &&
                             why != Refused::minimize_no_out && why != Refused::keepfree_no_minimize &&
                             why != Refused::minimize_window && why != Refused::zerofree_no_out &&
                             why != Refused::zerofree_window;
    require(why == Refused::none || !window_held || why == Refused::no_shrink_tools ||
            why == Refused::codec_not_built || why == Refused::level_no_codec || why == Refused::level_range ||
            why == Refused::cut_and_out || why == Refused::out_exists || why == Refused::out_on_disk);
    // -minimize with -out and the whole image only; -keepfree with -minimize only.
    if (window_held && settings.minimize)
        require(settings.out != nullptr && settings.cropstart == 0 && line.end.option == nullptr && settings.pad == 0);
    // -zerofree (set by -minimize too) likewise.
    if (window_held && settings.zerofree)
        require(settings.out != nullptr && settings.cropstart == 0 && line.end.option == nullptr && settings.pad == 0);
    require(!settings.minimize || settings.zerofree);
    if (window_held && line.keepfree.option != nullptr)
        require(settings.minimize);
    // -cut takes the whole image only.
    require((why == Refused::cut_window) ==
            (why != Refused::bad_window && settings.cut && (settings.cropstart != 0 || line.end.option != nullptr)));
    if (window_held) {
        const std::int64_t s = settings.sector_size != 0 ? settings.sector_size : 512;
        std::int64_t bytes;
        require(!__builtin_mul_overflow(settings.cropstart, s, &bytes));
        require(!__builtin_mul_overflow(settings.cropend, s, &bytes));
        require(settings.cropend >= 0);
        require(settings.cropend == 0 || settings.cropstart < settings.cropend);
    }
    // A level is taken only with a compressed -out, within its format's range.
    if (why == Refused::none && settings.level_given)
        require(settings.out != nullptr);
    return 0;
}

// The command line: the table of options, the one pass that reads the words by it, and the
// rules between the options with their messages.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress.h"
#include "errors.h"
#include "minimize.h"
#include "platform.h"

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

namespace {

// How an option's word is known.
enum class Match {
    second_letter,  // by its second character alone: -s, -sector and -sectorsize are one
    whole,          // only spelled whole: an option that changes what is written
};

// One option of the tool.
struct Option {
    const char* name;  // spelled whole
    Match match;       // how its word is known
    bool takes_value;  // the next word is its value, whatever it is
    bool writes;       // it writes a file (the image, a new one): a word beside it that is no
                       //   option is refused
    Refused (*set)(CommandLine& line, const Typed& word);  // what it sets; the refusal of its
                                                           //   value, or none
};

// A number of the window: set into *sector, word kept for the checks that need the final sector
// size into *typed.
Refused set_sector(const Typed& word, std::int64_t* sector, Typed* typed)
{
    std::int64_t number = 0;
    if (!parse_number(word.value, &number))
        return Refused::bad_number;
    *sector = number;
    *typed = word;
    return Refused::none;
}

// The value of a number option within [low, high] into *number, or false.
bool number_in(const Typed& word, std::int64_t low, std::int64_t high, std::int64_t* number)
{
    return parse_number(word.value, number) && *number >= low && *number <= high;
}

// The refusal of a value of -out or -result that names no file: an empty one, or one that
// looks like an option (a lone "-" is a name). "./-name" names a file that begins with '-'.
Refused file_name(const Typed& word)
{
    if (word.value[0] == '\0')
        return Refused::no_file_name;
    if (word.value[0] == '-' && word.value[1] != '\0')
        return Refused::option_as_name;
    return Refused::none;
}

constexpr Option OPTIONS[] = {
    {"-sectorsize", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) {
         std::int64_t n = 0;
         if (!number_in(word, 1, INT32_MAX, &n))
             return Refused::bad_sector_size;
         line.settings.sector_size = static_cast<std::int32_t>(n);
         return Refused::none;
     }},
    {"-begincrop", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) { return set_sector(word, &line.settings.cropstart, &line.begin); }},
    {"-endcrop", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) { return set_sector(word, &line.settings.cropend, &line.end); }},
    {"-noprogress", Match::second_letter, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.noprogress = true;
         return Refused::none;
     }},
    {"-result", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) {
         if (Refused refused = file_name(word); refused != Refused::none)
             return refused;
         line.results.push_back(word.value);
         return Refused::none;
     }},
    {"-fullscan", Match::second_letter, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.fullscan = true;
         return Refused::none;
     }},
    {"-gpt", Match::second_letter, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.gpt = true;
         return Refused::none;
     }},
    {"-pad", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) {
         std::int64_t n = 0;
         if (!number_in(word, 0, 255, &n))
             return Refused::bad_pad;
         line.settings.pad = static_cast<unsigned char>(n);
         return Refused::none;
     }},
    {"-tailfirst", Match::second_letter, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.tailfirst = true;
         return Refused::none;
     }},
    {"-cut", Match::whole, false, true,
     [](CommandLine& line, const Typed&) {
         line.settings.cut = line.settings.gpt = true;  // -cut leaves out a GPT backup table, as -gpt does
         return Refused::none;
     }},
    {"-out", Match::whole, true, true,
     [](CommandLine& line, const Typed& word) {
         if (std::strcmp(word.value, "-") == 0)
             return Refused::out_dash;
         if (Refused refused = file_name(word); refused != Refused::none)
             return refused;
         line.settings.out = word.value;
         line.settings.gpt = true;  // -out leaves out a GPT backup table, as -cut does
         return Refused::none;
     }},
    {"-minimize", Match::whole, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.minimize = line.settings.zerofree = true;  // the shrunk copy leaves free space out
         return Refused::none;
     }},
    {"-zerofree", Match::whole, false, false,
     [](CommandLine& line, const Typed&) {
         line.settings.zerofree = true;
         return Refused::none;
     }},
    {"-keepfree", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) {
         line.keepfree = word;
         std::int64_t n = 0;
         if (!number_in(word, 0, KEEPFREE_MAX_MIB, &n))
             return Refused::bad_keepfree;
         line.settings.keepfree_mib = n;
         return Refused::none;
     }},
    {"-level", Match::second_letter, true, false,
     [](CommandLine& line, const Typed& word) {
         std::int64_t n = 0;
         if (!number_in(word, INT32_MIN, INT32_MAX, &n))
             return Refused::bad_level;
         line.settings.level = static_cast<int>(n);
         line.settings.level_given = true;
         return Refused::none;
     }},
};

// True when no two options are known by the same second character, and none known by its second
// character shares it with one spelled whole: every word is one option at most.
constexpr bool letters_apart()
{
    for (const Option& a : OPTIONS)
        for (const Option& b : OPTIONS)
            if (&a != &b && a.match == Match::second_letter && a.name[1] == b.name[1])
                return false;
    return true;
}
static_assert(letters_apart(), "two options are known by the same second character");

// The option that word (it begins with '-') is, or nullptr.
const Option* find_option(const char* word)
{
    for (const Option& option : OPTIONS) {
        if (option.match == Match::whole ? std::strcmp(word, option.name) == 0 : word[1] == option.name[1])
            return &option;
    }
    return nullptr;
}

// True when sector × size fits in a signed 64-bit byte offset.
bool fits_bytes(std::int64_t sector, std::int64_t size)
{
    std::int64_t bytes;
    return !__builtin_mul_overflow(sector, size, &bytes);
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv)
{
    // A word that is no option is refused only when an option that writes a file is anywhere on
    // the line, which is known at its end: until then the line as it stood at the first such
    // word is kept aside. Past the first refusal, the words are still read, into a line of their
    // own, for the options that write.
    CommandLine line, at_stray, past;
    bool stray = false, writes = false;
    for (int i = 2; i < argc; ++i) {
        CommandLine& into = line.refused == Refused::none ? line : past;
        Typed word{argv[i]};
        if (word.option[0] != '-') {
            if (!stray && &into == &line) {
                stray = true;
                at_stray = line;
                at_stray.refused = Refused::unexpected;
                at_stray.at = word;
            }
            continue;
        }
        const Option* option = find_option(word.option);
        Refused refused = Refused::none;
        if (option == nullptr) {
            refused = Refused::unknown;
        } else if (option->takes_value && i + 1 >= argc) {
            refused = Refused::missing_value;
        } else {
            if (option->takes_value)
                word.value = argv[++i];
            refused = option->set(into, word);
            writes = writes || (option->writes && refused == Refused::none);
        }
        if (refused != Refused::none && &into == &line) {
            line.refused = refused;
            line.at = word;
        }
    }
    return stray && writes ? at_stray : line;
}

Refused check_rules(const CommandLine& line, const char* image, std::size_t made)
{
    const Settings& s = line.settings;
    const std::int64_t size = s.sector_size != 0 ? s.sector_size : 512;
    const Codec codec = s.out != nullptr ? codec_of(s.out) : Codec::none;
    const bool whole_image = !windowed(s) && line.end.option == nullptr && s.pad == 0;
    Typed at = line.at;  // the word that the refusal names
    Refused why = Refused::none;
    if (made < line.results.size()) {
        if (s.out != nullptr && same_path(line.results[made], s.out))
            why = Refused::result_is_out;
    } else if (line.refused != Refused::none) {
        why = line.refused;
    } else if (line.begin.option != nullptr && !fits_bytes(s.cropstart, size)) {
        why = Refused::bad_number;
        at = line.begin;
    } else if (line.end.option != nullptr && !fits_bytes(s.cropend, size)) {
        why = Refused::bad_number;
        at = line.end;
    } else if (s.cropend < 0 || (s.cropend > 0 && s.cropstart >= s.cropend)) {
        // An end (0: the image's end) must lie after the start, and a negative one comes before
        // every window, whatever the start.
        why = Refused::bad_window;
    } else if (s.cut && (s.cropstart != 0 || line.end.option != nullptr)) {
        why = Refused::cut_window;
    } else if (s.minimize && s.out == nullptr) {
        why = Refused::minimize_no_out;
    } else if (line.keepfree.option != nullptr && !s.minimize) {
        why = Refused::keepfree_no_minimize;
    } else if (s.minimize && !whole_image) {
        why = Refused::minimize_window;
    } else if (s.zerofree && s.out == nullptr) {
        why = Refused::zerofree_no_out;
    } else if (s.zerofree && !whole_image) {
        why = Refused::zerofree_window;
    } else if (s.minimize && !shrink_tools_found()) {
        why = Refused::no_shrink_tools;
    } else if (codec != Codec::none && !codec_built(codec)) {
        why = Refused::codec_not_built;
    } else if (s.level_given && codec == Codec::none) {
        why = Refused::level_no_codec;
    } else if (s.level_given && (s.level < codec_levels(codec).min || s.level > codec_levels(codec).max)) {
        why = Refused::level_range;
    } else if (s.out != nullptr && s.cut) {
        why = Refused::cut_and_out;
    } else if (s.out != nullptr && path_exists(s.out)) {
        why = Refused::out_exists;
    } else if (s.out != nullptr && path_on_image_disk(s.out, image)) {
        why = Refused::out_on_disk;
    }

    switch (why) {
    case Refused::none:
        break;
    case Refused::unknown:
        report_refusal("Unknown option %s", at.option);
        break;
    case Refused::unexpected:
        report_refusal("Unexpected argument %s!", at.option);
        break;
    case Refused::missing_value:
        report_refusal("Missing value for option %s", at.option);
        break;
    case Refused::bad_sector_size:
        report_refusal("Invalid sector size specified!");
        break;
    case Refused::bad_number:
        report_refusal("Invalid sector number %s for %s!", at.value, at.option);
        break;
    case Refused::bad_pad:
        report_refusal("Invalid pad byte specified!");
        break;
    case Refused::bad_level:
        report_refusal("Invalid compression level specified!");
        break;
    case Refused::bad_keepfree:
        report_refusal("Invalid free space specified!");
        break;
    case Refused::out_dash:
        report_refusal("-out needs a file name, not -!");
        break;
    case Refused::no_file_name:
        report_refusal("Option %s needs a file name!", at.option);
        break;
    case Refused::option_as_name:
        report_refusal("Option %s needs a file name, not %s!", at.option, at.value);
        break;
    case Refused::result_is_out:
        report_refusal("Output file %s is the result file!", s.out);
        break;
    case Refused::bad_window:
        report_refusal("-endcrop must be after -begincrop!");
        break;
    case Refused::cut_window:
        report_refusal("-cut needs the whole image: no -begincrop or -endcrop!");
        break;
    case Refused::minimize_no_out:
        report_refusal("-minimize needs -out!");
        break;
    case Refused::keepfree_no_minimize:
        report_refusal("-keepfree needs -minimize!");
        break;
    case Refused::minimize_window:
        report_refusal("-minimize needs the whole image: no -begincrop, -endcrop or -pad!");
        break;
    case Refused::zerofree_no_out:
        report_refusal("-zerofree needs -out!");
        break;
    case Refused::zerofree_window:
        report_refusal("-zerofree needs the whole image: no -begincrop, -endcrop or -pad!");
        break;
    case Refused::no_shrink_tools:
        report_refusal("-minimize needs e2fsck and resize2fs (e2fsprogs)!");
        break;
    case Refused::codec_not_built:
        report_refusal("Sectrail.exe writes .gz; .xz and .zst need the Linux build!");
        break;
    case Refused::level_no_codec:
        report_refusal("-level needs -out with .gz, .xz or .zst!");
        break;
    case Refused::level_range:
        report_refusal("Compression level %d is out of range for %s!", s.level, codec_name(codec));
        break;
    case Refused::cut_and_out:
        report_refusal("-cut or -out, not both!");
        break;
    case Refused::out_exists:
        report_refusal("Output file %s exists already!", s.out);
        break;
    case Refused::out_on_disk:
        report_refusal("Output file %s is on the disk being read!", s.out);
        break;
    }
    return why;
}

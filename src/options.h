// The command line: its options in one table, read once from the first to the last word, and the
// rules between them with their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings.h"

// Why a command line is refused (each with exit status Exit::usage), or none.
enum class Refused {
    none,
    // Met while reading the words, in their order:
    unknown,          // not an option of this tool: "\nUnknown option %s\n"
    unexpected,       // a word that is no option, beside one that writes: "\nUnexpected argument %s!\n"
    missing_value,    // the last word wants a value: "\nMissing value for option %s\n"
    bad_sector_size,  // "\nInvalid sector size specified!"
    bad_number,       // "\nInvalid sector number %s for %s!\n" with value and option; also a window
                      //   whose byte offset does not fit in 64 bits
    bad_pad,          // "\nInvalid pad byte specified!"
    bad_level,        // "\nInvalid compression level specified!"
    bad_keepfree,     // "\nInvalid free space specified!"
    out_dash,         // "\n-out needs a file name, not -!"
    no_file_name,     // an empty -out or -result: "\nOption %s needs a file name!\n"
    option_as_name,   // one that begins with '-' but is not "-": "\nOption %s needs a file name, not %s!\n"
    // The rules between the options:
    result_is_out,    // "\nOutput file %s is the result file!\n"
    bad_window,       // "\n-endcrop must be after -begincrop!"
    cut_window,       // "\n-cut needs the whole image: no -begincrop or -endcrop!"
    minimize_no_out,  // "\n-minimize needs -out!"
    keepfree_no_minimize,  // "\n-keepfree needs -minimize!"
    minimize_window,  // "\n-minimize needs the whole image: no -begincrop, -endcrop or -pad!"
    zerofree_no_out,  // "\n-zerofree needs -out!"
    zerofree_window,  // "\n-zerofree needs the whole image: no -begincrop, -endcrop or -pad!"
    no_shrink_tools,  // "\n-minimize needs e2fsck and resize2fs (e2fsprogs)!"
    codec_not_built,  // "\nSectrail.exe writes .gz; .xz and .zst need the Linux build!"
    level_no_codec,   // "\n-level needs -out with .gz, .xz or .zst!"
    level_range,      // "\nCompression level %d is out of range for %s!\n"
    cut_and_out,      // "\n-cut or -out, not both!"
    out_exists,       // "\nOutput file %s exists already!\n"
    out_on_disk,      // "\nOutput file %s is on the disk being read!\n"
};

// Largest -keepfree: 1 TiB in MiB.
constexpr std::int64_t KEEPFREE_MAX_MIB = 1048576;

// A word of the command line as typed: an option, and its value (nullptr when it takes none).
struct Typed {
    const char* option = nullptr;
    const char* value = nullptr;
};

// What the command line asks for, read from argv[2] on, up to the first refusal met while
// reading. The words point into argv.
struct CommandLine {
    Settings settings;                 // what the options before that refusal set
    std::vector<const char*> results;  // the files that the -result options before it name, in order
    Typed begin;                       // the last -begincrop, or none: its bytes are checked with
    Typed end;                         //   the final sector size; the last -endcrop, or none
    Typed keepfree;                    // the last -keepfree, or none
    Refused refused = Refused::none;   // the first refusal met while reading, or none
    Typed at;                          // the word it names
};

// Reads text as a whole decimal number: optional leading blanks, an optional sign, digits
// and nothing after them, within 64 bits. Returns false for anything else.
bool parse_number(const char* text, std::int64_t* out);

// Reads argv[2] to argv[argc - 1] once, by the table of options. An option that only reads is
// known by its second character; one that changes what is written (-cut, -out, -minimize,
// -zerofree) only
// when spelled whole, and any other word is unknown. A word that is no option is skipped, unless
// an option that writes a file (-cut, or -out with a name) is anywhere on the line: then it is
// refused (unexpected). The first refusal met in the words' order ends what the line sets.
CommandLine read_command_line(int argc, const char* const* argv);

// Checks the rules between the options of line, for the image named image, with the first made
// of its -result files created. Before the next one is created: that it is not the -out file.
// Once all are: the refusal met while reading, then in this order: both ends of the window are
// byte offsets within 64 bits (with the default sector size when none was given), the end comes
// after the start and is not negative, -cut takes no window (no -begincrop other than 0, no
// -endcrop at all), -minimize needs -out, -keepfree needs -minimize, -minimize takes no window
// (nor an -endcrop of 0) and no -pad other than 0, -zerofree (which -minimize sets) needs -out
// and takes no window nor -pad either, -minimize's programs are found, the build writes the
// -out name's format, -level needs a compressed -out and a level in its format's range, -out
// goes without -cut, into a name where nothing is, off the disk being read. Prints the first
// rule broken and returns it; none when all hold.
Refused check_rules(const CommandLine& line, const char* image, std::size_t made);

// The front end's work before the scan: reading the options and checking the window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

// Outcome of reading one option, or of checking the window.
enum class OptionStatus {
    ok,               // applied
    result,           // -result: the caller creates the file named by value
    unknown,          // not an option of this tool: "\nUnknown option %s\n"
    unexpected,       // a word that is no option, beside one that writes: "\nUnexpected argument %s!\n"
    missing_value,    // the last argument wants a value: "\nMissing value for option %s\n"
    bad_sector_size,  // "\nInvalid sector size specified!"
    bad_number,       // "\nInvalid sector number %s for %s!\n" with value and option
    bad_window,       // "\n-endcrop must be after -begincrop!"
    bad_pad,          // "\nInvalid pad byte specified!"
    bad_level,        // "\nInvalid compression level specified!"
    cut_window,       // "\n-cut needs the whole image: no -begincrop or -endcrop!"
    out_dash,         // "\n-out needs a file name, not -!"
    bad_keepfree,     // "\nInvalid free space specified!"
    minimize_no_out,  // "\n-minimize needs -out!"
    keepfree_no_minimize,  // "\n-keepfree needs -minimize!"
    minimize_window,  // "\n-minimize needs the whole image: no -begincrop, -endcrop or -pad!"
};

// Largest -keepfree: 1 TiB in MiB.
constexpr std::int64_t KEEPFREE_MAX_MIB = 1048576;

// What reading an option found; option and value point into the argument list.
struct OptionReport {
    OptionStatus status = OptionStatus::ok;  // what happened
    const char* option = nullptr;            // the option as typed
    const char* value = nullptr;             // its value as typed, if it takes one
};

// The options as typed that the checks after the whole line need: the window's, which need the
// final sector size, and -keepfree, which needs -minimize.
struct WindowArgs {
    OptionReport begin;     // the last -begincrop, or none
    OptionReport end;       // the last -endcrop, or none
    OptionReport keepfree;  // the last -keepfree, or none
};

// Reads text as a whole decimal number: optional leading blanks, an optional sign, digits
// and nothing after them, within 64 bits. Returns false for anything else.
bool parse_number(const char* text, std::int64_t* out);

// Reads the option at argv[*index] and its value into settings and moves *index past them.
// Arguments that are no option are skipped. An option that only reads is known by its second
// character; one that writes (-cut, -out, -minimize) only when spelled whole, and any other word
// with its second character is unknown.
// An unknown option leaves *index where it was.
OptionReport read_option(int argc, const char* const* argv, int* index, Settings& settings,
                         WindowArgs& window);

// Reads the options from argv[*index] on as read_option does, and stops after the next -result
// (status result: the caller creates its file, then reads on) or at the first refusal; ok at the
// end. With an option that writes (-cut, -out) anywhere on the line, a word that is neither an
// option nor an option's value is refused (unexpected); without one it is skipped.
OptionReport read_options(int argc, const char* const* argv, int* index, Settings& settings, WindowArgs& window);

// Checks the window once all options are read: both ends must be byte offsets within 64 bits
// (with the default sector size when none was given), the end must come after the start and
// must not be negative, and -cut takes no window (no -begincrop other than 0, no -endcrop at all).
// Then -minimize needs -out, -keepfree needs -minimize, and -minimize takes no window (nor an
// -endcrop of 0) and no -pad other than 0.
OptionReport check_window(const Settings& settings, const WindowArgs& window);

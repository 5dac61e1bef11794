/*
 * Checks the text that format_commas and print_time write into a caller's buffer. Two
 * parameterized suites run tables of values through buffers with room to spare, and two plain
 * tests pass a smaller size than the array really has, to see the text cut and still terminated.
 * Each test fills its own local array, so no state passes between cases and a new row needs no
 * change to a test body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format.h"

namespace {

struct CommasCase {
    double value;
    const char* text;
};

// GoogleTest prints a failing row through this. The stream keeps six significant digits, so
// 1000000 shows as 1e+06.
std::ostream& operator<<(std::ostream& os, const CommasCase& c)
{
    return os << c.value;
}

class FormatCommas : public testing::TestWithParam<CommasCase> {};

TEST_P(FormatCommas, GroupsThousands)
{
    char out[256];
    format_commas(out, sizeof out, GetParam().value);
    EXPECT_STREQ(out, GetParam().text);
}

// The value is rounded before it is grouped: 999.6 becomes 1000 and so gains a comma. The minus
// sign is not counted as a digit, hence "-999" and not "-,999". 18446744073709551616 is 2^64, one
// more than a 64-bit unsigned integer holds.
INSTANTIATE_TEST_SUITE_P(Table, FormatCommas,
                         testing::Values(CommasCase{0, "0"}, CommasCase{7, "7"}, CommasCase{999, "999"},
                                         CommasCase{1000, "1,000"}, CommasCase{12345, "12,345"},
                                         CommasCase{524288, "524,288"}, CommasCase{999999, "999,999"},
                                         CommasCase{1000000, "1,000,000"},
                                         CommasCase{4294967295.0, "4,294,967,295"},
                                         CommasCase{18446744073709551616.0, "18,446,744,073,709,551,616"},
                                         CommasCase{999.6, "1,000"}, CommasCase{999.4, "999"},
                                         CommasCase{-999, "-999"}, CommasCase{-1000, "-1,000"},
                                         CommasCase{-1234567, "-1,234,567"}));

struct BufferCase {
    // Counts the terminating null, and must stay below the 16 bytes of the tests' arrays, because
    // they read out[size].
    std::size_t size;  // of the caller's buffer
    const char* text;  // what it holds afterwards
};

// "1,234,567" is 9 characters: a buffer of 10 holds it, one of 9 is one short, and so on.
TEST(FormatCommasBuffer, CutsTextThatDoesNotFit)
{
    for (const BufferCase& c : {BufferCase{10, "1,234,567"}, BufferCase{9, "1,234,56"}, BufferCase{6, "1,234"},
                                BufferCase{2, "1"}, BufferCase{1, ""}}) {
        char out[16];
        // The filler makes a stray write show: out[c.size], the first byte past the size passed,
        // must still be 'x'.
        std::memset(out, 'x', sizeof out);
        format_commas(out, c.size, 1234567);
        EXPECT_STREQ(out, c.text) << c.size;
        EXPECT_EQ(out[c.size], 'x') << "wrote past a buffer of " << c.size;
    }
}

// print_time reports the full length, as snprintf does, and never writes past the buffer.
TEST(PrintTimeBuffer, CutsTextThatDoesNotFit)
{
    for (const BufferCase& c : {BufferCase{9, "01:00:00"}, BufferCase{8, "01:00:0"}, BufferCase{1, ""}}) {
        char out[16];
        std::memset(out, 'x', sizeof out);
        // The result stays 8, the length of "01:00:00", even when the size leaves room for the
        // terminator alone.
        EXPECT_EQ(print_time(3600, out, c.size), 8) << c.size;
        EXPECT_STREQ(out, c.text) << c.size;
        EXPECT_EQ(out[c.size], 'x') << "wrote past a buffer of " << c.size;
    }
}

struct TimeCase {
    double seconds;
    const char* text;
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c)
{
    return os << c.seconds;
}

class PrintTime : public testing::TestWithParam<TimeCase> {};

TEST_P(PrintTime, ShowsHoursMinutesSeconds)
{
    char out[64];
    int n = print_time(GetParam().seconds, out, sizeof out);
    EXPECT_STREQ(out, GetParam().text);
    EXPECT_EQ(n, static_cast<int>(std::string(GetParam().text).size()));
}

// Fractions are dropped, not rounded: 59.9 stays at 59 seconds. Each field carries its own sign,
// so -3661 gives -1 three times. NaN counts as zero, and huge values stop at 2147483647 seconds
// either way: 596523 * 3600 + 14 * 60 + 7.
INSTANTIATE_TEST_SUITE_P(Table, PrintTime,
                         testing::Values(TimeCase{0, "00:00:00"}, TimeCase{59.9, "00:00:59"},
                                         TimeCase{61, "00:01:01"}, TimeCase{3599.5, "00:59:59"},
                                         TimeCase{3600, "01:00:00"}, TimeCase{86399, "23:59:59"},
                                         TimeCase{360000, "100:00:00"}, TimeCase{-30, "00:00:-30"},
                                         TimeCase{-3661, "-1:-1:-1"},
                                         TimeCase{0.0 / 0.0, "00:00:00"},
                                         TimeCase{1e300, "596523:14:07"},
                                         TimeCase{-1e300, "-596523:-14:-7"}));

}  // namespace

// What is kept of a child's output, fed in pieces of any size: its last CHILD_OUTPUT_BYTES bytes, from
// the start of a line where a line starts in them.
#include <gtest/gtest.h>

#include <string>

#include "platform/outtail.h"

namespace {

// count lines of width bytes each, the LF included, numbered from first so that they differ.
std::string lines(int first, int count, std::size_t width)
{
    std::string text;
    for (int i = first; i < first + count; ++i) {
        std::string line = std::to_string(i);
        line.resize(width - 1, '.');
        text += line + '\n';
    }
    return text;
}

struct TailCase {
    const char* name;
    std::string output;  // what the child printed
    std::string kept;
    bool cut;
};

std::ostream& operator<<(std::ostream& os, const TailCase& c)
{
    return os << c.name;
}

class Tail : public testing::TestWithParam<TailCase> {};

TEST_P(Tail, LastLinesWhateverThePieces)
{
    const TailCase& c = GetParam();
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, CHILD_OUTPUT_BYTES, CHILD_OUTPUT_BYTES + 1,
                              c.output.size() + 1}) {
        OutputTail tail;
        for (std::size_t at = 0; at < c.output.size(); at += piece)
            tail_add(tail, c.output.data() + at, std::min(piece, c.output.size() - at));
        tail_finish(tail);
        EXPECT_EQ(std::string(tail.text, tail.size), c.kept) << "pieces of " << piece;
        EXPECT_EQ(tail.text[tail.size], '\0') << "pieces of " << piece;
        EXPECT_EQ(tail.cut, c.cut) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tail,
    testing::Values(TailCase{"nothing", "", "", false},
                    TailCase{"short", "e2fsck 1.47.0\nPass 1\n", "e2fsck 1.47.0\nPass 1\n", false},
                    TailCase{"no_line_end", "Pass 1", "Pass 1", false},
                    TailCase{"fills_the_buffer", lines(0, 64, 64), lines(0, 64, 64), false},
                    // The bytes kept start inside line 9: the rest of it goes.
                    TailCase{"cut_inside_a_line", lines(0, 50, 100), lines(10, 40, 100), true},
                    // They start just after an LF: the first line kept is whole and stays.
                    TailCase{"cut_after_a_line_end", lines(0, 100, 64), lines(36, 64, 64), true},
                    TailCase{"cut_before_a_line_end", lines(0, 64, 64) + "x", lines(1, 63, 64) + "x", true},
                    // One line longer than the buffer: its end is all there is to keep.
                    TailCase{"one_long_line", std::string(9000, 'a'), std::string(CHILD_OUTPUT_BYTES, 'a'), true},
                    TailCase{"long_line_then_short_ones", std::string(9000, 'a') + "\nend\n", "end\n", true},
                    TailCase{"nul_bytes_kept", std::string("a\0b\n", 4), std::string("a\0b\n", 4), false}),
    [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

}  // namespace

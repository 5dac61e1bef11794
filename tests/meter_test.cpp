// The progress meter, fed block sizes and clock readings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meter.h"
#include "settings.h"

namespace {

constexpr std::uint64_t B = BLOCK_BYTES;

struct Step {
    std::uint64_t bytes;  // accepted in this block
    std::int64_t ms;      // clock reading after it
};

struct MeterCase {
    const char* name;
    double expected;          // bytes expected; negative when unknown
    bool quiet;               // -noprogress
    std::vector<Step> steps;  // the blocks, in order; the clock starts at 0
    std::string out;          // everything printed, the closing step included
    int width = 0;            // terminal columns; 0 when not a terminal
    bool stops_early = false; // the answer is found after the last block (-tailfirst): 100 % from then on
};

std::ostream& operator<<(std::ostream& os, const MeterCase& c)
{
    return os << c.name;
}

class MeterTable : public testing::TestWithParam<MeterCase> {};

TEST_P(MeterTable, RefreshesWhenDue)
{
    const MeterCase& c = GetParam();
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Meter meter;
    meter.expected = c.expected;
    meter.quiet = c.quiet;
    meter.width = c.width;
    std::int64_t now = 0;
    for (const Step& step : c.steps) {
        meter_update(meter, step.bytes, step.ms, out);
        now = step.ms;
    }
    meter.complete = c.stops_early;
    meter_close(meter, now, out);
    std::rewind(out);
    std::string printed;
    for (int ch; (ch = std::fgetc(out)) != EOF;)
        printed.push_back(static_cast<char>(ch));
    std::fclose(out);
    EXPECT_EQ(printed, c.out);
}

std::string line(const std::string& count, int percent, const std::string& eta, const std::string& speed)
{
    return "\rChecked " + count + " bytes - " + std::to_string(percent) + "% completed. ETA: " + eta + " (" + speed +
           " MB/s)     ";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterTable,
    testing::Values(
        MeterCase{"first_full_block_refreshes", 4.0 * B, false, {{B, 5}, {B, 10}},
                  line("524,288", 25, "00:00:00", "0.00") + "\n"},
        MeterCase{"time_left_from_rate", 8.0 * B, false, {{B, 500}, {B, 1000}, {B, 2000}},
                  line("524,288", 12, "00:00:03", "0.00") + line("1,572,864", 37, "00:00:03", "0.50") + "\n"},
        MeterCase{"only_whole_mebibytes_count", 10.0 * B, false, {{B, 0}, {B, 500}, {B, 1001}},
                  line("524,288", 10, "00:00:00", "0.00") + line("1,572,864", 30, "00:00:02", "1.00") + "\n"},
        MeterCase{"small_image_refreshes_at_its_end", 4096, false, {{4096, 3}},
                  line("4,096", 100, "00:00:00", "0.00") + "\n"},
        MeterCase{"end_always_refreshes", 3.0 * B, false, {{B, 10}, {B, 20}, {B, 30}},
                  line("524,288", 33, "00:00:00", "0.00") + line("1,572,864", 100, "00:00:00", "33.33") + "\n"},
        MeterCase{"window_beyond_image_end", 10.0 * B, false, {{B, 10}, {B, 20}, {100, 30}},
                  line("524,288", 10, "00:00:00", "0.00") + "\n"},
        MeterCase{"percentage_truncated", 1000000, false, {{999000, 2000}},
                  line("999,000", 99, "00:00:00", "0.00") + "\n"},
        MeterCase{"no_millisecond_passed", 2.0 * B, false, {{B, 0}, {B, 0}},
                  line("524,288", 50, "00:00:00", "0.00") + line("1,048,576", 100, "00:00:00", "0.00") + "\n"},
        MeterCase{"quiet_prints_summary_only", 3.0 * B, true, {{B, 10}, {B, 1500}, {B / 2, 1600}},
                  "\rChecked 1,310,720 bytes - 83% completed. (0.67 MB/s)\n"},
        MeterCase{"quiet_nothing_read_from_empty_image", 0, true, {},
                  "\rChecked 0 bytes - 100% completed. (0.00 MB/s)\n"},
        MeterCase{"quiet_nothing_read_from_window", 5120, true, {},
                  "\rChecked 0 bytes - 0% completed. (0.00 MB/s)\n"},
        MeterCase{"nothing_read_leaves_empty_line", 0, false, {}, "\n"},
        // A scan from the end that stops at the last data: the closing line shows all of the
        // window done and no time left, where the rate would still give six seconds.
        MeterCase{"stop_early_leaves_no_time", 8.0 * B, false, {{B, 500}, {B, 2000}},
                  line("524,288", 12, "00:00:03", "0.00") + line("1,048,576", 25, "00:00:06", "0.50") +
                      line("1,048,576", 100, "00:00:00", "0.50") + "\n",
                  0, true},
        MeterCase{"stop_early_quiet", 8.0 * B, true, {{B, 500}, {B, 2000}},
                  "\rChecked 1,048,576 bytes - 100% completed. (0.50 MB/s)\n", 0, true},
        // The stop refreshes the line once, even when the last refresh came just before it.
        MeterCase{"stop_early_just_after_a_refresh", 4.0 * B, false, {{B, 1000}},
                  line("524,288", 25, "00:00:03", "0.00") + line("524,288", 100, "00:00:00", "0.00") + "\n", 0,
                  true},
        MeterCase{"unknown_size", -1, false, {{B, 10}, {B, 20}, {2 * B, 2500}},
                  "\rChecked 524,288 bytes - size unknown (0.00 MB/s)     "
                  "\rChecked 2,097,152 bytes - size unknown (0.80 MB/s)     \n"},
        MeterCase{"unknown_size_quiet", -1, true, {{B, 10}, {B, 2000}},
                  "\rChecked 1,048,576 bytes - size unknown. (0.50 MB/s)\n"},
        MeterCase{"size_overrun_is_unknown", 0, false, {{B, 10}},
                  "\rChecked 524,288 bytes - size unknown (0.00 MB/s)     \n"},
        MeterCase{"unknown_size_ends_with_final_count", -1, false, {{B, 10}, {B, 20}, {100, 30}},
                  "\rChecked 524,288 bytes - size unknown (0.00 MB/s)     "
                  "\rChecked 1,048,676 bytes - size unknown (33.33 MB/s)     \n"},
        // On a terminal the blanks after the text shrink so that the line never wraps: here the
        // text is 64 characters.
        MeterCase{"wide_terminal_keeps_five_blanks", 4.0 * B, false, {{B, 5}},
                  line("524,288", 25, "00:00:00", "0.00") + "\n", 80},
        MeterCase{"narrow_terminal_shortens_blanks", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. ETA: 00:00:00 (0.00 MB/s)  \n", 67},
        MeterCase{"terminal_one_column_wider_than_text", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. ETA: 00:00:00 (0.00 MB/s)\n", 65},
        // A text longer than the width - 1 drops the speed, then the time left, then is cut.
        MeterCase{"terminal_as_wide_as_text_drops_speed", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. ETA: 00:00:00     \n", 64},
        MeterCase{"sixty_columns_drop_speed", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. ETA: 00:00:00     \n", 60},
        MeterCase{"text_without_speed_just_fits", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. ETA: 00:00:00\n", 53},
        MeterCase{"text_without_speed_too_wide_drops_time_left", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed.     \n", 52},
        MeterCase{"terminal_narrower_than_text", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% completed. \n", 40},
        MeterCase{"terminal_narrower_than_count_cuts_text", 4.0 * B, false, {{B, 5}},
                  "\rChecked 524,288 bytes - 25% c\n", 30},
        MeterCase{"unknown_size_drops_speed", -1, false, {{B, 5}},
                  "\rChecked 524,288 bytes - size unknown   \n", 40},
        // Every refresh is cut on its own; the blanks still cover the line before.
        MeterCase{"every_refresh_cut", 2.0 * B, false, {{B, 5}, {B, 10}, {B, 20}},
                  "\rChecked 524,288 bytes - 50% completed. ETA: 00:00:00     "
                  "\rChecked 1,048,576 bytes - 100% completed. ETA: 00:00:00    "
                  "\rChecked 1,572,864 bytes - size unknown (50.00 MB/s)     \n",
                  60},
        // A line much shorter than the one before gets blanks enough to cover all of it.
        MeterCase{"shorter_line_blanks_the_longer_one", 2.0 * B, false, {{B, 5}, {B, 10}, {B, 20}},
                  [] {
                      const std::string longer = "Checked 1,048,576 bytes - 100% completed. ETA: 00:00:00 (100.00 MB/s)";
                      const std::string shorter = "Checked 1,572,864 bytes - size unknown (50.00 MB/s)";
                      return line("524,288", 50, "00:00:00", "0.00") + "\r" + longer + "     \r" + shorter +
                             std::string(longer.size() - shorter.size(), ' ') + "\n";
                  }(),
                  80}),
    [](const testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

}  // namespace

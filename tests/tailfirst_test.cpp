// -tailfirst: the window read from its end, stopping at the last data, with the same result as
// a forward scan; the whole tool on images made on the fly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "run.h"
#include "tables.h"

namespace {

constexpr std::uint64_t B = 524288;
constexpr std::uint64_t MiB = 1 << 20;
const std::string TOOK = "Time taken : 00:00:00\n";

struct TailCase {
    const char* name;
    std::uint64_t size;
    Bytes bytes;
    bool sparse;                    // holes where no byte is written; else every byte written
    std::vector<std::string> args;  // after the image
    std::string count;              // the bytes the summary line shows as checked (holes passed over
                                    // count too); empty: not checked
    std::string result;             // the result file's content
    std::function<void(const std::string&)> table = nullptr;  // writes a partition table into the image
};

std::ostream& operator<<(std::ostream& os, const TailCase& c)
{
    return os << c.name;
}

class TailFirst : public testing::TestWithParam<TailCase> {};

// A GPT over an image of 16 MiB, its partition from LBA 2048 to 30000.
void gpt_16_mib(const std::string& path)
{
    tables::write_gpt(path, 512, 32768, {{2048, 30000}});
}

TEST_P(TailFirst, SameResultReadingLess)
{
    const TailCase& c = GetParam();
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), c.size, c.bytes, !c.sparse);
    if (c.table)
        c.table(image);
    struct stat sb;
    if (c.sparse && (stat(image.c_str(), &sb) != 0 || static_cast<std::uint64_t>(sb.st_blocks) * 512 >= c.size))
        GTEST_SKIP() << "the file system here made no hole in " << image;
    if (!c.sparse && (stat(image.c_str(), &sb) != 0 || static_cast<std::uint64_t>(sb.st_blocks) * 512 < c.size))
        GTEST_SKIP() << "the file system here made holes of the zeros written to " << image;

    std::string results[2], outs[2];
    for (int tail = 0; tail < 2; ++tail) {
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (tail)
            args.push_back("-tailfirst");
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        results[tail] = read_file(dir.path("res.txt"));
        outs[tail] = after_banner(r.out);
    }
    EXPECT_EQ(results[0], c.result) << "forwards";
    EXPECT_EQ(results[1], c.result) << "-tailfirst";
    // Everything but the summary line is the same.
    EXPECT_EQ(without_summary(outs[1]), without_summary(outs[0]));
    // Under wine no file is sparse, so every byte below the data is read instead.
    if (!c.count.empty() && !(c.sparse && under_wine())) {
        EXPECT_EQ(summary_of(outs[1]), "\rChecked " + c.count + " bytes - 100% completed. (# MB/s)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TailFirst,
    testing::Values(
        TailCase{"data_in_the_last_byte_reads_one_block", 8 * B, {{8 * B - 1, 1}}, false, {}, "524,288", "-1"},
        TailCase{"all_empty_reads_every_block", 8 * B, {}, false, {}, "4,194,304", "0"},
        TailCase{"partial_top_block", 8 * B + 700, {{8 * B - 1, 1}}, false, {}, "524,988", "8192"},
        // A file without holes whose size is whole pages: blocks below the top one still end at
        // multiples of a block.
        TailCase{"top_block_of_whole_pages", 8 * B + 4096, {{4 * B + 5000, 1}}, false, {}, "2,101,248", "4106"},
        TailCase{"sector_spans_the_blocks_where_it_stops", 8 * B, {{7 * B - 1, 1}}, false, {"-sectorsize", "1000"},
                 "1,048,576", "3671"},
        TailCase{"sector_spans_the_blocks_data_above", 8 * B, {{7 * B, 1}}, false, {"-sectorsize", "1000"}, "524,288",
                 "3671"},
        TailCase{"sector_larger_than_a_block", 8 * B, {{3 * B + 5, 1}}, false, {"-sectorsize", "1048576"}, "2,621,440",
                 "2"},
        TailCase{"window", 8 * B, {{100, 1}, {3 * B, 1}, {6 * B, 1}}, false, {"-begincrop", "1", "-endcrop", "4096"},
                 "524,288", "3072"},
        TailCase{"window_end_past_the_image", 4 * B, {{B, 1}}, false, {"-endcrop", "100000"}, "", "1025"},
        TailCase{"pad_byte", 4 * B, {{B, 0xff}, {3 * B, 9}}, false, {"-pad", "0"}, "524,288", "3073"},
        TailCase{"sparse_data_in_the_middle", 64 * MiB, {{32 * MiB + 600, 1}}, true, {}, "", "65538"},
        TailCase{"sparse_window_ends_inside_a_hole", 64 * MiB, {{MiB, 1}, {40 * MiB, 2}}, true, {"-endcrop", "40000"}, "",
                 "2049"},
        TailCase{"sparse_all_hole", 64 * MiB, {}, true, {}, "67,108,864", "0"},
        TailCase{"sparse_fullscan", 16 * MiB, {{MiB, 1}}, true, {"-fullscan"}, "15,728,640", "2049"},
        TailCase{"sparse_pad_makes_holes_data", 16 * MiB,
                 [] {
                     Bytes b;
                     for (std::uint64_t at = 16 * MiB - 4096; at < 16 * MiB; ++at)
                         b.push_back({at, 0xff});
                     return b;
                 }(),
                 true, {"-pad", "255"}, "2,101,248", "32760"},
        // A GPT's backup table at the end is set aside: the scan stops at the block that holds
        // the last data before it, as it stops without a table.
        TailCase{"gpt_backup_table_set_aside", 16 * MiB, {{3 * MiB + 5, 1}}, false, {"-gpt"}, "13,631,488", "6145",
                 gpt_16_mib},
        TailCase{"sparse_gpt_backup_table_set_aside", 16 * MiB, {{3 * MiB + 5, 1}}, true, {"-gpt"}, "13,631,488",
                 "6145", gpt_16_mib},
        // With a pad byte nothing is set aside: the backup table in the erased bytes at the end
        // is data, and the top block settles the answer.
        TailCase{"gpt_with_pad_sets_nothing_aside", 16 * MiB, {}, false, {"-pad", "255"}, "524,288", "-1",
                 [](const std::string& path) {
                     tables::into_file(path)(12 * MiB, std::string(4 * MiB, '\xff'));
                     gpt_16_mib(path);
                 }},
        // Nor in a window, even one that ends at the image's end: its table is not read, the
        // backup table at its end is data, and the top block settles the answer.
        TailCase{"gpt_in_a_window_sets_nothing_aside", 16 * MiB, {{3 * MiB + 5, 1}}, false, {"-endcrop", "32768"},
                 "524,288", "-1", gpt_16_mib}),
    [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST(TailFirstStream, ReadsFromTheStartWithAWarning)
{
    std::string data(3 * B, '\0');
    data[B + 7] = 1;
    RunOptions options;
    options.feeder = chunked_feeder(data, {4099});
    RunResult r = run_tool({"-", "-tailfirst", "-noprogress"}, options);
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 0 --> End\n"
                                   "Warning: -tailfirst needs a file or a device; reading from the start\n"
                                   "\rChecked 1,572,864 bytes - size unknown. (# MB/s)\n" +
                                       TOOK + " - Empty space found at sector 1025\n");
    EXPECT_EQ(r.status, 0);
}

// The progress line: the percentage counts against the whole window, and the stop shows 100 %.
TEST(TailFirstProgress, StopShowsTheCountAndAll)
{
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 8 * B, {{6 * B + 3, 1}}, true);
    RunResult r = run_tool({image, "-tailfirst"});
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 0 --> End\n"
                                   "\rChecked 524,288 bytes - 12% completed. ETA: 00:00:00 (# MB/s)     "
                                   "\rChecked 1,048,576 bytes - 100% completed. ETA: 00:00:00 (# MB/s)     \n" +
                                       TOOK + " - Empty space found at sector 6145\n");
}

// A scan slowed down (each read waits) stops at data near the window's top: the rate would still
// give seconds left for the rest of the window, but the closing line shows none, and 100 %.
// With -noprogress the summary line shows the count and 100 %.
TEST(TailFirstProgress, StopShowsNoTimeLeft)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: the fault shim, which slows the reads, is a Linux library";
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 40 * B, {{36 * B + 3, 1}}, true);
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=100"});
    RunResult r = run_tool({image, "-tailfirst"}, options);
    const std::string out = after_banner(r.out);
    const std::string head = "Using default sector size of 512\nSectors: 0 --> End\n"
                             "\rChecked 524,288 bytes - 2% completed. ETA: ";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(summary_of(out), "\rChecked 2,097,152 bytes - 100% completed. ETA: 00:00:00 (# MB/s)     ") << out;
    EXPECT_EQ(out.substr(out.find('\n', out.rfind("\rChecked "))), "\n" + TOOK + " - Empty space found at sector 36865\n");
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_tool({image, "-tailfirst", "-noprogress"}, options);
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 0 --> End\n"
                                   "\rChecked 2,097,152 bytes - 100% completed. (# MB/s)\n" +
                                       TOOK + " - Empty space found at sector 36865\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

struct TailFault {
    const char* name;
    std::vector<std::string> faults;
    std::string err;
    int status;
    std::string result;
    std::string progress = "\rChecked 524,288 bytes - 12% completed. ETA: 00:00:00 (# MB/s)     \n";  // of a failed scan
};

std::ostream& operator<<(std::ostream& os, const TailFault& c)
{
    return os << c.name;
}

class TailFirstFaults : public testing::TestWithParam<TailFault> {};

// 8 blocks, the last data in the fourth: reading from the end takes four blocks. A read error in
// the head, read first for the table, ends the scan before any progress.
TEST_P(TailFirstFaults, ReportedAsForwards)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: the fault shim is preloaded into Linux programs";
    const TailFault& c = GetParam();
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 8 * B, {{4 * B - 1, 1}, {3 * B, 2}}, true);
    RunOptions options;
    options.env = fault_env(c.faults);
    RunResult r = run_tool({image, "-tailfirst", "-result", dir.path("res.txt")}, options);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.path("res.txt")), c.result);
    if (c.status != 0) {
        EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 0 --> End\n" + c.progress);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TailFirstFaults,
    testing::Values(TailFault{"error_on_the_way_back", {"FAULT_FAIL_AFTER=" + std::to_string(2 * B)},
                              "Error reading source image: Input/output error\n", 1, ""},
                    TailFault{"error_in_the_head", {"FAULT_FAIL_AFTER=0"}, "Error reading source image: Input/output error\n",
                              1, "", ""},
                    TailFault{"short_reads_go_on", {"FAULT_SHORT=4099"}, "", 0, "4096"},
                    TailFault{"odd_short_reads_go_on", {"FAULT_SHORT=511"}, "", 0, "4096"},
                    TailFault{"interrupted_reads_retried", {"FAULT_EINTR=2"}, "", 0, "4096"}),
    [](const testing::TestParamInfo<TailFault>& info) { return std::string(info.param.name); });

}  // namespace

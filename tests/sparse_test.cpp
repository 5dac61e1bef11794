// Sparse images: the holes that the file system reports are counted as zeros without being
// read, with the same results as reading every byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// True when the file at path has fewer blocks allocated than its size needs.
bool is_sparse(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && static_cast<std::uint64_t>(sb.st_blocks) * 512 <
                                                static_cast<std::uint64_t>(sb.st_size);
}

struct SparseCase {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::string>> writes;  // data written at offsets
    std::vector<std::string> args;                              // after the image
    std::string result;                                         // the result file's content
};

std::ostream& operator<<(std::ostream& os, const SparseCase& c)
{
    return os << c.name;
}

class SparseLayouts : public testing::TestWithParam<SparseCase> {};

TEST_P(SparseLayouts, SameWithAndWithoutFullScan)
{
    const SparseCase& c = GetParam();
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), c.size);
    for (const auto& [offset, data] : c.writes)
        write_at(image, offset, data);
    if (!is_sparse(image))
        GTEST_SKIP() << "the file system here made no hole in " << image;

    // Holes skipped; every byte read; and the fallbacks to reading where SEEK_DATA fails with
    // something other than ENXIO, or SEEK_HOLE fails; forwards and from the end. Reading from
    // the end checks fewer bytes, so its summary line is left out of the comparison.
    struct Way {
        const char* name;
        bool full;
        std::vector<std::string> faults;
        bool tail = false;
    };
    const Way ways[] = {{"holes skipped", false, {}},
                        {"-fullscan", true, {}},
                        {"SEEK_DATA fails", false, {"FAULT_SEEK_DATA=5"}},
                        {"SEEK_HOLE fails", false, {"FAULT_SEEK_HOLE=22"}},
                        {"-tailfirst", false, {}, true},
                        {"-tailfirst, SEEK_DATA fails", false, {"FAULT_SEEK_DATA=5"}, true},
                        {"-tailfirst, SEEK_HOLE fails", false, {"FAULT_SEEK_HOLE=22"}, true}};
    RunResult first;
    for (const Way& way : ways) {
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (way.full)
            args.push_back("-fullscan");
        if (way.tail)
            args.push_back("-tailfirst");
        RunOptions options;
        if (!way.faults.empty())
            options.env = fault_env(way.faults);
        RunResult r = run_tool(args, options);
        EXPECT_EQ(r.status, 0) << way.name << ": " << r.err;
        EXPECT_EQ(read_file(dir.path("res.txt")), c.result) << way.name;
        if (&way == &ways[0]) {
            first = r;
            continue;
        }
        if (way.tail)
            EXPECT_EQ(without_summary(after_banner(r.out)), without_summary(after_banner(first.out))) << way.name;
        else
            EXPECT_EQ(after_banner(r.out), after_banner(first.out)) << way.name;
        EXPECT_EQ(r.err, first.err) << way.name;
    }
}

const std::string DATA(4096, 'd');

INSTANTIATE_TEST_SUITE_P(
    Table, SparseLayouts,
    testing::Values(
        SparseCase{"data_then_trailing_hole", 64 * MiB, {{0, "x"}}, {}, "1"},
        SparseCase{"hole_then_data_at_end", 32 * MiB + 4096, {{32 * MiB, DATA}}, {}, "-1"},
        SparseCase{"hole_data_hole", 64 * MiB, {{32 * MiB + 600, "x"}}, {}, std::to_string((32 * MiB + 1024) / 512)},
        SparseCase{"hole_ends_inside_sector_1000", 8 * MiB, {{MiB + 10, "x"}}, {"-sectorsize", "1000"}, "1049"},
        SparseCase{"hole_starts_inside_sector_1000", 8 * MiB, {{MiB - 1, "x"}}, {"-sectorsize", "1000"}, "1049"},
        SparseCase{"sector_larger_than_hole_gaps", 8 * MiB, {{MiB + 5, "x"}, {3 * MiB, std::string(1, '\0')}},
                   {"-sectorsize", "3000000"}, "1"},
        SparseCase{"window_starts_in_hole", 64 * MiB, {{40 * MiB, "x"}}, {"-begincrop", "1000"},
                   std::to_string(40 * MiB / 512 + 1 - 1000)},
        SparseCase{"window_ends_in_hole", 64 * MiB, {{MiB, "x"}, {40 * MiB, "y"}}, {"-endcrop", "40000"},
                   std::to_string(MiB / 512 + 1)},
        SparseCase{"window_ends_inside_data_extent", 64 * MiB, {{32 * MiB, DATA}}, {"-endcrop", std::to_string((32 * MiB + 2048) / 512)},
                   "-1"},
        SparseCase{"window_inside_one_hole", 64 * MiB, {{MiB, "x"}, {60 * MiB, "y"}},
                   {"-begincrop", "10000", "-endcrop", "20000"}, "0"},
        SparseCase{"hole_then_partial_sector_with_data", 32 * MiB + 100, {{32 * MiB + 99, "x"}}, {}, "-1"},
        SparseCase{"hole_then_partial_zero_sector", 32 * MiB + 100, {{16 * MiB, "x"}}, {},
                   std::to_string(16 * MiB / 512 + 1)},
        SparseCase{"written_zeros_between_holes", 64 * MiB, {{MiB, "x"}, {8 * MiB, std::string(65536, '\0')}}, {},
                   std::to_string(MiB / 512 + 1)},
        SparseCase{"all_hole", 64 * MiB, {}, {}, "0"},
        // With another pad byte, holes are zeros and so data: never skipped as empty space.
        SparseCase{"pad_all_hole_is_data", 64 * MiB, {}, {"-pad", "255"}, "-1"},
        SparseCase{"pad_hole_then_pad_bytes", 8 * MiB, {{4 * MiB, std::string(4 * MiB, '\xff')}}, {"-pad", "255"},
                   std::to_string(4 * MiB / 512)},
        SparseCase{"all_hole_partial_sector", 64 * MiB + 1, {}, {"-sectorsize", "4096"}, "0"}),
    [](const testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// The holes are not read: a scan that may read only 1 MiB gets through a 1 GiB image that holds
// 4 KiB of data, where reading every byte fails.
TEST(SparseImage, HolesAreNotRead)
{
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 1024 * MiB);
    write_at(image, 512 * MiB, DATA);
    if (!is_sparse(image))
        GTEST_SKIP() << "the file system here made no hole in " << image;
    RunOptions options;
    options.env = fault_env({"FAULT_FAIL_AFTER=1048576"});
    RunResult skipped = run_tool({image, "-noprogress"}, options);
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find(" - Empty space found at sector " + std::to_string((512 * MiB + 4096) / 512) + "\n"),
              std::string::npos)
        << skipped.out;
    RunResult full = run_tool({image, "-noprogress", "-fullscan"}, options);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Error reading source image: Input/output error\n");
}

// More sectors than 32 bits can count: numbers above 2^32 are found and printed in full.
TEST(SparseImage, SectorNumbersBeyond32Bits)
{
    TempDir dir;
    const std::uint64_t sector = (1ull << 32) + 1000;
    std::string image = make_image(dir.path("disk.img"), 3ull << 40, {{sector * 512 + 7, 1}});
    if (!is_sparse(image))
        GTEST_SKIP() << "the file system here made no hole in " << image;
    struct Run {
        std::vector<std::string> args;
        std::string line;
        std::string result;
    };
    for (const Run& run : {Run{{}, " - Empty space found at sector 4294968297\n", "4294968297"},
                           Run{{"-begincrop", "4294967296"}, " - Empty space found at sector 4294967296 + 1001\n",
                               "1001"},
                           Run{{"-begincrop", "4294967296", "-endcrop", "4294968296"},
                               " - Empty space found at sector 4294967296 + 0\n", "0"}}) {
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), run.args.begin(), run.args.end());
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(run.line), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir.path("res.txt")), run.result);
    }
}

}  // namespace

// Reads that fail, come back short or are interrupted, injected into the whole tool; and the
// reading step's own short reads where reads must be aligned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "meter.h"
#include "platform.h"
#include "reader.h"
#include "run.h"

namespace {

constexpr std::uint64_t B = 524288;
const std::string DEF = "Using default sector size of 512\nSectors: 0 --> End\n";

struct FaultCase {
    const char* name;
    std::vector<std::string> env;   // the shim's settings
    std::vector<std::string> args;  // after the image
    std::string out;                // after the banner, speeds as #
    std::string err;
    int status;
    std::string result;             // the result file's content
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c)
{
    return os << c.name;
}

class Faults : public testing::TestWithParam<FaultCase> {};

// The image: 8 blocks, data in the last byte of the fourth and the first byte of the fifth.
TEST_P(Faults, ScanReportsOrSurvives)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 8 * B, {{4 * B - 1, 1}, {4 * B, 1}}, true);
    std::vector<std::string> args{image, "-result", dir.path("res.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.env = fault_env(c.env);
    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.path("res.txt")), c.result);
}

const std::string FOUND = "\rChecked 4,194,304 bytes - 100% completed. (# MB/s)\nTime taken : 00:00:00\n"
                          " - Empty space found at sector 4097\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    testing::Values(
        FaultCase{"error_mid_scan_ends_progress_line", {"FAULT_FAIL_AFTER=" + std::to_string(3 * B)}, {},
                  DEF + "\rChecked 524,288 bytes - 12% completed. ETA: 00:00:00 (# MB/s)     \n",
                  "Error reading source image: Input/output error\n", 1, ""},
        FaultCase{"error_mid_scan_quiet", {"FAULT_FAIL_AFTER=" + std::to_string(3 * B + 100)}, {"-noprogress"}, DEF,
                  "Error reading source image: Input/output error\n", 1, ""},
        FaultCase{"error_at_first_read", {"FAULT_FAIL_AFTER=0"}, {"-noprogress"}, DEF,
                  "Error reading source image: Input/output error\n", 1, ""},
        FaultCase{"short_reads_go_on", {"FAULT_SHORT=4099"}, {"-noprogress"}, DEF + FOUND, "", 0, "4097"},
        FaultCase{"odd_short_reads_go_on", {"FAULT_SHORT=511"}, {"-noprogress"}, DEF + FOUND, "", 0, "4097"},
        FaultCase{"one_byte_reads_go_on", {"FAULT_SHORT=1"}, {"-noprogress", "-endcrop", "16"},
                  "Using default sector size of 512\nSectors: 0 --> 16\n"
                  "\rChecked 8,192 bytes - 100% completed. (# MB/s)\nTime taken : 00:00:00\n"
                  " - Empty space found at sector 0\n",
                  "", 0, "0"},
        FaultCase{"interrupted_reads_retried", {"FAULT_EINTR=2"}, {"-noprogress"}, DEF + FOUND, "", 0, "4097"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An image that changes while it is scanned (each read slowed down) gives no result. Before the
// scan, the image's modification time is set to WHEN, so that a change that sets it again is
// seen whatever the clock shows.
const timespec WHEN = {1600000000, 250000000};

// Sets the modification time of the file at path to t; false unless the file system keeps it
// to the nanosecond.
bool set_mtime(const std::string& path, timespec t)
{
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    struct stat sb;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &sb) == 0 &&
           sb.st_mtim.tv_sec == t.tv_sec && sb.st_mtim.tv_nsec == t.tv_nsec;
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string&)> change;  // done to the image, given its path, during the scan
    std::vector<std::string> args = {};              // after the image
};

std::ostream& operator<<(std::ostream& os, const ChangeCase& c)
{
    return os << c.name;
}

class ChangedImage : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedImage, IsAnError)
{
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 8 * B, {{B, 1}}, true);
    if (!set_mtime(image, {WHEN.tv_sec, WHEN.tv_nsec + 1}) || !set_mtime(image, WHEN))
        GTEST_SKIP() << "the file system here doesn't keep modification times to the nanosecond";
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=60"});
    const auto change = GetParam().change;
    options.feeder = [change, image](pid_t, int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        change(image);
        close(fd);
    };
    // A scan that never ends (reading on where the image has shrunk) is killed.
    options.kill_after_ms = 20000;
    std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), DEF);
    EXPECT_EQ(r.err, "Error reading source image: the image changed during the scan\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedImage,
    testing::Values(
        ChangeCase{"appended", [](const std::string& path) { write_at(path, 8 * B, "x"); }},
        // Only the size tells: the time is put back, as touch -r does.
        ChangeCase{"appended_time_put_back",
                   [](const std::string& path) {
                       write_at(path, 8 * B, "x");
                       set_mtime(path, WHEN);
                   }},
        ChangeCase{"shrunk", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 1048576), 0); }},
        // From the end, the blocks past the new end read nothing.
        ChangeCase{"shrunk_reading_from_the_end",
                   [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 1048576), 0); },
                   {"-tailfirst"}},
        ChangeCase{"rewritten_in_place", [](const std::string& path) { write_at(path, 0, "y"); }},
        // Only the nanoseconds tell: same size, same second.
        ChangeCase{"rewritten_same_second",
                   [](const std::string& path) {
                       write_at(path, 0, "y");
                       set_mtime(path, {WHEN.tv_sec, WHEN.tv_nsec + 1});
                   }}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Where reads must be aligned (raw disks), the aligned read may run past the input's end: it is
// the end only when fewer bytes than wanted came, never when the bytes past them are missing.
TEST(AlignedReads, EndOnlyWhenBytesWantedAreMissing)
{
    struct Case {
        std::uint64_t pos, want;  // in a file of 5000 bytes, read in units of 4096
        std::int64_t got;
        bool at_end;
    };
    TempDir dir;
    const std::string path = make_image(dir.path("disk.img"), 5000, {{4499, 0x4A}, {4999, 0x5B}});
    for (const Case& c : {Case{0, 4500, 4500, false}, Case{0, 5000, 5000, false}, Case{4096, 904, 904, false},
                          Case{4500, 1000, 500, true}, Case{0, 6000, 5000, true}}) {
        const std::string what = std::to_string(c.pos) + " + " + std::to_string(c.want);
        ImageFile image;
        ASSERT_EQ(image_open(path.c_str(), &image), 0);
        image.align = 4096;
        Meter meter;
        Scan scan{image, c.pos, UINT64_MAX, ZeroRun{512}, meter, nullptr, nullptr, nullptr};
        const unsigned char* data = nullptr;
        bool at_end = !c.at_end;
        int err = 0;
        EXPECT_EQ(read_block(scan, static_cast<std::size_t>(c.want), &data, &at_end, &err), c.got) << what;
        EXPECT_EQ(at_end, c.at_end) << what;
        if (c.pos + c.got == 4500) {
            EXPECT_EQ(data[c.got - 1], 0x4A) << what;
        }
        if (c.pos + c.got == 5000) {
            EXPECT_EQ(data[c.got - 1], 0x5B) << what;
        }
        image_close(image);
    }
}

}  // namespace

// Images read through a pipe, from the standard input, from a FIFO and from a block device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t B = 524288;
const std::string DEF = "Using default sector size of 512\nSectors: 0 --> End\n";

// The image that the pipe tests send: 3 blocks and a partial sector, data around a block edge.
std::string image_bytes()
{
    std::string data(3 * B + 777, '\0');
    data[B - 1] = 1;
    data[B] = 2;
    data[2 * B + 4000] = 3;
    return data;
}

struct PipeCase {
    const char* name;
    std::vector<std::string> args;    // after the image
    std::vector<std::size_t> chunks;  // sizes the writer sends in turn
    std::string result;               // the result file's content
};

std::ostream& operator<<(std::ostream& os, const PipeCase& c)
{
    return os << c.name;
}

class PipeMatchesPath : public testing::TestWithParam<PipeCase> {};

TEST_P(PipeMatchesPath, SameResultAsTheFile)
{
    const PipeCase& c = GetParam();
    TempDir dir;
    const std::string data = image_bytes();
    std::string image = make_image(dir.path("disk.img"), data.size(), {}, true);
    write_at(image, 0, data);

    auto run = [&](const std::string& path, const RunOptions& options) {
        std::vector<std::string> args{path, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_tool(args, options);
        return std::make_pair(r, read_file(dir.path("res.txt")));
    };
    auto [by_path, path_result] = run(image, {});
    RunOptions piped;
    piped.feeder = chunked_feeder(data, c.chunks, 7, 2);
    auto [by_pipe, pipe_result] = run("-", piped);

    EXPECT_EQ(by_path.status, 0) << by_path.err;
    EXPECT_EQ(by_pipe.status, 0) << by_pipe.err;
    EXPECT_EQ(path_result, c.result);
    EXPECT_EQ(pipe_result, c.result);
    // A pipe's size is unknown: no size warning, and no percentage without a window end.
    // Otherwise the console text is the same.
    std::string expected = after_banner(by_path.out);
    if (std::size_t at = expected.find("Warning: "); at != std::string::npos)
        expected.erase(at, expected.find('\n', at) + 1 - at);
    bool has_end = std::find(c.args.begin(), c.args.end(), "-endcrop") != c.args.end();
    if (std::size_t at = expected.find("% completed."); !has_end && at != std::string::npos) {
        std::size_t from = expected.rfind(" - ", at) + 3;
        expected.replace(from, at + 12 - from, "size unknown.");
    }
    EXPECT_EQ(after_banner(by_pipe.out), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipeMatchesPath,
    testing::Values(PipeCase{"whole", {}, {}, "2056"},
                    PipeCase{"odd_chunks", {}, {1, 4099, 511, 65536, 3, 524287}, "2056"},
                    PipeCase{"sector_1000_odd_chunks", {"-sectorsize", "1000"}, {999, 1, 1001, 70000}, "1053"},
                    PipeCase{"begincrop", {"-begincrop", "5"}, {1, 4099, 511}, "2051"},
                    PipeCase{"endcrop_after_block_edge", {"-endcrop", "2049"}, {4099, 1}, "1025"},
                    PipeCase{"endcrop_at_block_edge", {"-endcrop", "1024"}, {4099, 1}, "-1"},
                    PipeCase{"window", {"-begincrop", "1000", "-endcrop", "3000"}, {3, 65536}, "1056"},
                    PipeCase{"window_past_data", {"-begincrop", "3000", "-endcrop", "9000"}, {1000}, "0"}),
    [](const testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    std::string data;               // what the pipe carries
    std::vector<std::string> args;  // after "-"
    std::string out;                // after the banner, speeds as #
    int status;
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c)
{
    return os << c.name;
}

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, PrintsAndExits)
{
    const StreamCase& c = GetParam();
    std::vector<std::string> args{"-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.feeder = chunked_feeder(c.data, {4096});
    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

const std::string TOOK = "Time taken : 00:00:00\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    testing::Values(
        StreamCase{"unknown_size_progress_ends_with_final_count", std::string(2 * B, '\0'), {},
                   DEF + "\rChecked 524,288 bytes - size unknown (# MB/s)     "
                         "\rChecked 1,048,576 bytes - size unknown (# MB/s)     \n" + TOOK +
                       " - Empty space found at sector 0\n",
                   0},
        StreamCase{"unknown_size_summary", std::string(5000, '\0') + "x", {"-noprogress"},
                   DEF + "\rChecked 5,001 bytes - size unknown. (# MB/s)\n" + TOOK +
                       " - No Empty space found at the end of the file!\n",
                   0},
        // Bytes that a text-mode read would change: 0x1A (end of file to Windows) and CR LF.
        StreamCase{"binary_bytes_kept", [] {
                       std::string data(4096, '\0');
                       data[600] = 0x1a;
                       data[1500] = '\r';
                       data[1501] = '\n';
                       return data;
                   }(),
                   {"-noprogress"},
                   DEF + "\rChecked 4,096 bytes - size unknown. (# MB/s)\n" + TOOK + " - Empty space found at sector 3\n", 0},
        StreamCase{"empty_stream", "", {"-noprogress"},
                   DEF + "\rChecked 0 bytes - size unknown. (# MB/s)\n" + TOOK +
                       " - No Empty space found at the end of the file!\n",
                   0},
        StreamCase{"shorter_than_window_start", std::string(10 * 512, '\0'), {"-begincrop", "20"},
                   "Using default sector size of 512\nSectors: 20 --> End\n"
                   "Error - Filesize is smaller then crop begin!\n",
                   1},
        StreamCase{"shorter_than_window_start_with_end", std::string(10 * 512, '\0'),
                   {"-begincrop", "20", "-endcrop", "30"},
                   "Using default sector size of 512\nSectors: 20 --> 30\n"
                   "Error - Filesize is smaller then crop begin!\n",
                   1},
        StreamCase{"ends_at_window_start", std::string(10 * 512, '\0'), {"-begincrop", "10"},
                   "Using default sector size of 512\nSectors: 10 --> End\n"
                   "Error - Filesize is smaller then crop begin!\n",
                   1},
        StreamCase{"negative_window_start", std::string(10 * 512, '\0'), {"-begincrop", "-2", "-endcrop", "5"},
                   "Using default sector size of 512\nSectors: -2 --> 5\nError - Fileseek for Begin Crop!\n", 1}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(StandardInput, RegularFileHasItsSize)
{
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 20 * 512, {{3 * 512, 1}}, true);
    RunOptions options;
    options.stdin_path = image;
    RunResult r = run_tool({"-", "-begincrop", "2", "-noprogress"}, options);
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 2 --> End\n"
                                   "\rChecked 9,216 bytes - 100% completed. (# MB/s)\n" +
                                       TOOK + " - Empty space found at sector 2 + 2\n");
    EXPECT_EQ(r.status, 0);
}

// A redirected file is read from where the standard input stands, as cat reads it; the window
// and the size count from there. So it is from the end (-tailfirst): the blocks it reads from
// memory or not, and the data extents of a sparse file, all lie after that point, where the
// bytes before it (here one at 10) would give other numbers.
TEST(StandardInput, RedirectedFileStartsWhereItStands)
{
    TempDir dir;
    const std::uint64_t MiB = 1 << 20;
    struct Run {
        std::vector<std::string> args;
        std::vector<std::string> faults;
        std::string out;
    };
    const std::string whole = DEF + "\rChecked 1,048,576 bytes - 100% completed. (# MB/s)\n" + TOOK +
                              " - Empty space found at sector 2\n";
    const std::string cropped = "Using default sector size of 512\nSectors: 1 --> End\n"
                                "\rChecked 1,048,064 bytes - 100% completed. (# MB/s)\n" +
                                TOOK + " - Empty space found at sector 1 + 1\n";
    const std::vector<Run> runs = {Run{{}, {}, whole},
                                   Run{{"-begincrop", "1"}, {}, cropped},
                                   Run{{"-tailfirst"}, {}, whole},
                                   Run{{"-tailfirst", "-begincrop", "1"}, {}, cropped},
                                   Run{{"-tailfirst", "-fullscan"}, {}, whole},
                                   Run{{"-tailfirst"}, {"FAULT_NOT_CACHED=1"}, whole},
                                   Run{{"-tailfirst", "-begincrop", "1"}, {"FAULT_NOT_CACHED=1"}, cropped}};
    for (const bool dense : {true, false}) {
        if (!dense && under_wine())
            continue;  // no file is sparse there: the same runs again
        std::string image = make_image(dir.path("disk.img"), 2 * MiB, {{10, 1}, {MiB + 600, 1}}, dense);
        for (const Run& run : runs) {
            if (!run.faults.empty() && under_wine())
                continue;  // the fault shim is a Linux library
            RunOptions options;
            options.stdin_path = image;
            options.stdin_offset = MiB;
            options.env = run.faults.empty() ? std::vector<std::string>{} : fault_env(run.faults);
            std::vector<std::string> args{"-", "-noprogress"};
            args.insert(args.end(), run.args.begin(), run.args.end());
            RunResult r = run_tool(args, options);
            SCOPED_TRACE((dense ? "written out, " : "sparse, ") + testing::PrintToString(args));
            EXPECT_EQ(after_banner(r.out), run.out);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

TEST(StandardInput, FifoByPath)
{
    TempDir dir;
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        std::string data(3000, '\0');
        data[700] = 1;
        EXPECT_EQ(write(fd, data.data(), data.size()), 3000);
        close(fd);
    });
    RunResult r = run_tool({fifo, "-noprogress", "-begincrop", "1"});
    writer.join();
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 1 --> End\n"
                                   "\rChecked 2,488 bytes - size unknown. (# MB/s)\n" +
                                       TOOK + " - Empty space found at sector 1 + 1\n");
    EXPECT_EQ(r.status, 0);
}

// The warning of a size that is no multiple of the sector size counts the bytes from where the
// standard input stands, as the scan does: 1 MiB + 300 bytes read from byte 300 on are whole
// sectors; read from the start, or from byte 100, they are not.
TEST(StandardInput, SizeWarningCountsFromWhereItStands)
{
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), (1 << 20) + 300, {{400, 1}}, true);
    for (const auto& [offset, warned] : {std::pair{300, false}, std::pair{0, true}, std::pair{100, true}}) {
        RunOptions options;
        options.stdin_path = image;
        options.stdin_offset = offset;
        const RunResult r = run_tool({"-", "-noprogress"}, options);
        SCOPED_TRACE("from byte " + std::to_string(offset));
        EXPECT_EQ(r.out.find("Warning: Size of file is not a multiply of sector size (512)\n") != std::string::npos,
                  warned)
            << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// "-" on a terminal: refused at once, since nothing would come but what a user types. The
// terminal is a pseudo-terminal's side; a run that waits is killed and fails.
TEST(StandardInput, TerminalIsRefusedAtOnce)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: a Linux pseudo-terminal is no Windows console";
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    RunOptions options;
    options.stdin_path = ptsname(master);
    options.kill_after_ms = 10000;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-", "-noprogress"},
                                                  std::vector<std::string>{"-", "-tailfirst", "-result", "r.txt"}}) {
        TempDir dir;
        options.cwd = dir.path("");
        const RunResult r = run_tool(args, options);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(after_banner(r.out), "Using default sector size of 512\nSectors: 0 --> End\n");
        EXPECT_EQ(r.err, "Error opening source image: the standard input is a terminal; pipe an image into it\n");
        EXPECT_EQ(r.status, 1);
    }
    close(master);
}

// A block device: its capacity is the image's size. Needs loop devices (root).
TEST(BlockDevice, LoopDeviceScansLikeItsFile)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: Linux loop devices are no Windows disks";
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 4 * B, {{B + 5, 1}}, true);
    const std::string device = attach_loop(image);
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup -r -f failed; it needs root)";
    Undo detach(detach_loop_command(device));
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"-noprogress"}, "100% completed."},
        {{"-noprogress", "-begincrop", "1000"}, "100% completed."},
        {{"-noprogress", "-begincrop", "5000", "-endcrop", "6000"}, "0% completed."},
        {{"-noprogress", "-tailfirst"}, "100% completed."},
        {{"-noprogress", "-tailfirst", "-begincrop", "3", "-sectorsize", "1000"}, "100% completed."}};
    for (const auto& [args, shown] : runs) {
        std::vector<std::string> by_file{image}, by_device{device}, by_stdin{"-"};
        by_file.insert(by_file.end(), args.begin(), args.end());
        by_device.insert(by_device.end(), args.begin(), args.end());
        by_stdin.insert(by_stdin.end(), args.begin(), args.end());
        RunOptions from_device;
        from_device.stdin_path = device;
        RunResult f = run_tool(by_file), d = run_tool(by_device), in = run_tool(by_stdin, from_device);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(after_banner(d.out), after_banner(f.out));
        EXPECT_NE(d.out.find(" - " + shown), std::string::npos) << d.out;
        // The device as the standard input has its capacity too.
        EXPECT_EQ(in.status, 0) << in.err;
        EXPECT_EQ(after_banner(in.out), after_banner(f.out));
    }
}

struct SignalCase {
    int sig;
    int status;
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c)
{
    return os << "signal " << c.sig;
}

class StopSignals : public testing::TestWithParam<SignalCase> {};

// A feeder that sends nothing, and sends sig to the tool after ms milliseconds.
std::function<void(pid_t, int)> signal_after(int sig, int ms)
{
    return [sig, ms](pid_t pid, int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(pid, sig);
        close(fd);
    };
}

// A signal during a slow stream ends the scan: the progress line is ended, nothing more is
// printed, the result file stays empty.
// POSIX signals don't reach a Windows program under wine as console control events.
#define SKIP_UNDER_WINE_SIGNALS()                                                              \
    if (under_wine())                                                                          \
    GTEST_SKIP() << "not under wine: POSIX signals are not Windows console control events"

TEST_P(StopSignals, EndScanQuietly)
{
    SKIP_UNDER_WINE_SIGNALS();
    TempDir dir;
    RunOptions options;
    const int sig = GetParam().sig;
    options.feeder = [sig](pid_t pid, int fd) {
        std::string block(B, '\0');
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(B));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    };
    RunResult r = run_tool({"-", "-result", dir.path("res.txt")}, options);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(after_banner(r.out), DEF + "\rChecked 524,288 bytes - size unknown (# MB/s)     \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
}

// A signal while a regular file is scanned (each read slowed down) ends the scan the same way:
// forwards, and from the end with the blocks in memory or not (then the blocks are read the
// way a disk's are, asked for ahead).
TEST_P(StopSignals, EndFileScanQuietly)
{
    SKIP_UNDER_WINE_SIGNALS();
    TempDir dir;
    std::string image = make_image(dir.path("disk.img"), 20 * B, {{B, 1}}, true);
    struct Way {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> faults;
    };
    for (const Way& way : {Way{"forwards", {}, {}}, Way{"-tailfirst", {"-tailfirst"}, {}},
                           Way{"-tailfirst, not in memory", {"-tailfirst"}, {"FAULT_NOT_CACHED=1"}}}) {
        RunOptions options;
        std::vector<std::string> faults = way.faults;
        faults.push_back("FAULT_DELAY_MS=100");
        options.env = fault_env(faults);
        options.feeder = signal_after(GetParam().sig, 350);
        std::vector<std::string> args{image, "-result", dir.path("res.txt")};
        args.insert(args.end(), way.args.begin(), way.args.end());
        RunResult r = run_tool(args, options);
        EXPECT_EQ(r.status, GetParam().status) << way.name;
        // The time left depends on how fast the machine is; the rest is exact.
        const std::string out = after_banner(r.out);
        const std::string head = DEF + "\rChecked 524,288 bytes - 5% completed. ETA: ";
        EXPECT_EQ(out.substr(0, head.size()), head) << way.name << ": " << out;
        EXPECT_GE(out.size(), head.size() + 8) << way.name;
        EXPECT_EQ(out.substr(head.size() + 8), " (# MB/s)     \n") << way.name << ": " << out;
        EXPECT_EQ(r.err, "") << way.name;
        EXPECT_EQ(read_file(dir.path("res.txt")), "") << way.name;
    }
}

// A signal while a sparse image is scanned (its holes skipped, not read), coming with the read
// of an extent's last bytes, ends the scan the same way before the next extent is looked for:
// when the rest of the image is a hole, and when the window ends inside the hole that follows.
TEST_P(StopSignals, EndSparseScanBetweenExtents)
{
    SKIP_UNDER_WINE_SIGNALS();
    constexpr std::uint64_t MiB = 1 << 20;
    TempDir dir;
    // 20 MiB with a byte of data at the start of each of its first 16 MiB.
    Bytes data;
    for (std::uint64_t k = 0; k < 16; ++k)
        data.push_back({k * MiB + 100, static_cast<unsigned char>(k + 1)});
    const std::string image = make_image(dir.path("disk.img"), 20 * MiB, data);
    struct Way {
        const char* name;
        std::uint64_t signal_at;         // the byte whose read brings the signal
        std::vector<std::string> args;   // after the image, -noprogress and -result
        std::string out;                 // after the banner
    };
    for (const Way& way : {Way{"last extent, a hole to the end", 15 * MiB + 100, {}, DEF},
                           Way{"window ends in the hole after the extent", 7 * MiB + 100, {"-endcrop", "15360"},
                               "Using default sector size of 512\nSectors: 0 --> 15360\n"}}) {
        RunOptions options;
        options.env = fault_env({"FAULT_RAISE_ON_READ=" + std::to_string(way.signal_at) + ":" +
                                 std::to_string(GetParam().sig)});
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), way.args.begin(), way.args.end());
        RunResult r = run_tool(args, options);
        EXPECT_EQ(r.status, GetParam().status) << way.name;
        EXPECT_EQ(after_banner(r.out), way.out) << way.name;
        EXPECT_EQ(r.err, "") << way.name;
        EXPECT_EQ(read_file(dir.path("res.txt")), "") << way.name;
    }
}

// A signal while the image is being opened (a FIFO that no one writes) acts as a stop. When the
// standard output is lost too, that is reported, but the status still says that the scan was
// stopped, not that it failed.
TEST_P(StopSignals, StopWhileOpening)
{
    SKIP_UNDER_WINE_SIGNALS();
    for (const bool lost_output : {false, true}) {
        SCOPED_TRACE(lost_output ? "standard output on /dev/full" : "standard output collected");
        TempDir dir;
        std::string fifo = dir.path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        RunOptions options;
        if (lost_output)
            options.stdout_path = "/dev/full";
        options.feeder = signal_after(GetParam().sig, 300);
        RunResult r = run_tool({fifo, "-result", dir.path("res.txt")}, options);
        EXPECT_EQ(r.status, GetParam().status);
        EXPECT_EQ(after_banner(r.out), lost_output ? "" : DEF);
        EXPECT_EQ(r.err, lost_output ? "Error writing standard output: No space left on device\n" : "");
        EXPECT_EQ(read_file(dir.path("res.txt")), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignals,
                         testing::Values(SignalCase{SIGINT, 130}, SignalCase{SIGTERM, 143}, SignalCase{SIGHUP, 129}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.sig == SIGINT    ? "sigint"
                                                : info.param.sig == SIGTERM ? "sigterm"
                                                                            : "sighup");
                         });

}  // namespace

// Child processes run by the platform layer: their argv as given, their exit status or signal,
// the end of their output, a program that can't start, a stop request while one runs, the
// descriptors they get, their end with the tool; finding a program by name; and holes punched
// into a written file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "run.h"

namespace {

// Runs argv (argv[0] the program's path) through run_program.
ChildRun run(const std::vector<std::string>& argv)
{
    std::vector<const char*> args;
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    ChildRun got;
    run_program(args[0], args.data(), &got);
    return got;
}

// The output a shell loop prints: "line 0" to "line <count - 1>", one a line.
std::string numbered_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

struct ChildCase {
    const char* name;
    std::vector<std::string> argv;
    ChildEnd end;
    int status;  // exit status or signal
    int error;   // for not_started
    std::string output;
    bool cut = false;
};

std::ostream& operator<<(std::ostream& os, const ChildCase& c)
{
    return os << c.name;
}

class Child : public testing::TestWithParam<ChildCase> {};

TEST_P(Child, EndsAsItSaysAndPrintsWhatItPrinted)
{
    const ChildCase& c = GetParam();
    const ChildRun got = run(c.argv);
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(c.end));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error, c.error) << error_text(got.error);
    EXPECT_EQ(std::string(got.output.text, got.output.size), c.output);
    EXPECT_EQ(got.output.cut, c.cut);
}

// Prints each of its arguments in brackets, one a line.
const std::string ECHO_ARGS = "for a; do printf '[%s]\\n' \"$a\"; done";

// The last lines of numbered_lines(2000) that fit in CHILD_OUTPUT_BYTES: 2000 lines are 18890 bytes.
std::string last_numbered_lines()
{
    const std::string all = numbered_lines(2000);
    std::size_t from = all.size() - CHILD_OUTPUT_BYTES;
    if (all[from - 1] != '\n')
        from = all.find('\n', from) + 1;
    return all.substr(from);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Child,
    testing::Values(
        ChildCase{"true", {"/bin/true"}, ChildEnd::exited, 0, 0, ""},
        ChildCase{"false", {"/bin/false"}, ChildEnd::exited, 1, 0, ""},
        ChildCase{"exit_7", {"/bin/sh", "-c", "exit 7"}, ChildEnd::exited, 7, 0, ""},
        // Each argument reaches the child as one, whatever a shell would make of it.
        ChildCase{"arguments_as_given",
                  {"/bin/sh", "-c", ECHO_ARGS, "sh", "a b", "'q' \"d\"", "x;y", "", "$HOME", "*", "a\\b"},
                  ChildEnd::exited,
                  0,
                  0,
                  "[a b]\n['q' \"d\"]\n[x;y]\n[]\n[$HOME]\n[*]\n[a\\b]\n"},
        // Both streams go into the one buffer, in the order written.
        ChildCase{"output_and_error_together",
                  {"/bin/sh", "-c", "echo out; echo err >&2; echo out2; exit 3"},
                  ChildEnd::exited,
                  3,
                  0,
                  "out\nerr\nout2\n"},
        ChildCase{"input_is_dev_null", {"/bin/sh", "-c", "cat; readlink /proc/self/fd/0"}, ChildEnd::exited, 0, 0,
                  "/dev/null\n"},
        ChildCase{"more_than_the_buffer",
                  {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; i=$((i+1)); done"},
                  ChildEnd::exited,
                  0,
                  0,
                  last_numbered_lines(),
                  true},
        ChildCase{"killed", {"/bin/sh", "-c", "echo bye; kill -KILL $$"}, ChildEnd::signaled, SIGKILL, 0, "bye\n"},
        // The tool's own stop requests are caught or held, never passed on to the child that way.
        ChildCase{"killed_by_sigterm", {"/bin/sh", "-c", "kill -TERM $$"}, ChildEnd::signaled, SIGTERM, 0, ""},
        ChildCase{"missing", {"/nonexistent/sectrail-no-such-program"}, ChildEnd::not_started, 0, ENOENT, ""},
        ChildCase{"not_runnable", {"/etc/passwd"}, ChildEnd::not_started, 0, EACCES, ""}),
    [](const testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

// The descriptors listed in /proc/self/fd by ls, one a line.
std::set<int> listed_fds(const std::string& out)
{
    std::set<int> fds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        fds.insert(std::stoi(line));
    return fds;
}

TEST(ChildDescriptors, OnlyItsStandardStreams)
{
    // Opened without close-on-exec, as a library or the tool's parent might leave one; well
    // above the number that ls takes for its own.
    const int low = open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    const int fd = fcntl(low, F_DUPFD, 57);
    close(low);
    ASSERT_GE(fd, 57);
    const ChildRun got = run({"/bin/ls", "/proc/self/fd"});
    close(fd);
    ASSERT_EQ(static_cast<int>(got.end), static_cast<int>(ChildEnd::exited));
    EXPECT_EQ(got.status, 0);
    std::set<int> fds = listed_fds(std::string(got.output.text, got.output.size));
    EXPECT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u) << got.output.text;
    for (int own : {0, 1, 2})
        fds.erase(own);
    // ls's own descriptor of /proc/self/fd is the one other.
    EXPECT_LE(fds.size(), 1u) << got.output.text;
    EXPECT_EQ(fds.count(fd), 0u) << got.output.text;
}

// Stop requests caught for one test: the former actions and stop_signal come back after it.
class StopRequests : public testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
            sigaction(SIGNALS[i], nullptr, &before_[i]);
        stop_signal = 0;
        catch_stop_requests();
    }
    void TearDown() override
    {
        for (int i = 0; i < 3; ++i)
            sigaction(SIGNALS[i], &before_[i], nullptr);
        stop_signal = 0;
    }

    // Runs the shell script, which prints its pid first, and raises SIGTERM in this process
    // 200 ms after it starts, from a thread of its own. Checks that the child was stopped and is
    // gone, waited for; returns the milliseconds from the stop request to the end.
    std::int64_t stop_child(const std::string& script)
    {
        std::thread raiser([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            raise(SIGTERM);
        });
        const std::int64_t raised = clock_ms() + 200;
        const ChildRun got = run({"/bin/sh", "-c", script});
        const std::int64_t took = clock_ms() - raised;
        raiser.join();
        EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(ChildEnd::stopped));
        EXPECT_EQ(stop_signal, SIGTERM);
        const pid_t pid = static_cast<pid_t>(std::atol(got.output.text));
        EXPECT_GT(pid, 0) << got.output.text;
        EXPECT_TRUE(pid > 0 && kill(pid, 0) != 0) << "the child is still there, or not waited for";
        return took;
    }

private:
    static constexpr int SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction before_[3];
};

TEST_F(StopRequests, EndAChildAndItIsWaitedFor)
{
    // SIGTERM ended it: no grace was waited out.
    EXPECT_LT(stop_child("echo $$; exec sleep 30"), CHILD_GRACE_MS);
}

TEST_F(StopRequests, AChildThatIgnoresSigtermIsKilledAfterTheGrace)
{
    const std::int64_t took = stop_child("trap '' TERM; echo $$; exec sleep 30");
    EXPECT_GE(took, CHILD_GRACE_MS);
    EXPECT_LT(took, CHILD_GRACE_MS + 2000);
}

TEST_F(StopRequests, NoChildStartsAfterOne)
{
    stop_signal = SIGINT;
    TempDir dir;
    const std::string mark = dir.path("ran");
    const ChildRun got = run({"/bin/sh", "-c", "touch \"$1\"", "sh", mark});
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(ChildEnd::stopped));
    EXPECT_FALSE(path_exists(mark.c_str()));
}

// Held stop requests, blocked in the tool, are not blocked in the child: it ends at SIGTERM.
TEST_F(StopRequests, HeldOnesAreNotHeldInTheChild)
{
    hold_stop_requests(true);
    const ChildRun got = run({"/bin/sh", "-c", "kill -TERM $$; echo still here"});
    hold_stop_requests(false);
    EXPECT_EQ(static_cast<int>(got.end), static_cast<int>(ChildEnd::signaled));
    EXPECT_EQ(got.status, SIGTERM);
}

// Sets an environment variable for one scope; the former value comes back after it.
class EnvSet {
public:
    EnvSet(const char* name, const std::string& value) : name_(name)
    {
        const char* was = std::getenv(name);
        had_ = was != nullptr;
        if (had_)
            before_ = was;
        setenv(name, value.c_str(), 1);
    }
    ~EnvSet()
    {
        if (had_)
            setenv(name_, before_.c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvSet(const EnvSet&) = delete;
    EnvSet& operator=(const EnvSet&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string before_;
};

// True when the process pid has ended: gone, or a zombie that its new parent has not reaped.
bool ended(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Why a card can't be made here, "" when it can.
std::string no_card_tools()
{
    return installed("sfdisk") && installed("mkfs.ext4") ? "" : "needs sfdisk and mkfs.ext4";
}

// A card image in dir with one partition, an ext4, and the programs e2fsck and resize2fs as
// stand-ins in dir's folder bin: each the script of its name in scripts (its first line
// included), else "exit 0". Returns the options that put bin first in PATH.
RunOptions card_with_stand_ins(const TempDir& dir, const std::map<std::string, std::string>& scripts)
{
    const std::string bin = dir.path("bin"), image = dir.path("card.img");
    EXPECT_EQ(shell("mkdir '" + bin + "' && truncate -s 32M '" + image + "' && echo 'start=2048, type=83' | sfdisk -q '" +
                    image + "' && mkfs.ext4 -q -F -E offset=1048576 '" + image + "' 31744k"),
              0);
    for (const std::string name : {"e2fsck", "resize2fs"}) {
        const std::string path = bin + "/" + name;
        const auto script = scripts.find(name);
        std::ofstream(path) << (script == scripts.end() ? "#!/bin/sh\nexit 0\n" : script->second);
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    }
    RunOptions options;
    options.env = {"PATH=" + bin + ":" + std::getenv("PATH")};
    options.kill_after_ms = 60000;
    return options;
}

// A whole -minimize run whose e2fsck or resize2fs, stand-ins first in PATH, kills the tool
// (SIGKILL) while it runs: the stand-in ends with the tool instead of sleeping on.
class ChildrenEndWithTheTool : public testing::TestWithParam<const char*> {};

TEST_P(ChildrenEndWithTheTool, KilledByItsSigkill)
{
    if (const std::string why = no_card_tools(); !why.empty())
        GTEST_SKIP() << why;
    const std::string killer = GetParam();
    TempDir dir;
    const std::string pid_file = dir.path("child.pid");
    const RunOptions options = card_with_stand_ins(
        dir, {{killer, "#!/bin/sh\necho $$ > '" + pid_file + "'\nkill -KILL $PPID\nexec sleep 30\n"}});
    const RunResult r = run_tool({dir.path("card.img"), "-out", dir.path("copy.img"), "-minimize", "-noprogress"}, options);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    const std::string text = read_file(pid_file);
    ASSERT_FALSE(text.empty()) << "the stand-in " << killer << " did not run: " << r.out << r.err;
    const pid_t child = static_cast<pid_t>(std::stol(text));
    for (int looks = 0; looks < 250 && !ended(child); ++looks)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(child)) << killer << " (" << child << ") runs on after the tool was killed";
    kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(EachChild, ChildrenEndWithTheTool, testing::Values("e2fsck", "resize2fs"));

// The lines that the stand-in e2fsck below prints before its last one: 40,000 of them, 520,000
// bytes, more than the tool reads in one look at the pipe.
std::string filler_lines()
{
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "filler " + std::to_string(10000 + i % 10000) + "\n";
    return text;
}

// What the error shows of output: its last CHILD_OUTPUT_BYTES in whole lines (the line cut at
// the front dropped, unless it is the only one), with a line feed at its end.
std::string shown(const std::string& output)
{
    std::string tail = output.size() > CHILD_OUTPUT_BYTES ? output.substr(output.size() - CHILD_OUTPUT_BYTES) : output;
    if (output.size() > CHILD_OUTPUT_BYTES && output[output.size() - CHILD_OUTPUT_BYTES - 1] != '\n') {
        const std::size_t lf = tail.find('\n');
        if (lf + 1 < tail.size())
            tail = tail.substr(lf + 1);
    }
    return tail.empty() || tail.back() == '\n' ? tail : tail + "\n";
}

struct OutputCase {
    const char* name;
    std::string script;  // the stand-in e2fsck, which exits with status 8 after its output
    std::string output;  // what it prints
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c)
{
    return os << c.name;
}

// The end of a failed child's output under the error, whatever its shape.
class ChildOutputUnderTheError : public testing::TestWithParam<OutputCase> {};

TEST_P(ChildOutputUnderTheError, IsItsLastWholeLines)
{
    const OutputCase& c = GetParam();
    if (const std::string why = no_card_tools(); !why.empty())
        GTEST_SKIP() << why;
    if (c.script.find("python3") != std::string::npos && !installed("python3"))
        GTEST_SKIP() << "needs python3";
    TempDir dir;
    const RunOptions options = card_with_stand_ins(dir, {{"e2fsck", c.script}});
    const RunResult r = run_tool({dir.path("card.img"), "-out", dir.path("copy.img"), "-minimize", "-noprogress"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error shrinking the copy: e2fsck could not mend the file system (status 8)\n" + shown(c.output));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildOutputUnderTheError,
    testing::Values(
        OutputCase{"last_line_without_a_line_feed", "#!/bin/sh\nprintf 'first line\\nlast line'\nexit 8\n",
                   "first line\nlast line"},
        // One line longer than what is kept, its line feed its last byte: its end is shown.
        OutputCase{"one_line_longer_than_kept",
                   "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\necho\nexit 8\n", std::string(5000, 'x') + "\n"},
        // All of it written into a pipe made large enough while the tool is stopped (SIGSTOP),
        // then the child exits, and a process of its own that holds no end of the pipe lets the
        // tool go on: most of it is still in the pipe when the tool finds the child ended.
        OutputCase{"left_in_the_pipe_at_the_exit",
                   "#!/usr/bin/env python3\nimport fcntl, os, signal, time\nfcntl.fcntl(1, 1031, 1 << 20)\n"
                   "tool = os.getppid()\nos.kill(tool, signal.SIGSTOP)\n"
                   "text = ''.join('filler %05d\\n' % (10000 + i % 10000) for i in range(40000)) + 'the last line\\n'\n"
                   "os.write(1, text.encode())\n"
                   "if os.fork() == 0:\n    os.close(1)\n    os.close(2)\n    time.sleep(0.3)\n"
                   "    os.kill(tool, signal.SIGCONT)\n    os._exit(0)\nos._exit(8)\n",
                   filler_lines() + "the last line\n"}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

struct FindCase {
    const char* name;
    std::string program;
    std::string path;   // PATH; "<dir>" stands for a folder with a file "sh" that can't be run
    std::string found;  // "" when none; "/...": ends with this
};

std::ostream& operator<<(std::ostream& os, const FindCase& c)
{
    return os << c.name;
}

class FindProgram : public testing::TestWithParam<FindCase> {};

TEST_P(FindProgram, InPathThenSbin)
{
    const FindCase& c = GetParam();
    TempDir dir;
    make_image(dir.path("sh"), 10, {{0, '#'}});  // mode 0644
    std::string path = c.path;
    if (const std::size_t at = path.find("<dir>"); at != std::string::npos)
        path.replace(at, 5, dir.path(""));
    EnvSet env("PATH", path);
    char out[PATH_BYTES] = "unchanged";
    const bool found = find_program(c.program.c_str(), out, sizeof out);
    EXPECT_EQ(found, !c.found.empty()) << out;
    if (found) {
        EXPECT_EQ(std::string(out), c.found);
        EXPECT_EQ(access(out, X_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindProgram,
    testing::Values(FindCase{"sh_in_path", "sh", "/nonexistent:/bin:/usr/bin", "/bin/sh"},
                    FindCase{"first_folder_wins", "sh", "/usr/bin:/bin", "/usr/bin/sh"},
                    FindCase{"e2fsck_in_usr_sbin", "e2fsck", "/bin", "/usr/sbin/e2fsck"},
                    FindCase{"e2fsck_without_path_folders", "e2fsck", "", "/usr/sbin/e2fsck"},
                    // A file that can't be run is passed over, and so is a folder of that name.
                    FindCase{"not_runnable_passed_over", "sh", "<dir>:/usr/bin", "/usr/bin/sh"},
                    FindCase{"folder_passed_over", "sbin", "/usr:/", ""},
                    FindCase{"nowhere", "sectrail-no-such-program", "/bin:/usr/bin", ""},
                    FindCase{"no_slash_in_name", "bin/sh", "/", ""},
                    FindCase{"empty_name", "", "/bin", ""}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(FindProgram, PathLongerThanTheBuffer)
{
    EnvSet env("PATH", "/bin");
    char fits[8];  // "/bin/sh" and its NUL
    EXPECT_TRUE(find_program("sh", fits, sizeof fits));
    EXPECT_STREQ(fits, "/bin/sh");
    char short_by_one[7];
    EXPECT_FALSE(find_program("sh", short_by_one, sizeof short_by_one));
}

// A folder of PATH that is relative, or empty (the current folder), is never looked in, even
// where it holds the program.
TEST(FindProgram, RelativeFoldersSkipped)
{
    char was[PATH_BYTES];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir("/usr/bin"), 0);
    char out[PATH_BYTES];
    bool found = false;
    {
        EnvSet env("PATH", "../bin::.");
        found = find_program("sh", out, sizeof out);
    }
    ASSERT_EQ(chdir(was), 0);
    EXPECT_FALSE(found) << out;
}

// The test file's byte at offset i: never zero, and different from its neighbours.
unsigned char pattern(std::uint64_t i)
{
    return static_cast<unsigned char>(1 + i % 251);
}

struct HoleCase {
    const char* name;
    std::uint64_t off, len;  // in a file of FILE_BYTES written bytes
};

constexpr std::uint64_t FILE_BYTES = 3 * 65536;

std::ostream& operator<<(std::ostream& os, const HoleCase& c)
{
    return os << c.name;
}

class PunchHole : public testing::TestWithParam<HoleCase> {};

TEST_P(PunchHole, ZerosWithoutSpaceAndTheRestKept)
{
    const HoleCase& c = GetParam();
    TempDir dir(test_build_folder());
    const std::string path = dir.path("copy.img");
    std::string bytes(FILE_BYTES, '\0');
    for (std::uint64_t i = 0; i < FILE_BYTES; ++i)
        bytes[i] = static_cast<char>(pattern(i));
    make_image(path, 0);
    write_at(path, 0, bytes);
    ImageWriter writer;
    writer.handle = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer.handle, 0);
    const int fd = static_cast<int>(writer.handle);
    ASSERT_EQ(writer_flush(writer), 0);
    struct stat before, after;
    ASSERT_EQ(fstat(fd, &before), 0);

    const int err = punch_hole(writer, c.off, c.len);
    ASSERT_EQ(err, 0) << error_text(err);
    ASSERT_EQ(fstat(fd, &after), 0);
    writer_close(writer);

    EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), FILE_BYTES);
    const std::string now = read_file(path);
    ASSERT_EQ(now.size(), FILE_BYTES);
    const std::uint64_t end = std::min(c.off + c.len, FILE_BYTES);
    for (std::uint64_t i = 0; i < FILE_BYTES; ++i) {
        const unsigned char want = i >= c.off && i < end ? 0 : pattern(i);
        ASSERT_EQ(static_cast<unsigned char>(now[i]), want) << "at " << i;
    }
    // Every whole block inside the range gave its space back.
    const std::uint64_t block = static_cast<std::uint64_t>(before.st_blksize);
    const std::uint64_t first = (c.off + block - 1) / block, last = end / block;
    const std::uint64_t freed = last > first ? (last - first) * block : 0;
    EXPECT_LE(static_cast<std::uint64_t>(after.st_blocks) * 512, static_cast<std::uint64_t>(before.st_blocks) * 512 - freed);
}

INSTANTIATE_TEST_SUITE_P(Table, PunchHole,
                         testing::Values(HoleCase{"aligned", 65536, 65536},
                                         HoleCase{"unaligned", 1000, 70000},
                                         HoleCase{"inside_one_block", 5000, 100},
                                         HoleCase{"from_the_start", 0, 8192},
                                         HoleCase{"past_the_end", 180000, 100000},
                                         HoleCase{"nothing", 4096, 0}),
                         [](const testing::TestParamInfo<HoleCase>& info) { return std::string(info.param.name); });

}  // namespace

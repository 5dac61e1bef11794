// -out, run as a whole process: its refusals, a copy that fails at each of its writes, flushes
// and its naming, a stop request during a copy, windows and -pad, a loop device, a 1 TiB sparse
// image, and an output on the disk being read. That the copy equals -cut on a copy for every
// real image is in cut_test.cpp, beside those images.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "run.h"
#include "tables.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;

const std::string SET_UP = "Using default sector size of 512\nSectors: 0 --> End\n";

template <typename Case>
std::string by_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Every case of a table below prints as its name.
template <typename Case>
    requires requires(const Case& c) { c.name; }
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

const char* const SHIM = "the fault shim is a Linux library";
const char* const LOOP = "Linux loop devices are no Windows disks";

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

// An image of 64 MiB with a GPT whose two partitions end at LBA 51200, data at the start of the
// first; made with sgdisk.
void make_gpt(const std::string& path, std::uint64_t size = 64 * MiB)
{
    make_image(path, size, {{2048 * 512 + 100, 0x5A}});
    ASSERT_EQ(shell("sgdisk -n 1:2048:+16M -n 2:0:+8M '" + path + "' >/dev/null 2>&1"), 0);
}

// What -cut makes of a copy of the image at path, by the Linux build, in the file at cut.
void cut_of_copy(const std::string& path, const std::string& cut)
{
    ASSERT_EQ(shell("cp --sparse=always '" + path + "' '" + cut + "'"), 0);
    ASSERT_EQ(shell("'" SECTRAIL_BIN "' '" + cut + "' -cut -noprogress >/dev/null"), 0);
}

// A command line that is refused before the image is read: what is set up in the folder first
// (by a shell command run there), the options after the image, and what the tool says.
struct Refusal {
    const char* name;
    std::string setup;              // shell command run in the folder ("" for none)
    std::vector<std::string> args;  // after the image; "@" is replaced by the folder
    std::string out;                // the output after the banner; "@" is replaced by the folder
    int status;
    bool on_wine = true;            // wine can show it too
    bool no_tmpfile = false;        // with a file system that has no unnamed files
    std::string err = "";           // the standard error
};

// The folder of dir, without a slash at its end.
std::string folder_of(const TempDir& dir)
{
    const std::string any = dir.path("x");
    return any.substr(0, any.size() - 2);
}

std::string with_folder(std::string text, const std::string& dir)
{
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, dir);
    return text;
}

class Refusals : public testing::TestWithParam<Refusal> {};

// Each refusal prints its text and exits with its status, creates nothing and changes nothing:
// the folder holds what it held, the image and the files set up are as they were.
TEST_P(Refusals, LeaveNothingBehind)
{
    const Refusal& c = GetParam();
    if (under_wine() && !c.on_wine)
        GTEST_SKIP() << "not under wine: it has no such file here";
    TempDir dir;
    const std::string folder = folder_of(dir);
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    if (!c.setup.empty()) {
        ASSERT_EQ(shell("cd '" + folder + "' && " + c.setup), 0);
    }
    const std::set<std::string> before = names_in(folder);
    const std::string content = capture("cd '" + folder + "' && ls -lA --time-style=full-iso . && stat -c %y . && cat * 2>/dev/null | md5sum");
    std::vector<std::string> args{image};
    for (const std::string& a : c.args)
        args.push_back(with_folder(a, folder));
    RunOptions options;
    options.cwd = folder;  // a relative name that the run would create is made here
    if (c.no_tmpfile && !under_wine())
        options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), with_folder(c.out, folder));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(names_in(folder), before);
    EXPECT_EQ(capture("cd '" + folder + "' && ls -lA --time-style=full-iso . && stat -c %y . && cat * 2>/dev/null | md5sum"), content);
}

std::vector<Refusal> refusals()
{
    const std::string exists = "\nOutput file @/out.img exists already!\n";
    const std::string too_long = "Error: " + system_text("File name too long") + "\n";
    return {
        {"output_is_a_file", "echo data > out.img", {"-out", "@/out.img"}, exists, 2},
        {"output_is_an_empty_file", "touch out.img", {"-out", "@/out.img"}, exists, 2},
        {"output_is_a_directory", "mkdir out.img", {"-out", "@/out.img"}, exists, 2},
        {"output_is_a_symbolic_link", "echo data > t && ln -s t out.img", {"-out", "@/out.img"}, exists, 2, false},
        {"output_is_a_dangling_symbolic_link", "ln -s nowhere out.img", {"-out", "@/out.img"}, exists, 2, false},
        {"output_is_a_device", "", {"-out", "/dev/null"}, "\nOutput file /dev/null exists already!\n", 2, false},
        {"output_is_the_image", "", {"-out", "@/disk.img"}, "\nOutput file @/disk.img exists already!\n", 2},
        {"output_is_the_result_file", "", {"-result", "@/res.txt", "-out", "@/res.txt"},
         "\nOutput file @/res.txt is the result file!\n", 2},
        {"result_file_is_the_output", "", {"-out", "@/res.txt", "-result", "@/res.txt"},
         "\nOutput file @/res.txt is the result file!\n", 2},
        {"result_file_is_the_output_by_another_path", "mkdir sub", {"-out", "@/res.txt", "-result", "@/sub/../res.txt"},
         "\nOutput file @/res.txt is the result file!\n", 2},
        {"out_with_cut", "", {"-out", "@/out.img", "-cut"}, "\n-cut or -out, not both!\n", 2},
        {"cut_with_out", "", {"-cut", "-out", "@/out.img"}, "\n-cut or -out, not both!\n", 2},
        {"out_dash", "", {"-out", "-"}, "\n-out needs a file name, not -!\n", 2},
        {"out_without_a_name", "", {"-out"}, "\nMissing value for option -out\n", 2},
        // A value of -out or -result that is empty or looks like an option names no file: the
        // option is refused as it is read, before anything is made or read.
        {"out_empty", "", {"-out", ""}, "\nOption -out needs a file name!\n", 2},
        {"out_an_option", "", {"-out", "-noprogress"}, "\nOption -out needs a file name, not -noprogress!\n", 2},
        {"out_an_option_before_a_result_file", "", {"-out", "-result", "@/res.txt"},
         "\nOption -out needs a file name, not -result!\n", 2},
        {"out_a_negative_number", "", {"-out", "-1"}, "\nOption -out needs a file name, not -1!\n", 2},
        {"out_an_option_after_a_word", "", {"stray", "-out", "-n"}, "\nOption -out needs a file name, not -n!\n", 2},
        {"result_empty", "", {"-result", ""}, "\nOption -result needs a file name!\n", 2},
        {"result_an_option", "", {"-result", "-noprogress"}, "\nOption -result needs a file name, not -noprogress!\n", 2},
        {"result_an_option_as_typed", "", {"-r", "-x", "-out", "@/out.img"}, "\nOption -r needs a file name, not -x!\n", 2},
        {"result_an_option_after_out", "", {"-out", "out.img", "-result", "-noprogress"},
         "\nOption -result needs a file name, not -noprogress!\n", 2},
        {"no_such_folder", "", {"-out", "@/nowhere/out.img"}, SET_UP + "\nCould not open file @/nowhere/out.img for writing!\n",
         1, true, false, "Error: " + std::string(under_wine() ? "Path not found." : "No such file or directory") + "\n"},
        {"name_too_long", "", {"-out", "@/" + std::string(300, 'n')},
         SET_UP + "\nCould not open file @/" + std::string(300, 'n') + " for writing!\n", 1, false, false, too_long},
        {"path_too_long", "", {"-out", "@/" + std::string(5000, 'p')},
         SET_UP + "\nCould not open file @/" + std::string(5000, 'p') + " for writing!\n", 1, false, false, too_long},
        {"temporary_name_taken", "echo data > out.img.part", {"-out", "@/out.img"},
         SET_UP + "\nOutput file @/out.img.part exists already!\n"
                  "A copy that did not end cleanly leaves this file; remove it if no copy is running\n",
         2, true, true},
    };
}

INSTANTIATE_TEST_SUITE_P(out, Refusals, testing::ValuesIn(refusals()), by_name<Refusal>);

// An option that writes is known only when spelled whole, and beside one, a word that is no
// option nor its value is refused: none of these cuts the image or makes a copy, and a refusal
// met before a -result leaves its file as it was.
std::vector<Refusal> misspellings()
{
    const std::string earlier = "printf '123\\n' > res.txt";
    auto unknown = [](const std::string& option) { return "\nUnknown option " + option + "\n"; };
    auto unexpected = [](const std::string& word) { return "\nUnexpected argument " + word + "!\n"; };
    return {
        {"crop", "", {"-crop", "100"}, unknown("-crop"), 2},
        {"cut_with_letters_after", "", {"-cutXYZ"}, unknown("-cutXYZ"), 2},
        {"c_alone", "", {"-c"}, unknown("-c"), 2},
        {"cut_in_capitals", "", {"-CUT"}, unknown("-CUT"), 2},
        {"o_with_a_name", "", {"-o", "@/out.img"}, unknown("-o"), 2},
        {"output_with_a_name", "", {"-output", "@/out.img"}, unknown("-output"), 2},
        {"ou_with_a_name", "", {"-ou", "@/out.img", "-noprogress"}, unknown("-ou"), 2},
        {"m_alone", "", {"-m"}, unknown("-m"), 2},
        {"mini", "", {"-mini"}, unknown("-mini"), 2},
        {"minimize_with_letters_after", "", {"-minimizeX", "-out", "@/out.img"}, unknown("-minimizeX"), 2},
        {"minimise", "", {"-out", "@/out.img", "-minimise"}, unknown("-minimise"), 2},
        {"misspelled_before_a_result_file", earlier, {"-crop", "100", "-result", "@/res.txt"}, unknown("-crop"), 2},
        {"misspelled_after_cut", earlier, {"-cut", "-cutXYZ", "-result", "@/res.txt"}, unknown("-cutXYZ"), 2},
        {"second_image_before_cut", "", {"@/b.img", "-cut"}, unexpected("@/b.img"), 2},
        {"word_after_cut", earlier, {"-cut", "now", "-result", "@/res.txt"}, unexpected("now"), 2},
        {"word_before_out", "", {"stray", "-out", "@/out.img"}, unexpected("stray"), 2},
        {"word_after_the_name_of_out", "", {"-out", "@/out.img", "@/more.img"}, unexpected("@/more.img"), 2},
        {"word_before_a_later_unknown_option", "", {"stray", "-zz", "-cut"}, unexpected("stray"), 2},
        {"empty_word_beside_cut", "", {"", "-cut"}, unexpected(""), 2},
        {"result_name_that_is_the_output", "", {"-out", "@/out.img", "extra", "-result", "@/out.img"}, unexpected("extra"), 2},
    };
}

INSTANTIATE_TEST_SUITE_P(spelling, Refusals, testing::ValuesIn(misspellings()), by_name<Refusal>);

// -minimize and -keepfree refused by the command line, before the image is read: no copy is made
// and the image is as it was. A bad -keepfree is refused as it is read, so a result file after
// it is left as it was; the rules of the whole line come once every option is read.
std::vector<Refusal> minimize_refusals()
{
    const std::string earlier = "printf '123\\n' > res.txt";
    const std::string no_out = "\n-minimize needs -out!\n", no_minimize = "\n-keepfree needs -minimize!\n";
    const std::string whole = "\n-minimize needs the whole image: no -begincrop, -endcrop or -pad!\n";
    const std::string bad = "\nInvalid free space specified!\n";
    return {
        {"minimize_without_out", "", {"-minimize"}, no_out, 2},
        {"minimize_with_cut", "", {"-cut", "-minimize"}, no_out, 2},
        {"minimize_and_keepfree_without_out", "", {"-minimize", "-keepfree", "0"}, no_out, 2},
        {"keepfree_without_minimize", "", {"-out", "@/out.img", "-keepfree", "10"}, no_minimize, 2},
        {"keepfree_alone", "", {"-k", "32"}, no_minimize, 2},
        {"minimize_with_begincrop", "", {"-out", "@/out.img", "-minimize", "-begincrop", "1"}, whole, 2},
        {"minimize_with_endcrop", "", {"-out", "@/out.img", "-endcrop", "100", "-minimize"}, whole, 2},
        {"minimize_with_endcrop_zero", "", {"-out", "@/out.img", "-endcrop", "0", "-minimize"}, whole, 2},
        {"minimize_with_pad", "", {"-out", "@/out.img", "-minimize", "-pad", "255"}, whole, 2},
        {"keepfree_negative", "", {"-out", "@/out.img", "-minimize", "-keepfree", "-1"}, bad, 2},
        {"keepfree_past_a_tebibyte", "", {"-out", "@/out.img", "-minimize", "-keepfree", "1048577"}, bad, 2},
        {"keepfree_text", "", {"-out", "@/out.img", "-minimize", "-keepfree", "lots"}, bad, 2},
        {"keepfree_with_a_unit", "", {"-out", "@/out.img", "-minimize", "-keepfree", "32M"}, bad, 2},
        {"keepfree_empty", "", {"-out", "@/out.img", "-minimize", "-keepfree", ""}, bad, 2},
        {"keepfree_missing", "", {"-out", "@/out.img", "-minimize", "-keepfree"}, "\nMissing value for option -keepfree\n", 2},
        {"bad_keepfree_before_a_result_file", earlier,
         {"-out", "@/out.img", "-minimize", "-keepfree", "x", "-result", "@/res.txt"}, bad, 2},
        {"minimize_beside_a_stray_word", "", {"-out", "@/out.img", "-minimize", "stray"}, "\nUnexpected argument stray!\n", 2},
    };
}

INSTANTIATE_TEST_SUITE_P(minimize, Refusals, testing::ValuesIn(minimize_refusals()), by_name<Refusal>);

// -zerofree refused by the command line: it must be spelled whole, and it needs -out and the
// whole image. With -minimize, which sets it, -minimize's own refusals come first.
std::vector<Refusal> zerofree_refusals()
{
    const std::string no_out = "\n-zerofree needs -out!\n";
    const std::string whole = "\n-zerofree needs the whole image: no -begincrop, -endcrop or -pad!\n";
    auto unknown = [](const std::string& option) { return "\nUnknown option " + option + "\n"; };
    return {
        {"zerofree_without_out", "", {"-zerofree"}, no_out, 2},
        {"zerofree_with_cut", "", {"-cut", "-zerofree"}, no_out, 2},
        {"zerofree_beside_a_word_without_out", "", {"-zerofree", "stray"}, no_out, 2},
        {"zerofree_with_begincrop", "", {"-out", "@/out.img", "-zerofree", "-begincrop", "1"}, whole, 2},
        {"zerofree_with_endcrop", "", {"-out", "@/out.img", "-endcrop", "100", "-zerofree"}, whole, 2},
        {"zerofree_with_endcrop_zero", "", {"-zerofree", "-out", "@/out.img", "-endcrop", "0"}, whole, 2},
        {"zerofree_with_pad", "", {"-out", "@/out.img", "-zerofree", "-pad", "255"}, whole, 2},
        {"zerofree_with_minimize_without_out", "", {"-zerofree", "-minimize"}, "\n-minimize needs -out!\n", 2},
        {"zerofree_with_minimize_and_a_window", "", {"-out", "@/out.img", "-zerofree", "-minimize", "-pad", "1"},
         "\n-minimize needs the whole image: no -begincrop, -endcrop or -pad!\n", 2},
        {"z_alone", "", {"-out", "@/out.img", "-z"}, unknown("-z"), 2},
        {"zero", "", {"-out", "@/out.img", "-zero"}, unknown("-zero"), 2},
        {"zerofree_with_letters_after", "", {"-out", "@/out.img", "-zerofreeX"}, unknown("-zerofreeX"), 2},
        {"zerofree_in_capitals", "", {"-out", "@/out.img", "-ZEROFREE"}, unknown("-ZEROFREE"), 2},
    };
}

INSTANTIATE_TEST_SUITE_P(zerofree, Refusals, testing::ValuesIn(zerofree_refusals()), by_name<Refusal>);

// The largest -keepfree is taken: the copy is made (here of an image without a file system to
// shrink, which is reported after the options are taken).
TEST(Keepfree, LargestIsTaken)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: -minimize is refused there";
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    RunResult r = run_tool({image, "-out", dir.path("out.img"), "-minimize", "-keepfree", "1048576", "-noprogress"});
    EXPECT_EQ(after_banner(r.out), SET_UP);
    EXPECT_EQ(r.err, "Error shrinking the copy: the image holds no ext2, ext3, ext4 or NTFS file system\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(folder_of(dir)), std::set<std::string>{"disk.img"});
}

// Without e2fsck or resize2fs, nor ntfsresize, to be found, -minimize is refused before anything
// is made; on Windows always. On Linux, the folders that hold them are hidden by empty ones in a mount
// namespace of the test's own (which needs root), with a PATH of only those.
TEST(MinimizeTools, MissingOnesAreRefused)
{
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    const std::string refused = "\n-minimize needs e2fsck and resize2fs (e2fsprogs)!\n";
    if (under_wine()) {
        RunResult r = run_tool({image, "-out", dir.path("out.img"), "-minimize"});
        EXPECT_EQ(after_banner(r.out), refused);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(names_in(folder_of(dir)), std::set<std::string>{"disk.img"});
        return;
    }
    if (geteuid() != 0 || !installed("unshare") || shell("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "hiding e2fsprogs needs root and a mount namespace";
    const std::string e2fsck = capture("command -v e2fsck | tr -d '\\n'");
    const std::string resize2fs = capture("command -v resize2fs | tr -d '\\n'");
    // In the hidden folders: nothing, or only one of the two.
    for (const std::string& only : {std::string(), e2fsck, resize2fs}) {
        SCOPED_TRACE("only " + (only.empty() ? std::string("none") : only));
        const std::string empty = dir.path("empty");
        ASSERT_EQ(shell("rm -rf '" + empty + "' && mkdir '" + empty + "'" +
                        (only.empty() ? "" : " && ln -s '" + only + "' '" + empty + "/'")),
                  0);
        const std::string hide = "for d in /usr/sbin /sbin; do "
                                 "[ -d \\$d ] && [ ! -L \\$d ] && mount --bind '" + empty + "' \\$d; done; ";
        const std::string out = capture("unshare -m sh -c \"mount --make-rprivate / && " + hide + "PATH='" + empty +
                                        "' exec '" SECTRAIL_BIN "' '" + image + "' -out '" + dir.path("out.img") +
                                        "' -minimize\" 2>&1; echo \"status $?\"");
        EXPECT_EQ(after_banner(out), refused + "status 2\n");
        EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "empty"}));
    }
    // With ntfsresize alone (a copy of it: a link would point into the hidden folders), the
    // command line is taken, and an ext4 is refused once it is found, before the scan: its tools
    // are missing.
    const std::string ntfsresize = capture("command -v ntfsresize | tr -d '\\n'");
    if (ntfsresize.empty() || !installed("mkfs.ext4"))
        GTEST_SKIP() << "ntfsresize or mkfs.ext4 is not installed";
    const std::string ext = dir.path("ext.img"), empty = dir.path("empty");
    ASSERT_EQ(shell("truncate -s 8M '" + ext + "' && mkfs.ext4 -q -F '" + ext + "' && rm -rf '" + empty + "' && mkdir '" +
                    empty + "' && cp '" + ntfsresize + "' '" + empty + "/'"),
              0);
    const std::string hide = "for d in /usr/sbin /sbin; do "
                             "[ -d \\$d ] && [ ! -L \\$d ] && mount --bind '" + empty + "' \\$d; done; ";
    const std::string out = capture("unshare -m sh -c \"mount --make-rprivate / && " + hide + "PATH='" + empty +
                                    "' exec '" SECTRAIL_BIN "' '" + ext + "' -out '" + dir.path("out.img") +
                                    "' -minimize -noprogress\" 2>&1; echo \"status $?\"");
    EXPECT_EQ(after_banner(out), SET_UP + "Error shrinking the copy: the ext4 file system needs e2fsck and resize2fs "
                                          "(e2fsprogs)\nstatus 1\n");
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "empty", "ext.img"}));
}
// -level: without a compressed -out, out of the format's range (as the name gives the format,
// in any case), or no number. The xz and zst ones are the Linux build's: Sectrail.exe refuses
// those formats first (WindowsBuild below).
std::vector<Refusal> level_refusals()
{
    const std::string needs = "\n-level needs -out with .gz, .xz or .zst!\n";
    auto range = [](int level, const char* format) {
        return "\nCompression level " + std::to_string(level) + " is out of range for " + format + "!\n";
    };
    return {
        {"level_without_out", "", {"-level", "5"}, needs, 2},
        {"level_with_a_plain_out", "", {"-out", "@/out.img", "-level", "5"}, needs, 2},
        {"level_with_an_out_named_gz_inside", "", {"-out", "@/out.gz.img", "-level", "5"}, needs, 2},
        {"level_with_cut", "", {"-cut", "-level", "5"}, needs, 2},
        {"gz_level_0", "", {"-out", "@/out.img.gz", "-level", "0"}, range(0, ".gz"), 2},
        {"gz_level_10", "", {"-level", "10", "-out", "@/out.img.GZ"}, range(10, ".gz"), 2},
        {"xz_level_minus_1", "", {"-out", "@/out.img.xz", "-level", "-1"}, range(-1, ".xz"), 2, false},
        {"xz_level_10", "", {"-out", "@/out.img.Xz", "-level", "10"}, range(10, ".xz"), 2, false},
        {"zst_level_0", "", {"-out", "@/out.img.zst", "-level", "0"}, range(0, ".zst"), 2, false},
        {"zst_level_20", "", {"-out", "@/OUT.IMG.ZST", "-level", "20"}, range(20, ".zst"), 2, false},
        {"level_not_a_number", "", {"-out", "@/out.img.gz", "-level", "fast"}, "\nInvalid compression level specified!\n", 2},
        {"level_too_large_for_a_number", "", {"-out", "@/out.img.gz", "-level", "99999999999"},
         "\nInvalid compression level specified!\n", 2},
        {"level_without_a_value", "", {"-out", "@/out.img.gz", "-level"}, "\nMissing value for option -level\n", 2},
        {"compressed_output_exists", "echo data > out.img.zst", {"-out", "@/out.img.zst"},
         "\nOutput file @/out.img.zst exists already!\n", 2, false},
    };
}

INSTANTIATE_TEST_SUITE_P(level, Refusals, testing::ValuesIn(level_refusals()), by_name<Refusal>);

// A window that starts past sector 0 holds a file system, not a disk: a partition table in its
// first sector is not read, and its copy ends after its data.
TEST(WindowCopy, ReadsNoTableAtItsStart)
{
    TempDir dir;
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img");
    make_image(image, 8 * MiB, {{(2048 + 10) * 512 + 3, 0x5A}});
    std::string table(512, '\0');
    tables::write_mbr(tables::into_string(table), {{1, 4000}});
    write_at(image, 2048 * 512, table);
    RunResult r = run_tool({image, "-begincrop", "2048", "-out", copy, "-noprogress"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(copy) == read_file(image).substr(2048 * 512, 11 * 512)) << r.out;
}

// A folder that the user may not write in is refused as a missing one is, before the image is
// read, and nothing is made in it. Root may write anywhere, so root runs the tool as nobody.
TEST(Permission, FolderNotWritableIsRefused)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: it ignores a Linux folder's mode";
    TempDir dir;
    const std::string folder = folder_of(dir), locked = dir.path("ro");
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    ASSERT_EQ(shell("mkdir '" + locked + "' && chmod 755 '" + folder + "' && chmod 644 '" + image + "' && chmod 555 '" +
                    locked + "'"),
              0);
    std::string as;
    if (geteuid() == 0) {
        if (!installed("setpriv"))
            GTEST_SKIP() << "running as root, and setpriv is not installed to run the tool as nobody";
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (shell(as + "test -x '" SECTRAIL_BIN "' -a -r '" + image + "'") != 0)
            GTEST_SKIP() << "the user nobody can't run the built tool here (a folder above it is closed to others)";
    }
    const std::string out =
        capture(as + "'" SECTRAIL_BIN "' '" + image + "' -out '" + locked + "/out.img' 2>&1; echo \"status $?\"");
    EXPECT_EQ(after_banner(out),
              SET_UP + "\nCould not open file " + locked + "/out.img for writing!\nError: Permission denied\nstatus 1\n");
    EXPECT_EQ(names_in(locked), std::set<std::string>{});
}

// A copy that fails at one of its steps: the shim's settings, and the error then reported.
struct Fault {
    std::string name;
    std::vector<std::string> settings;
    std::string err = "Error writing output file: Input/output error\n";
};

class Faults : public testing::TestWithParam<Fault> {};

// Runs -out from dir's disk.img into out.img, with the result file res.txt, under the fault
// shim's settings.
RunResult copy_under_shim(const TempDir& dir, const std::vector<std::string>& settings)
{
    RunOptions options;
    options.env = fault_env(settings);
    return run_tool({dir.path("disk.img"), "-out", dir.path("out.img"), "-noprogress", "-result", dir.path("res.txt")},
                    options);
}

// The run r under fault in dir failed as it should: reported in the standard form with exit 1,
// and it left no file, neither the output nor a temporary one; the image disk.img is as it was
// before and the result file res.txt empty.
void expect_no_file(const TempDir& dir, const RunResult& r, const Fault& fault, const std::string& before)
{
    EXPECT_EQ(r.err, fault.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "res.txt"}));
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
    EXPECT_TRUE(read_file(dir.path("disk.img")) == before) << "the image changed";
}

// The faults of steps (name, the shim's setting), each with an unnamed file and with a file named
// <name>.part; the read fails, the others are writes.
std::vector<Fault> with_named_part(const std::vector<std::pair<std::string, std::string>>& steps)
{
    std::vector<Fault> cases;
    for (const auto& [name, setting] : steps) {
        const std::string err = name == "read" ? "Error reading source image: Input/output error\n"
                                               : "Error writing output file: Input/output error\n";
        cases.push_back({name, {setting}, err});
        cases.push_back({name + "_named_part", {setting, "FAULT_NO_TMPFILE=1"}, err});
    }
    return cases;
}

// Each failure leaves no file (expect_no_file).
TEST_P(Faults, LeaveNoFile)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img");
    make_gpt(image);
    const std::string before = read_file(image);
    expect_no_file(dir, copy_under_shim(dir, GetParam().settings), GetParam(), before);
}

// A read that fails, after the first 8 KiB; the copy's writes: its first piece (the tables at the start), the old backup table at the
// end, the new backup table, the primary header; the flushes after the new table, after the
// header, of the cut copy, and of the folder; giving it its name. Each with an unnamed file and
// with a file named <name>.part.
std::vector<Fault> faults()
{
    return with_named_part({
        {"first_write", "FAULT_WRITE_FAIL=1"}, {"write_of_the_old_backup", "FAULT_WRITE_FAIL=3"},
        {"write_of_the_new_backup", "FAULT_WRITE_FAIL=5"}, {"write_of_the_header", "FAULT_WRITE_FAIL=6"},
        {"flush_after_the_backup", "FAULT_FSYNC_FAIL=1"}, {"flush_after_the_header", "FAULT_FSYNC_FAIL=2"},
        {"flush_of_the_copy", "FAULT_FSYNC_FAIL=3"},     {"flush_of_the_folder", "FAULT_FSYNC_FAIL=4"},
        {"naming", "FAULT_LINK_FAIL=5"},                 {"read", "FAULT_FAIL_AFTER=8192"},
    });
}

INSTANTIATE_TEST_SUITE_P(out, Faults, testing::ValuesIn(faults()), by_name<Fault>);

class NameTaken : public testing::TestWithParam<Fault> {};

// A file that takes the output's name while the copy is made is never replaced: the copy fails
// with exit 1, that file stays as it is, and no other file is left.
TEST_P(NameTaken, KeepsTheOtherFile)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    make_gpt(image);
    RunResult r = copy_under_shim(dir, GetParam().settings);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "out.img", "res.txt"}));
    EXPECT_TRUE(read_file(dir.path("out.img")) == "taken\n") << "the other file was replaced";
    EXPECT_EQ(read_file(res), "");
}

// An unnamed file given its name, and a file named <name>.part renamed.
INSTANTIATE_TEST_SUITE_P(out, NameTaken,
                         testing::Values(Fault{"unnamed_file", {"FAULT_NAME_TAKEN=1"}, "Error writing output file: File exists\n"},
                                         Fault{"named_part", {"FAULT_NAME_TAKEN=1", "FAULT_NO_TMPFILE=1"},
                                               "Error writing output file: File exists\n"}),
                         by_name<Fault>);

// The copy with a file named <name>.part, where unnamed files can't be made, is the same copy,
// and the temporary name is gone afterwards.
TEST(NamedTemporary, GivesTheSameCopy)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img");
    make_gpt(image);
    RunOptions options;
    options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    RunResult r = run_tool({image, "-out", dir.path("out.img"), "-noprogress"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_TRUE(read_file(dir.path("out.img")) == read_file(dir.path("cut.img")));
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "out.img", "cut.img"}));
}

// Names in UTF-8, beyond ASCII, name the image and the copy as they are (on Windows through the
// wide command line), and the copy is the same.
TEST(Names, BeyondAsciiGiveTheSameCopy)
{
    TempDir dir;
    const std::string image = dir.path("Platte \xc3\xa4\xe2\x82\xac.img"), copy = "Kopie \xf0\x9f\x92\xbe \xc3\xbc.img";
    make_gpt(image);
    RunResult r = run_tool({image, "-out", dir.path(copy), "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" into " + dir.path(copy) + ";"), std::string::npos) << r.out;
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_TRUE(read_file(dir.path(copy)) == read_file(dir.path("cut.img")));
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"Platte \xc3\xa4\xe2\x82\xac.img", copy, "cut.img"}));
}

// A name that begins with '-' is given as ./-name: the copy and the result file are made.
TEST(Names, BeginningWithADash)
{
    TempDir dir;
    const std::string image = dir.path("disk.img");
    make_gpt(image);
    RunOptions options;
    options.cwd = folder_of(dir);
    RunResult r = run_tool({image, "-out", "./-copy.img", "-noprogress", "-result", "./-r.txt"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_TRUE(read_file(dir.path("-copy.img")) == read_file(dir.path("cut.img")));
    EXPECT_EQ(read_file(dir.path("-r.txt")), "2049");
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "-copy.img", "-r.txt", "cut.img"}));
}

// A result file of the output's name in another folder is no output named twice: the copy is
// made, and the result written.
TEST(Names, ResultOfTheSameNameElsewhere)
{
    TempDir dir;
    const std::string image = dir.path("disk.img");
    make_gpt(image);
    ASSERT_EQ(shell("mkdir '" + dir.path("sub") + "'"), 0);
    RunResult r = run_tool({image, "-out", dir.path("out.img"), "-noprogress", "-result", dir.path("sub/out.img")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_TRUE(read_file(dir.path("out.img")) == read_file(dir.path("cut.img")));
    EXPECT_EQ(read_file(dir.path("sub/out.img")), "2049");
}

// An image that changes during the copy (each read slowed down, a byte appended meanwhile) is
// reported as it is without -out, and leaves no file.
TEST(ChangedImage, LeavesNoFile)
{
    if (std::string why = cannot_run(SHIM, false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}}, true);
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=60", "FAULT_NO_TMPFILE=1"});
    options.feeder = [&](pid_t, int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(shell("printf x >> '" + image + "'"), 0);
        close(fd);
    };
    RunResult r = run_tool({image, "-out", dir.path("out.img"), "-noprogress", "-result", dir.path("res.txt")}, options);
    EXPECT_EQ(r.err, "Error reading source image: the image changed during the scan\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "res.txt"}));
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
}

struct SignalCase {
    const char* name;
    int sig;
    int status;
    bool no_tmpfile;
};

class StopRequests : public testing::TestWithParam<SignalCase> {};

// Ctrl-C or SIGTERM while a copy is read from a slowly fed pipe: the tool stops with its status
// and no file is left, neither the output nor its temporary file (which is there meanwhile).
TEST_P(StopRequests, LeaveNoFile)
{
    if (std::string why = cannot_run("POSIX signals are not Windows console control events", false); !why.empty())
        GTEST_SKIP() << why;
    const SignalCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.path("out.img"), res = dir.path("res.txt");
    bool part_seen = false;
    RunOptions options;
    if (c.no_tmpfile)
        options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    options.feeder = [&](pid_t pid, int fd) {
        std::string block(MiB, '\0');
        block[100] = 1;
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        part_seen = access((out + ".part").c_str(), F_OK) == 0;
        kill(pid, c.sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    };
    RunResult r = run_tool({"-", "-out", out, "-noprogress", "-result", res}, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(part_seen, c.no_tmpfile);
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"res.txt"}));
    EXPECT_EQ(read_file(res), "");
}

INSTANTIATE_TEST_SUITE_P(out, StopRequests,
                         testing::Values(SignalCase{"sigint", SIGINT, 130, false}, SignalCase{"sigterm", SIGTERM, 143, false},
                                         SignalCase{"sigint_named_part", SIGINT, 130, true},
                                         SignalCase{"sigterm_named_part", SIGTERM, 143, true}),
                         by_name<SignalCase>);

// A stop request (SIGTERM) that comes just before one of the copy's last write calls (its
// length, its flush): the copy is not given its name, and the status is the signal's.
struct LateStop {
    const char* name;
    int before;  // the write call (pwrite, fsync, ftruncate) it comes before, from 1
};

class LateStops : public testing::TestWithParam<LateStop> {};

TEST_P(LateStops, LeaveNoFile)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    make_gpt(image);
    const std::string stop = "FAULT_RAISE_BEFORE=" + std::to_string(GetParam().before) + ":" + std::to_string(SIGTERM);
    RunResult r = copy_under_shim(dir, {stop});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"disk.img", "res.txt"}));
    EXPECT_EQ(read_file(res), "");
}

// The write calls: the copy's five writes and the new backup table's flush, the primary header,
// the MBR entries and their flush, then the length and its flush.
INSTANTIATE_TEST_SUITE_P(out, LateStops,
                         testing::Values(LateStop{"before_the_length", 10}, LateStop{"before_the_flush_of_the_copy", 11}),
                         by_name<LateStop>);

// A window or a pad byte other than 0: the copy is the window's bytes from its first sector up
// to its result (the whole window without empty space); these hold no file system or partition
// table that would keep more (see WindowCopies in fs_test.cpp).
struct WindowCase {
    const char* name;
    std::uint64_t size;             // the image's bytes
    Bytes data;                     // on zeros
    unsigned char fill = 0;         // the image's other bytes
    std::vector<std::string> args;  // after the image and -out
    std::string lines;              // the report before the line of the copy
    std::uint64_t from;             // the copy is the image's bytes [from, from + length)
    std::uint64_t length;
    std::string written;            // the line of the copy, "@" for its name
};

class Windows : public testing::TestWithParam<WindowCase> {};

TEST_P(Windows, CopyTheWindowUpToItsResult)
{
    const WindowCase& c = GetParam();
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), c.size, c.data);
    if (c.fill != 0) {
        std::string bytes(c.size, static_cast<char>(c.fill));
        for (const auto& [at, value] : c.data)
            bytes[at] = static_cast<char>(value);
        write_at(image, 0, bytes);
    }
    const std::string out = dir.path("out.img");
    std::vector<std::string> args{image, "-out", out, "-noprogress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(args);
    EXPECT_EQ(report(r.out), c.lines + with_folder(c.written, out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(out) == read_file(image).substr(c.from, c.length)) << "the copy is not the window's bytes";
}

INSTANTIATE_TEST_SUITE_P(
    out, Windows,
    testing::Values(
        // An MBR partition from sector 2048 on, copied without the sectors before it.
        WindowCase{"begincrop", 4 * MiB, {{1000, 3}, {2048 * 512 + 7, 1}, {3 * MiB + 5, 2}}, 0,
                   {"-begincrop", "2048"}, " - Empty space found at sector 2048 + 4097\n", MiB, 4097 * 512,
                   " - Written 2,097,664 bytes into @; 1,048,064 bytes of empty space left out\n"},
        WindowCase{"endcrop", 4 * MiB, {{1000, 1}, {3 * MiB, 2}}, 0, {"-endcrop", "4096"},
                   " - Empty space found at sector 2\n", 0, 1024,
                   " - Written 1,024 bytes into @; 2,096,128 bytes of empty space left out\n"},
        // No empty space: the whole window, with its partial last sector.
        WindowCase{"no_empty_space_partial_sector", 1000, {{999, 1}}, 0, {"-begincrop", "1"},
                   " - No Empty space found at the end of the file!\n", 512, 488,
                   " - Written 488 bytes into @; 0 bytes of empty space left out\n"},
        // Erased flash: a zero byte is data, and the 0xFF bytes are written (no holes of 0xFF).
        WindowCase{"pad_255", MiB, {{5000, 0}}, 0xFF, {"-pad", "255"}, " - Empty space found at sector 10\n", 0, 5120,
                   " - Written 5,120 bytes into @; 1,043,456 bytes of empty space left out\n"},
        // -tailfirst is refused with a warning before the scan; the copy is the same.
        WindowCase{"tailfirst", 4 * MiB, {{1000, 1}}, 0, {"-tailfirst"}, " - Empty space found at sector 2\n", 0, 1024,
                   " - Written 1,024 bytes into @; 4,193,280 bytes of empty space left out\n"},
        // A 4 KiB piece of the copy whose only data is its first byte, between two others.
        WindowCase{"piece_with_data_in_its_first_byte_only", 4 * MiB, {{1000, 1}, {3 * 4096, 2}, {5 * 4096 + 9, 3}}, 0, {},
                   " - Empty space found at sector 41\n", 0, 41 * 512,
                   " - Written 20,992 bytes into @; 4,173,312 bytes of empty space left out\n"}),
    by_name<WindowCase>);

TEST(Tailfirst, WarnsAndReadsFromTheStart)
{
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    RunResult r = run_tool({image, "-out", dir.path("out.img"), "-noprogress", "-tailfirst"});
    const std::string warning = "Warning: -out writes as it reads; reading from the start\n";
    EXPECT_EQ(after_banner(r.out).substr(0, SET_UP.size() + warning.size()), SET_UP + warning);
    EXPECT_EQ(r.status, 0);
}

// A 1 TiB sparse GPT image with 1 MiB of data: the copy is -cut's, and takes no more disk
// space than its data and the new backup table.
TEST(Sparse, OneTebibyteImage)
{
    if (std::string why = cannot_run("it can't find the holes of a file, and would read all of 1 TiB", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), out = dir.path("out.img");
    make_image(image, 1ull << 40);
    ASSERT_EQ(shell("sgdisk -n 1:2048:+100M '" + image + "' >/dev/null 2>&1"), 0);
    write_at(image, 2048 * 512, std::string(MiB, '\x5A'));
    RunResult r = run_tool({image, "-out", out, "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" - Written 105,923,072 bytes into " + out + "; 1,099,405,704,704 bytes of empty space left out\n"
                         " - GPT backup table written at sector 206848\n"),
              std::string::npos)
        << r.out;
    struct stat sb;
    ASSERT_EQ(stat(out.c_str(), &sb), 0);
    {
        // The tables at the start, the data, the new backup table: 4 KiB, 1 MiB, 20 KiB; and
        // one block of the file system's own that maps a file of far-apart pieces (ext4's
        // extent tree), since the old backup table 1 TiB away was written before the cut.
        EXPECT_LE(static_cast<std::uint64_t>(sb.st_blocks) * 512, 4096 + MiB + 5 * 4096 + 4096);
    }
    EXPECT_TRUE(sgdisk_verifies(out));
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_EQ(shell("cmp -s '" + out + "' '" + dir.path("cut.img") + "'"), 0) << "the copy differs from -cut's";
}

// An image whose data extents are not aligned to 4 KiB (it lies on an ext4 of 1 KiB blocks,
// written in pieces of 12 KiB from 1 KiB past a 4 KiB boundary, data at each end): the copy's
// pieces are aligned in the copy, so that it takes no more than its 4 KiB pieces of data.
TEST(Sparse, ExtentsNotAlignedTo4KiB)
{
    if (std::string why = cannot_run("it needs a Linux mount", false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string host = dir.path("host.img"), mnt = dir.path("mnt"), out = dir.path("out.img");
    ASSERT_EQ(shell("mkfs.ext4 -q -F -b 1024 '" + host + "' 16M >/dev/null && mkdir '" + mnt + "'"), 0);
    if (shell("mount -o loop '" + host + "' '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "no ext4 can be mounted here (it needs root and loop devices)";
    Undo unmount("umount '" + mnt + "'");
    const std::string image = mnt + "/disk.img";
    std::string piece(12 * 1024, '\0');
    piece.front() = piece.back() = '\x5A';
    make_image(image, 4 * MiB);
    for (std::uint64_t at : {std::uint64_t{1024}, std::uint64_t{MiB + 1024}})
        write_at(image, at, piece);
    RunResult r = run_tool({image, "-out", out, "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(out);
    EXPECT_TRUE(got == read_file(image).substr(0, MiB + 13 * 1024)) << "the copy is not the image's data";
    struct stat sb;
    ASSERT_EQ(stat(out.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(sb.st_blocks) * 512, 4 * 4096u) << "holes of the copy were written";
}

// A copy into the root folder: its folder is "/", not "" (through an unnamed file, and through
// <name>.part where the file system has none).
TEST(Names, FileInTheRootFolder)
{
    if (std::string why = cannot_run("its root folder is no Linux one", true); !why.empty())
        GTEST_SKIP() << why;
    if (access("/", W_OK) != 0)
        GTEST_SKIP() << "the root folder is not writable here";
    TempDir dir;
    const std::string image = dir.path("disk.img"), out = "/sectrail-test-" + std::to_string(getpid()) + ".img";
    make_gpt(image);
    cut_of_copy(image, dir.path("cut.img"));
    for (bool tmpfile : {true, false}) {
        Undo remove("rm -f '" + out + "' '" + out + ".part'");
        RunOptions options;
        if (!tmpfile)
            options.env = fault_env({"FAULT_NO_TMPFILE=1"});
        RunResult r = run_tool({image, "-out", out, "-noprogress"}, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out) == read_file(dir.path("cut.img"))) << (tmpfile ? "unnamed" : ".part");
        EXPECT_NE(shell("test -e '" + out + ".part'"), 0);
    }
}

// A loop device over a GPT image gives the same copy as the image file.
TEST(LoopDevice, GivesTheSameCopy)
{
    if (std::string why = cannot_run(LOOP, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), out = dir.path("out.img");
    make_gpt(image);
    const std::string device = attach_loop(image);
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup needs root)";
    Undo undo(detach_loop_command(device));
    RunResult r = run_tool({device, "-out", out, "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    cut_of_copy(image, dir.path("cut.img"));
    EXPECT_TRUE(read_file(out) == read_file(dir.path("cut.img"))) << "the copy differs from -cut's";
}

// An output on a file system of the disk being read is refused, whether that file system is on
// the whole disk or on one of its partitions; nothing is written there.
TEST(DiskBeingRead, IsRefused)
{
    if (std::string why = cannot_run(LOOP, true); !why.empty())
        GTEST_SKIP() << why;
    if (!installed("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed (package e2fsprogs)";
    TempDir dir;
    const std::string image = dir.path("disk.img"), mnt = dir.path("mnt");
    make_image(image, 64 * MiB);
    ASSERT_EQ(shell("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1"), 0);
    const std::string device = attach_loop(image, "");
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup needs root)";
    Undo detach(detach_loop_command(device));
    ASSERT_EQ(shell("mkdir '" + mnt + "'"), 0);
    if (shell("mount '" + device + "' '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "the loop device can't be mounted here";
    Undo unmount("umount '" + mnt + "'");
    const std::set<std::string> before = names_in(mnt);
    RunResult r = run_tool({device, "-out", mnt + "/copy.img"});
    EXPECT_EQ(after_banner(r.out), "\nOutput file " + mnt + "/copy.img is on the disk being read!\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(names_in(mnt), before);
    // Another folder is fine: the copy is made (the check looks at the device, not the path).
    RunResult ok = run_tool({device, "-out", dir.path("copy.img"), "-noprogress"});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(DiskBeingRead, IsRefusedOnAPartition)
{
    if (std::string why = cannot_run(LOOP, true); !why.empty())
        GTEST_SKIP() << why;
    if (!installed("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed (package e2fsprogs)";
    TempDir dir;
    const std::string image = dir.path("disk.img"), mnt = dir.path("mnt");
    make_gpt(image);
    const std::string device = attach_loop(image, "-P");
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup needs root)";
    Undo detach(detach_loop_command(device));
    const std::string part = device + "p1";
    shell("udevadm settle 2>/dev/null");
    if (access(part.c_str(), F_OK) != 0)
        GTEST_SKIP() << "the kernel shows no partitions of a loop device here";
    ASSERT_EQ(shell("mkfs.ext4 -q -F '" + part + "' >/dev/null 2>&1 && mkdir '" + mnt + "'"), 0);
    if (shell("mount '" + part + "' '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "the partition can't be mounted here";
    Undo unmount("umount '" + mnt + "'");
    RunResult r = run_tool({device, "-out", mnt + "/copy.img"});
    EXPECT_EQ(after_banner(r.out), "\nOutput file " + mnt + "/copy.img is on the disk being read!\n");
    EXPECT_EQ(r.status, 2);
}

// Compressed copies: a name ending in .gz, .xz or .zst. That each format decompresses to the
// plain copy of every real image is in cut_test.cpp, beside those images.

// An image of 4 MiB whose first 2 MiB are pseudo-random words (they compress, more at higher
// levels), with a byte of data at its 3 MiB; made dense.
std::string make_words(const std::string& path)
{
    static const char* const words[] = {"sector", "trail", "zero", "disk", "image", "copy", "cut", "table", "frame"};
    std::string text;
    std::uint64_t x = 12345;
    while (text.size() < 2 * MiB) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        text += words[(x >> 33) % 9];
        text += (x >> 40) % 7 == 0 ? '\n' : ' ';
    }
    text.resize(2 * MiB);
    make_image(path, 4 * MiB, {{3 * MiB, 0x5A}}, true);
    write_at(path, 0, text);
    return path;
}

class Compressed : public testing::TestWithParam<Format> {};

// At the lowest and the highest level the copy decompresses to the plain copy's bytes, passes
// the format's test, its lister gives its length, and the line of the copy says its length and the compressed bytes; the
// highest level compresses more.
TEST_P(Compressed, LevelsGiveThePlainCopy)
{
    const Format& f = GetParam();
    const bool gz = std::string(f.ext) == ".gz";
    if (under_wine() && !gz)
        GTEST_SKIP() << "Sectrail.exe writes .gz only";
    TempDir dir;
    const std::string image = make_words(dir.path("disk.img")), plain = dir.path("plain.img");
    ASSERT_EQ(run_tool({image, "-out", plain, "-noprogress"}).status, 0);
    const std::string want = read_file(plain);
    const std::string low = std::string(f.ext) == ".xz" ? "0" : "1", high = gz || std::string(f.ext) == ".xz" ? "9" : "19";
    std::uint64_t sizes[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.path("out" + std::to_string(i) + ".img" + f.ext);
        RunResult r = run_tool({image, "-out", out, "-noprogress", "-level", i == 0 ? low : high});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(decompressed(out) == want) << "level " << (i == 0 ? low : high);
        EXPECT_TRUE(compressed_whole(out));
        EXPECT_EQ(listed_length(out), static_cast<std::int64_t>(want.size()));
        struct stat sb;
        ASSERT_EQ(stat(out.c_str(), &sb), 0);
        sizes[i] = static_cast<std::uint64_t>(sb.st_size);
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.1f", 100.0 * static_cast<double>(sizes[i]) / static_cast<double>(want.size()));
        EXPECT_EQ(report(r.out), " - Empty space found at sector 6145\n - Written 3,146,240 bytes into " + out + " (" +
                                     with_commas(sizes[i]) + " bytes compressed, " + percent + " %)\n");
    }
    EXPECT_LT(sizes[1], sizes[0]) << "the levels made no difference";
    // The default level lies between them, and is the format's own default.
    const std::string out = dir.path("default.img") + f.ext;
    ASSERT_EQ(run_tool({image, "-out", out, "-noprogress"}).status, 0);
    const std::string standard = dir.path("standard.img") + f.ext;
    ASSERT_EQ(run_tool({image, "-out", standard, "-noprogress", "-level", gz || std::string(f.ext) == ".xz" ? "6" : "3"}).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(standard)) << "the default level is not the format's";
}

INSTANTIATE_TEST_SUITE_P(out, Compressed, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.ext + 1); });

// Sectrail.exe writes .gz, and refuses .xz and .zst from the command line, creating nothing.
TEST(WindowsBuild, RefusesXzAndZst)
{
    if (!under_wine())
        GTEST_SKIP() << "the Linux build writes every format (Compressed above)";
    TempDir dir;
    const std::string image = make_image(dir.path("disk.img"), 4 * MiB, {{1000, 1}});
    for (const char* ext : {".xz", ".zst", ".ZST"}) {
        RunResult r = run_tool({image, "-out", dir.path("out.img") + ext, "-level", "1"});
        EXPECT_EQ(after_banner(r.out), "\nSectrail.exe writes .gz; .xz and .zst need the Linux build!\n");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(names_in(folder_of(dir)), std::set<std::string>{"disk.img"});
}

// The compressed copy failing at one of its steps: the shim's setting, the format.
class CompressedFaults : public testing::TestWithParam<std::tuple<Fault, Format>> {};

// Each failure is reported with exit 1 and leaves no file, the image unchanged and the result
// file empty, as a plain copy's.
TEST_P(CompressedFaults, LeaveNoFile)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    const auto& [fault, format] = GetParam();
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    // A GPT of 8 MiB, random data over 2 MiB of its partition: the stream takes several writes.
    make_image(image, 8 * MiB);
    ASSERT_EQ(shell("sgdisk -n 1:2048:+4M '" + image + "' >/dev/null 2>&1"), 0);
    ASSERT_EQ(shell("head -c 2097152 /dev/urandom | dd of='" + image + "' bs=1M seek=2 conv=notrunc status=none"), 0);
    const std::string before = read_file(image);
    RunOptions options;
    options.env = fault_env(fault.settings);
    expect_no_file(dir, run_tool({image, "-out", dir.path("out.img") + format.ext, "-noprogress", "-result", res}, options),
                   fault, before);
}

// The first writes of the stream, the flush of the copy and of its folder, the naming, a read;
// with an unnamed file and with one named <name>.part.
std::vector<Fault> compressed_faults()
{
    return with_named_part({
        {"first_write", "FAULT_WRITE_FAIL=1"},   {"second_write", "FAULT_WRITE_FAIL=2"},
        {"third_write", "FAULT_WRITE_FAIL=3"},
        {"flush_of_the_copy", "FAULT_FSYNC_FAIL=1"}, {"flush_of_the_folder", "FAULT_FSYNC_FAIL=2"},
        {"naming", "FAULT_LINK_FAIL=5"},         {"read", "FAULT_FAIL_AFTER=1100000"},
    });
}

INSTANTIATE_TEST_SUITE_P(out, CompressedFaults, testing::Combine(testing::ValuesIn(compressed_faults()), testing::ValuesIn(FORMATS)),
                         [](const testing::TestParamInfo<std::tuple<Fault, Format>>& info) {
                             return std::get<0>(info.param).name + "_" + (std::get<1>(info.param).ext + 1);
                         });

// Writes that go short are not failures: the copy decompresses to the plain copy's bytes.
TEST(CompressedShortWrites, GiveThePlainCopy)
{
    if (std::string why = cannot_run(SHIM, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), plain = dir.path("plain.img");
    make_gpt(image);
    ASSERT_EQ(run_tool({image, "-out", plain, "-noprogress"}).status, 0);
    for (const Format& f : FORMATS) {
        RunOptions options;
        options.env = fault_env({"FAULT_SHORT_WRITE=1000", "FAULT_WRITE_EINTR=3"});
        const std::string out = dir.path("out.img") + f.ext;
        RunResult r = run_tool({image, "-out", out, "-noprogress"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(decompressed(out) == read_file(plain)) << f.ext;
    }
}

// A full disk (a tmpfs of 1 MiB, random data that doesn't compress) is a failure as any other:
// reported, and no file left.
TEST(CompressedFullDisk, LeavesNoFile)
{
    if (std::string why = cannot_run("it needs a Linux mount", false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string mnt = dir.path("mnt"), image = dir.path("disk.img");
    make_image(image, 8 * MiB, {{7 * MiB, 1}});
    ASSERT_EQ(shell("head -c 3145728 /dev/urandom | dd of='" + image + "' conv=notrunc status=none && mkdir '" + mnt + "'"), 0);
    if (shell("mount -t tmpfs -o size=1m tmpfs '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (it needs root)";
    Undo unmount("umount '" + mnt + "'");
    for (const Format& f : FORMATS) {
        RunResult r = run_tool({image, "-out", mnt + "/out.img" + f.ext, "-noprogress"});
        EXPECT_EQ(r.err, "Error writing output file: No space left on device\n") << f.ext;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(names_in(mnt), std::set<std::string>{}) << f.ext;
    }
}

// A stop request while the compressed copy is read from a pipe, its encoder's threads at work:
// the tool stops with the signal's status, and leaves no file.
class CompressedStops : public testing::TestWithParam<std::tuple<SignalCase, Format>> {};

TEST_P(CompressedStops, LeaveNoFile)
{
    if (std::string why = cannot_run("POSIX signals are not Windows console control events", false); !why.empty())
        GTEST_SKIP() << why;
    const auto& c = std::get<0>(GetParam());
    const auto& f = std::get<1>(GetParam());
    TempDir dir;
    const std::string out = dir.path("out.img") + f.ext, res = dir.path("res.txt");
    RunOptions options;
    if (c.no_tmpfile)
        options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    options.kill_after_ms = 20000;
    options.feeder = [&](pid_t pid, int fd) {
        std::string block(4 * MiB, '\0');
        std::uint64_t x = 99;
        for (char& b : block)
            b = static_cast<char>((x = x * 6364136223846793005ull + 1) >> 56);
        EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, c.sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    };
    RunResult r = run_tool({"-", "-out", out, "-noprogress", "-result", res}, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(folder_of(dir)), (std::set<std::string>{"res.txt"}));
    EXPECT_EQ(read_file(res), "");
}

INSTANTIATE_TEST_SUITE_P(out, CompressedStops,
                         testing::Combine(testing::Values(SignalCase{"sigint", SIGINT, 130, false}, SignalCase{"sigterm", SIGTERM, 143, false},
                                                          SignalCase{"sighup", SIGHUP, 129, false},
                                                          SignalCase{"sigterm_named_part", SIGTERM, 143, true}),
                                          testing::ValuesIn(FORMATS)),
                         [](const testing::TestParamInfo<std::tuple<SignalCase, Format>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + (std::get<1>(info.param).ext + 1);
                         });

}  // namespace

// The command line, run as a whole process on images made on the fly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run.h"

namespace {

const std::string DEF = "Using default sector size of 512\nSectors: 0 --> End\n";
const std::string TOOK = "Time taken : 00:00:00\n";
const std::string NONE = " - No Empty space found at the end of the file!\n";

// The -noprogress summary line for a count and a percentage.
std::string summary(const std::string& count, int percent)
{
    return "\rChecked " + count + " bytes - " + std::to_string(percent) + "% completed. (# MB/s)\n";
}

std::string found(const std::string& sector)
{
    return " - Empty space found at sector " + sector + "\n";
}

struct Image {
    std::string name = "disk.img";  // file name in the test's folder; empty for no image
    std::uint64_t size = 0;
    Bytes bytes = {};
};

struct CliCase {
    const char* name;
    Image image;
    std::vector<std::string> args;  // @IMG, @RES and @DIR stand for the image, result file, folder
    std::string out;                // standard output after the banner; speeds shown as #
    std::string err;
    int status;
    std::string result;  // content of the result file, "<missing>" if it isn't there
};

std::ostream& operator<<(std::ostream& os, const CliCase& c)
{
    return os << c.name;
}

std::string expand(std::string text, const TempDir& dir, const Image& image)
{
    for (auto [key, value] : {std::pair<std::string, std::string>{"@IMG", image.name},
                              {"@RES", "res.txt"}, {"@DIR", dir.path("")}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExitsAndSaves)
{
    const CliCase& c = GetParam();
    TempDir dir;
    if (!c.image.name.empty())
        make_image(dir.path(c.image.name), c.image.size, c.image.bytes, true);
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(expand(a, dir, c.image));
    RunOptions options;
    options.cwd = dir.path("");

    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), expand(c.out, dir, c.image));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.path("res.txt")), c.result);
}

const int S = 512;
const std::uint64_t B = 524288;
const std::string MISSING = "<missing>";

INSTANTIATE_TEST_SUITE_P(
    Scans, CommandLine,
    testing::Values(
        CliCase{"all_zero", {"disk.img", 4096}, {"@IMG", "-noprogress", "-result", "@RES"},
                DEF + summary("4,096", 100) + TOOK + found("0"), "", 0, "0"},
        CliCase{"last_sector_holds_data", {"disk.img", 4096, {{4095, 1}}}, {"@IMG", "-noprogress", "-result", "@RES"},
                DEF + summary("4,096", 100) + TOOK + NONE, "", 0, "-1"},
        CliCase{"progress_line", {"disk.img", 4096, {{100, 7}}}, {"@IMG"},
                DEF + "\rChecked 4,096 bytes - 100% completed. ETA: 00:00:00 (# MB/s)     \n" + TOOK + found("1"),
                "", 0, MISSING},
        CliCase{"earlier_run_forgotten", {"disk.img", 20 * S, {{0, 1}, {9 * S + 3, 1}}},
                {"@IMG", "-n", "-r", "@RES"}, DEF + summary("10,240", 100) + TOOK + found("10"), "", 0, "10"},
        CliCase{"window_4096", {"disk.img", 40 * 4096, {{12 * 4096, 1}}},
                {"@IMG", "-sectorsize", "4096", "-begincrop", "10", "-endcrop", "20", "-noprogress", "-result", "@RES"},
                "Using sector size of 4096\nSectors: 10 --> 20\n" + summary("40,960", 100) + TOOK +
                    " - Empty space found at sector 10 + 3\n",
                "", 0, "3"},
        CliCase{"begincrop_counts_from_window", {"disk.img", 200 * S, {{100 * S + 10, 1}, {104 * S + 511, 1}}},
                {"@IMG", "-begincrop", "100", "-noprogress", "-result", "@RES"},
                "Using default sector size of 512\nSectors: 100 --> End\n" + summary("51,200", 100) + TOOK +
                    " - Empty space found at sector 100 + 5\n",
                "", 0, "5"},
        CliCase{"endcrop_hides_later_data", {"disk.img", 20 * S, {{10 * S, 1}}}, {"@IMG", "-endcrop", "10", "-noprogress"},
                "Using default sector size of 512\nSectors: 0 --> 10\n" + summary("5,120", 100) + TOOK + found("0"),
                "", 0, MISSING},
        CliCase{"begincrop_zero_with_endcrop", {"disk.img", 20 * S, {{9 * S, 1}}},
                {"@IMG", "-begincrop", "0", "-endcrop", "10", "-noprogress"},
                "Using default sector size of 512\nSectors: 0 --> 10\n" + summary("5,120", 100) + TOOK + NONE, "", 0,
                MISSING},
        CliCase{"crop_starts_at_end", {"disk.img", 10 * S}, {"@IMG", "-begincrop", "10", "-result", "@RES"},
                "Using default sector size of 512\nSectors: 10 --> End\nError - Filesize is smaller then crop begin!\n",
                "", 1, ""},
        CliCase{"window_beyond_end", {"disk.img", 10 * S}, {"@IMG", "-begincrop", "100", "-endcrop", "200", "-n", "-r", "@RES"},
                "Using default sector size of 512\nSectors: 100 --> 200\n" + summary("0", 0) + TOOK + NONE, "", 0, "-1"},
        CliCase{"window_end_beyond_end", {"disk.img", 10 * S, {{6 * S, 1}}},
                {"@IMG", "-begincrop", "5", "-endcrop", "20", "-n", "-r", "@RES"},
                "Using default sector size of 512\nSectors: 5 --> 20\n" + summary("2,560", 33) + TOOK +
                    " - Empty space found at sector 5 + 2\n",
                "", 0, "2"},
        CliCase{"empty_image", {"disk.img", 0}, {"@IMG", "-noprogress", "-result", "@RES"},
                DEF + summary("0", 100) + TOOK + NONE, "", 0, "-1"},
        CliCase{"empty_image_progress", {"disk.img", 0}, {"@IMG"}, DEF + "\n" + TOOK + NONE, "", 0, MISSING},
        CliCase{"partial_sector_with_data", {"disk.img", 1000, {{999, 1}}}, {"@IMG", "-noprogress", "-result", "@RES"},
                DEF + "Warning: Size of file is not a multiply of sector size (512)\n" + summary("1,000", 100) + TOOK + NONE,
                "", 0, "-1"},
        CliCase{"one_and_a_half_sectors", {"disk.img", 768, {{600, 1}}}, {"@IMG", "-noprogress"},
                DEF + "Warning: Size of file is not a multiply of sector size (512)\n" + summary("768", 100) + TOOK + NONE,
                "", 0, MISSING},
        CliCase{"shorter_than_a_sector", {"disk.img", 100}, {"@IMG", "-noprogress", "-result", "@RES"},
                DEF + "Warning: Size of file is not a multiply of sector size (512)\n" + summary("100", 100) + TOOK +
                    found("0"),
                "", 0, "0"},
        CliCase{"sector_size_1000_across_blocks", {"disk.img", 2 * B, {{524100, 1}}},
                {"@IMG", "-sectorsize", "1000", "-noprogress", "-result", "@RES"},
                "Using sector size of 1000\nSectors: 0 --> End\n"
                "Warning: Size of file is not a multiply of sector size (1000)\n" +
                    summary("1,048,576", 100) + TOOK + found("525"),
                "", 0, "525"},
        CliCase{"sector_size_1MiB", {"disk.img", 3 * 2 * B, {{B - 1, 1}}},
                {"@IMG", "-sectorsize", "1048576", "-noprogress", "-result", "@RES"},
                "Using sector size of 1048576\nSectors: 0 --> End\n" + summary("3,145,728", 100) + TOOK + found("1"), "",
                0, "1"},
        CliCase{"last_option_wins", {"disk.img", 8192, {{4096, 1}}},
                {"@IMG", "-sectorsize", "512", "-sectorsize", "4096", "-noprogress", "-result", "@RES"},
                "Using sector size of 4096\nSectors: 0 --> End\n" + summary("8,192", 100) + TOOK + NONE, "", 0, "-1"},
        CliCase{"only_second_letter_counts", {"disk.img", 10 * S}, {"@IMG", "-bogus", "3", "-nah"},
                "Using default sector size of 512\nSectors: 3 --> End\n" + summary("3,584", 100) + TOOK +
                    " - Empty space found at sector 3 + 0\n",
                "", 0, MISSING},
        CliCase{"arguments_that_are_no_option_skipped", {"disk.img", 10 * S}, {"@IMG", "stray", "-n"},
                DEF + summary("5,120", 100) + TOOK + found("0"), "", 0, MISSING},
        // Without an option that writes, a second image is skipped: the first one is scanned.
        CliCase{"second_image_skipped", {"disk.img", 10 * S, {{1600, 1}}}, {"@IMG", "b.img", "-n", "-r", "@RES"},
                DEF + summary("5,120", 100) + TOOK + found("4"), "", 0, "4"},
        // Words that are the values of options are no stray words beside -cut.
        CliCase{"values_beside_cut", {"disk.img", 10 * S, {{1600, 1}}},
                {"@IMG", "-result", "@RES", "-pad", "0", "-sectorsize", "512", "-cut", "-n"},
                "Using sector size of 512\nSectors: 0 --> End\n" + summary("5,120", 100) + TOOK + found("4") +
                    " - Image cut to 2,048 bytes; 3,072 bytes removed\n",
                "", 0, "4"},
        CliCase{"options_that_only_read_by_their_second_letter_beside_cut", {"disk.img", 10 * S, {{1600, 1}}},
                {"@IMG", "-r", "@RES", "-sec", "512", "-g", "-cut", "-nah", "-fs"},
                "Using sector size of 512\nSectors: 0 --> End\n" + summary("5,120", 100) + TOOK + found("4") +
                    " - Image cut to 2,048 bytes; 3,072 bytes removed\n",
                "", 0, "4"},
        CliCase{"sector_size_with_leading_blank_and_sign", {"disk.img", 8192}, {"@IMG", "-sectorsize", " +4096", "-n"},
                "Using sector size of 4096\nSectors: 0 --> End\n" + summary("8,192", 100) + TOOK + found("0"), "", 0,
                MISSING},
        CliCase{"largest_sector_size", {"disk.img", 4096}, {"@IMG", "-sectorsize", "2147483647", "-n", "-r", "@RES"},
                "Using sector size of 2147483647\nSectors: 0 --> End\n"
                "Warning: Size of file is not a multiply of sector size (2147483647)\n" +
                    summary("4,096", 100) + TOOK + found("0"),
                "", 0, "0"},
        CliCase{"one_byte_partial_sector_with_data", {"disk.img", 1025, {{1024, 1}}}, {"@IMG", "-n", "-r", "@RES"},
                DEF + "Warning: Size of file is not a multiply of sector size (512)\n" + summary("1,025", 100) + TOOK + NONE,
                "", 0, "-1"},
        CliCase{"one_byte_partial_sector_empty", {"disk.img", 1025, {{1023, 1}}}, {"@IMG", "-n", "-r", "@RES"},
                DEF + "Warning: Size of file is not a multiply of sector size (512)\n" + summary("1,025", 100) + TOOK +
                    found("2"),
                "", 0, "2"},
        CliCase{"pad_zeros_are_data", {"disk.img", 4096}, {"@IMG", "-pad", "255", "-n", "-r", "@RES"},
                DEF + summary("4,096", 100) + TOOK + NONE, "", 0, "-1"},
        CliCase{"pad_bytes_are_empty",
                {"disk.img", 1536,
                 [] {
                     Bytes b{{600, 1}};
                     for (std::uint64_t at = 1024; at < 1536; ++at)
                         b.push_back({at, 7});
                     return b;
                 }()},
                {"@IMG", "-pad", "7", "-n", "-r", "@RES"}, DEF + summary("1,536", 100) + TOOK + found("2"), "", 0, "2"},
        CliCase{"pad_zero_given", {"disk.img", 4096, {{600, 1}}}, {"@IMG", "-pad", "0", "-n", "-r", "@RES"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, "2"},
        CliCase{"path_beginning_with_dash", {"-odd.img", 4096, {{10, 1}}}, {"-odd.img", "-n"},
                DEF + summary("4,096", 100) + TOOK + found("1"), "", 0, MISSING},
        // The usage text and the version come only for a lone argument; with options after it,
        // the word is the image's name.
        CliCase{"help_with_options_is_an_image", {"--help", 4096, {{700, 1}}}, {"@IMG", "-noprogress"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, MISSING},
        CliCase{"h_with_options_is_an_image", {"-h", 4096, {{700, 1}}}, {"@IMG", "-n", "-r", "@RES"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, "2"},
        CliCase{"version_with_options_is_an_image", {"--version", 4096, {{700, 1}}}, {"@IMG", "-noprogress"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, MISSING},
        CliCase{"help_file_by_path", {"--help", 4096, {{700, 1}}}, {"./@IMG", "-noprogress"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, MISSING},
        CliCase{"non_ascii_path", {"k\xc3\xa4rtchen-\xe6\x97\xa5.img", 4096, {{10, 1}}}, {"@IMG", "-n", "-r", "@RES"},
                DEF + summary("4,096", 100) + TOOK + found("1"), "", 0, "1"},
        CliCase{"missing_image", {"", 0}, {"none.img", "-noprogress", "-result", "@RES"}, DEF,
                "Error opening source image: " + system_text("No such file or directory") + "\n", 1, ""},
        // Windows refuses to open a folder as a file; Linux opens it and refuses to read it.
        CliCase{"directory_as_image", {"", 0}, {"@DIR", "-result", "@RES"}, DEF,
                under_wine() ? "Error opening source image: Access denied.\n" : "Error reading source image: Is a directory\n",
                1, ""},
        CliCase{"result_file_cannot_be_written", {"disk.img", 4096}, {"@IMG", "-noprogress", "-result", "/dev/full"},
                DEF + summary("4,096", 100) + TOOK + found("0"), "Error writing result file: No space left on device\n",
                1, MISSING},
        CliCase{"negative_begincrop", {"disk.img", 10 * S}, {"@IMG", "-begincrop", "-5", "-endcrop", "10", "-r", "@RES"},
                "Using default sector size of 512\nSectors: -5 --> 10\nError - Fileseek for Begin Crop!\n", "", 1, ""}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// Where a window ends: -endcrop 0 is no end. A window that starts at or past the image's end is
// empty when -endcrop gives its end (no empty space, and -out writes an empty copy), and an
// error without one (and -out leaves no file). With -out the copy is named like the result file.
const std::string LATE = "Error - Filesize is smaller then crop begin!\n";
const std::string EMPTY_COPY = " - Written 0 bytes into @RES; 0 bytes of empty space left out\n";

INSTANTIATE_TEST_SUITE_P(
    WindowEnds, CommandLine,
    testing::Values(
        CliCase{"endcrop_zero_is_no_end", {"disk.img", 20 * S, {{15 * S, 1}}}, {"@IMG", "-endcrop", "0", "-n", "-r", "@RES"},
                DEF + summary("10,240", 100) + TOOK + found("16"), "", 0, "16"},
        CliCase{"endcrop_zero_after_begincrop", {"disk.img", 20 * S, {{15 * S, 1}}},
                {"@IMG", "-begincrop", "5", "-endcrop", "0", "-n", "-r", "@RES"},
                "Using default sector size of 512\nSectors: 5 --> End\n" + summary("7,680", 100) + TOOK +
                    " - Empty space found at sector 5 + 11\n",
                "", 0, "11"},
        CliCase{"past_end_endcrop_zero", {"disk.img", 10 * S}, {"@IMG", "-begincrop", "30", "-endcrop", "0", "-r", "@RES"},
                "Using default sector size of 512\nSectors: 30 --> End\n" + LATE, "", 1, ""},
        CliCase{"at_end_with_endcrop", {"disk.img", 10 * S, {{9 * S, 1}}},
                {"@IMG", "-begincrop", "10", "-endcrop", "11", "-n", "-r", "@RES"},
                "Using default sector size of 512\nSectors: 10 --> 11\n" + summary("0", 0) + TOOK + NONE, "", 0, "-1"},
        CliCase{"past_end_with_endcrop_out", {"disk.img", 10 * S, {{9 * S, 1}}},
                {"@IMG", "-begincrop", "20", "-endcrop", "30", "-n", "-out", "@RES"},
                "Using default sector size of 512\nSectors: 20 --> 30\n" + summary("0", 0) + TOOK + NONE + EMPTY_COPY, "",
                0, ""},
        CliCase{"past_end_out", {"disk.img", 10 * S, {{9 * S, 1}}}, {"@IMG", "-begincrop", "20", "-n", "-out", "@RES"},
                "Using default sector size of 512\nSectors: 20 --> End\n" + LATE, "", 1, MISSING},
        CliCase{"past_end_endcrop_zero_out", {"disk.img", 10 * S, {{9 * S, 1}}},
                {"@IMG", "-begincrop", "20", "-endcrop", "0", "-n", "-out", "@RES"},
                "Using default sector size of 512\nSectors: 20 --> End\n" + LATE, "", 1, MISSING}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// -zerofree is taken beside -out; on an image without a file system the copy is the plain one.
INSTANTIATE_TEST_SUITE_P(
    Zerofree, CommandLine,
    testing::Values(CliCase{"with_out", {"disk.img", 10 * S, {{600, 1}}}, {"@IMG", "-zerofree", "-n", "-out", "@RES"},
                            DEF + summary("5,120", 100) + TOOK + found("2") +
                                " - Written 1,024 bytes into @RES; 4,096 bytes of empty space left out\n",
                            "", 0, std::string(600, '\0') + '\1' + std::string(423, '\0')}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

const std::string WINDOW = "\n-endcrop must be after -begincrop!\n";
const std::string PAD = "\nInvalid pad byte specified!\n";
const std::string SIZE = "\nInvalid sector size specified!\n";

INSTANTIATE_TEST_SUITE_P(
    Refusals, CommandLine,
    testing::Values(
        CliCase{"unknown_option", {"disk.img", 512}, {"@IMG", "-x"}, "\nUnknown option -x\n", "", 2, MISSING},
        CliCase{"lone_dash_later", {"disk.img", 512}, {"@IMG", "-"}, "\nUnknown option -\n", "", 2, MISSING},
        CliCase{"capital_letter", {"disk.img", 512}, {"@IMG", "-Sectorsize", "4096"}, "\nUnknown option -Sectorsize\n",
                "", 2, MISSING},
        CliCase{"capital_S", {"disk.img", 512}, {"@IMG", "-S", "4096"}, "\nUnknown option -S\n", "", 2, MISSING},
        // A result file is made as its option is read, so a later refusal leaves it empty.
        CliCase{"result_emptied_on_later_error", {"disk.img", 512}, {"@IMG", "-result", "@RES", "-q"},
                "\nUnknown option -q\n", "", 2, ""},
        CliCase{"result_emptied_on_a_later_window_error", {"disk.img", 512},
                {"@IMG", "-result", "@RES", "-begincrop", "5", "-endcrop", "3"}, WINDOW, "", 2, ""},
        // The rules of -minimize are those of the whole line: a result file before or after is
        // made, and left empty.
        CliCase{"result_emptied_by_minimize_without_out", {"disk.img", 512}, {"@IMG", "-result", "@RES", "-minimize"},
                "\n-minimize needs -out!\n", "", 2, ""},
        CliCase{"result_after_keepfree_without_minimize_emptied", {"disk.img", 512},
                {"@IMG", "-keepfree", "5", "-result", "@RES"}, "\n-keepfree needs -minimize!\n", "", 2, ""},
        // The rule between -result and -out comes as each result file is made: the one before
        // is made, and left empty.
        CliCase{"result_emptied_before_a_result_that_is_the_output", {"disk.img", 512},
                {"@IMG", "-result", "@RES", "-result", "copy.img", "-out", "copy.img"},
                "\nOutput file copy.img is the result file!\n", "", 2, ""},
        // The rules of the whole line come once every result file is made.
        CliCase{"result_emptied_before_the_output_file_is_refused", {"disk.img", 512},
                {"@IMG", "-result", "@RES", "-out", "@IMG"}, "\nOutput file disk.img exists already!\n", "", 2, ""},
        // A -result that names no file is refused as it is read: one before it is made, and
        // left empty.
        CliCase{"result_emptied_before_a_result_that_is_an_option", {"disk.img", 512},
                {"@IMG", "-result", "@RES", "-result", "-noprogress"},
                "\nOption -result needs a file name, not -noprogress!\n", "", 2, ""},
        CliCase{"result_named_lone_dash", {"disk.img", 4096, {{700, 1}}}, {"@IMG", "-n", "-r", "-", "-r", "@RES"},
                DEF + summary("4,096", 100) + TOOK + found("2"), "", 0, "2"},
        CliCase{"bad_keepfree_before_result", {"disk.img", 512}, {"@IMG", "-keepfree", "x", "-result", "@RES"},
                "\nInvalid free space specified!\n", "", 2, MISSING},
        CliCase{"sector_size_zero", {"disk.img", 512}, {"@IMG", "-sectorsize", "0"}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_negative", {"disk.img", 512}, {"@IMG", "-sectorsize", "-512"}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_text", {"disk.img", 512}, {"@IMG", "-sectorsize", "abc"}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_suffix", {"disk.img", 512}, {"@IMG", "-sectorsize", "4k"}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_trailing_blank", {"disk.img", 512}, {"@IMG", "-sectorsize", "4096 "}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_empty", {"disk.img", 512}, {"@IMG", "-sectorsize", ""}, SIZE, "", 2, MISSING},
        CliCase{"sector_size_beyond_32_bits", {"disk.img", 512}, {"@IMG", "-sectorsize", "2147483648"}, SIZE, "", 2,
                MISSING},
        CliCase{"missing_sector_size", {"disk.img", 512}, {"@IMG", "-sectorsize"},
                "\nMissing value for option -sectorsize\n", "", 2, MISSING},
        CliCase{"missing_result_name", {"disk.img", 512}, {"@IMG", "-r"}, "\nMissing value for option -r\n", "", 2,
                MISSING},
        CliCase{"missing_endcrop", {"disk.img", 512}, {"@IMG", "-n", "-endcrop"}, "\nMissing value for option -endcrop\n",
                "", 2, MISSING},
        CliCase{"begincrop_suffix", {"disk.img", 512}, {"@IMG", "-begincrop", "4k"},
                "\nInvalid sector number 4k for -begincrop!\n", "", 2, MISSING},
        CliCase{"endcrop_fraction", {"disk.img", 512}, {"@IMG", "-e", "1.5"}, "\nInvalid sector number 1.5 for -e!\n", "",
                2, MISSING},
        CliCase{"endcrop_empty", {"disk.img", 512}, {"@IMG", "-endcrop", ""}, "\nInvalid sector number  for -endcrop!\n",
                "", 2, MISSING},
        CliCase{"begincrop_beyond_64_bits", {"disk.img", 512}, {"@IMG", "-begincrop", "99999999999999999999"},
                "\nInvalid sector number 99999999999999999999 for -begincrop!\n", "", 2, MISSING},
        CliCase{"begincrop_beyond_64_bits_small_sectors", {"disk.img", 512},
                {"@IMG", "-sectorsize", "1", "-begincrop", "18446744073709551616"},
                "\nInvalid sector number 18446744073709551616 for -begincrop!\n", "", 2, MISSING},
        CliCase{"endcrop_beyond_64_bits_small_sectors", {"disk.img", 512},
                {"@IMG", "-endcrop", "-99999999999999999999", "-sectorsize", "1"},
                "\nInvalid sector number -99999999999999999999 for -endcrop!\n", "", 2, MISSING},
        CliCase{"begincrop_bytes_beyond_64_bits", {"disk.img", 512}, {"@IMG", "-begincrop", "18014398509481984"},
                "\nInvalid sector number 18014398509481984 for -begincrop!\n", "", 2, MISSING},
        CliCase{"endcrop_bytes_beyond_64_bits_with_later_size", {"disk.img", 512},
                {"@IMG", "-endcrop", "4611686018427387904", "-sectorsize", "2"},
                "\nInvalid sector number 4611686018427387904 for -endcrop!\n", "", 2, MISSING},
        // Without -sectorsize the bytes are counted in 512-byte sectors: this start fits there,
        // and not in 4096-byte ones.
        CliCase{"big_begincrop_fits_with_the_default_sector_size", {"disk.img", 512},
                {"@IMG", "-begincrop", "3000000000000000"},
                "Using default sector size of 512\nSectors: 3000000000000000 --> End\n"
                "Error - Filesize is smaller then crop begin!\n",
                "", 1, MISSING},
        CliCase{"big_begincrop_fits_with_small_sectors", {"disk.img", 512},
                {"@IMG", "-begincrop", "18014398509481984", "-sectorsize", "1"},
                "Using sector size of 1\nSectors: 18014398509481984 --> End\n"
                "Error - Filesize is smaller then crop begin!\n",
                "", 1, MISSING},
        CliCase{"pad_too_large", {"disk.img", 512}, {"@IMG", "-pad", "256"}, PAD, "", 2, MISSING},
        CliCase{"pad_negative", {"disk.img", 512}, {"@IMG", "-pad", "-1"}, PAD, "", 2, MISSING},
        CliCase{"pad_hex", {"disk.img", 512}, {"@IMG", "-pad", "0xff"}, PAD, "", 2, MISSING},
        CliCase{"pad_empty", {"disk.img", 512}, {"@IMG", "-pad", ""}, PAD, "", 2, MISSING},
        CliCase{"pad_missing", {"disk.img", 512}, {"@IMG", "-pad"}, "\nMissing value for option -pad\n", "", 2, MISSING},
        CliCase{"window_end_equals_start", {"disk.img", 512}, {"@IMG", "-begincrop", "10", "-endcrop", "10"}, WINDOW, "",
                2, MISSING},
        CliCase{"window_end_before_start", {"disk.img", 512}, {"@IMG", "-begincrop", "20", "-endcrop", "10"}, WINDOW, "",
                2, MISSING},
        CliCase{"window_end_negative", {"disk.img", 512}, {"@IMG", "-begincrop", "5", "-endcrop", "-3"}, WINDOW, "", 2,
                MISSING},
        CliCase{"window_end_negative_alone", {"disk.img", 512}, {"@IMG", "-endcrop", "-3"}, WINDOW, "", 2, MISSING},
        CliCase{"window_end_negative_after_negative_start", {"disk.img", 512},
                {"@IMG", "-begincrop", "-5", "-endcrop", "-3"}, WINDOW, "", 2, MISSING},
        CliCase{"window_end_negative_before_negative_start", {"disk.img", 512},
                {"@IMG", "-begincrop", "-3", "-endcrop", "-5"}, WINDOW, "", 2, MISSING},
        CliCase{"result_folder_missing", {"disk.img", 512}, {"@IMG", "-result", "@DIRnowhere/res.txt", "-n"},
                "\nCould not open file @DIRnowhere/res.txt for writing!\n", "", 1, MISSING},
        CliCase{"result_folder_missing_before_unknown_option", {"disk.img", 512},
                {"@IMG", "-result", "@DIRnowhere/res.txt", "-x"},
                "\nCould not open file @DIRnowhere/res.txt for writing!\n", "", 1, MISSING}),
    [](const testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

const std::string USAGE =
    "Usage: Sectrail file.img [options]\n"
    "Options: -sectorsize x    Set sector size to x (default is 512)\n"
    "         -begincrop x     Dont write x sectors from beginning\n"
    "         -endcrop x       Stop writing at sector x\n"
    "         -noprogress      Don't display progress\n"
    "         -result filename Save result into a file\n"
    "         -fullscan        Read every byte, even holes of sparse files\n"
    "         -gpt             Count a GPT backup table at the end as empty space\n"
    "         -pad x           Empty space is bytes of value x (default 0)\n"
    "         -tailfirst       Read backwards from the end; stop at the last data\n"
    "         -cut             Cut the image file after its data and partitions\n"
    "         -out filename    Write the image, cut after its data, into a new file\n"
    "         -zerofree        with -out: leave the free space of the copy's file systems out (it reads as zeros)\n"
    "         -minimize        Shrink the copy's last ext2/3/4 or NTFS file system (with -out)\n"
    "         -keepfree x      Leave x MiB free in it (default 32)\n"
    "         -level x         Compress -out's .gz, .xz or .zst at level x\n"
    "         (file.img - reads the standard input)\n"
    "         (Sectrail --version shows the version; man Sectrail tells more)\n";

struct HelpCase {
    std::vector<std::string> args;
    std::string out;  // after the banner
};

class Help : public testing::TestWithParam<HelpCase> {};

TEST_P(Help, PrintsBannerAndUsage)
{
    RunResult r = run_tool(GetParam().args);
    EXPECT_EQ(r.out.rfind("Sectrail v0.3 ", 0), 0u) << r.out;
    EXPECT_EQ(after_banner(r.out), GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Help,
                         testing::Values(HelpCase{{}, USAGE}, HelpCase{{"--help"}, USAGE}, HelpCase{{"-h"}, USAGE},
                                         HelpCase{{"--version"}, ""}),
                         [](const testing::TestParamInfo<HelpCase>& info) {
                             return std::string(info.index == 0 ? "none" : info.index == 3 ? "version" : "help") +
                                    std::to_string(info.index);
                         });

// A result file that would harm what it names is refused before anything is written.
struct SafetyCase {
    const char* name;
    std::string setup;               // shell commands run in the folder, beside disk.img
    std::vector<std::string> args;   // run in the folder
    std::string stdin_path;          // in the folder, or empty
    std::string out;                 // after the banner, speeds as #
    int status;
    std::string path;                // a file whose content is checked afterwards
    std::string content;             // what it holds; @IMAGE for the image's bytes
    std::string undo = "";           // shell commands that undo the set-up, run even on failure
    std::vector<std::string> faults = {};  // fault shim settings, when not empty
};

std::ostream& operator<<(std::ostream& os, const SafetyCase& c)
{
    return os << c.name;
}

class ResultSafety : public testing::TestWithParam<SafetyCase> {};

TEST_P(ResultSafety, RefusesOrWrites)
{
    const SafetyCase& c = GetParam();
    if (under_wine() && (c.setup.rfind("mknod", 0) == 0 || c.stdin_path != "" || !c.faults.empty()))
        GTEST_SKIP() << "not under wine: block device nodes are POSIX's, wine gives a redirected standard "
                        "input no file identity, and the fault shim is a Linux library";
    // On the build's file system: /tmp may be a tmpfs, which may lack the immutable attribute.
    TempDir dir(test_build_folder());
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    const std::string image = read_file(dir.path("disk.img"));
    Undo undo(c.undo.empty() ? "true" : "cd '" + dir.path("") + "' && " + c.undo);
    if (!c.setup.empty() && shell("cd '" + dir.path("") + "' && " + c.setup + " 2>/dev/null") != 0)
        GTEST_SKIP() << "can't set up here (it needs root and a file system that allows it): " << c.setup;
    RunOptions options;
    options.cwd = dir.path("");
    if (!c.stdin_path.empty())
        options.stdin_path = dir.path(c.stdin_path);
    if (!c.faults.empty())
        options.env = fault_env(c.faults);
    RunResult r = run_tool(c.args, options);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.path(c.path)), c.content == "@IMAGE" ? image : c.content);
    EXPECT_EQ(read_file(dir.path("disk.img")), image);
}

const std::string SCANNED = DEF + summary("4,096", 100) + TOOK + found("2");

std::string refused(const std::string& name, const std::string& why)
{
    return "\nResult file " + name + " " + why + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultSafety,
    testing::Values(
        SafetyCase{"same_path", "", {"disk.img", "-result", "disk.img"}, "", refused("disk.img", "is the image itself!"),
                   2, "disk.img", "@IMAGE"},
        SafetyCase{"hard_link", "ln disk.img link.img", {"disk.img", "-n", "-result", "link.img"}, "",
                   refused("link.img", "is the image itself!"), 2, "link.img", "@IMAGE"},
        SafetyCase{"symlink_as_result", "ln -s disk.img sym.img", {"disk.img", "-result", "sym.img"}, "",
                   refused("sym.img", "is the image itself!"), 2, "sym.img", "@IMAGE"},
        SafetyCase{"symlink_as_image", "ln -s disk.img sym.img", {"sym.img", "-result", "./disk.img"}, "",
                   refused("./disk.img", "is the image itself!"), 2, "sym.img", "@IMAGE"},
        SafetyCase{"standard_input_is_the_result", "", {"-", "-result", "disk.img"}, "disk.img",
                   refused("disk.img", "is the image itself!"), 2, "disk.img", "@IMAGE"},
        SafetyCase{"new_file_named_twice", "", {"new.img", "-result", "new.img"}, "",
                   refused("new.img", "is the image itself!"), 2, "new.img", "<missing>"},
        // No driver stands behind major 240 (kept for local use), so opening the node fails: only
        // a look before opening can tell that it is a device.
        SafetyCase{"block_device", "mknod blk b 240 0", {"disk.img", "-result", "blk"}, "",
                   refused("blk", "is a device, not a file!"), 2, "res.txt", "<missing>"},
        // An image that can't be opened for writing is still known as the image, not a file that
        // can't be opened.
        SafetyCase{"immutable_image", "chattr +i disk.img", {"disk.img", "-result", "disk.img"}, "",
                   refused("disk.img", "is the image itself!"), 2, "disk.img", "@IMAGE", "chattr -i disk.img"},
        SafetyCase{"image_on_read_only_mount", "mkdir ro && mount --bind . ro && mount -o remount,bind,ro ro",
                   {"ro/disk.img", "-result", "ro/disk.img"}, "", refused("ro/disk.img", "is the image itself!"), 2,
                   "disk.img", "@IMAGE", "umount ro"},
        SafetyCase{"swapped_arguments", "printf 5 > end.txt", {"end.txt", "-result", "disk.img"}, "",
                   refused("disk.img", "exists and holds something else!"), 2, "end.txt", "5"},
        SafetyCase{"text_file", "printf 'notes\\n' > res.txt", {"disk.img", "-result", "res.txt"}, "",
                   refused("res.txt", "exists and holds something else!"), 2, "res.txt", "notes\n"},
        SafetyCase{"digits_then_text", "printf '12\\nx' > res.txt", {"disk.img", "-result", "res.txt"}, "",
                   refused("res.txt", "exists and holds something else!"), 2, "res.txt", "12\nx"},
        SafetyCase{"twenty_one_digits", "printf 123456789012345678901 > res.txt", {"disk.img", "-result", "res.txt"},
                   "", refused("res.txt", "exists and holds something else!"), 2, "res.txt", "123456789012345678901"},
        SafetyCase{"earlier_result_replaced", "printf '123\\n' > res.txt", {"disk.img", "-n", "-result", "res.txt"}, "",
                   SCANNED, 0, "res.txt", "2"},
        SafetyCase{"earlier_no_result_replaced", "printf -- -1 > res.txt", {"disk.img", "-n", "-result", "res.txt"}, "",
                   SCANNED, 0, "res.txt", "2"},
        SafetyCase{"twenty_digits_replaced", "printf -- -12345678901234567890 > res.txt",
                   {"disk.img", "-n", "-result", "res.txt"}, "", SCANNED, 0, "res.txt", "2"},
        // An earlier result read in short pieces, each second try interrupted, is still known.
        SafetyCase{"earlier_result_read_in_pieces", "printf '12345678\\n' > res.txt",
                   {"disk.img", "-n", "-result", "res.txt"}, "", SCANNED, 0, "res.txt", "2", "",
                   {"FAULT_SHORT=3", "FAULT_EINTR=2"}},
        // Emptying an earlier result, interrupted, is tried again.
        SafetyCase{"earlier_result_emptied_after_an_interruption", "printf '12345678\\n' > res.txt",
                   {"disk.img", "-n", "-result", "res.txt"}, "", SCANNED, 0, "res.txt", "2", "",
                   {"FAULT_TRUNCATE_EINTR=1"}},
        // An earlier result is emptied as the option is read, so a run that fails leaves none.
        SafetyCase{"earlier_result_emptied_by_a_failed_run", "printf '123\\n' > res.txt",
                   {"disk.img", "-begincrop", "99", "-result", "res.txt"}, "",
                   "Using default sector size of 512\nSectors: 99 --> End\nError - Filesize is smaller then crop begin!\n", 1,
                   "res.txt", ""},
        SafetyCase{"empty_file_used", "touch res.txt", {"disk.img", "-n", "-result", "res.txt"}, "", SCANNED, 0,
                   "res.txt", "2"},
        SafetyCase{"character_device_allowed", "", {"disk.img", "-n", "-result", "/dev/null"}, "", SCANNED, 0,
                   "res.txt", "<missing>"}),
    [](const testing::TestParamInfo<SafetyCase>& info) { return std::string(info.param.name); });

// The masks of the events that the (non-blocking) inotify descriptor fd holds.
std::vector<std::uint32_t> inotify_masks(int fd)
{
    std::vector<std::uint32_t> masks;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            masks.push_back(event->mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return masks;
}

// A real disk named as the result file is refused without being opened for writing, not
// opened and then refused. The disk is a read-only loop device, watched for writers.
TEST(ResultSafetyDisk, NeverOpenedForWriting)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: Linux loop devices are no Windows disks";
    TempDir dir;
    const std::string backing = make_image(dir.path("backing.img"), 1 << 20, {{700, 1}}, true);
    const std::string device = attach_loop(backing);
    if (device.empty())
        GTEST_SKIP() << "no loop device can be set up here (losetup -r -f failed; it needs root)";
    Undo detach(detach_loop_command(device));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);

    RunResult r = run_tool({dir.path("disk.img"), "-noprogress", "-result", device});
    EXPECT_EQ(after_banner(r.out), refused(device, "is a device, not a file!"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(inotify_masks(watch), std::vector<std::uint32_t>{}) << "the device was opened for writing";
    close(watch);
}

// A standard output or error that writes into the image is refused before anything is written;
// one that writes elsewhere is not.
struct StreamCase {
    const char* name;
    std::vector<std::string> args;  // run in the folder, beside disk.img and its hard link link.img
    std::string stdin_path;         // in the folder, or empty
    std::string stdout_path;        // appended to (in the folder unless absolute), or empty: collected
    std::string stderr_path;        // the same for the standard error
    std::string out;                // what the standard output got, banner included, speeds as #;
                                    // @IMAGE for the image's bytes
    std::string err;                // the same for the standard error
    int status;
    std::string result;             // the result file res.txt
    std::vector<int> closed = {};   // descriptors closed when the tool starts
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c)
{
    return os << c.name;
}

class StreamsOnImage : public testing::TestWithParam<StreamCase> {};

// text with every speed shown as "#".
std::string speeds_masked(const std::string& text)
{
    return after_banner("\n" + text);
}

TEST_P(StreamsOnImage, RefusedBeforeAnythingIsWritten)
{
    const StreamCase& c = GetParam();
    auto on_image = [](const std::string& path) { return path == "disk.img" || path == "link.img"; };
    if (under_wine() && (on_image(c.stdout_path) || on_image(c.stderr_path)))
        GTEST_SKIP() << "not under wine: its redirected standard streams have no file identity";
    TempDir dir;
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    const std::string image = read_file(dir.path("disk.img"));
    ASSERT_EQ(shell("ln '" + dir.path("disk.img") + "' '" + dir.path("link.img") + "'"), 0);
    auto at = [&](const std::string& path) { return path.empty() || path[0] == '/' ? path : dir.path(path); };
    RunOptions options;
    options.cwd = dir.path("");
    options.stdin_path = at(c.stdin_path);
    options.stdout_path = at(c.stdout_path);
    options.stderr_path = at(c.stderr_path);
    options.append = true;
    options.closed = c.closed;
    RunResult r = run_tool(c.args, options);
    // What was written into the image is shown rather than the whole image.
    auto expect_image = [&](const std::string& text) {
        EXPECT_TRUE(text == image) << "the image now ends in \"" << text.substr(std::min(text.size(), image.size()))
                                   << "\"";
    };
    auto expect = [&](const std::string& path, const std::string& collected, const std::string& want) {
        if (want == "@IMAGE")
            expect_image(read_file(at(path)));
        else
            EXPECT_EQ(speeds_masked(path.empty() ? collected : lf_lines(read_file(at(path)))), want);
    };
    expect(c.stdout_path, r.out, c.out);
    expect(c.stderr_path, r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    expect_image(read_file(dir.path("disk.img")));
    EXPECT_EQ(read_file(dir.path("res.txt")), c.result);
}

const std::string BANNER = "Sectrail v0.3 - finds the empty space at the end of disk images\n";
const std::string OUT_IS_IMAGE = "Standard output is the image itself!\n";
const std::string ERR_IS_IMAGE = "Standard error is the image itself!\n";
const std::vector<std::string> SCAN_ARGS = {"disk.img", "-noprogress", "-result", "res.txt"};

INSTANTIATE_TEST_SUITE_P(
    Table, StreamsOnImage,
    testing::Values(
        StreamCase{"output_appended_to_image", SCAN_ARGS, "", "disk.img", "", "@IMAGE", OUT_IS_IMAGE, 2, MISSING},
        StreamCase{"error_appended_to_image", SCAN_ARGS, "", "", "disk.img", ERR_IS_IMAGE, "@IMAGE", 2, MISSING},
        StreamCase{"both_appended_to_image", SCAN_ARGS, "", "disk.img", "disk.img", "@IMAGE", "@IMAGE", 2, MISSING},
        // The message can't be written; that is never reported into the image.
        StreamCase{"error_appended_to_image_output_closed", SCAN_ARGS, "", "", "disk.img", "", "@IMAGE", 2, MISSING,
                   {1}},
        StreamCase{"output_into_hard_link", SCAN_ARGS, "", "link.img", "", "@IMAGE", OUT_IS_IMAGE, 2, MISSING},
        StreamCase{"image_named_by_its_link", {"link.img", "-n"}, "", "", "disk.img", ERR_IS_IMAGE, "@IMAGE", 2,
                   MISSING},
        StreamCase{"output_into_standard_input_image", {"-", "-n", "-r", "res.txt"}, "disk.img", "disk.img", "",
                   "@IMAGE", OUT_IS_IMAGE, 2, MISSING},
        StreamCase{"standard_input_image_output_elsewhere", {"-", "-n", "-r", "res.txt"}, "disk.img", "out.txt", "",
                   BANNER + SCANNED, "", 0, "2"},
        StreamCase{"output_to_null_device", SCAN_ARGS, "", "/dev/null", "/dev/null", "", "", 0, "2"},
        StreamCase{"missing_image_output_to_file", {"none.img", "-n"}, "", "out.txt", "", BANNER + DEF,
                   "Error opening source image: " + system_text("No such file or directory") + "\n", 1, MISSING},
        // Both into one file, as 2>&1 puts them: the error comes after the lines before it.
        StreamCase{"missing_image_both_into_one_file", {"none.img", "-n"}, "", "out.txt", "out.txt",
                   BANNER + DEF + "Error opening source image: " + system_text("No such file or directory") + "\n",
                   BANNER + DEF + "Error opening source image: " + system_text("No such file or directory") + "\n", 1,
                   MISSING},
        StreamCase{"null_device_read_and_written", {"-", "-n", "-r", "res.txt"}, "/dev/null", "/dev/null", "", "",
                   "", 0, "-1"}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A result file that is the regular file behind the standard output or error, by any path, is
// refused and nothing is written into it: it keeps what it held (an earlier result, "123\n"),
// and the standard output gets only what the tool prints. A pipe or a device behind /dev/stdout
// is no such file and gets the result.
struct ResultStreamCase {
    const char* name;
    std::string result;       // -result's value, run in the folder beside s.txt and its hard link link.txt
    std::string stdout_path;  // appended to (in the folder unless absolute), or empty: a pipe, collected
    std::string stderr_path;  // the same for the standard error
    std::string out;          // what the standard output got after what it held, banner included, speeds as #
    std::string err;          // the same for the standard error
    int status;
};

std::ostream& operator<<(std::ostream& os, const ResultStreamCase& c)
{
    return os << c.name;
}

class ResultOnStream : public testing::TestWithParam<ResultStreamCase> {};

TEST_P(ResultOnStream, RefusedAndLeftAsItWas)
{
    const ResultStreamCase& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: its redirected standard streams have no file identity, and it has no "
                        "/dev/stdout";
    TempDir dir;
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    const std::string image = read_file(dir.path("disk.img"));
    const std::string held = "123\n";
    ASSERT_EQ(shell("cd '" + dir.path("") + "' && printf '123\\n' > s.txt && ln s.txt link.txt"), 0);
    auto at = [&](const std::string& path) { return path.empty() || path[0] == '/' ? path : dir.path(path); };
    RunOptions options;
    options.cwd = dir.path("");
    options.stdout_path = at(c.stdout_path);
    options.stderr_path = at(c.stderr_path);
    options.append = true;
    RunResult r = run_tool({"disk.img", "-n", "-result", c.result}, options);
    auto got = [&](const std::string& path, const std::string& collected) {
        if (path.empty())
            return speeds_masked(collected);
        const std::string text = read_file(at(path));
        if (text.rfind(held, 0) != 0)
            return "<lost what it held> " + text;
        return speeds_masked(text.substr(held.size()));
    };
    if (c.stdout_path.rfind("/dev/", 0) != 0) {
        EXPECT_EQ(got(c.stdout_path, r.out), c.out);
    }
    if (c.stderr_path.rfind("/dev/", 0) != 0) {
        EXPECT_EQ(got(c.stderr_path, r.err), c.err);
    }
    EXPECT_EQ(r.status, c.status);
    if (c.stdout_path != "s.txt" && c.stderr_path != "s.txt") {
        EXPECT_EQ(read_file(dir.path("s.txt")), held);
    }
    EXPECT_EQ(read_file(dir.path("disk.img")), image);
}

std::string refused_as(const std::string& name, const std::string& stream)
{
    return BANNER + "\nResult file " + name + " is the standard " + stream + "!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultOnStream,
    testing::Values(
        ResultStreamCase{"dev_stdout", "/dev/stdout", "s.txt", "", refused_as("/dev/stdout", "output"), "", 2},
        ResultStreamCase{"proc_self_fd_1", "/proc/self/fd/1", "s.txt", "", refused_as("/proc/self/fd/1", "output"),
                         "", 2},
        ResultStreamCase{"hard_link_of_stdout", "link.txt", "s.txt", "", refused_as("link.txt", "output"), "", 2},
        ResultStreamCase{"same_name_as_stdout", "s.txt", "s.txt", "", refused_as("s.txt", "output"), "", 2},
        ResultStreamCase{"same_file_by_another_name_as_stdout", "./s.txt", "s.txt", "",
                         refused_as("./s.txt", "output"), "", 2},
        ResultStreamCase{"dev_stderr", "/dev/stderr", "", "s.txt", refused_as("/dev/stderr", "error"), "", 2},
        ResultStreamCase{"proc_self_fd_2", "/proc/self/fd/2", "", "s.txt", refused_as("/proc/self/fd/2", "error"),
                         "", 2},
        ResultStreamCase{"hard_link_of_stderr", "link.txt", "", "s.txt", refused_as("link.txt", "error"), "", 2},
        // Both streams into one file, as 2>&1 puts them: the standard output is named first.
        ResultStreamCase{"both_streams_into_the_file", "/dev/stderr", "s.txt", "s.txt",
                         refused_as("/dev/stderr", "output"), refused_as("/dev/stderr", "output"), 2},
        // The result comes before the lines on a pipe: the standard output is sent at the end.
        ResultStreamCase{"pipe_behind_dev_stdout", "/dev/stdout", "", "", "2" + BANNER + SCANNED, "", 0},
        ResultStreamCase{"pipe_behind_proc_self_fd_2", "/proc/self/fd/2", "", "", BANNER + SCANNED, "2", 0},
        ResultStreamCase{"null_device_behind_dev_stdout", "/dev/stdout", "/dev/null", "", "", "", 0}),
    [](const testing::TestParamInfo<ResultStreamCase>& info) { return std::string(info.param.name); });

// The streams that run_tool redirects under wine have no file identity, but those that wine's
// cmd redirects have: there the Windows build refuses the same way, and the file keeps what it held.
TEST(ResultOnStreamUnderCmd, RefusedAndLeftAsItWas)
{
    if (!under_wine())
        GTEST_SKIP() << "only under wine: the streams are redirected by its cmd";
    TempDir dir;
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    std::string exe = std::string("Z:") + std::getenv("SECTRAIL_WINE_EXE");
    std::replace(exe.begin(), exe.end(), '/', '\\');
    struct Redirect {
        std::string into;    // cmd's redirection of one stream into s.txt
        std::string stream;  // which stream that is, as the refusal names it
    };
    for (const Redirect& c : {Redirect{">>", "output"}, Redirect{"2>>", "error"}}) {
        SCOPED_TRACE(c.into);
        ASSERT_EQ(shell("printf '123\\n' > '" + dir.path("s.txt") + "'"), 0);
        const std::string out = capture("cd '" + dir.path("") + "' && WINEDEBUG=-all wine cmd /c '" + exe +
                                        " disk.img -n -result s.txt " + c.into + " s.txt' 2>/dev/null; echo \"status $?\"");
        const std::string refusal = BANNER + "\nResult file s.txt is the standard " + c.stream + "!\n";
        const bool into_out = c.stream == "output";
        EXPECT_EQ(lf_lines(out), (into_out ? "" : refusal) + "status 2\n");
        EXPECT_EQ(lf_lines(read_file(dir.path("s.txt"))), "123\n" + (into_out ? refusal : ""));
    }
}

// Closed standard streams: no file the tool opens takes their place.
struct ClosedCase {
    const char* name;
    std::vector<int> closed;
    std::string image;  // "disk.img" or "-"
    std::string out;    // after the banner, speeds as #
    std::string err;
    int status;
    std::string result;
};

std::ostream& operator<<(std::ostream& os, const ClosedCase& c)
{
    return os << c.name;
}

class ClosedStreams : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, ResultFileHoldsTheNumberAlone)
{
    const ClosedCase& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: closing a POSIX descriptor of wine says nothing of a Windows program";
    TempDir dir;
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    RunOptions options;
    options.cwd = dir.path("");
    options.closed = c.closed;
    RunResult r = run_tool({c.image, "-noprogress", "-result", "res.txt"}, options);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir.path("res.txt")), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStreams,
    testing::Values(
        ClosedCase{"stdout", {1}, "disk.img", "", "Error writing standard output: Bad file descriptor\n", 1, "2"},
        ClosedCase{"stderr", {2}, "disk.img", SCANNED, "", 0, "2"},
        // The error can't be shown; it never goes into the result file either.
        ClosedCase{"stderr_image_missing", {2}, "none.img", DEF, "", 1, ""},
        ClosedCase{"stdin_as_image", {0}, "-", DEF, "Error reading source image: Bad file descriptor\n", 1, ""},
        ClosedCase{"all_three", {0, 1, 2}, "disk.img", "", "", 1, "2"}),
    [](const testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

TEST(CommandLineFiles, EarlierResultFileStaysEmpty)
{
    TempDir dir;
    make_image(dir.path("disk.img"), 4096, {{700, 1}}, true);
    RunResult r = run_tool({dir.path("disk.img"), "-result", dir.path("first.txt"), "-noprogress", "-result",
                            dir.path("second.txt")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.path("first.txt")), "");
    EXPECT_EQ(read_file(dir.path("second.txt")), "2");
}

// A lost standard output is an error, but a refused command line keeps its status. On /dev/full
// the last flush fails; on a terminal whose other side is closed, the writes fail as the tool
// runs, since a terminal's output is line-buffered, and nothing is left for the last flush.
enum class LostOutput { full, hung_up_terminal };

struct LostCase {
    const char* name;
    LostOutput output;
    std::vector<std::string> args;  // run in a folder that holds disk.img
    int status;
};

std::ostream& operator<<(std::ostream& os, const LostCase& c)
{
    return os << c.name;
}

// Wine's CR LF are turned into LF in what run_tool collects, which would hide a CR too many at a
// line's end: here the raw bytes count.
TEST(CommandLineFiles, ErrorLineEndsInOneLineEnd)
{
    TempDir dir;
    RunOptions options;
    options.raw = true;
    RunResult r = run_tool({dir.path("none.img"), "-noprogress"}, options);
    const std::string eol = under_wine() ? "\r\n" : "\n";
    EXPECT_EQ(after_banner(r.out), "Using default sector size of 512" + eol + "Sectors: 0 --> End" + eol);
    EXPECT_EQ(r.err, "Error opening source image: " + system_text("No such file or directory") + eol);
    EXPECT_EQ(r.status, 1);
}

// An image appended to while it is read gives no result. The sparse file is read whole
// (-fullscan; under wine no file is sparse), so when the first progress line shows, gigabytes are
// still to be read.
TEST(CommandLineFiles, ImageAppendedDuringTheScanIsAnError)
{
    TempDir dir;
    const std::uint64_t size = 4ull << 30;
    const std::string image = make_image(dir.path("disk.img"), size, {{4096, 1}});
    bool appended = false;
    RunOptions options;
    options.on_output = [&](const std::string& out) {
        if (!appended && out.find("\rChecked ") != std::string::npos) {
            write_at(image, size, "x");
            appended = true;
        }
    };
    RunResult r = run_tool({image, "-fullscan", "-result", dir.path("res.txt")}, options);
    EXPECT_TRUE(appended) << r.out;
    EXPECT_EQ(after_banner(r.out).rfind(DEF + "\rChecked 524,288 bytes - 0% completed. ETA: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(" - "), r.out.find(" - finds")) << "a result line: " << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "     \n") << "the progress line is not ended: " << r.out;
    EXPECT_EQ(r.err, "Error reading source image: the image changed during the scan\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
}

// A terminal whose other side is closed, so that every write to it fails (EIO); -1 if none can
// be opened.
int hung_up_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    int terminal = -1;
    if (grantpt(master) == 0 && unlockpt(master) == 0)
        if (const char* name = ptsname(master); name != nullptr)
            terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    close(master);
    return terminal;
}

class LostStandardOutput : public testing::TestWithParam<LostCase> {};

TEST_P(LostStandardOutput, IsReported)
{
    const LostCase& c = GetParam();
    TempDir dir;
    make_image(dir.path("disk.img"), 4096);
    RunOptions options;
    options.cwd = dir.path("");
    std::string reason = "Input/output error";
    if (c.output == LostOutput::full) {
        options.stdout_path = "/dev/full";
        // Wine reports the lost output with a reason of its own.
        if (!under_wine())
            reason = "No space left on device";
    } else {
        if (under_wine())
            GTEST_SKIP() << "not under wine: a POSIX terminal is no Windows console";
        options.stdout_fd = hung_up_terminal();
        if (options.stdout_fd < 0)
            GTEST_SKIP() << "no pseudo-terminal can be opened here";
    }
    RunResult r = run_tool(c.args, options);
    if (options.stdout_fd >= 0)
        close(options.stdout_fd);
    EXPECT_EQ(r.err, "Error writing standard output: " + reason + "\n");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostStandardOutput,
    testing::Values(LostCase{"full_after_scan", LostOutput::full, {"disk.img"}, 1},
                    LostCase{"full_after_usage", LostOutput::full, {}, 1},
                    LostCase{"full_keeps_refusal", LostOutput::full, {"disk.img", "-x"}, 2},
                    LostCase{"terminal_after_scan", LostOutput::hung_up_terminal, {"disk.img"}, 1},
                    LostCase{"terminal_after_usage", LostOutput::hung_up_terminal, {}, 1},
                    LostCase{"terminal_keeps_refusal", LostOutput::hung_up_terminal, {"disk.img", "-x"}, 2}),
    [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

}  // namespace

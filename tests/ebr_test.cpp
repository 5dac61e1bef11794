// Logical partitions: -cut and -out on MBR images that sfdisk makes with an extended partition
// and a chain of EBRs, file systems that mkfs makes in some logical partitions. The cut ends
// after the last logical partition and shrinks the extended one to end there; a chain that
// can't be read leaves the extended partition whole. Judged by sfdisk, e2fsck and fsck.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;
const std::string NOTHING = " - Nothing to cut\n";

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

// A 64 MiB disk: partition 1 (2 MiB, empty), the extended partition 2 from sector 6144 to the
// end (or of ext_size sectors), and logical partitions 5 (ext4, 8 MiB from 8192), 6 (FAT, 8 MiB
// from 26624) and 7 (4 MiB from 45056 to 53248, ext4 unless bare).
std::string script(const std::string& ext_size = "", bool bare_7 = false)
{
    return "truncate -s 64M \"$IMG\" && printf 'label: dos\\nstart=2048, size=4096\\nstart=6144, " +
           (ext_size.empty() ? "" : "size=" + ext_size + ", ") +
           "type=5\\nstart=8192, size=16384\\nstart=26624, size=16384, type=c\\nstart=45056, size=8192\\n' | sfdisk -q "
           "\"$IMG\" && truncate -s 8M \"$DIR/a\" && mkfs.ext4 -q -F \"$DIR/a\" && "
           "truncate -s 8M \"$DIR/b\" && mkfs.fat \"$DIR/b\" >/dev/null && "
           "dd if=\"$DIR/a\" of=\"$IMG\" bs=512 seek=8192 conv=notrunc,sparse status=none && "
           "dd if=\"$DIR/b\" of=\"$IMG\" bs=512 seek=26624 conv=notrunc,sparse status=none" +
           (bare_7 ? std::string()
                   : " && truncate -s 4M \"$DIR/c\" && mkfs.ext4 -q -F \"$DIR/c\" && "
                     "dd if=\"$DIR/c\" of=\"$IMG\" bs=512 seek=45056 conv=notrunc,sparse status=none");
}

// Writes the bytes that printf's octal escapes give at offset into the image.
std::string put(std::uint64_t offset, const std::string& octal)
{
    return " && printf '" + octal + "' | dd of=\"$IMG\" bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc status=none";
}

// A nonzero byte in the last sector of logical partition 7.
const std::string LAST = put(53247 * 512 + 100, "\\132");
// The link of the EBR at sector 24576 (logical partition 6's) pointed at sector 6144 + start.
std::string link_of_6(std::uint32_t start)
{
    char octal[32];
    std::snprintf(octal, sizeof octal, "\\%03o\\%03o\\%03o\\%03o", start & 0xFF, start >> 8 & 0xFF, start >> 16 & 0xFF,
                  start >> 24);
    return " && printf '" + std::string(octal) + "' | dd of=\"$IMG\" bs=1 seek=" + std::to_string(24576 * 512 + 462 + 8) +
           " conv=notrunc status=none";
}

struct File {
    enum Kind { ext4, fat } kind;
    std::uint64_t first, sectors;  // the partition
};

const std::vector<File> FILE_SYSTEMS = {{File::ext4, 8192, 16384}, {File::fat, 26624, 16384}};
const std::vector<File> WITH_7 = {{File::ext4, 8192, 16384}, {File::fat, 26624, 16384}, {File::ext4, 45056, 8192}};

struct EbrCase {
    const char* name;
    std::string commands;         // makes $IMG, with $DIR a scratch folder
    std::vector<std::string> args;
    std::string lines;            // the report after the result line
    std::uint64_t length;         // the image's length after the cut
    std::uint64_t extended = 0;   // the extended partition's new size in sectors; 0: it stays
    std::vector<File> files;      // the file systems, judged after the cut
};

std::ostream& operator<<(std::ostream& os, const EbrCase& c)
{
    return os << c.name;
}

// The first sector from which every byte of the file is zero, as the result line gives it.
std::string empty_from(const std::string& bytes)
{
    std::uint64_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == '\0')
        --end;
    const std::uint64_t sector = (end + 511) / 512;
    return sector * 512 < bytes.size() ? std::to_string(sector) : "-1";
}

// sfdisk's listing of the image, without its device line, with the extended partition's size
// set to size when that is not 0.
std::string listing(const std::string& image, std::uint64_t size = 0)
{
    std::string dump = std::regex_replace(capture("sfdisk -d '" + image + "' 2>&1"), std::regex("device: .*\n"), "");
    dump = std::regex_replace(dump, std::regex("[^ \n]+ : "), ": ");
    if (size == 0)
        return dump;
    char field[64];
    std::snprintf(field, sizeof field, "size=%12llu, type=5", static_cast<unsigned long long>(size));
    return std::regex_replace(dump, std::regex("size= *[0-9]+, type=5"), field);
}

class LogicalPartitions : public testing::TestWithParam<EbrCase> {};

// The cut keeps every logical partition whole and every byte before the new end but the
// extended partition's size and CHS end, which are the ones sfdisk writes for the same table;
// the judges pass; a second -cut cuts nothing; -out from the path and from a pipe gives the
// cut image byte for byte.
TEST_P(LogicalPartitions, AreKeptWholeAndTheExtendedOneEndsWithThem)
{
    const EbrCase& c = GetParam();
    for (const char* program : {"sfdisk", "mkfs.ext4", "mkfs.fat", "e2fsck", "fsck.fat"})
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    ASSERT_EQ(shell("IMG='" + image + "' DIR='" + dir.path("") + "'; " + c.commands), 0) << c.commands;
    const std::string before = read_file(image), listed = listing(image, c.extended);
    const std::string result = empty_from(before);
    // A chain that can't be read is no table that sfdisk passes either: it judges the others.
    const bool valid = sfdisk_verifies(image);
    const std::string source = dir.path("source.img");
    write_at(make_image(source, before.size()), 0, before);

    std::vector<std::string> args{image, "-cut", "-noprogress", "-result", res};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(args);
    const std::string cut_line = c.length == before.size() ? NOTHING
                                                            : " - Image cut to " + with_commas(c.length) + " bytes; " +
                                                                  with_commas(before.size() - c.length) + " bytes removed\n";
    EXPECT_EQ(report(r.out), " - Empty space found at sector " + result + "\n" + c.lines + cut_line);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(res), result);
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), c.length);

    // Only the extended partition's entry (entry 2) may change: its CHS end and its size.
    for (std::uint64_t i = 0; i < c.length; ++i)
        if (after[i] != before[i] && (c.extended == 0 || i < 462 + 5 || i >= 462 + 16 || (i >= 462 + 8 && i < 462 + 12))) {
            ADD_FAILURE() << "byte " << i << " changed";
            break;
        }
    if (valid) {
        EXPECT_EQ(listing(image), listed);
        EXPECT_TRUE(sfdisk_verifies(image));
    }
    if (c.extended != 0) {
        const std::string fresh = make_image(dir.path("fresh.img"), c.length);
        ASSERT_EQ(shell("sfdisk -d '" + image + "' | sfdisk -q '" + fresh + "' >/dev/null 2>&1"), 0);
        EXPECT_TRUE(read_file(fresh).compare(446, 64, after, 446, 64) == 0)
            << "the extended partition's entry is not the one sfdisk writes";
    }
    for (const File& f : c.files) {
        if (f.kind == File::ext4)
            EXPECT_TRUE(e2fsck_verifies(image, f.first * 512, f.sectors * 512));
        else
            EXPECT_TRUE(fsck_fat_verifies(image, f.first * 512, f.sectors * 512));
    }

    RunResult again = run_tool(args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string said = report(again.out);
    EXPECT_TRUE(said.size() >= NOTHING.size() && said.substr(said.size() - NOTHING.size()) == NOTHING) << said;
    EXPECT_TRUE(read_file(image) == after) << "the second -cut changed the image";

    // -out of the uncut image, from its path and from a pipe.
    for (const bool pipe : {false, true}) {
        if (pipe && under_wine())
            continue;  // wine's pipes are slow; the path is read there
        const std::string copy = dir.path(pipe ? "piped.img" : "copy.img");
        std::vector<std::string> out_args{pipe ? "-" : source, "-out", copy, "-noprogress"};
        out_args.insert(out_args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        if (pipe)
            options.feeder = chunked_feeder(before, {1 << 16, 1000});
        RunResult o = run_tool(out_args, options);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(read_file(copy) == after) << (pipe ? "from a pipe" : "from its path") << ", the copy differs from the cut";
    }
}

const std::string END = "53248";
const std::string PARTS_END = " - MBR partition table: partitions end at sector 53248\n";
const std::string WHOLE = " - MBR partition table: partitions end at sector 131072\n";
// The empty space starts inside the extended partition, counted whole.
const std::string IN_2 = start_warning(2, true, "", true);

INSTANTIATE_TEST_SUITE_P(
    cut, LogicalPartitions,
    testing::Values(
        EbrCase{"data_in_the_last_sector", script() + LAST, {}, PARTS_END, 53248 * 512, 53248 - 6144, WITH_7},
        EbrCase{"data_in_the_last_sector_tailfirst", script() + LAST, {"-tailfirst"}, PARTS_END, 53248 * 512,
                53248 - 6144, WITH_7},
        // The empty space starts inside partition 7: the cut keeps it whole.
        EbrCase{"empty_space_in_the_last_one", script(), {}, PARTS_END + start_warning(7, true, "ext4", true),
                53248 * 512, 53248 - 6144, WITH_7},
        // Partition 7 empty: the empty space starts after its EBR, before it.
        EbrCase{"empty_space_before_the_last_one", script("", true), {},
                PARTS_END + start_warning(7, false, "", true), 53248 * 512, 53248 - 6144, FILE_SYSTEMS},
        // An extended partition that ends at its last logical partition stays as it is.
        EbrCase{"extended_ends_with_them", script("47104") + LAST, {}, PARTS_END, 53248 * 512, 0, WITH_7},
        // Chains that can't be read: the extended partition counts whole.
        EbrCase{"link_to_itself", script() + LAST + link_of_6(24576 - 6144), {}, WHOLE + IN_2, 64 * MiB, 0, WITH_7},
        EbrCase{"link_backwards", script() + LAST + link_of_6(0), {}, WHOLE + IN_2, 64 * MiB, 0, WITH_7},
        EbrCase{"link_past_the_extended_end", script() + LAST + link_of_6(131072 - 6144), {}, WHOLE + IN_2, 64 * MiB,
                0, WITH_7},
        // A chain that can't be read in an extended partition that ends before the disk: the cut
        // comes after it.
        EbrCase{"link_to_itself_in_a_shorter_extended", script("57344") + LAST + link_of_6(24576 - 6144), {},
                " - MBR partition table: partitions end at sector 63488\n" + IN_2, 63488 * 512, 0, WITH_7}),
    [](const testing::TestParamInfo<EbrCase>& info) { return std::string(info.param.name); });

}  // namespace

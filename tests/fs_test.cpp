// -cut on file systems without a partition table, on MBR disks whose entries count in 4096-byte
// sectors, and on erased flash (-pad 255): images made with mkfs, sfdisk, debugfs and mcopy, or
// written by hand, each cut image judged by the real tool (e2fsck, fsck.fat, sfdisk), then cut
// again; and -out of windows of a card's partitions, each copy judged by e2fsck, fsck.fat,
// fsck.exfat or sfdisk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "run.h"
#include "tables.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The warning, with -cut, that the empty space starts inside partition number, whose file
// system is fs ("" for none known), or before it.
std::string warn(int number, const std::string& fs)
{
    return start_warning(number, true, fs, true);
}

std::string warn_before(int number)
{
    return start_warning(number, false, "", true);
}
const std::string NOTHING = " - Nothing to cut\n";

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

std::string fs_line(const std::string& kind, std::uint64_t sector)
{
    return " - " + kind + " file system: it ends at sector " + std::to_string(sector) + "\n";
}

// The first sector of size bytes from which every byte of the file is pad, as the tool's result
// line would give it (-1: none).
std::string empty_in(const std::string& bytes, unsigned char pad, std::uint64_t size)
{
    std::uint64_t end = bytes.size();
    while (end > 0 && static_cast<unsigned char>(bytes[end - 1]) == pad)
        --end;
    const std::uint64_t sector = (end + size - 1) / size;
    return sector * size < bytes.size() ? std::to_string(sector) : "-1";
}

// The same for the file at path.
std::string empty_from(const std::string& path, unsigned char pad, std::uint64_t size)
{
    return empty_in(read_file(path), pad, size);
}

// A check of the cut image by a real tool.
struct Judge {
    enum Kind { sfdisk, e2fsck, fsck_fat, fsck_exfat } kind;
    std::uint64_t offset = 0;  // e2fsck, fsck.fat, fsck.exfat: the file system's first byte
    std::uint64_t bytes = 0;   //   and its partition's length (the image's rest: UINT64_MAX)
    std::uint64_t unit = 512;  // sfdisk: bytes per sector of the table
};

// Makes the image at path (dir is a scratch folder); returns "", or why it can't be made here.
using Maker = std::function<std::string(const std::string& path, const std::string& dir)>;

struct FsCase {
    const char* name;
    Maker make;
    std::vector<std::string> args;  // after the image, -cut, -noprogress and -result
    std::string lines;              // the report's lines between the result line and the cut line
    std::uint64_t length;           // the image's length after the cut
    std::vector<Judge> judges;
    unsigned char pad = 0;
};

std::ostream& operator<<(std::ostream& os, const FsCase& c)
{
    return os << c.name;
}

// A maker that runs a shell script with $IMG the image's path and $DIR the scratch folder; the
// programs in needs must be installed.
Maker script(std::vector<std::string> needs, std::string commands)
{
    return [needs, commands](const std::string& path, const std::string& dir) -> std::string {
        for (const std::string& program : needs)
            if (shell("command -v " + program + " >/dev/null 2>&1") != 0)
                return program + " is not installed";
        if (shell("IMG='" + path + "' DIR='" + dir + "'; " + commands) != 0)
            return "the image could not be made: " + commands;
        return "";
    };
}

// A file of text to put into a file system.
const std::string TEXT = "yes 'Sectrail keeps this file whole' | head -c 300000 > \"$DIR/f\"";

// Copies a file system made in $DIR/fs into $IMG at sector seek of bs bytes.
std::string put_fs(std::uint64_t bs, std::uint64_t seek)
{
    return " && dd if=\"$DIR/fs\" of=\"$IMG\" bs=" + std::to_string(bs) + " seek=" + std::to_string(seek) +
           " conv=notrunc status=none";
}

// An ext4 file system of kib KiB with blocks of block bytes in $DIR/fs, holding the text file.
std::string ext4_fs(int kib, int block)
{
    return TEXT + " && mkfs.ext4 -q -F -b " + std::to_string(block) + " \"$DIR/fs\" " + std::to_string(kib) +
           "k && debugfs -w -R \"write $DIR/f f\" \"$DIR/fs\" >/dev/null 2>&1";
}

// An MBR, written by sfdisk on a loop device with 4096-byte sectors: partitions at 256 + 5120
// and 5376 + 2560 sectors, with ext4 in the second.
const std::string MBR_4096_BY_SFDISK =
    "truncate -s 40M \"$IMG\" && D=$(losetup -f --show -b 4096 \"$IMG\") && "
    "{ printf 'label: dos\\nstart=256, size=5120\\nstart=5376, size=2560\\n' | sfdisk -q \"$D\" 2>/dev/null; "
    "sfdisk -d \"$D\" | grep -q 'start=        5376'; rc=$?; losetup -d \"$D\"; [ $rc = 0 ]; } && " +
    ext4_fs(10240, 4096) + put_fs(4096, 5376);

// The same table written by hand, in sector 0 of a 40 MiB image.
std::string mbr_4096_by_hand(const std::string& path, const std::string& dir)
{
    if (std::string why = script({"mkfs.ext4", "debugfs"}, "truncate -s 40M \"$IMG\" && " + ext4_fs(10240, 4096) +
                                                              put_fs(4096, 5376))(path, dir);
        !why.empty())
        return why;
    tables::write_mbr(path, {{256, 5375}, {5376, 7935}});
    return "";
}

// An image of 16 MiB of 0xFF bytes with an MBR partition from 1 MiB to 11 MiB and 4 KiB of
// data at its start.
const std::string ERASED_MBR = "head -c 16M /dev/zero | tr '\\0' '\\377' > \"$IMG\" && "
                               "printf 'label: dos\\nstart=2048, size=20480\\n' | sfdisk -q \"$IMG\" && "
                               "yes data | head -c 4096 | dd of=\"$IMG\" bs=512 seek=2048 conv=notrunc status=none";

// A boot sector of oem at the image's start that names its own size: sectors of 512 bytes
// (exFAT: of 2^shift bytes; count at offset field, 8 bytes), with bytes where an MBR keeps its
// first entry that make a plausible one.
Maker hand_boot_sector(const char* oem, std::size_t field, std::uint64_t count, unsigned char shift = 9)
{
    return [=](const std::string& path, const std::string&) -> std::string {
        make_image(path, 8 * MiB, {{1000, 0x77}});
        std::string s = tables::boot_sector(oem, 0x0C, 63, 100000);
        auto* b = reinterpret_cast<unsigned char*>(s.data());
        b[11] = 0x00;  // 512 bytes a sector
        b[12] = 0x02;
        b[108] = shift;
        tables::put64(b + field, count);
        write_at(path, 0, s);
        return "";
    };
}

// An ISO 9660 image: its primary volume descriptor at 32 KiB says blocks blocks of 2048 bytes.
std::string iso_9660(const std::string& path, const std::string&)
{
    make_image(path, 8 * MiB, {{40000, 0x77}});
    std::string v(2048, '\0');
    v[0] = 1;
    v.replace(1, 5, "CD001");
    v[6] = 1;
    auto* b = reinterpret_cast<unsigned char*>(v.data());
    tables::put32(b + 80, 2048);  // volume space size, both byte orders
    b[86] = 0x08;
    b[129] = 0x08;  // logical block size 2048, both byte orders
    b[130] = 0x08;
    write_at(path, 32768, v);
    return "";
}

// Runs each of judges on image.
void judge_all(const std::string& image, const std::vector<Judge>& judges)
{
    for (const Judge& judge : judges) {
        if (judge.kind == Judge::sfdisk)
            EXPECT_TRUE(sfdisk_verifies(image, judge.unit));
        else if (judge.kind == Judge::e2fsck)
            EXPECT_TRUE(e2fsck_verifies(image, judge.offset, judge.bytes));
        else if (judge.kind == Judge::fsck_fat)
            EXPECT_TRUE(fsck_fat_verifies(image, judge.offset, judge.bytes));
        else
            EXPECT_TRUE(fsck_exfat_verifies(image, judge.offset, judge.bytes));
    }
}

class FileSystemCuts : public testing::TestWithParam<FsCase> {};

// The cut keeps the file system or the partitions whole, the judges pass, the kept bytes are
// the image's first bytes as they were, and a second -cut cuts nothing.
TEST_P(FileSystemCuts, KeepEveryFileSystemWhole)
{
    const FsCase& c = GetParam();
    TempDir dir(test_build_folder());
    const std::string image = dir.path("disk.img"), original = dir.path("original.img");
    if (std::string why = c.make(image, dir.path("")); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + original + "'"), 0);
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    const std::uint64_t old_length = static_cast<std::uint64_t>(sb.st_size);
    const auto given = std::find(c.args.begin(), c.args.end(), "-sectorsize");
    const std::string result = empty_from(image, c.pad, given != c.args.end() ? std::stoull(given[1]) : 512);

    std::vector<std::string> args{image, "-cut", "-noprogress", "-result", dir.path("res.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(args);
    EXPECT_EQ(report(r.out), " - Empty space found at sector " + result + "\n" + c.lines + " - Image cut to " +
                                 with_commas(c.length) + " bytes; " + with_commas(old_length - c.length) +
                                 " bytes removed\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.path("res.txt")), result);
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), c.length);
    EXPECT_TRUE(after == read_file(original).substr(0, c.length)) << "a kept byte changed";

    judge_all(image, c.judges);

    RunResult again = run_tool(args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string said = report(again.out);
    EXPECT_TRUE(said.size() >= NOTHING.size() && said.substr(said.size() - NOTHING.size()) == NOTHING) << said;
    EXPECT_TRUE(read_file(image) == after) << "the second -cut changed the image";
}

constexpr std::uint64_t REST = UINT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cut, FileSystemCuts,
    testing::Values(
        // No table: the file system's own size is the floor, however much of it is empty.
        FsCase{"ext4_grown_after_it_was_made",
               script({"mkfs.ext4", "debugfs"}, TEXT + " && mkfs.ext4 -q -F \"$IMG\" 64M && debugfs -w -R \"write "
                                                       "$DIR/f f\" \"$IMG\" >/dev/null 2>&1 && truncate -s +64M \"$IMG\""),
               {}, fs_line("ext4", 131072), 64 * MiB, {{Judge::e2fsck, 0, REST}}},
        FsCase{"ext3", script({"mkfs.ext3"}, "mkfs.ext3 -q -F \"$IMG\" 16M && truncate -s +16M \"$IMG\""), {},
               fs_line("ext3", 32768), 16 * MiB, {{Judge::e2fsck, 0, REST}}},
        FsCase{"ext2_in_4096_byte_sectors",
               script({"mkfs.ext2"}, "mkfs.ext2 -q -F -b 4096 \"$IMG\" 16M && truncate -s +16M \"$IMG\""),
               {"-sectorsize", "4096"}, fs_line("ext2", 4096), 16 * MiB, {{Judge::e2fsck, 0, REST}}},
        // Its last block ends inside a sector: that sector is the file system's too, and the cut
        // keeps its bytes.
        FsCase{"ext2_ending_inside_a_4096_byte_sector",
               script({"mkfs.ext2"}, "mkfs.ext2 -q -F -b 1024 \"$IMG\" 16383k && truncate -s 32M \"$IMG\""),
               {"-sectorsize", "4096"}, fs_line("ext2", 4096), 16383 * 1024, {{Judge::e2fsck, 0, REST}}},
        FsCase{"fat32_with_a_file",
               script({"mkfs.fat", "mcopy"}, TEXT + " && mkfs.fat -F 32 -C \"$IMG\" 65536 >/dev/null && mcopy -i "
                                                    "\"$IMG\" \"$DIR/f\" ::/f && truncate -s +64M \"$IMG\""),
               {}, fs_line("FAT32", 131072), 64 * MiB, {{Judge::fsck_fat, 0, REST}}},
        FsCase{"fat16", script({"mkfs.fat"}, "mkfs.fat -F 16 -C \"$IMG\" 16384 >/dev/null && truncate -s +1M \"$IMG\""),
               {}, fs_line("FAT16", 32768), 16 * MiB, {{Judge::fsck_fat, 0, REST}}},
        FsCase{"fat12_with_a_file",
               script({"mkfs.fat", "mcopy"}, TEXT + " && mkfs.fat -F 12 -C \"$IMG\" 2048 >/dev/null && mcopy -i "
                                                    "\"$IMG\" \"$DIR/f\" ::/f && truncate -s +2M \"$IMG\""),
               {}, fs_line("FAT12", 4096), 2 * MiB, {{Judge::fsck_fat, 0, REST}}},
        // Boot sectors written by hand: exFAT's VolumeLength, NTFS's total sectors and the
        // backup boot sector after them, ISO 9660's volume space size.
        FsCase{"exfat_by_hand", hand_boot_sector("EXFAT   ", 72, 8192), {}, fs_line("exFAT", 8192), 4 * MiB, {}},
        FsCase{"exfat_in_4096_byte_sectors_by_hand", hand_boot_sector("EXFAT   ", 72, 1024, 12), {},
               fs_line("exFAT", 8192), 4 * MiB, {}},
        FsCase{"ntfs_by_hand", hand_boot_sector("NTFS    ", 40, 8191), {}, fs_line("NTFS", 8192), 4 * MiB, {}},
        FsCase{"iso_9660_by_hand", iso_9660, {}, fs_line("ISO 9660", 8192), 4 * MiB, {}},
        FsCase{"ext4_with_64_kib_blocks",
               script({"mkfs.ext4"}, "mkfs.ext4 -q -F -b 65536 \"$IMG\" 64M >/dev/null 2>&1 && truncate -s +64M \"$IMG\""),
               {}, fs_line("ext4", 131072), 64 * MiB, {{Judge::e2fsck, 0, REST}}},
        // An MBR whose entries count in 4096-byte sectors: the ext4 at the second partition's
        // start in that unit tells it, or -sectorsize 4096 does.
        FsCase{"mbr_4096_by_sfdisk_on_a_loop_device",
               script({"sfdisk", "losetup", "mkfs.ext4", "debugfs"}, MBR_4096_BY_SFDISK), {},
               " - MBR partition table in 4096-byte sectors: partitions end at sector 63488\n" + warn(2, "ext4"), 32505856,
               {{Judge::sfdisk, 0, 0, 4096}, {Judge::e2fsck, 5376 * 4096, 2560 * 4096}}},
        FsCase{"mbr_4096_by_hand", mbr_4096_by_hand, {},
               " - MBR partition table in 4096-byte sectors: partitions end at sector 63488\n" + warn(2, "ext4"), 32505856,
               {{Judge::e2fsck, 5376 * 4096, 2560 * 4096}}},
        FsCase{"mbr_4096_by_hand_in_4096_byte_sectors", mbr_4096_by_hand, {"-sectorsize", "4096"},
               " - MBR partition table in 4096-byte sectors: partitions end at sector 7936\n" + warn(2, "ext4"), 32505856,
               {{Judge::e2fsck, 5376 * 4096, 2560 * 4096}}},
        // Entries in 4096-byte sectors whose 512-byte reading puts partition 2 at the first one's
        // file system, larger than that reading of partition 2: no warning, it is not that unit.
        FsCase{"mbr_4096_whose_512_byte_reading_lands_on_another_file_system",
               script({"sfdisk", "losetup", "mkfs.ext4", "debugfs"},
                      "truncate -s 40M \"$IMG\" && D=$(losetup -f --show -b 4096 \"$IMG\") && "
                      "{ printf 'label: dos\\nstart=256, size=1024\\nstart=2048, size=1024\\n' | sfdisk -q \"$D\" "
                      "2>/dev/null; rc=$?; losetup -d \"$D\"; [ $rc = 0 ]; } && " +
                          ext4_fs(4096, 4096) + put_fs(4096, 256) + put_fs(4096, 2048)),
               {}, " - MBR partition table in 4096-byte sectors: partitions end at sector 24576\n" + warn(2, "ext4"), 3072 * 4096,
               {{Judge::sfdisk, 0, 0, 4096}, {Judge::e2fsck, 256 * 4096, 1024 * 4096}, {Judge::e2fsck, 2048 * 4096, 1024 * 4096}}},
        // 512-byte sectors, told by the ext4 at the partition's start, although the partitions
        // would fit in 4096-byte ones.
        FsCase{"mbr_512_with_ext4",
               script({"sfdisk", "mkfs.ext4", "debugfs"},
                      "truncate -s 128M \"$IMG\" && printf 'label: dos\\nstart=2048, size=16384\\n' | sfdisk -q "
                      "\"$IMG\" && " + ext4_fs(8192, 1024) + put_fs(512, 2048)),
               {}, " - MBR partition table: partitions end at sector 18432\n" + warn(1, "ext4"), 18432 * 512,
               {{Judge::sfdisk}, {Judge::e2fsck, 2048 * 512, 16384 * 512}}},
        // Nothing tells the unit: the reading that keeps more, since it still fits in the image.
        FsCase{"mbr_unit_unknown_keeps_the_longer_reading",
               script({"sfdisk"}, "truncate -s 128M \"$IMG\" && printf 'label: dos\\nstart=2048, size=16384\\n' | "
                                  "sfdisk -q \"$IMG\""),
               {}, " - MBR partition table in 4096-byte sectors: partitions end at sector 147456\n" + warn_before(1),
               18432 * 4096, {{Judge::sfdisk}}},
        // Erased flash: the table is read whatever the pad byte, and the cut keeps the partition
        // whole, although its lines are not printed.
        FsCase{"mbr_erased_flash", script({"sfdisk"}, ERASED_MBR), {"-pad", "255"}, "", 11 * MiB, {{Judge::sfdisk}},
               0xFF},
        FsCase{"mbr_erased_flash_tailfirst", script({"sfdisk"}, ERASED_MBR), {"-pad", "255", "-tailfirst"}, "",
               11 * MiB, {{Judge::sfdisk}}, 0xFF},
        FsCase{"ext4_erased_flash",
               script({"mkfs.ext4"}, "mkfs.ext4 -q -F \"$IMG\" 8M && head -c 8M /dev/zero | tr '\\0' '\\377' >> "
                                     "\"$IMG\""),
               {"-pad", "255"}, "", 8 * MiB, {{Judge::e2fsck, 0, REST}}, 0xFF}),
    [](const testing::TestParamInfo<FsCase>& info) { return std::string(info.param.name); });

// A card-like MBR image of 128 MiB: FAT32 (with a file) at sector 8192 in 131072 sectors, ext4
// (with a file) at 139264 in 65536, exFAT at 204800 in 32768; the partitions end at 237568.
const std::string CARD =
    "truncate -s 128M \"$IMG\" && printf 'label: dos\\nstart=8192, size=131072, type=c\\n"
    "start=139264, size=65536\\nstart=204800, size=32768, type=7\\n' | sfdisk -q \"$IMG\" && " +
    TEXT + " && mkfs.fat -F 32 -s 1 -C \"$DIR/fs\" 65536 >/dev/null && mcopy -i \"$DIR/fs\" \"$DIR/f\" ::/f" +
    put_fs(512, 8192) + " && rm \"$DIR/fs\" && " + ext4_fs(32768, 4096) + put_fs(512, 139264) +
    " && rm \"$DIR/fs\" && truncate -s 16M \"$DIR/fs\" && mkfs.exfat \"$DIR/fs\" >/dev/null" + put_fs(512, 204800);
const std::vector<std::string> CARD_TOOLS{"sfdisk", "mkfs.fat", "mcopy", "mkfs.ext4", "debugfs", "mkfs.exfat",
                                          "fsck.exfat"};

// A GPT image of 64 MiB made by sgdisk, with ext4 (with a file) in its partition from 2048 to 67583.
const std::string GPT_EXT4 = "truncate -s 64M \"$IMG\" && sgdisk -n 1:2048:67583 \"$IMG\" >/dev/null && " +
                             ext4_fs(32768, 4096) + put_fs(512, 2048);

// -out of a window: the copy keeps a file system at the window's first byte, and for a window
// from sector 0 its partitions, up to the window's end.
struct WindowCopy {
    const char* name;
    Maker make;
    std::vector<std::string> needs;
    std::uint64_t begin;    // -begincrop
    std::uint64_t end;      // -endcrop
    std::uint64_t length;   // the copy's bytes: the image's bytes from begin on, as dd gives them
    bool short_window;      // the warning that the window ends inside what it holds
    std::vector<Judge> judges;  // on the copy
};

std::ostream& operator<<(std::ostream& os, const WindowCopy& c)
{
    return os << c.name;
}

const std::string SHORT = " - Warning: the window ends inside the file system or partition that it holds; the copy is "
                          "not a whole disk\n";

class WindowCopies : public testing::TestWithParam<WindowCopy> {};

TEST_P(WindowCopies, KeepTheirFileSystemWhole)
{
    const WindowCopy& c = GetParam();
    TempDir dir(test_build_folder());
    const std::string image = dir.path("card.img"), copy = dir.path("copy.img");
    for (const std::string& program : c.needs)
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";
    if (std::string why = c.make(image, dir.path("")); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = read_file(image);
    const std::string window = before.substr(c.begin * 512, c.end * 512 - c.begin * 512);
    const std::string result = empty_in(window, 0, 512);

    RunResult r = run_tool({image, "-out", copy, "-noprogress", "-begincrop", std::to_string(c.begin), "-endcrop",
                            std::to_string(c.end)});
    const std::string line = result == "-1" ? " - No Empty space found at the end of the file!\n"
                             : c.begin != 0 ? " - Empty space found at sector " + std::to_string(c.begin) + " + " + result + "\n"
                                            : " - Empty space found at sector " + result + "\n";
    EXPECT_EQ(report(r.out), line + (c.short_window ? SHORT : "") + " - Written " + with_commas(c.length) +
                                 " bytes into " + copy + "; " + with_commas(window.size() - c.length) +
                                 " bytes of empty space left out\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    const std::string got = read_file(copy);
    ASSERT_EQ(got.size(), c.length);
    EXPECT_TRUE(got == window.substr(0, c.length)) << "the copy is not the window's first bytes";
    judge_all(copy, c.judges);
}

INSTANTIATE_TEST_SUITE_P(
    out, WindowCopies,
    testing::Values(
        // A partition's window: the copy is the partition, as dd gives it, though its end is empty.
        WindowCopy{"fat32_partition", script(CARD_TOOLS, CARD), {}, 8192, 139264, 131072 * 512, false,
                   {{Judge::fsck_fat, 0, REST}}},
        WindowCopy{"ext4_partition", script(CARD_TOOLS, CARD), {}, 139264, 204800, 65536 * 512, false,
                   {{Judge::e2fsck, 0, REST}}},
        WindowCopy{"exfat_partition", script(CARD_TOOLS, CARD), {}, 204800, 237568, 32768 * 512, false,
                   {{Judge::fsck_exfat, 0, REST}}},
        WindowCopy{"ext4_partition_of_a_gpt", script({"sgdisk", "mkfs.ext4", "debugfs"}, GPT_EXT4), {}, 2048, 67584,
                   65536 * 512, false, {{Judge::e2fsck, 0, REST}}},
        // A window that ends inside the file system at its start: the whole window, and the warning.
        WindowCopy{"window_ends_inside_the_ext4", script(CARD_TOOLS, CARD), {}, 139264, 190000, 50736 * 512, true, {}},
        // From sector 0: up to the partitions' end, where the window holds them, else the warning.
        WindowCopy{"card_to_the_partitions_end", script(CARD_TOOLS, CARD), {}, 0, 237568, 237568 * 512, false,
                   {{Judge::sfdisk},
                    {Judge::fsck_fat, 8192 * 512, 131072 * 512},
                    {Judge::e2fsck, 139264 * 512, 65536 * 512},
                    {Judge::fsck_exfat, 204800 * 512, 32768 * 512}}},
        WindowCopy{"card_past_the_partitions_end", script(CARD_TOOLS, CARD), {}, 0, 250000, 237568 * 512, false,
                   {{Judge::sfdisk}}},
        // A GPT from sector 0 up to its partitions' end: no table is rewritten, so the copy is
        // the image's first bytes, with no backup table.
        WindowCopy{"gpt_to_the_partitions_end", script({"sgdisk", "mkfs.ext4", "debugfs"}, GPT_EXT4), {}, 0, 100000,
                   67584 * 512, false, {{Judge::e2fsck, 2048 * 512, 65536 * 512}}},
        WindowCopy{"card_window_ends_inside_the_partitions", script(CARD_TOOLS, CARD), {}, 0, 200000, 200000 * 512,
                   true, {}}),
    [](const testing::TestParamInfo<WindowCopy>& info) { return std::string(info.param.name); });

// A file system without a table whose kind the real tool's verdict tells.
struct KindCase {
    const char* name;
    Maker make;
    std::string line;     // the tool's line for it
    std::string judge;    // a shell command on $IMG
    std::vector<std::string> verdict;  // what its output holds
};

std::ostream& operator<<(std::ostream& os, const KindCase& c)
{
    return os << c.name;
}

class FileSystemKinds : public testing::TestWithParam<KindCase> {};

// The line names the kind that the real tool reads, and the size the boot sector or superblock
// gives.
TEST_P(FileSystemKinds, AreTheRealToolsKinds)
{
    const KindCase& c = GetParam();
    TempDir dir;
    const std::string image = dir.path("fs.img");
    if (std::string why = c.make(image, dir.path("")); !why.empty())
        GTEST_SKIP() << why;
    const std::string verdict = capture("IMG='" + image + "'; " + c.judge);
    for (const std::string& words : c.verdict)
        EXPECT_NE(verdict.find(words), std::string::npos) << words << " in:\n" << verdict;
    RunResult r = run_tool({image, "-noprogress"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(report(r.out).find(c.line), std::string::npos) << r.out;
}

// fsck.fat tells the width of the FAT's entries, which follows from the count of clusters
// (FAT12 below 4085, FAT16 below 65525) or from a FAT32 BIOS parameter block.
const std::string FAT_ENTRIES = "fsck.fat -n -v \"$IMG\" 2>&1";
// The largest FAT16 by its count of clusters, 65524, in one FAT of 256 sectors.
const std::string LARGEST_FAT16 = "mkfs.fat -a -F 16 -s 1 -f 1 -r 16 -R 1 -C \"$IMG\" 32891 >/dev/null";

INSTANTIATE_TEST_SUITE_P(
    Table, FileSystemKinds,
    testing::Values(
        KindCase{"fat12_of_4084_clusters",
                 script({"mkfs.fat", "fsck.fat"}, "mkfs.fat -a -F 12 -s 1 -f 1 -r 16 -R 1 -C \"$IMG\" 2049 >/dev/null"),
                 fs_line("FAT12", 4098), FAT_ENTRIES, {" 12 bit entries", " 4084 data clusters"}},
        // mkfs.fat makes no FAT16 below 4087 clusters: its total sector count is lowered by 2.
        KindCase{"fat16_of_4085_clusters",
                 script({"mkfs.fat", "fsck.fat"}, "mkfs.fat -a -F 16 -s 1 -f 1 -r 16 -R 2 -C \"$IMG\" 2053 >/dev/null "
                                                  "&& printf '\\010\\020' | dd of=\"$IMG\" bs=1 seek=19 conv=notrunc "
                                                  "status=none"),
                 fs_line("FAT16", 4104), FAT_ENTRIES, {" 16 bit entries", " 4085 data clusters"}},
        // The largest FAT16, then the same grown by one sector (a
        // 32-bit total count): 65525 clusters with a 16-bit FAT size, which fsck.fat refuses as FAT16.
        KindCase{"fat16_of_65524_clusters",
                 script({"mkfs.fat", "fsck.fat"}, LARGEST_FAT16),
                 fs_line("FAT16", 65782), FAT_ENTRIES, {" 16 bit entries", " 65524 data clusters"}},
        KindCase{"fat32_of_65525_clusters_in_a_16_bit_parameter_block",
                 script({"mkfs.fat", "fsck.fat"}, LARGEST_FAT16 + " "
                                                  "&& truncate -s 33680896 \"$IMG\" "
                                                  "&& printf '\\0\\0' | dd of=\"$IMG\" bs=1 seek=19 conv=notrunc status=none "
                                                  "&& printf '\\367\\0\\1\\0' | dd of=\"$IMG\" bs=1 seek=32 conv=notrunc "
                                                  "status=none"),
                 fs_line("FAT32", 65783), FAT_ENTRIES, {"Too many clusters (65525) for FAT16"}},
        KindCase{"fat32_of_16348_clusters",
                 script({"mkfs.fat", "fsck.fat"}, "mkfs.fat -F 32 -s 8 -C \"$IMG\" 65536 >/dev/null 2>&1"),
                 fs_line("FAT32", 131072), FAT_ENTRIES, {" 32 bit entries", " 16348 data clusters"}},
        KindCase{"ext4_by_its_ro_compat_features_alone",
                 script({"mkfs.ext4", "blkid"}, "mkfs.ext4 -q -F -O ^extent,^64bit,^flex_bg \"$IMG\" 16M"),
                 fs_line("ext4", 32768), "blkid -p -o value -s TYPE \"$IMG\"", {"ext4"}}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace

// -cut on file systems without a partition table, on MBR disks whose entries count in 4096-byte
// sectors, and on erased flash (-pad 255): images made with mkfs, sfdisk, debugfs and mcopy, or
// written by hand, each cut image judged by the real tool (e2fsck, fsck.fat, sfdisk), then cut
// again.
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
std::string empty_from(const std::string& path, unsigned char pad, std::uint64_t size)
{
    const std::string bytes = read_file(path);
    std::uint64_t end = bytes.size();
    while (end > 0 && static_cast<unsigned char>(bytes[end - 1]) == pad)
        --end;
    const std::uint64_t sector = (end + size - 1) / size;
    return sector * size < bytes.size() ? std::to_string(sector) : "-1";
}

// A check of the cut image by a real tool.
struct Judge {
    enum Kind { sfdisk, e2fsck, fsck_fat } kind;
    std::uint64_t offset = 0;  // e2fsck, fsck.fat: the file system's first byte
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

    for (const Judge& judge : c.judges) {
        if (judge.kind == Judge::sfdisk)
            EXPECT_TRUE(sfdisk_verifies(image, judge.unit));
        else if (judge.kind == Judge::e2fsck)
            EXPECT_TRUE(e2fsck_verifies(image, judge.offset, judge.bytes));
        else
            EXPECT_TRUE(fsck_fat_verifies(image, judge.offset, judge.bytes));
    }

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

}  // namespace

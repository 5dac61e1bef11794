// -minimize's decisions without a child program: which file system is shrunk (tables written by
// tables.h, and images that sfdisk, sgdisk and mkfs make), its new size, and the table's new end,
// whose writes are judged against the same table written by sfdisk or sgdisk at the new size,
// by sfdisk -V / sgdisk -p, and once the image is cut after the new end, by sgdisk -v.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cut.h"
#include "layout.h"
#include "run.h"
#include "shrink.h"
#include "tables.h"

namespace {

using tables::read_layout;

constexpr std::uint64_t MiB = 1 << 20;

// ---- The new size ----

struct SizeCase {
    const char* name;
    std::uint64_t min_blocks, keepfree_mib, block_size, current, want;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c)
{
    return os << c.name;
}

class Sizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, SmallestPlusRoomNeverLarger)
{
    const SizeCase& c = GetParam();
    EXPECT_EQ(shrink_size(c.min_blocks, c.keepfree_mib, c.block_size, c.current), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sizes,
    testing::Values(SizeCase{"no_room_kept", 1000, 0, 4096, 5000, 1000},
                    SizeCase{"one_mib_of_4k_blocks", 1000, 1, 4096, 5000, 1256},
                    SizeCase{"one_mib_of_1k_blocks", 1000, 1, 1024, 5000, 2024},
                    SizeCase{"64k_blocks", 10, 3, 65536, 5000, 58},
                    // 1 MiB is 349.5 blocks of 3000 bytes: rounded up.
                    SizeCase{"room_rounded_up", 1000, 1, 3000, 5000, 1350},
                    SizeCase{"room_rounded_up_twice", 1000, 3, 3000, 5000, 2049},
                    SizeCase{"empty_minimum", 0, 0, 4096, 5000, 0},
                    SizeCase{"exactly_the_current_size", 4744, 1, 4096, 5000, 5000},
                    SizeCase{"one_block_short_of_it", 4743, 1, 4096, 5000, 4999},
                    SizeCase{"room_past_the_current_size", 4900, 1, 4096, 5000, 5000},
                    SizeCase{"minimum_past_the_current_size", 6000, 0, 4096, 5000, 5000},
                    SizeCase{"room_past_64_bits", 1000, UINT64_MAX / 2, 1024, 5000, 5000},
                    SizeCase{"sum_past_64_bits", UINT64_MAX - 10, 1, 1024, UINT64_MAX, UINT64_MAX}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- Which file system, from bytes ----

// Writes an ext4 superblock of blocks blocks of 4096 bytes at byte at of image.
void put_ext4(std::string& image, std::uint64_t at, std::uint32_t blocks)
{
    auto* sb = reinterpret_cast<unsigned char*>(image.data()) + at + 1024;
    tables::put32(sb + 4, blocks);
    tables::put32(sb + 24, 2);
    sb[56] = 0x53;
    sb[57] = 0xEF;
    tables::put32(sb + 0x60, 0x40);
}

// Writes a FAT32 boot sector of sectors sectors at byte at of image.
void put_fat32(std::string& image, std::uint64_t at, std::uint32_t sectors)
{
    std::string s = tables::boot_sector("MSWIN4.1", 0, 0, 0);
    auto* b = reinterpret_cast<unsigned char*>(s.data());
    std::memset(b + 446, 0, 16);
    b[12] = 0x02;  // 512 bytes a sector
    b[13] = 1;     // a sector a cluster
    b[14] = 32;    // reserved sectors
    b[16] = 2;     // FATs
    b[21] = 0xF8;
    tables::put32(b + 32, sectors);
    tables::put32(b + 36, 64);  // sectors a FAT
    image.replace(at, 512, s);
}

constexpr std::uint64_t LBAS = 16384;  // the disks below: 8 MiB of 512-byte sectors

struct TargetCase {
    const char* name;
    std::function<void(std::string&)> write;  // writes the table and file systems into 8 MiB of zeros
    int pass_start = 0;    // passes the bytes at this LBA as the partition's start (0: the kept ones)
    ShrinkWhy why;
    int number;
    std::uint64_t begin, bytes;  // in sectors
    FsKind kind;
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c)
{
    return os << c.name;
}

class Targets : public testing::TestWithParam<TargetCase> {};

TEST_P(Targets, TheLastPartitionsExtFileSystem)
{
    const TargetCase& c = GetParam();
    std::string image(LBAS * 512, '\0');
    c.write(image);
    const auto layout = read_layout(image);
    const auto* start = c.pass_start == 0 ? nullptr : reinterpret_cast<const unsigned char*>(image.data()) + c.pass_start * 512;
    const ShrinkTarget t = shrink_target(*layout, image.size(), start, 65536);
    EXPECT_EQ(t.why, c.why);
    EXPECT_EQ(t.number, c.number);
    if (c.why != ShrinkWhy::no_table && c.why != ShrinkWhy::no_partition) {
        EXPECT_EQ(t.begin, c.begin * 512);
        EXPECT_EQ(t.bytes, c.bytes * 512);
        EXPECT_EQ(t.fs.kind, c.kind);
    }
    if (c.why == ShrinkWhy::ok) {
        EXPECT_EQ(t.fs.unit, 4096u);
    }
}

using Image = std::string&;
const ShrinkWhy OK = ShrinkWhy::ok, NOT_EXT = ShrinkWhy::not_ext;

// A GPT with n partitions of 64 LBAs from LBA 2048 on, the last by number ending last unless
// first_last, when partition 1 lies after the others.
void many(Image image, int n, bool first_last)
{
    std::vector<tables::Part> parts;
    for (int i = 0; i < n; ++i)
        parts.push_back({2048 + 64u * i, 2048 + 64u * i + 63});
    if (first_last)
        parts.front() = {2048 + 64u * n, 2048 + 64u * n + 63};
    tables::write_gpt(tables::into_string(image), 512, LBAS, parts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Targets,
    testing::Values(
        TargetCase{"mbr_ext4_in_the_last",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{2048, 4095}, {4096, 12287}});
                       put_ext4(i, 2048 * 512, 1024);
                       put_ext4(i, 4096 * 512, 1000);
                   },
                   0, OK, 2, 4096, 8192, FsKind::ext4},
        // Partition 1 lies after partition 2: it ends last.
        TargetCase{"mbr_last_by_end_not_number",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{8192, 12287}, {2048, 4095}});
                       put_ext4(i, 8192 * 512, 512);
                   },
                   0, OK, 1, 8192, 4096, FsKind::ext4},
        TargetCase{"mbr_ext4_filling_its_partition",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{4096, 12287}});
                       put_ext4(i, 4096 * 512, 1024);
                   },
                   0, OK, 1, 4096, 8192, FsKind::ext4},
        TargetCase{"mbr_ext4_one_block_past_its_partition",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{4096, 12287}});
                       put_ext4(i, 4096 * 512, 1025);
                   },
                   0, ShrinkWhy::too_big, 1, 4096, 8192, FsKind::ext4},
        // Only the last partition counts: ext4 in the first is not shrunk.
        TargetCase{"mbr_fat32_in_the_last",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{2048, 4095}, {4096, 12287}});
                       put_ext4(i, 2048 * 512, 256);
                       put_fat32(i, 4096 * 512, 8192);
                   },
                   0, NOT_EXT, 2, 4096, 8192, FsKind::fat32},
        TargetCase{"mbr_nothing_in_the_last",
                   [](Image i) { tables::write_mbr(tables::into_string(i), {{2048, 4095}}); }, 0, NOT_EXT, 1, 2048,
                   2048, FsKind::none},
        TargetCase{"gpt_ext4_in_the_last",
                   [](Image i) {
                       tables::write_gpt(tables::into_string(i), 512, LBAS, {{2048, 4095}, {4096, 12287}});
                       put_ext4(i, 4096 * 512, 1024);
                   },
                   0, OK, 2, 4096, 8192, FsKind::ext4},
        TargetCase{"gpt_last_by_end_is_entry_1",
                   [](Image i) {
                       many(i, 3, true);
                       put_ext4(i, (2048 + 192) * 512, 8);
                   },
                   0, OK, 1, 2048 + 192, 64, FsKind::ext4},
        // Partition 17 is past those whose starts the layout keeps: its bytes are passed.
        TargetCase{"gpt_17th_partition_kept_none",
                   [](Image i) {
                       many(i, 17, false);
                       put_ext4(i, (2048 + 1024) * 512, 8);
                   },
                   0, NOT_EXT, 17, 2048 + 1024, 64, FsKind::none},
        TargetCase{"gpt_17th_partition_bytes_passed",
                   [](Image i) {
                       many(i, 17, false);
                       put_ext4(i, (2048 + 1024) * 512, 8);
                   },
                   2048 + 1024, OK, 17, 2048 + 1024, 64, FsKind::ext4},
        TargetCase{"gpt_without_partitions",
                   [](Image i) { tables::write_gpt(tables::into_string(i), 512, LBAS, {}); }, 0,
                   ShrinkWhy::no_partition, 0, 0, 0, FsKind::none},
        TargetCase{"gpt_array_crc_wrong",
                   [](Image i) {
                       tables::GptFaults f;
                       f.array_crc = true;
                       tables::write_gpt(tables::into_string(i), 512, LBAS, {{4096, 12287}}, f);
                       put_ext4(i, 4096 * 512, 1024);
                   },
                   0, ShrinkWhy::no_table, 0, 0, 0, FsKind::none},
        TargetCase{"gpt_header_crc_wrong",
                   [](Image i) {
                       tables::GptFaults f;
                       f.header_crc = true;
                       tables::write_gpt(tables::into_string(i), 512, LBAS, {{4096, 12287}}, f);
                       put_ext4(i, 4096 * 512, 1024);
                   },
                   0, ShrinkWhy::no_table, 0, 0, 0, FsKind::none},
        TargetCase{"bare_ext4", [](Image i) { put_ext4(i, 0, 2048); }, 0, OK, 0, 0, LBAS, FsKind::ext4},
        // Without a table, a file system past the image's end: the image was cut short.
        TargetCase{"bare_ext4_past_the_image", [](Image i) { put_ext4(i, 0, 2049); }, 0, ShrinkWhy::cut_short, 0, 0,
                   LBAS, FsKind::ext4},
        // The last partition past the image's end, whatever it holds: the image was cut short.
        TargetCase{"mbr_last_partition_past_the_image",
                   [](Image i) {
                       tables::write_mbr(tables::into_string(i), {{2048, 4095}, {4096, LBAS + 4095}});
                       put_ext4(i, 4096 * 512, 1024);
                   },
                   0, ShrinkWhy::cut_short, 2, 4096, LBAS, FsKind::none},
        TargetCase{"bare_fat32", [](Image i) { put_fat32(i, 0, LBAS); }, 0, NOT_EXT, 0, 0, LBAS, FsKind::fat32},
        TargetCase{"bare_nothing", [](Image) {}, 0, NOT_EXT, 0, 0, LBAS, FsKind::none}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// ---- The table's new end, on images that sfdisk and sgdisk make ----

// A disk of 64 MiB whose last partition holds ext4, with its table written by sfdisk or sgdisk
// (on a loop device for sectors of 4096 bytes).
struct RealCase {
    const char* name;
    std::uint64_t unit;        // bytes per sector of the table
    bool gpt;
    std::string table;         // the commands that write the table onto "$D"
    std::string shrunk_table;  // the same table with the last partition ending at its new end
    std::uint64_t start;       // the last partition: its first sector, its sectors,
    std::uint64_t sectors;
    int number;                //   its number
    std::uint64_t new_fs_bytes;
    std::uint64_t new_sectors;  // its sectors once shrunk
    int edits;                  // the writes of the new end
};

std::ostream& operator<<(std::ostream& os, const RealCase& c)
{
    return os << c.name;
}

// Writes the image at path: 64 MiB, the table by commands, and $DIR/fs (an ext4 file system)
// at sector start of unit bytes. Returns "" or why it can't be made.
std::string make_disk(const std::string& path, const std::string& dir, std::uint64_t unit, const std::string& commands,
                      std::uint64_t start)
{
    std::string run = "IMG='" + path + "' DIR='" + dir + "'; truncate -s 64M \"$IMG\" && ";
    if (unit == 512)
        run += "D=\"$IMG\" && { " + commands + "; }";
    else
        run += "D=$(losetup -f --show -b " + std::to_string(unit) + " \"$IMG\") && { " + commands +
               "; rc=$?; losetup -d \"$D\"; [ $rc = 0 ]; }";
    run += " && dd if=\"$DIR/fs\" of=\"$IMG\" bs=" + std::to_string(unit) + " seek=" + std::to_string(start) +
           " conv=notrunc status=none";
    if (shell("{ " + run + "; } >/dev/null 2>&1") != 0)
        return "the image could not be made (sgdisk, sfdisk, losetup as root): " + commands;
    return "";
}

// What command prints about the disk image (unit-byte sectors through a loop device); $D names it.
std::string disk_says(const std::string& image, std::uint64_t unit, const std::string& command)
{
    std::optional<Undo> detach;
    std::string disk = image;
    if (unit != 512) {
        disk = attach_loop(image, "-r --sector-size " + std::to_string(unit));
        if (disk.empty())
            return "<no loop device>";
        detach.emplace(detach_loop_command(disk));
    }
    return capture("D='" + disk + "'; " + command + " 2>&1");
}

void put(std::string& image, const HeadEdit* edits, int n)
{
    for (int i = 0; i < n; ++i)
        image.replace(edits[i].at, edits[i].size, reinterpret_cast<const char*>(edits[i].bytes), edits[i].size);
}

class RealTables : public testing::TestWithParam<RealCase> {};

// The writes make the table that sfdisk or sgdisk writes for the new end, byte for byte (a GPT's
// backup table aside), and touch nothing else; the judges read the new end; the layout with the
// writes applied (layout_apply_edits, as -minimize applies them) is the one read from the new
// image, and a cut after it passes sgdisk -v.
TEST_P(RealTables, EndTheLastPartitionWithItsFileSystem)
{
    const RealCase& c = GetParam();
    if (std::string why = cannot_run(nullptr, c.gpt); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string fs = dir.path("fs");
    ASSERT_EQ(shell("mkfs.ext4 -q -F -b 1024 '" + fs + "' " + std::to_string(c.sectors * c.unit / 1024) + "k >/dev/null 2>&1"), 0);
    if (std::string why = make_disk(dir.path("old.img"), dir.path(""), c.unit, c.table, c.start); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(make_disk(dir.path("peer.img"), dir.path(""), c.unit, c.shrunk_table, c.start), "");
    const std::string old = read_file(dir.path("old.img")), peer = read_file(dir.path("peer.img"));

    const auto layout = read_layout(old, c.unit);
    ASSERT_EQ(layout->kind, c.gpt ? TableKind::gpt : TableKind::mbr);
    const ShrinkTarget t = shrink_target(*layout, old.size(), nullptr, 0);
    ASSERT_EQ(t.why, ShrinkWhy::ok);
    EXPECT_EQ(t.number, c.number);
    EXPECT_EQ(t.begin, c.start * c.unit);
    EXPECT_EQ(t.bytes, c.sectors * c.unit);
    EXPECT_EQ(t.fs.kind, FsKind::ext4);
    EXPECT_EQ(t.fs.bytes, c.sectors * c.unit);

    HeadEdit edits[SHRINK_EDITS];
    const int n = shrink_table_edits(*layout, t.number, c.new_fs_bytes, edits);
    ASSERT_EQ(n, c.edits);
    std::string shrunk = old;
    put(shrunk, edits, n);
    // Every byte the writes change lies in one of them.
    for (std::uint64_t i = 0; i < old.size(); ++i) {
        if (old[i] == shrunk[i])
            continue;
        bool inside = false;
        for (int k = 0; k < n; ++k)
            inside = inside || (i >= edits[k].at && i < edits[k].at + edits[k].size);
        ASSERT_TRUE(inside) << "byte " << i;
    }
    // The peer's table, but for a GPT's backup table at the disk's end.
    const std::uint64_t compared = c.gpt ? old.size() - gpt_table_bytes(*layout) : old.size();
    for (std::uint64_t i = 0; i < compared; ++i)
        ASSERT_EQ(shrunk[i], peer[i]) << "byte " << i << " differs from the peer's table";
    const std::string path = dir.path("new.img");
    make_image(path, 0);
    write_at(path, 0, shrunk);
    const std::uint64_t last = c.start + c.new_sectors - 1;
    if (!c.gpt) {
        EXPECT_TRUE(sfdisk_verifies(path, c.unit));
        const std::string said = disk_says(path, c.unit, "sfdisk -d \"$D\"");
        const std::regex line("start= *" + std::to_string(c.start) + ", size= *" + std::to_string(c.new_sectors) + ",");
        EXPECT_TRUE(std::regex_search(said, line)) << said;
    }

    // The layout of the new table, then the cut after its end.
    auto after = std::make_unique<Layout>(*layout);
    layout_apply_edits(*after, edits, n);
    const auto reread = read_layout(shrunk, c.unit);
    EXPECT_EQ(after->parts_end, (last + 1) * c.unit);
    EXPECT_EQ(after->parts_end, reread->parts_end);
    EXPECT_EQ(after->gpt.array_crc, reread->gpt.array_crc);
    EXPECT_EQ(after->mbr.end, reread->mbr.end);
    EXPECT_EQ(after->mbr.logical, reread->mbr.logical);
    EXPECT_EQ(std::memcmp(after->head, reread->head, HEAD_BYTES), 0);
    const CutPlan plan = plan_cut(old.size(), 0, 512, after.get(), layout_backup_valid(*after));
    EXPECT_FALSE(plan.extended);
    EXPECT_EQ(plan.gpt, c.gpt);
    EXPECT_EQ(plan.length, after->parts_end + (c.gpt ? gpt_table_bytes(*after) : 0));
    std::string cut = shrunk.substr(0, plan.length);
    if (plan.gpt) {
        std::string table(gpt_table_bytes(*after), '\0');
        tables::put_backup_table(*after, plan.table_at, reinterpret_cast<unsigned char*>(table.data()));
        cut.replace(plan.table_at, table.size(), table);
    }
    HeadEdit head[HEAD_EDITS];
    put(cut, head, layout_head_edits(*after, plan.table_at, plan.length, head));
    const std::string cut_path = dir.path("cut.img");
    make_image(cut_path, 0);
    write_at(cut_path, 0, cut);
    if (c.gpt) {
        // Until the cut, the old backup table differs from the new primary one (sgdisk then
        // refuses a hybrid MBR); the peer's bytes above are the primary table's judge.
        EXPECT_TRUE(sgdisk_verifies(cut_path, c.unit));
        const std::string said = disk_says(cut_path, c.unit, "sgdisk -i " + std::to_string(c.number) + " \"$D\"");
        EXPECT_NE(said.find("Last sector: " + std::to_string(last) + " "), std::string::npos) << said;
    } else {
        EXPECT_TRUE(sfdisk_verifies(cut_path, c.unit));
    }
}

// sfdisk's script of an MBR disk with label-id 0x5ec7a11, and sgdisk's commands with fixed GUIDs.
std::string sfdisk(const std::string& lines)
{
    return "printf 'label: dos\\nlabel-id: 0x5ec7a11\\n" + lines + "' | sfdisk -q \"$D\"";
}

std::string sgdisk(const std::string& parts)
{
    return "sgdisk -U 5ec7a110-0000-4000-8000-000000000001 " + parts + " \"$D\"";
}

std::string gpt_parts(std::uint64_t last_end)
{
    return "-n 1:2048:18431 -u 1:5ec7a110-0000-4000-8000-000000000011 -n 2:18432:" + std::to_string(last_end) +
           " -u 2:5ec7a110-0000-4000-8000-000000000012";
}

std::string gpt_4096_parts(std::uint64_t last_end)
{
    return "-n 1:256:2303 -u 1:5ec7a110-0000-4000-8000-000000000011 -n 2:2304:" + std::to_string(last_end) +
           " -u 2:5ec7a110-0000-4000-8000-000000000012";
}

// 20 MiB and 700 bytes: 40962 sectors of 512 bytes, 5121 of 4096.
constexpr std::uint64_t NEW_FS = 20 * MiB + 700;

INSTANTIATE_TEST_SUITE_P(
    Images, RealTables,
    testing::Values(
        RealCase{"mbr_primaries", 512, false,
                 sfdisk("start=2048, size=16384\\nstart=18432, size=81920\\n"),
                 sfdisk("start=2048, size=16384\\nstart=18432, size=40962\\n"), 18432, 81920, 2, NEW_FS, 40962, 1},
        RealCase{"mbr_4096_byte_sectors", 4096, false,
                 sfdisk("start=256, size=2048\\nstart=2304, size=10240\\n"),
                 sfdisk("start=256, size=2048\\nstart=2304, size=5121\\n"), 2304, 10240, 2, NEW_FS, 5121, 1},
        // The last of two logical partitions: its EBR entry, the link to that EBR, the extended
        // partition's entry.
        RealCase{"mbr_second_logical", 512, false,
                 sfdisk("start=2048, size=16384\\nstart=18432, size=110592, type=5\\n"
                        "start=20480, size=16384\\nstart=38912, size=81920\\n"),
                 sfdisk("start=2048, size=16384\\nstart=18432, size=61442, type=5\\n"
                        "start=20480, size=16384\\nstart=38912, size=40962\\n"),
                 38912, 81920, 6, NEW_FS, 40962, 3},
        RealCase{"mbr_only_logical", 512, false,
                 sfdisk("start=2048, size=16384\\nstart=18432, size=110592, type=5\\nstart=20480, size=81920\\n"),
                 sfdisk("start=2048, size=16384\\nstart=18432, size=43010, type=5\\nstart=20480, size=40962\\n"),
                 20480, 81920, 5, NEW_FS, 40962, 2},
        RealCase{"gpt", 512, true, sgdisk(gpt_parts(100351)), sgdisk(gpt_parts(18432 + 40962 - 1)), 18432, 81920, 2,
                 NEW_FS, 40962, 2},
        RealCase{"gpt_4096_byte_lbas", 4096, true, sgdisk(gpt_4096_parts(12543)),
                 sgdisk(gpt_4096_parts(2304 + 5121 - 1)), 2304, 10240, 2, NEW_FS, 5121, 2},
        // A hybrid MBR whose third entry mirrors partition 2.
        RealCase{"gpt_hybrid_mbr", 512, true, sgdisk(gpt_parts(100351)) + " && sgdisk -h 1:2 \"$D\"",
                 sgdisk(gpt_parts(18432 + 40962 - 1)) + " && sgdisk -h 1:2 \"$D\"", 18432, 81920, 2, NEW_FS, 40962,
                 3}),
    [](const testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

// Past cylinder 1023 the CHS end is FE FF FF, as sfdisk writes it for an MBR and sgdisk for a
// hybrid MBR's entry (not FF FF FF, as sgdisk writes it for a 0xEE entry): the table of a sparse 16 GiB disk whose last
// partition (an ext4 superblock at its start) ends at sector 30000000, shrunk to end at
// 20000000, is the peer's table for that end.
TEST(RealTables, ChsEndPastCylinder1023)
{
    if (std::string why = cannot_run(nullptr, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string hybrid = " && sgdisk -h 2 \"$D\"";
    const std::string gpt_old = sgdisk(gpt_parts(29999999)), gpt_new = sgdisk(gpt_parts(19999999));
    struct Disk {
        bool gpt;
        std::string table, peer;
    };
    for (const Disk& d : {Disk{false, sfdisk("start=2048, size=16384\\nstart=18432, size=29981568\\n"),
                               sfdisk("start=2048, size=16384\\nstart=18432, size=19981568\\n")},
                          Disk{true, gpt_old + hybrid, gpt_new + hybrid}}) {
        std::string disks[2];
        for (int i = 0; i < 2; ++i) {
            const std::string path = dir.path(i == 0 ? "old.img" : "peer.img");
            const std::string made = "IMG='" + path + "'; D=\"$IMG\"; rm -f \"$IMG\" && truncate -s 16G \"$IMG\" && { " +
                                     (i == 0 ? d.table : d.peer) + "; } >/dev/null 2>&1";
            ASSERT_EQ(shell(made), 0) << made;
            disks[i] = capture("head -c " + std::to_string(18432 * 512 + 4096) + " '" + path + "'");
        }
        std::string& image = disks[0];
        put_ext4(image, 18432 * 512, 2000000);  // 8 GB of 4096-byte blocks
        const auto layout = read_layout(image);
        const ShrinkTarget t = shrink_target(*layout, 16ull << 30, nullptr, 0);
        ASSERT_EQ(t.why, ShrinkWhy::ok);
        ASSERT_EQ(t.number, 2);
        HeadEdit edits[SHRINK_EDITS];
        const int n = shrink_table_edits(*layout, 2, 19981568 * 512ull, edits);
        ASSERT_EQ(n, d.gpt ? 3 : 1);
        put(image, edits, n);
        const std::uint64_t head = d.gpt ? 34 * 512 : 512;
        EXPECT_TRUE(image.compare(0, head, disks[1], 0, head) == 0) << (d.gpt ? "gpt" : "mbr");
        // Partition 2's entry: the second in both (sgdisk puts the 0xEE entry first).
        const unsigned char* e = reinterpret_cast<const unsigned char*>(image.data()) + 446 + 16;
        EXPECT_EQ(e[5], 0xFE);
        EXPECT_EQ(e[6], 0xFF);
        EXPECT_EQ(e[7], 0xFF);
    }
}

// A new end not before the old one writes nothing; nor does a partition number not in the table.
TEST(RealTables, NothingToWriteForNoSmallerEnd)
{
    std::string image(LBAS * 512, '\0');
    tables::write_mbr(tables::into_string(image), {{2048, 4095}, {4096, 12287}});
    const auto layout = read_layout(image);
    HeadEdit edits[SHRINK_EDITS];
    EXPECT_EQ(shrink_table_edits(*layout, 2, 8192 * 512, edits), 0);
    EXPECT_EQ(shrink_table_edits(*layout, 2, 8192 * 512 + 1, edits), 0);
    EXPECT_EQ(shrink_table_edits(*layout, 2, 0, edits), 0);
    EXPECT_EQ(shrink_table_edits(*layout, 3, 1024, edits), 0);
    EXPECT_EQ(shrink_table_edits(*layout, 0, 1024, edits), 0);
    // One byte short of the old end still ends there, in whole sectors.
    EXPECT_EQ(shrink_table_edits(*layout, 2, 8192 * 512 - 1, edits), 0);
    EXPECT_EQ(shrink_table_edits(*layout, 2, 8191 * 512, edits), 1);
}

}  // namespace

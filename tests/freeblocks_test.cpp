// The free blocks of ext2/3/4 file systems and their punching in the copy: the deciding parts fed
// bitmaps in tables, then images with file systems that mkfs makes from a folder of random files,
// some removed with debugfs so that their blocks are free but not zero, judged by e2fsck -fn,
// debugfs rdump and the bytes of everything that must stay; and the mounted partitions of a
// loop device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "freeblocks.h"
#include "fs/ext.h"
#include "layout.h"
#include "platform.h"
#include "run.h"
#include "tables.h"

namespace {

// ---- What counts as clean ----

struct CleanCase {
    const char* name;
    std::uint16_t state;
    std::uint32_t incompat;
    bool checked, want;
};

std::ostream& operator<<(std::ostream& os, const CleanCase& c)
{
    return os << c.name;
}

class Clean : public testing::TestWithParam<CleanCase> {};

TEST_P(Clean, ValidWithoutErrorsOrRecoveryOrJustChecked)
{
    const CleanCase& c = GetParam();
    EXPECT_EQ(ext_clean(c.state, c.incompat, c.checked), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Clean,
    testing::Values(CleanCase{"valid", EXT_STATE_VALID, 0x2c2, false, true},
                    CleanCase{"not_valid", 0, 0x2c2, false, false},
                    CleanCase{"valid_with_errors", EXT_STATE_VALID | EXT_STATE_ERROR, 0, false, false},
                    CleanCase{"errors_only", EXT_STATE_ERROR, 0, false, false},
                    CleanCase{"journal_needs_recovery", EXT_STATE_VALID, 0x2c2 | EXT_INCOMPAT_RECOVER, false, false},
                    CleanCase{"orphans_being_freed_is_valid", EXT_STATE_VALID | 0x0004, 0, false, true},
                    CleanCase{"not_valid_but_just_checked", 0, EXT_INCOMPAT_RECOVER, true, true},
                    CleanCase{"errors_but_just_checked", EXT_STATE_ERROR, 0, true, true}),
    [](const testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

// ---- A group's bitmap as free runs ----

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A sink that collects the runs; it fails with fail_at's error at that run (0: never).
struct Collect {
    Runs runs;
    std::size_t fail_at = 0;
};

int collect(void* context, std::uint64_t begin, std::uint64_t end)
{
    Collect& c = *static_cast<Collect*>(context);
    c.runs.emplace_back(begin, end);
    return c.fail_at != 0 && c.runs.size() == c.fail_at ? EIO : 0;
}

// One group: its number, flags and the bits of its bitmap in use (as ranges [from, to)).
struct Group {
    std::uint32_t g;
    std::uint16_t flags;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> used;
};

struct GroupCase {
    const char* name;
    ExtGeometry geometry;
    std::vector<Group> groups;
    Runs want;
};

std::ostream& operator<<(std::ostream& os, const GroupCase& c)
{
    return os << c.name;
}

class GroupRuns : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupRuns, FreeBitsAsMergedByteRuns)
{
    const GroupCase& c = GetParam();
    Collect got;
    RunMerge merge{0, 0, 0, collect, &got};
    std::vector<unsigned char> bitmap(c.geometry.block_size);
    for (const Group& group : c.groups) {
        std::fill(bitmap.begin(), bitmap.end(), 0);
        for (auto [from, to] : group.used)
            for (std::uint32_t i = from; i < to; ++i)
                bitmap[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
        ASSERT_EQ(ext_group_runs(c.geometry, group.g, bitmap.data(), merge), 0);
    }
    ASSERT_EQ(run_flush(merge), 0);
    EXPECT_EQ(got.runs, c.want);
    std::uint64_t bytes = 0;
    for (auto [begin, end] : c.want)
        bytes += end - begin;
    EXPECT_EQ(merge.bytes, bytes);
}

constexpr std::uint64_t K4 = 4096;
// 4 KiB blocks, 64 to a group, 256 blocks: four groups (flags as the descriptors hold them).
constexpr ExtGeometry SMALL4K{256, 0, 4096, 1, 64};
// 1 KiB blocks from block 1, 32 to a group, 100 blocks: the last group is short (block 97 to 99).
constexpr ExtGeometry SMALL1K{100, 1, 1024, 1, 32};

INSTANTIATE_TEST_SUITE_P(
    Table, GroupRuns,
    testing::Values(
        GroupCase{"all_in_use", SMALL4K, {{0, 0, {{0, 64}}}}, {}},
        GroupCase{"all_free", SMALL4K, {{1, 0, {}}}, {{64 * K4, 128 * K4}}},
        GroupCase{"runs_at_byte_edges", SMALL4K, {{0, 0, {{0, 7}, {8, 9}, {16, 64}}}}, {{7 * K4, 8 * K4}, {9 * K4, 16 * K4}}},
        GroupCase{"last_bit_free", SMALL4K, {{0, 0, {{0, 63}}}}, {{63 * K4, 64 * K4}}},
        // A run that ends a group and one that starts the next are one.
        GroupCase{"merged_across_groups", SMALL4K, {{0, 0, {{0, 60}}}, {1, 0, {{4, 64}}}}, {{60 * K4, 68 * K4}}},
        // A BLOCK_UNINIT group as the library reads it: its own metadata in use, the rest free.
        GroupCase{"block_uninit_free_but_its_metadata", SMALL4K, {{0, 0, {{0, 60}}}, {1, 0x0002, {{0, 2}}}, {2, 0, {{1, 64}}}},
                  {{60 * K4, 64 * K4}, {66 * K4, 129 * K4}}},
        // Group 0 counts from block 1: its bit 0 is block 1, never block 0.
        GroupCase{"from_the_first_data_block", SMALL1K, {{0, 0, {}}}, {{1 * 1024, 33 * 1024}}},
        GroupCase{"clipped_at_the_block_count", SMALL1K, {{3, 0, {{0, 1}}}}, {{98 * 1024, 100 * 1024}}},
        GroupCase{"group_past_the_block_count", SMALL1K, {{4, 0, {}}}, {}},
        // Clusters of 4 blocks of 1 KiB: bit i covers blocks 4i to 4i + 3.
        GroupCase{"clusters", ExtGeometry{512, 0, 1024, 4, 16}, {{1, 0, {{0, 15}}}}, {{124 * 1024, 128 * 1024}}},
        GroupCase{"clusters_clipped", ExtGeometry{126, 0, 1024, 4, 16}, {{1, 0, {{0, 15}}}}, {{124 * 1024, 126 * 1024}}}),
    [](const testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST(RunMerge, TouchingRunsJoinAndASinkErrorStops)
{
    Collect got;
    got.fail_at = 2;
    RunMerge merge{0, 0, 0, collect, &got};
    EXPECT_EQ(run_add(merge, 0, 10), 0);
    EXPECT_EQ(run_add(merge, 10, 20), 0);
    EXPECT_EQ(run_add(merge, 20, 20), 0);  // empty: nothing
    EXPECT_EQ(run_add(merge, 30, 40), 0);
    EXPECT_EQ(run_add(merge, 50, 60), EIO);
    EXPECT_EQ(got.runs, (Runs{{0, 20}, {30, 40}}));
    EXPECT_EQ(merge.bytes, 20u);  // the run the sink refused is not counted
}

// ---- Real file systems ----

constexpr std::uint64_t MiB = 1 << 20;

// Shell functions for the cases, with $DIR the case's folder, whose folder src holds 24 random
// files (20 to 219 KiB) and rm.cmd the debugfs commands that remove every second one:
// removed FS: removes them from the ext file system in file FS, adding their bytes to
//   $DIR/removed;
// mark FILE AT N: N random bytes at byte AT of file FILE, to stay as they are: noted in FILE.keep;
// old FILE AT N: N random bytes at byte AT of file FILE, in its free space: noted in FILE.gone;
// place FS SECTOR: the file system in file FS into $DIR/img at sector SECTOR (of 512 bytes),
//   leaving its holes, its marks noted in $DIR/keep and $DIR/gone as "AT N" in the image.
const std::string HELPERS =
    "mkdir \"$DIR/src\" && for i in $(seq 1 24); do head -c $(( (i * 37 % 200 + 20) * 1024 )) /dev/urandom"
    " > \"$DIR/src/f$i\"; done && for i in $(seq 2 2 24); do echo \"rm f$i\"; done > \"$DIR/rm.cmd\" && "
    "touch \"$DIR/removed\" \"$DIR/keep\" \"$DIR/gone\" && "
    "removed() { for i in $(seq 2 2 24); do stat -c %s \"$DIR/src/f$i\" >> \"$DIR/removed\"; done;"
    " debugfs -w -f \"$DIR/rm.cmd\" \"$1\" >/dev/null 2>&1; } && "
    "mark() { head -c $3 /dev/urandom | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none && echo \"$2 $3\" >> \"$1.keep\"; } && "
    "old() { head -c $3 /dev/urandom | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none && echo \"$2 $3\" >> \"$1.gone\"; } && "
    "place() { dd if=\"$1\" of=\"$DIR/img\" bs=1M seek=$(($2 * 512)) oflag=seek_bytes conv=notrunc,sparse status=none &&"
    " for k in keep gone; do [ ! -f \"$1.$k\" ] || while read at n; do echo \"$((at + $2 * 512)) $n\" >> \"$DIR/$k\"; done < \"$1.$k\"; done; } && ";

// An ext4 with 64bit and metadata_csum of 512 MiB (four groups, the second BLOCK_UNINIT), in file
// $DIR/ext, with old random bytes in a free block of that group (its last one) and files removed.
const std::string EXT4_UNINIT =
    "mkfs.ext4 -q -F -d \"$DIR/src\" -O 64bit,metadata_csum \"$DIR/ext\" 512M && "
    "dumpe2fs \"$DIR/ext\" 2>/dev/null | grep -q '^Group 1: .*BLOCK_UNINIT' && "
    "old \"$DIR/ext\" $((65535 * 4096)) 4096 && removed \"$DIR/ext\"";

// What a partition of a case must be after the punching.
enum class Want {
    punched,    // an ext file system: checked by e2fsck, its files the same, its free blocks holes
    unchanged,  // byte for byte as before
    fat,        // a FAT file system: fsck.fat finds nothing wrong, its file f1 the same
};

struct PartWant {
    int number;  // 0: the file system without a table
    Want want;
};

struct PunchCase {
    const char* name;
    std::string script;  // makes $DIR/img
    std::vector<PartWant> parts;
    int checked = NO_PARTITION, skip = NO_PARTITION;
    int filesystems = 0, not_clean = 0;  // as punch_free_blocks counts them
};

std::ostream& operator<<(std::ostream& os, const PunchCase& c)
{
    return os << c.name;
}

// Bytes of the file at fd allocated in [begin, end), by its data extents.
std::uint64_t allocated_in(int fd, std::uint64_t begin, std::uint64_t end)
{
    std::uint64_t bytes = 0;
    off_t at = static_cast<off_t>(begin);
    while (at < static_cast<off_t>(end)) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0 || data >= static_cast<off_t>(end))
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole > static_cast<off_t>(end))
            hole = static_cast<off_t>(end);
        bytes += static_cast<std::uint64_t>(hole - data);
        at = hole;
    }
    return bytes;
}

// The finished layout of the image file at path, fed its data extents and its holes in order.
std::unique_ptr<Layout> layout_of(const std::string& path)
{
    auto layout = std::make_unique<Layout>();
    layout_start(*layout);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return layout;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::vector<unsigned char> piece(MiB);
    std::uint64_t at = 0;
    while (at < size) {
        off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        const std::uint64_t from = data < 0 ? size : static_cast<std::uint64_t>(data);
        if (from > at)
            layout_feed(*layout, at, nullptr, from - at);
        at = from;
        if (at < size) {
            const ssize_t n = pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
            if (n <= 0)
                break;
            layout_feed(*layout, at, piece.data(), static_cast<std::uint64_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
    }
    close(fd);
    layout_finish(*layout, size, 512);
    return layout;
}

// The first partition's bytes, or the whole image for number 0.
void part_bytes(const Layout& layout, int number, std::uint64_t size, std::uint64_t* begin, std::uint64_t* end)
{
    *begin = 0;
    *end = size;
    if (number != 0) {
        ASSERT_TRUE(layout_partition_bytes(layout, static_cast<std::uint32_t>(number - 1), begin, end)) << number;
    }
}

// True when the files a and b hold the same n bytes at byte at.
testing::AssertionResult same_bytes(const std::string& a, const std::string& b, std::uint64_t at, std::uint64_t n)
{
    const std::string skip = std::to_string(at);
    if (shell("cmp -s -i " + skip + ":" + skip + " -n " + std::to_string(n) + " '" + a + "' '" + b + "'") != 0)
        return testing::AssertionFailure() << "the " << n << " bytes at " << at << " differ";
    return testing::AssertionSuccess();
}

// True when the file at path holds n bytes at byte at, all zero.
bool all_zero(const std::string& path, std::uint64_t at, std::uint64_t n)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<char> bytes(n);
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return in.gcount() == static_cast<std::streamsize>(n) &&
           std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == 0; });
}

// The used bytes of the ext file system at offset of image, as its superblock counts them.
std::uint64_t used_bytes(const std::string& image, std::uint64_t offset)
{
    const std::string head = capture("dumpe2fs -h '" + image + "?offset=" + std::to_string(offset) + "' 2>/dev/null");
    const auto field = [&head](const std::string& name) -> std::uint64_t {
        const std::size_t at = head.find("\n" + name + ":");
        return at == std::string::npos ? 0 : std::stoull(head.substr(head.find_first_of("0123456789", at)));
    };
    return (field("Block count") - field("Free blocks")) * field("Block size");
}

// The sum of the numbers, one a line, in the file at path.
std::uint64_t sum_of(const std::string& path)
{
    std::ifstream in(path);
    std::uint64_t sum = 0, n = 0;
    while (in >> n)
        sum += n;
    return sum;
}

// Why the tests on real file systems can't run here, "" when they can: the tool built without
// libext2fs, or one of programs missing.
std::string cannot_list(std::initializer_list<const char*> programs)
{
#ifndef SECTRAIL_EXT2FS
    return "built without libext2fs";
#endif
    for (const char* program : programs)
        if (!installed(program)) {
            std::string why = program;
            return why += " is not installed";
        }
    return "";
}

class Punch : public testing::TestWithParam<PunchCase> {};

TEST_P(Punch, FreeBlocksBecomeHolesAndNothingElseChanges)
{
    const PunchCase& c = GetParam();
    if (std::string why = cannot_list({"mkfs.ext4", "mkfs.fat", "mcopy", "sfdisk", "sgdisk", "debugfs", "e2fsck", "dumpe2fs"});
        !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string img = dir.path("img"), copy = dir.path("copy");
    ASSERT_EQ(shell("DIR='" + dir.path("") + "'; " + HELPERS + c.script), 0) << c.script;
    // The copy as -out writes it: zeros left as holes.
    ASSERT_EQ(shell("cp --sparse=always '" + img + "' '" + copy + "'"), 0);
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::unique_ptr<Layout> layout = layout_of(copy);

    ImageWriter writer;
    writer.handle = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer.handle, 0);
    const std::uint64_t before = allocated_in(static_cast<int>(writer.handle), 0, size);
    const Punched done = punch_free_blocks(writer, copy.c_str(), *layout, size, c.checked, c.skip);
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(done.filesystems, c.filesystems);
    EXPECT_EQ(done.not_clean, c.not_clean);

    for (const PartWant& part : c.parts) {
        SCOPED_TRACE("partition " + std::to_string(part.number));
        std::uint64_t begin = 0, end = 0;
        part_bytes(*layout, part.number, size, &begin, &end);
        if (part.want == Want::unchanged) {
            EXPECT_TRUE(same_bytes(img, copy, begin, end - begin));
            continue;
        }
        if (part.want == Want::fat) {
            EXPECT_TRUE(fsck_fat_verifies(copy, begin, end - begin));
            EXPECT_EQ(shell("mtype -i '" + copy + "@@" + std::to_string(begin) + "' ::/f1 | cmp -s - '" +
                            dir.path("src/f1") + "'"),
                      0);
            continue;
        }
        EXPECT_TRUE(e2fsck_verifies(copy, begin, end - begin));
        const std::string at = "?offset=" + std::to_string(begin);
        const std::string number = std::to_string(part.number);
        const std::string a = dir.path("a" + number), b = dir.path("b" + number);
        EXPECT_EQ(shell("mkdir '" + a + "' '" + b + "' && debugfs -R 'rdump / " + a + "' '" + img + at +
                        "' >/dev/null 2>&1 && debugfs -R 'rdump / " + b + "' '" + copy + at +
                        "' >/dev/null 2>&1 && [ -f '" + b + "/f1' ] && diff -r '" + a + "' '" + b + "'"),
                  0);
        EXPECT_LE(allocated_in(static_cast<int>(writer.handle), begin, end), used_bytes(copy, begin) * 105 / 100);
    }
    // The removed files' blocks were allocated, and are holes now.
    const std::uint64_t after = allocated_in(static_cast<int>(writer.handle), 0, size);
    writer_close(writer);
    const std::uint64_t removed = sum_of(dir.path("removed"));
    EXPECT_GE(before - std::min(before, after), removed * 95 / 100) << before << " -> " << after;
    EXPECT_GE(done.bytes, removed);
    // Every marked byte range (the bytes before the first data block and past the block count) is
    // as it was.
    std::ifstream keep(dir.path("keep"));
    std::uint64_t off = 0, n = 0;
    while (keep >> off >> n)
        EXPECT_TRUE(same_bytes(img, copy, off, n));
    // The old bytes in free blocks of a BLOCK_UNINIT group read as zeros where their file system
    // was punched, and stay elsewhere.
    std::ifstream gone(dir.path("gone"));
    while (gone >> off >> n) {
        bool punched = false;
        for (const PartWant& part : c.parts) {
            std::uint64_t begin = 0, end = 0;
            part_bytes(*layout, part.number, size, &begin, &end);
            punched = punched || (part.want == Want::punched && off >= begin && off + n <= end);
        }
        EXPECT_EQ(punched, all_zero(copy, off, n)) << off;
        if (!punched) {
            EXPECT_TRUE(same_bytes(img, copy, off, n));
        }
    }
}

// An ext2 of 1 KiB blocks in file $DIR/e2 (16 MiB), in a partition of 20 MiB: random bytes in its
// boot block (before the first data block) and past its end in the partition.
const std::string EXT2_1K =
    "mkfs.ext2 -q -F -b 1024 -d \"$DIR/src\" \"$DIR/e2\" 16M && mark \"$DIR/e2\" 0 1024 && "
    "truncate -s 20M \"$DIR/e2\" && mark \"$DIR/e2\" $((16 * 1048576 + 5000)) 3000 && removed \"$DIR/e2\"";

// An ext4 of 16 MiB in file $DIR/NAME, its files removed (counted when counted), whose superblock
// the debugfs command cmd then sets dirty.
std::string dirty_ext4(const std::string& name, const std::string& cmd, bool counted)
{
    const std::string fs = "\"$DIR/" + name + "\"";
    return "mkfs.ext4 -q -F -d \"$DIR/src\" " + fs + " 16M && " +
           (counted ? "removed " + fs : "debugfs -w -f \"$DIR/rm.cmd\" " + fs + " >/dev/null 2>&1") +
           " && debugfs -w -R '" + cmd + "' " + fs + " >/dev/null 2>&1";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Punch,
    testing::Values(
        // A card: FAT and ext4 to the card's end, which reaches past the file system.
        PunchCase{"mbr_fat_and_ext4",
                  EXT4_UNINIT + " && mkfs.fat -C \"$DIR/fat\" 8192 >/dev/null && mcopy -i \"$DIR/fat\" \"$DIR/src/f1\" ::/f1"
                  " && truncate -s 600M \"$DIR/img\" && printf 'start=2048,size=16384,type=6\\nstart=18432,type=83\\n' |"
                  " sfdisk -q \"$DIR/img\" && place \"$DIR/fat\" 2048 && place \"$DIR/ext\" 18432",
                  {{1, Want::fat}, {2, Want::punched}}, NO_PARTITION, NO_PARTITION, 2, 0},
        // GPT: ext2 of 1 KiB blocks in a larger partition, and ext3.
        PunchCase{"gpt_ext2_and_ext3",
                  EXT2_1K + " && mkfs.ext3 -q -F -d \"$DIR/src\" \"$DIR/e3\" 32M && removed \"$DIR/e3\" && "
                  "truncate -s 64M \"$DIR/img\" && sgdisk -n 1:2048:+20M -n 2:0:+32M \"$DIR/img\" >/dev/null && "
                  "place \"$DIR/e2\" 2048 && place \"$DIR/e3\" 43008",
                  {{1, Want::punched}, {2, Want::punched}}, NO_PARTITION, NO_PARTITION, 2, 0},
        // A logical partition, and the same file system once more as partition 1, left out.
        PunchCase{"logical_and_skipped",
                  EXT4_UNINIT + " && truncate -s 1200M \"$DIR/img\" && printf 'start=2048,size=1050624,type=83\\n"
                  "start=1052672,type=5\\nstart=1054720,size=1050624,type=83\\n' | sfdisk -q \"$DIR/img\" && "
                  "place \"$DIR/ext\" 2048 && place \"$DIR/ext\" 1054720",
                  {{1, Want::unchanged}, {5, Want::punched}}, NO_PARTITION, 1, 1, 0},
        PunchCase{"bare_ext4", EXT4_UNINIT + " && cp --sparse=always \"$DIR/ext\" \"$DIR/img\"", {{0, Want::punched}},
                  NO_PARTITION, NO_PARTITION, 1, 0},
        // Dirty file systems are left as they are, but the one just checked; the removed files of
        // the dirty ones count for nothing.
        PunchCase{"dirty_left_alone",
                  dirty_ext4("a", "ssv state 0", false) + " && " + dirty_ext4("b", "ssv state 3", false) + " && " +
                      dirty_ext4("c", "feature needs_recovery", false) + " && " + dirty_ext4("d", "ssv state 0", true) +
                      " && truncate -s 72M \"$DIR/img\" && printf 'size=16M\\nsize=16M\\nsize=16M\\nsize=16M\\n' | "
                      "sfdisk -q \"$DIR/img\" && place \"$DIR/a\" 2048 && place \"$DIR/b\" 34816 && "
                      "place \"$DIR/c\" 67584 && place \"$DIR/d\" 100352",
                  {{1, Want::unchanged}, {2, Want::unchanged}, {3, Want::unchanged}, {4, Want::punched}}, 4, NO_PARTITION,
                  1, 3}),
    [](const testing::TestParamInfo<PunchCase>& info) { return std::string(info.param.name); });

// The copy as -out has it, without a name, read through /proc/self/fd: its last partition ends
// past its length, and is left out.
TEST(Punch, ACopyWithoutANameAndAPartitionPastItsEnd)
{
    if (std::string why = cannot_list({"mkfs.ext4", "sfdisk", "debugfs", "e2fsck"}); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string img = dir.path("img"), copy = dir.path("copy");
    ASSERT_EQ(shell("DIR='" + dir.path("") + "'; " + HELPERS +
                    "mkfs.ext4 -q -F -d \"$DIR/src\" \"$DIR/ext\" 16M && removed \"$DIR/ext\" && truncate -s 40M "
                    "\"$DIR/img\" && printf 'size=16M\\nsize=20M\\n' | sfdisk -q \"$DIR/img\" && place \"$DIR/ext\" 2048 && "
                    "place \"$DIR/ext\" 34816 && truncate -s $((34816 * 512 + 16 * 1048576)) \"$DIR/img\""),
              0);
    const std::unique_ptr<Layout> layout = layout_of(img);
    const std::string bytes = read_file(img);
    static OutputFile out;
    ASSERT_EQ(output_create(copy.c_str(), &out), 0);
    // Its pieces that hold data, as the copy writes them.
    for (std::uint64_t at = 0; at < bytes.size(); at += 4096) {
        const char* piece = bytes.data() + at;
        if (std::any_of(piece, piece + 4096, [](char b) { return b != 0; })) {
            ASSERT_EQ(output_write(out, reinterpret_cast<const unsigned char*>(piece), 4096, at), 0);
        }
    }
    ASSERT_EQ(writer_set_length(out.writer, bytes.size()), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(out.writer.handle);
    const Punched done = punch_free_blocks(out.writer, path.c_str(), *layout, bytes.size(), NO_PARTITION, NO_PARTITION);
    ASSERT_EQ(output_publish(out, copy.c_str()), 0);
    output_discard(out);
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(done.filesystems, 1);  // partition 1; partition 2 ends past the copy
    EXPECT_GE(done.bytes, sum_of(dir.path("removed")));
    std::uint64_t begin = 0, end = 0;
    ASSERT_TRUE(layout_partition_bytes(*layout, 0, &begin, &end));
    EXPECT_TRUE(e2fsck_verifies(copy, begin, end - begin));
    EXPECT_TRUE(same_bytes(img, copy, end, bytes.size() - end));
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_LE(allocated_in(fd, begin, end), used_bytes(copy, begin) * 105 / 100);
    close(fd);
}

// A copy on a file system that can't punch holes (ramfs) is left as it is, without an error.
TEST(Punch, NoHolesWhereTheCopysFileSystemHasNone)
{
    if (std::string why = cannot_list({"mkfs.ext4", "debugfs", "mount"}); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string mnt = dir.path("mnt"), copy = mnt + "/copy";
    ASSERT_EQ(shell("DIR='" + dir.path("") + "'; " + HELPERS +
                    "mkfs.ext4 -q -F -d \"$DIR/src\" \"$DIR/img\" 16M && removed \"$DIR/img\" && mkdir \"$DIR/mnt\""),
              0);
    if (shell("mount -t ramfs none '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "a ramfs can't be mounted here (it needs root)";
    Undo unmount("umount '" + mnt + "'");
    ASSERT_EQ(shell("cp '" + dir.path("img") + "' '" + copy + "'"), 0);
    ImageWriter writer;
    writer.handle = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer.handle, 0);
    const std::unique_ptr<Layout> layout = layout_of(copy);
    const Punched done = punch_free_blocks(writer, copy.c_str(), *layout, 16 * MiB, NO_PARTITION, NO_PARTITION);
    writer_close(writer);
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_TRUE(same_bytes(dir.path("img"), copy, 0, 16 * MiB));
}

// The listing's answers for what is no clean ext file system that fits.
TEST(FreeRuns, WhatIsNotListed)
{
    if (std::string why = cannot_list({"mkfs.ext4", "mkfs.fat", "debugfs", "dumpe2fs"}); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string ext = dir.path("ext"), fat = dir.path("fat"), bad = dir.path("bad");
    ASSERT_EQ(shell("mkfs.ext4 -q -F -b 4096 -O metadata_csum '" + ext + "' 16M && mkfs.fat -C '" + fat +
                    "' 8192 >/dev/null && cp '" + ext + "' '" + bad + "' && debugfs -w -R 'ssv state 0' '" + bad +
                    "' >/dev/null 2>&1"),
              0);
    Collect got;
    const auto list = [&got](const std::string& path, std::uint64_t offset, std::uint64_t limit, bool checked) {
        return ext_free_runs(path.c_str(), offset, limit, checked, collect, &got);
    };
    EXPECT_EQ(list(fat, 0, UINT64_MAX, false).status, FreeList::not_ext);
    EXPECT_EQ(list(ext, 512, UINT64_MAX, false).status, FreeList::not_ext);
    EXPECT_EQ(list(ext, 0, 16 * MiB - 1, false).status, FreeList::too_big);
    EXPECT_EQ(list(bad, 0, UINT64_MAX, false).status, FreeList::not_clean);
    const FreeRuns missing = list(dir.path("missing"), 0, UINT64_MAX, false);
    EXPECT_EQ(missing.status, FreeList::failed);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_TRUE(got.runs.empty());

    // The first run's failure in the sink stops the listing with its error.
    got.fail_at = 1;
    const FreeRuns stopped = list(ext, 0, 16 * MiB, false);
    EXPECT_EQ(stopped.status, FreeList::failed);
    EXPECT_EQ(stopped.error, EIO);
    EXPECT_EQ(got.runs.size(), 1u);

    // A block bitmap whose checksum does not match: nothing at all is listed.
    got = Collect{};
    const std::string loc = capture("dumpe2fs '" + bad + "' 2>/dev/null | sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p' | head -n 1");
    ASSERT_FALSE(loc.empty());
    ASSERT_EQ(shell("cp '" + ext + "' '" + bad + "' && printf '\\125' | dd of='" + bad + "' bs=1 seek=$((" + loc +
                    " * 4096 + 200)) conv=notrunc status=none"),
              0);
    EXPECT_EQ(list(bad, 0, UINT64_MAX, false).status, FreeList::not_clean);
    EXPECT_TRUE(got.runs.empty());
}

// ---- Mounted partitions ----

// Sets up a loop device over the image at path with losetup's options, or skips the test.
#define LOOP_OR_SKIP(loop, path, options)                                       \
    const std::string loop = attach_loop(path, options);                       \
    if (loop.empty())                                                          \
        GTEST_SKIP() << "no loop device can be set up here (it needs root)";   \
    Undo detach_##loop(detach_loop_command(loop))

// Mounts the device read-only at folder mnt, or skips the test.
#define MOUNT_OR_SKIP(device, mnt)                                                      \
    if (shell("mount -o ro '" + (device) + "' '" + (mnt) + "' 2>/dev/null") != 0)      \
        GTEST_SKIP() << "a file system can't be mounted here";                         \
    Undo unmount("umount '" + (mnt) + "'")

// The lines that a -out of device prints between the scan's start and its summary, with
// -minimize or without.
std::string lines_before_scan(const std::string& device, const std::string& copy, bool minimize)
{
    std::vector<std::string> args{device, "-out", copy, "-noprogress"};
    if (minimize)
        args.push_back("-minimize");
    const RunResult run = run_tool(args);
    shell("rm -f '" + copy + "'");
    const std::string start = "Sectors: 0 --> End\n";
    // The summary line starts with a carriage return, as the progress line does.
    const std::size_t from = run.out.find(start), to = run.out.find("\rChecked ");
    if (from == std::string::npos || to == std::string::npos || to < from)
        return "<no scan in: " + run.out + run.err + ">";
    return run.out.substr(from + start.size(), to - from - start.size());
}

struct MountCase {
    const char* name;
    bool table;        // three partitions, the third mounted; else the device mounted whole
    int number;        // the partition mounted, as told
    std::string line;  // the warning that -minimize prints for it
};

std::ostream& operator<<(std::ostream& os, const MountCase& c)
{
    return os << c.name;
}

class Mounted : public testing::TestWithParam<MountCase> {};

TEST_P(Mounted, ToldAndWarnedOfBeforeTheScan)
{
    const MountCase& c = GetParam();
    for (const char* program : {"sfdisk", "mkfs.ext4", "losetup", "mount", "partx"})
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";
    TempDir dir(test_build_folder());
    const std::string img = dir.path("img"), mnt = dir.path("mnt"), p1 = dir.path("p1"), p3 = dir.path("p3");
    ASSERT_EQ(shell("mkdir '" + mnt + "' && truncate -s 40M '" + img + "'" +
                    (c.table ? " && printf 'size=8M\\nsize=8M\\nsize=8M\\n' | sfdisk -q '" + img + "'" : "")),
              0);
    LOOP_OR_SKIP(loop, img, c.table ? "-P" : "");
    std::string device = loop;
    if (c.table) {
        // The partitions' devices, made here from what /sys lists (asking the kernel to read the
        // table where it has not): no device manager may be running to make them.
        const std::string name = loop.substr(loop.rfind('/') + 1), sys = "/sys/block/" + name + "/" + name;
        if (shell("{ [ -e " + sys + "p3 ] || partx -a '" + loop + "' 2>/dev/null; } && for k in 1 3; do mknod '" +
                  dir.path("p") + "'$k b $(cut -d: -f1 " + sys + "p$k/dev) $(cut -d: -f2 " + sys +
                  "p$k/dev) || exit 1; done") != 0)
            GTEST_SKIP() << "the loop device's partitions are not listed here";
        device = p3;
        ASSERT_EQ(shell("mkfs.ext4 -q -F '" + p1 + "'"), 0);
    }
    ASSERT_EQ(shell("mkfs.ext4 -q -F '" + device + "'"), 0);
    int numbers[8];
    EXPECT_EQ(mounted_partitions(loop.c_str(), numbers, 8), 0);
    MOUNT_OR_SKIP(device, mnt);
    ASSERT_EQ(mounted_partitions(loop.c_str(), numbers, 8), 1);
    EXPECT_EQ(numbers[0], c.number);
    EXPECT_EQ(mounted_partitions(loop.c_str(), numbers, 0), 0);  // no room: none told
    EXPECT_EQ(lines_before_scan(loop, dir.path("copy"), true), c.line + "\n");
    EXPECT_EQ(lines_before_scan(loop, dir.path("copy"), false), "");
    // A file, and a partition not mounted itself, have none mounted.
    EXPECT_EQ(mounted_partitions(img.c_str(), numbers, 8), 0);
    if (c.table) {
        EXPECT_EQ(mounted_partitions(p1.c_str(), numbers, 8), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mounted,
    testing::Values(MountCase{"partition", true, 3, " - Warning: partition 3 of the image is mounted; its copy may not be consistent"},
                    MountCase{"device_whole", false, 0, " - Warning: the image is mounted; its copy may not be consistent"}),
    [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

}  // namespace

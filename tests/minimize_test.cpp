// -minimize run as a whole process on a real card image (sfdisk's MBR, FAT32, an ext4 made from
// a folder of files, some of them removed): its lines, the copy judged by sfdisk -V, e2fsck -fn
// and dumpe2fs against e2fsck and resize2fs run by hand, the FAT and the image untouched; a file
// system that e2fsck mends and one that it can't, a last partition without ext, a pipe, and a
// stop request during each child. The refusals of the command line are in out_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t FAT_START = 2048, EXT_START = 71680;  // in sectors
constexpr std::uint64_t CARD_BYTES = 96 * MiB;

const std::string SET_UP = "Using default sector size of 512\nSectors: 0 --> End\n";

// Every case of a table below prints as its name, and is named so.
template <typename Case>
    requires requires(const Case& c) { c.name; }
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

template <typename Case>
std::string by_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Why the tests can't run here, "" when they can.
std::string missing_tools()
{
    for (const char* program : {"sfdisk", "mkfs.ext4", "mkfs.fat", "debugfs", "e2fsck", "resize2fs", "dumpe2fs"})
        if (!installed(program))
            return std::string(program) + " is not installed";
    return "";
}

// Writes a card image into dir: an MBR made by sfdisk with a FAT32 partition at FAT_START and an
// ext4 one from EXT_START to the card's end, made with mkfs.ext4 -d from 160 files of 40 KiB,
// then every other one removed, so that their blocks are free but hold data. fs_setup is a
// shell command run on the ext4 file system ($FS) before it goes into the card. With last_fat,
// the last partition holds a FAT32 too; with first_ext, the first one holds an ext4 of 40
// files (first/g1 ...), every other one removed. Returns the image's path.
std::string make_card(const TempDir& dir, const std::string& fs_setup = "true", bool last_fat = false,
                      bool first_ext = false)
{
    const std::string image = dir.path("card.img");
    const std::string script =
        "set -e; cd '" + dir.path("") + "'; mkdir -p files; for i in $(seq 1 160); do head -c 40960 /dev/urandom > "
        "files/f$i; done; truncate -s " + std::to_string(CARD_BYTES) + " card.img; "
        "printf 'label: dos\\nstart=" + std::to_string(FAT_START) + ", size=" + std::to_string(EXT_START - FAT_START) +
        ", type=c\\nstart=" + std::to_string(EXT_START) + ", type=83\\n' | sfdisk -q card.img; "
        "truncate -s " + std::to_string((EXT_START - FAT_START) * SECTOR) + " fat.img; " +
        (first_ext ? "mkdir -p first; for i in $(seq 1 40); do head -c 40960 /dev/urandom > first/g$i; done; "
                     "mkfs.ext4 -q -F -d first fat.img; for i in $(seq 1 2 40); do echo \"rm g$i\"; done > rm1.txt; "
                     "debugfs -w -f rm1.txt fat.img >/dev/null 2>&1; "
                   : "mkfs.fat -F 32 fat.img >/dev/null 2>&1; ") +
        "dd if=fat.img of=card.img bs=512 seek=" + std::to_string(FAT_START) + " conv=notrunc,sparse status=none; "
        "truncate -s " + std::to_string(CARD_BYTES - EXT_START * SECTOR) + " FS; " +
        (last_fat ? "mkfs.fat -F 32 FS >/dev/null 2>&1; "
                  : "mkfs.ext4 -q -F -d files FS; for i in $(seq 1 2 160); do echo \"rm f$i\"; done > rm.txt; "
                    "debugfs -w -f rm.txt FS >/dev/null 2>&1; FS=FS; " + (fs_setup.empty() ? "true" : fs_setup) + "; ") +
        "dd if=FS of=card.img bs=512 seek=" + std::to_string(EXT_START) + " conv=notrunc,sparse status=none; "
        "rm -f FS fat.img rm.txt";
    EXPECT_EQ(shell(script), 0);
    return image;
}

// The block count × block size that dumpe2fs -h gives of the file system at byte offset of image.
std::uint64_t fs_bytes(const std::string& image, std::uint64_t offset)
{
    const std::string fs = image + ".fs";
    const std::string said = capture("dd if='" + image + "' of='" + fs + "' bs=512 skip=" + std::to_string(offset / SECTOR) +
                                     " status=none; dumpe2fs -h '" + fs + "' 2>/dev/null | "
                                     "sed -n 's/^Block count: *//p; s/^Block size: *//p' | tr '\\n' ' '; rm -f '" + fs + "'");
    std::uint64_t count = 0, size = 0;
    std::sscanf(said.c_str(), "%lu %lu", &count, &size);
    return count * size;
}

// The new size of the card's ext4 done by hand with the same tools: its partition copied out,
// e2fsck -f -y, resize2fs -P's minimum plus keepfree MiB in its blocks.
std::uint64_t shrunk_by_hand(const TempDir& dir, const std::string& image, std::uint64_t keepfree)
{
    const std::string fs = dir.path("byhand.img");
    const std::string said = capture("dd if='" + image + "' of='" + fs + "' bs=512 skip=" + std::to_string(EXT_START) +
                                     " status=none; e2fsck -f -y '" + fs + "' >/dev/null 2>&1; resize2fs -P '" + fs +
                                     "' 2>/dev/null | sed -n 's/.*filesystem: //p'; dumpe2fs -h '" + fs +
                                     "' 2>/dev/null | sed -n 's/^Block size: *//p'; rm -f '" + fs + "'");
    std::uint64_t blocks = 0, size = 0;
    std::sscanf(said.c_str(), "%lu %lu", &blocks, &size);
    return (blocks + keepfree * MiB / size) * size;
}

// The report lines that a plain -out of the image prints after its time, and nothing else.
std::string plain_report(const TempDir& dir, const std::string& image)
{
    RunResult plain = run_tool({image, "-out", dir.path("plain.img"), "-noprogress"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::string out = plain.out.substr(plain.out.find("Time taken"));
    out = out.substr(out.find('\n') + 1);
    shell("rm -f '" + dir.path("plain.img") + "'");
    return out.substr(0, out.find(" - Written"));
}

// The lines after the time taken.
std::string after_time(const std::string& out)
{
    const std::size_t at = out.find("Time taken");
    return at == std::string::npos ? "<no time line>\n" + out : out.substr(out.find('\n', at) + 1);
}

std::string md5(const std::string& path)
{
    return capture("md5sum < '" + path + "'");
}

// What the folder holds.
std::string listing(const TempDir& dir)
{
    return capture("ls -A '" + dir.path("") + "'");
}

struct ShrinkCase {
    const char* name;
    std::vector<std::string> options;  // after -out copy.img -minimize
    std::uint64_t keepfree;            // MiB the size by hand leaves free
    bool progress = false;             // the progress line on: the steps' lines too
};

class Card : public testing::TestWithParam<ShrinkCase> {};

// The copy's ext4 is as small as e2fsck and resize2fs make it by hand, plus -keepfree; its
// partition ends with it, the copy after it; every judge passes, and the FAT, the files and
// the image are as they were. The lines are the plain copy's report, then the shrink's, then
// what was written.
TEST_P(Card, ShrinksTheLastExt4)
{
    const ShrinkCase& c = GetParam();
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir), copy = dir.path("copy.img");
    const std::string before = md5(image);
    const std::string report = plain_report(dir, image);
    const std::uint64_t want = shrunk_by_hand(dir, image, c.keepfree);

    std::vector<std::string> args{image, "-out", copy, "-minimize"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.progress)
        args.push_back("-noprogress");
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::uint64_t begin = EXT_START * SECTOR, length = begin + want;
    const std::string steps = c.progress ? "Checking the file system of the copy with e2fsck\n"
                                           "Shrinking the file system of the copy with resize2fs\n"
                                         : "";
    // The free space of both file systems left out, as their judges count it.
    const std::string free_lines = free_space_line(copy, 1, FAT_START * SECTOR) + free_space_line(copy, 2, begin);
    EXPECT_EQ(after_time(r.out), report + steps + " - ext4 file system in partition 2 shrunk from " +
                                     with_commas(CARD_BYTES - begin) + " to " + with_commas(want) + " bytes\n" +
                                     free_lines + " - Written " + with_commas(length) + " bytes into " + copy + "; " +
                                     with_commas(CARD_BYTES - length) + " bytes of empty space left out\n");
    EXPECT_EQ(read_file(copy).size(), length);
    EXPECT_TRUE(sfdisk_verifies(copy));
    EXPECT_EQ(capture("sfdisk -d '" + copy + "' | sed -n 's/.*copy.img2 : start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1 \\2/p'"),
              std::to_string(EXT_START) + " " + std::to_string(want / SECTOR) + "\n");
    EXPECT_TRUE(e2fsck_verifies(copy, begin, want));
    EXPECT_EQ(fs_bytes(copy, begin), want);
    // The FAT partition's bytes are the image's.
    const std::string fat = std::to_string(FAT_START * SECTOR);
    EXPECT_EQ(capture("cmp -i " + fat + ":" + fat + " -n " + std::to_string(begin - FAT_START * SECTOR) + " '" + image +
                      "' '" + copy + "' && echo same"),
              "same\n");
    // Every file reads back as it was.
    EXPECT_EQ(shell("cd '" + dir.path("") + "' && mkdir a b && dd if=card.img of=a.fs bs=512 skip=" +
                    std::to_string(EXT_START) + " status=none && dd if=copy.img of=b.fs bs=512 skip=" +
                    std::to_string(EXT_START) + " status=none && debugfs -R 'rdump / a' a.fs >/dev/null 2>&1 && "
                    "debugfs -R 'rdump / b' b.fs >/dev/null 2>&1 && diff -r a b"),
              0);
    EXPECT_EQ(md5(image), before);
    // The copy takes the space of the FAT as a plain copy of it takes, and of the ext4's used
    // blocks, plus 5 %: its free blocks, which held the removed files, are holes.
    const std::string fat_copy = dir.path("fat.img");
    ASSERT_EQ(run_tool({image, "-out", fat_copy, "-endcrop", std::to_string(EXT_START), "-noprogress"}).status, 0);
    const std::string used = capture("dd if='" + copy + "' of='" + dir.path("b.fs") + "' bs=512 skip=" +
                                     std::to_string(EXT_START) + " status=none; dumpe2fs -h '" + dir.path("b.fs") +
                                     "' 2>/dev/null | sed -n 's/^Block count: *//p; s/^Free blocks: *//p; "
                                     "s/^Block size: *//p' | tr '\\n' ' '");
    std::uint64_t count = 0, free = 0, size = 0;
    std::sscanf(used.c_str(), "%lu %lu %lu", &count, &free, &size);
    const std::uint64_t allocated = std::stoull(capture("stat -c %b '" + copy + "'")) * 512;
    const std::uint64_t fat_allocated = std::stoull(capture("stat -c %b '" + fat_copy + "'")) * 512;
    EXPECT_LE(allocated, fat_allocated + (count - free) * size * 105 / 100) << used;
    // The removed files' blocks are free: none of their bytes is left in the copy, while every
    // kept file's are there.
    const std::string bytes = read_file(copy);
    for (int i = 1; i <= 160; i += 16) {
        const std::string removed = read_file(dir.path("files/f" + std::to_string(i))).substr(8192, 256);
        const std::string kept = read_file(dir.path("files/f" + std::to_string(i + 1))).substr(8192, 256);
        EXPECT_EQ(bytes.find(removed), std::string::npos) << "f" << i;
        EXPECT_NE(bytes.find(kept), std::string::npos) << "f" << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Minimize, Card,
                         testing::Values(ShrinkCase{"default_keepfree", {}, 32},
                                         ShrinkCase{"no_room_kept", {"-keepfree", "0"}, 0},
                                         ShrinkCase{"some_room_kept", {"-k", "5"}, 5},
                                         ShrinkCase{"progress_names_the_steps", {"-keepfree", "1"}, 1, true}),
                         by_name<ShrinkCase>);

// A -keepfree that leaves the file system its size: it is left as it is, the line says that it is
// within -keepfree of its smallest size, and its partition and the copy end where they did.
TEST(Minimize, WithinKeepfreeOfItsSmallestSize)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir), copy = dir.path("copy.img");
    const std::string report = plain_report(dir, image);
    RunResult r = run_tool({image, "-out", copy, "-minimize", "-keepfree", "1000", "-noprogress"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_time(r.out), report +
                                     " - ext4 file system in partition 2 is within -keepfree 1000 MiB of its smallest "
                                     "size; it is kept as it is\n" +
                                     free_space_line(copy, 1, FAT_START * SECTOR) +
                                     free_space_line(copy, 2, EXT_START * SECTOR) +
                                     " - Written " + with_commas(CARD_BYTES) + " bytes into " + copy +
                                     "; 0 bytes of empty space left out\n");
    EXPECT_TRUE(e2fsck_verifies(copy, EXT_START * SECTOR, UINT64_MAX));
    EXPECT_TRUE(sfdisk_verifies(copy));
}

// The copy's other ext4 file systems, which the superblock says are clean, get their free blocks
// punched too: the removed files' bytes are gone, the kept ones' are there, and e2fsck passes.
TEST(Minimize, OtherExtFileSystemsGetHoles)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir, "true", false, true), copy = dir.path("copy.img");
    RunResult r = run_tool({image, "-out", copy, "-minimize", "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(e2fsck_verifies(copy, FAT_START * SECTOR, (EXT_START - FAT_START) * SECTOR));
    const std::string bytes = read_file(copy).substr(0, EXT_START * SECTOR);
    const std::string before = read_file(image).substr(0, EXT_START * SECTOR);
    for (int i = 1; i <= 40; i += 4) {
        const std::string removed = read_file(dir.path("first/g" + std::to_string(i))).substr(8192, 256);
        const std::string kept = read_file(dir.path("first/g" + std::to_string(i + 1))).substr(8192, 256);
        EXPECT_NE(before.find(removed), std::string::npos) << "g" << i << " is not in the image";
        EXPECT_EQ(bytes.find(removed), std::string::npos) << "g" << i;
        EXPECT_NE(bytes.find(kept), std::string::npos) << "g" << i + 1;
    }
}

// A file system whose free blocks count is wrong: e2fsck mends it and says so, and the shrink
// goes on.
TEST(Minimize, WhatE2fsckMendsIsSaid)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir, "debugfs -w -R 'ssv free_blocks_count 17' \"$FS\" >/dev/null 2>&1");
    const std::string copy = dir.path("copy.img");
    RunResult r = run_tool({image, "-out", copy, "-minimize", "-keepfree", "0", "-noprogress"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n - e2fsck mended the ext4 file system in partition 2 of the copy\n - ext4 file system in "
                         "partition 2 shrunk from "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(e2fsck_verifies(copy, EXT_START * SECTOR, UINT64_MAX));
    EXPECT_TRUE(sfdisk_verifies(copy));
}

// A failure of the shrink: how the image is set up, the options, what the standard error starts
// with, and whether it is found before the scan (nothing after the set-up lines) or after it.
struct Failure {
    const char* name;
    std::string fs_setup;
    bool last_fat;
    bool piped;                        // the image comes through a pipe
    std::vector<std::string> env;      // fault shim settings
    std::string err;                   // the start of the standard error
    int status;
    bool before_scan;
    std::string stand_in;              // a program put first in PATH, "name:shell script" ("" none)
};

class Failures : public testing::TestWithParam<Failure> {};

// Each failure leaves no file beside the image, and the image as it was.
TEST_P(Failures, LeaveNoFile)
{
    const Failure& c = GetParam();
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir, c.fs_setup, c.last_fat), copy = dir.path("copy.img");
    RunOptions options;
    if (!c.env.empty())
        options.env = fault_env(c.env);
    if (!c.stand_in.empty()) {
        const std::string name = c.stand_in.substr(0, c.stand_in.find(':'));
        const std::string program = dir.path("bin/" + name);
        ASSERT_EQ(shell("mkdir -p '" + dir.path("bin") + "'"), 0);
        std::ofstream(program) << "#!/bin/sh\n" << c.stand_in.substr(name.size() + 1) << "\n";
        ASSERT_EQ(shell("chmod +x '" + program + "'"), 0);
        options.env.push_back("PATH=" + dir.path("bin") + ":" + std::getenv("PATH"));
    }
    const std::string before = md5(image), folder = listing(dir);
    RunResult r;
    if (c.piped) {
        r.status = shell("cat '" + image + "' | '" SECTRAIL_BIN "' - -out '" + copy + "' -minimize -noprogress > '" +
                         dir.path("out.txt") + "' 2> '" + dir.path("err.txt") + "'");
        r.out = read_file(dir.path("out.txt")), r.err = read_file(dir.path("err.txt"));
        shell("rm -f '" + dir.path("out.txt") + "' '" + dir.path("err.txt") + "'");
    } else {
        r = run_tool({image, "-out", copy, "-minimize", "-noprogress"}, options);
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.before_scan)
        EXPECT_EQ(after_banner(r.out), SET_UP);
    else
        EXPECT_NE(r.out.find("Time taken"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" - Written"), std::string::npos) << r.out;
    EXPECT_EQ(listing(dir), folder);
    EXPECT_EQ(md5(image), before);
}

// A superblock feature that this e2fsck doesn't know: it stops with status 8.
const std::string UNKNOWN_FEATURE = "printf '\\100' | dd of=\"$FS\" bs=1 seek=1123 conv=notrunc status=none";

INSTANTIATE_TEST_SUITE_P(
    Minimize, Failures,
    testing::Values(
        Failure{"last_partition_holds_fat", "", true, false, {},
                "Error shrinking the copy: partition 2 holds no ext2, ext3, ext4 or NTFS file system\n", 1, true, ""},
        Failure{"last_partition_holds_fat_piped", "", true, true, {},
                "Error shrinking the copy: partition 2 holds no ext2, ext3, ext4 or NTFS file system\n", 1, false, ""},
        Failure{"e2fsck_cannot_mend", "mkfs.ext4 -q -F -O ^metadata_csum \"$FS\" && " + UNKNOWN_FEATURE, false, false, {},
                "Error shrinking the copy: e2fsck could not mend the file system (status 8)\n", 1, false, ""},
        Failure{"e2fsck_killed", "", false, false, {"FAULT_KILL_PROGRAM=e2fsck"},
                "Error shrinking the copy: e2fsck was ended by signal 9\n", 1, false, ""},
        Failure{"resize2fs_killed", "", false, false, {"FAULT_KILL_PROGRAM=resize2fs"},
                "Error shrinking the copy: resize2fs was ended by signal 9\n", 1, false, ""},
        // e2fsck's status 4: errors left uncorrected, no mend.
        Failure{"e2fsck_leaves_errors", "", false, false, {},
                "Error shrinking the copy: e2fsck could not mend the file system (status 4)\n", 1, false,
                "e2fsck:echo 'stand-in: errors left uncorrected'; exit 4"},
        // resize2fs -P that gives a size but fails: the size is not taken.
        Failure{"resize2fs_minimum_fails", "", false, false, {},
                "Error shrinking the copy: resize2fs could not tell the file system's smallest size (status 1)\n", 1,
                false,
                "resize2fs:if [ \"$1\" = -P ]; then echo 'Estimated minimum size of the filesystem: 1000'; exit 1; fi; "
                "exit 0"},
        // The superblock's block count reads smaller in the scan than ahead of it (its second byte
        // 1 where it was 0xF4 of 62464 blocks), in the same partition: the file system's own size
        // tells.
        Failure{"file_system_size_changed_during_the_scan", "", false, false,
                {"FAULT_CHANGE_ON_READ=3:" + std::to_string(EXT_START * SECTOR + 1024 + 5) + ":1"},
                "Error shrinking the copy: the image changed during the scan\n", 1, false, ""},
        Failure{"stop_during_e2fsck", "", false, false, {"FAULT_RAISE_AFTER_SPAWN=1:15"}, "", 128 + SIGTERM, false, ""},
        Failure{"stop_during_resize2fs_minimum", "", false, false, {"FAULT_RAISE_AFTER_SPAWN=2:1"}, "", 128 + SIGHUP, false, ""},
        Failure{"stop_during_resize2fs", "", false, false, {"FAULT_RAISE_AFTER_SPAWN=3:2"}, "", 128 + SIGINT, false, ""}),
    by_name<Failure>);

// The last lines that e2fsck printed come under the error about it.
TEST(Minimize, E2fsckOutputUnderItsError)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir, "mkfs.ext4 -q -F -O ^metadata_csum \"$FS\" && " + UNKNOWN_FEATURE);
    RunResult r = run_tool({image, "-out", dir.path("copy.img"), "-minimize", "-noprogress"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(status 8)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unsupported feature"), std::string::npos) << r.err;
}

// Read through a pipe, the card gives the copy that its file gives: the file system is found as
// its bytes pass, and taken out of the copy to be shrunk. The lines are the same.
// Expects the copies a and b of the card, both shrunk, to hold the same bytes but for the times
// that e2fsck and resize2fs write into the superblock and its backups, and resize2fs into its
// reserved blocks' inode (7, with its checksum).
void expect_same_but_times(const TempDir& dir, const std::string& a, const std::string& b)
{
    const std::uint64_t begin = EXT_START * SECTOR;
    const std::string where = capture("dd if='" + b + "' of='" + dir.path("b.fs") + "' bs=512 skip=" +
                                      std::to_string(EXT_START) + " status=none; dumpe2fs '" + dir.path("b.fs") +
                                      "' 2>/dev/null | sed -n 's/.*[Bb]ackup superblock at \\([0-9]*\\).*/\\1/p; "
                                      "s/^Block size: *//p' | tr '\\n' ' '");
    std::vector<std::uint64_t> superblocks{begin + 1024};
    std::istringstream numbers(where);
    std::uint64_t block_size = 0, block = 0;
    numbers >> block_size;
    while (numbers >> block)
        superblocks.push_back(begin + block * block_size);
    std::uint64_t inode_block = 0, inode_at = 0;
    std::sscanf(capture("debugfs -R 'imap <7>' '" + dir.path("b.fs") + "' 2>/dev/null | sed -n 's/.*located at block //p'").c_str(),
                "%lu, offset %lx", &inode_block, &inode_at);
    ASSERT_GT(inode_block, 0u) << "debugfs gave no place of inode 7";
    const std::uint64_t resize_inode = begin + inode_block * block_size + inode_at;
    std::istringstream differing(capture("cmp -l '" + a + "' '" + b + "' | awk '{ print $1 - 1 }'"));
    for (std::uint64_t at = 0; differing >> at;) {
        bool in_one = at >= resize_inode && at < resize_inode + 256;
        for (std::uint64_t sb : superblocks)
            in_one = in_one || (at >= sb && at < sb + 1024);
        EXPECT_TRUE(in_one) << "byte " << at << " differs; the resize inode is at " << resize_inode;
    }
}

TEST(Minimize, PipeGivesTheSameCopy)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir), from_file = dir.path("a.img"), piped = dir.path("b.img");
    RunResult r = run_tool({image, "-out", from_file, "-minimize", "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(shell("cat '" + image + "' | '" SECTRAIL_BIN "' - -out '" + piped + "' -minimize -noprogress > '" +
                    dir.path("out.txt") + "'"),
              0);
    std::string file_lines = after_time(r.out);
    file_lines.replace(file_lines.find(from_file), from_file.size(), piped);
    EXPECT_EQ(after_time(read_file(dir.path("out.txt"))), file_lines);
    EXPECT_EQ(read_file(piped).size(), read_file(from_file).size());
    EXPECT_TRUE(sfdisk_verifies(piped));
    EXPECT_TRUE(e2fsck_verifies(piped, EXT_START * SECTOR, UINT64_MAX));
    expect_same_but_times(dir, from_file, piped);
}

// Where the folder has no unnamed files, the scratch file is a named one, removed at once: the
// copy is made, and nothing else is left.
TEST(Minimize, WithoutUnnamedFiles)
{
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir), copy = dir.path("copy.img");
    const std::string folder = listing(dir);
    RunOptions options;
    options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    RunResult r = run_tool({image, "-out", copy, "-minimize", "-noprogress"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(capture("ls -A '" + dir.path("") + "' | grep -vx copy.img"), folder);
    EXPECT_TRUE(e2fsck_verifies(copy, EXT_START * SECTOR, UINT64_MAX));
}

// A compressed name: the copy is made plain beside it, shrunk, then compressed, and only the
// compressed file is left, with or without unnamed files in the folder. It decompresses to the
// plain -minimize copy's bytes but for the times that e2fsck and resize2fs write, its lister
// (gzip -l, zstd -lv, xz -l) gives its length, and it passes sfdisk -V and e2fsck -fn.
struct Squeezed {
    const char* name;
    const char* ending;     // of the compressed file's name
    const char* unpack;     // the command that decompresses it to its standard output
    bool no_tmpfile;        // the folder has no unnamed files
};

class Compressed : public testing::TestWithParam<Squeezed> {};

TEST_P(Compressed, IsTheShrunkCopy)
{
    const Squeezed& c = GetParam();
    if (std::string why = missing_tools(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = make_card(dir), plain = dir.path("plain.img"), packed = dir.path("copy.img") + c.ending;
    RunResult r = run_tool({image, "-out", plain, "-minimize", "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string folder = listing(dir);
    RunOptions options;
    if (c.no_tmpfile)
        options.env = fault_env({"FAULT_NO_TMPFILE=1"});
    RunResult z = run_tool({image, "-out", packed, "-minimize", "-noprogress"}, options);
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(capture("ls -A '" + dir.path("") + "' | grep -vx 'copy.img" + c.ending + "'"), folder);
    const std::string unpacked = dir.path("unpacked.img");
    ASSERT_EQ(shell(std::string(c.unpack) + " '" + packed + "' > '" + unpacked + "'"), 0);
    const std::uint64_t length = read_file(plain).size();
    EXPECT_EQ(read_file(unpacked).size(), length);
    EXPECT_EQ(listed_length(packed), static_cast<std::int64_t>(length)) << "the length that the format's lister gives";
    EXPECT_TRUE(sfdisk_verifies(unpacked));
    EXPECT_TRUE(e2fsck_verifies(unpacked, EXT_START * SECTOR, UINT64_MAX));
    expect_same_but_times(dir, plain, unpacked);
    // The plain run's lines, but for the Written line that names the compressed file.
    std::string lines = after_time(r.out);
    const std::size_t written = lines.find(" - Written ");
    ASSERT_NE(written, std::string::npos);
    const std::string z_lines = after_time(z.out);
    EXPECT_EQ(z_lines.substr(0, written), lines.substr(0, written));
    EXPECT_NE(z_lines.find(" into " + packed + " ("), std::string::npos) << z_lines;
    std::string test = c.unpack;
    test.replace(test.find("-dc"), 3, "-tq");
    EXPECT_EQ(shell(test + " '" + packed + "' 2>/dev/null"), 0) << test;
}

INSTANTIATE_TEST_SUITE_P(Minimize, Compressed,
                         testing::Values(Squeezed{"zst", ".zst", "zstd -dc", false},
                                         Squeezed{"xz", ".xz", "xz -dc", false},
                                         Squeezed{"gz", ".gz", "gzip -dc", false},
                                         Squeezed{"zst_without_unnamed_files", ".zst", "zstd -dc", true},
                                         Squeezed{"gz_without_unnamed_files", ".GZ", "gzip -dc", true}),
                         by_name<Squeezed>);

}  // namespace

// -zerofree on real disks made by the real tools (mkfs.vfat and mtools, mkfs.exfat and exfat-fuse
// on a loop device, mkfs.ntfs and ntfs-3g, mkfs.ext4 -d and debugfs, mkswap over old bytes),
// filled and then partly deleted so that their free space holds old data. Judged by partclone's
// map of used blocks (inside it the copy is the image; outside, each byte the image's or zero, and
// the deleted files' bytes gone), by each kind's checker on the copy's partitions, by sfdisk -V or
// sgdisk -v, by the lines as the file systems' own tools count their free space, and by a pipe and
// a compressed copy giving the same bytes. The warning cases are copied as they are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Shell functions for the makers, with $DIR the case's folder:
// files DIR N KB: N files of random bytes of KB KiB each into folder DIR (its first 4 KiB of
//   each deleted one are noted in $DIR/gone, as a file of their own: g1, g2, ...);
// place FS SECTOR: the file FS into $DIR/img at sector SECTOR;
// fat FS SIZE OPTS, exfat FS SIZE, ntfs FS SIZE, ext4 FS SIZE, swap FS SIZE: a file system of
//   SIZE MiB over random bytes in file FS, filled and then partly deleted (exfat and ntfs through
//   FUSE);
const std::string MAKERS =
    "set -e; cd \"$DIR\"; n=0; "
    "files() { mkdir -p \"$1\"; for i in $(seq 1 $2); do head -c $(($3 * 1024)) /dev/urandom > \"$1/f$i\"; done; }; "
    "gone() { for f in \"$@\"; do n=$((n + 1)); head -c 4096 \"$f\" > \"$DIR/g$n\"; done; }; "
    "old() { head -c $(($2 * 1048576)) /dev/urandom > \"$1\"; }; "
    "place() { dd if=\"$1\" of=\"$DIR/img\" bs=512 seek=$2 conv=notrunc,sparse status=none; }; "
    "fat() { old \"$1\" $2; mkfs.vfat $3 \"$1\" >/dev/null; files \"$1.d\" 8 300; mcopy -i \"$1\" \"$1.d\"/* ::/; "
    "  gone \"$1.d\"/f2 \"$1.d\"/f5; mdel -i \"$1\" ::/f2 ::/f5; }; "
    "fusefill() { files \"$1.d\" 8 $3; cp \"$1.d\"/* \"$2\"/; sync; gone \"$1.d\"/f3 \"$1.d\"/f6; rm \"$2\"/f3 \"$2\"/f6; sync; }; "
    "exfat() { old \"$1\" $2; mkfs.exfat \"$1\" >/dev/null; L=$(losetup -f --show \"$1\"); mkdir -p \"$1.m\"; "
    "  mount.exfat-fuse \"$L\" \"$1.m\"; fusefill \"$1\" \"$1.m\" 400; umount \"$1.m\"; losetup -d \"$L\"; }; "
    "ntfs() { old \"$1\" $2; mkfs.ntfs -F -f -q \"$1\" >/dev/null 2>&1; mkdir -p \"$1.m\"; ntfs-3g \"$1\" \"$1.m\"; "
    "  fusefill \"$1\" \"$1.m\" 600; umount \"$1.m\"; sleep 0.3; }; "
    "ext4() { files \"$1.d\" 8 300; mkfs.ext4 -q -F -d \"$1.d\" \"$1\" $2M; gone \"$1.d\"/f4 \"$1.d\"/f7; "
    "  printf 'rm f4\\nrm f7\\n' | debugfs -w -f - \"$1\" >/dev/null 2>&1; }; "
    "ext4u() { files \"$1.d\" 4 300; mkfs.ext4 -q -F -b 1024 -g 8192 -d \"$1.d\" \"$1\" $2M; "
    "  B=$(dumpe2fs \"$1\" 2>/dev/null | grep '^Group .*BLOCK_UNINIT' | head -1 | sed 's/.*(Blocks \\([0-9]*\\)-.*/\\1/'); "
    "  [ -n \"$B\" ]; n=$((n + 1)); head -c 4096 /dev/urandom > \"$DIR/g$n\"; "
    "  dd if=\"$DIR/g$n\" of=\"$1\" bs=1024 seek=$((B + 4000)) conv=notrunc status=none; }; "
    "swap() { old \"$1\" $2; mkswap \"$1\" >/dev/null; n=$((n + 1)); "
    "  dd if=\"$1\" bs=4096 skip=100 count=1 status=none > \"$DIR/g$n\"; }; ";

// A partition of a case and what the copy must hold there.
struct Part {
    int number;        // 0: the file system without a table
    const char* kind;  // "fat", "exfat", "ntfs", "ext4", "swap", or "" for bytes left as they are
    std::uint64_t sector;  // its first sector of 512 bytes
    std::uint64_t mib;     // its size
    std::string warning;   // "": its free space is left out; else the warning printed for it
};

struct Case {
    const char* name;
    std::string script;  // makes $DIR/img after MAKERS
    std::vector<Part> parts;
    bool gpt = false;
    bool fuse = false;  // needs root, FUSE and loop devices
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// The bytes of partition p of image, in a file of its own in dir named by prefix and its number.
std::string part_file(const std::string& dir, const std::string& image, const Part& p, const char* prefix)
{
    std::string out = dir;
    out.append("/").append(prefix).append(std::to_string(p.number));
    shell("dd if='" + image + "' of='" + out + "' bs=512 skip=" + std::to_string(p.sector) + " count=" +
          std::to_string(p.mib * 2048) + " status=none");
    return out;
}

// The used ranges of partclone's domain file of the file system in the file at path.
std::vector<std::pair<std::uint64_t, std::uint64_t>> partclone_used(const std::string& kind, const std::string& path)
{
    const std::string tool = std::string("partclone.") + (kind == std::string("fat") ? "fat" : kind);
    const std::string domain = path + ".dom";
    shell(tool + " -q -D -s '" + path + "' -O '" + domain + "' >/dev/null 2>&1");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    std::ifstream lines(domain);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pos, size, status;
        fields >> pos >> size >> status;
        if (status == "+" && pos.rfind("0x", 0) == 0) {
            const std::uint64_t b = std::stoull(pos, nullptr, 16);
            used.emplace_back(b, b + std::stoull(size, nullptr, 16));
        }
    }
    return used;
}

// The judge of one file system of the copy: its checker finds nothing wrong.
testing::AssertionResult checked(const std::string& kind, const std::string& path)
{
    const std::string k = kind;
    const std::string command = k == "fat"     ? "fsck.fat -n '" + path + "'"
                                : k == "exfat" ? "fsck.exfat -n '" + path + "'"
                                : k == "ntfs"  ? "ntfsresize --info --force --no-progress-bar '" + path + "'"
                                : k == "ext4"  ? "e2fsck -fn '" + path + "'"
                                               : "true";
    if (shell(command + " >/dev/null 2>&1") != 0)
        return testing::AssertionFailure() << command << " fails";
    return testing::AssertionSuccess();
}

class ZeroFree : public testing::TestWithParam<Case> {};

// The copy keeps every used byte and every byte of metadata, holds zeros or the image's bytes
// elsewhere, and none of the deleted files' bytes; its judges pass; the lines count what each
// file system's own tools count free; a pipe and a .zst give the same bytes.
TEST_P(ZeroFree, LeavesTheFreeSpaceOut)
{
    const Case& c = GetParam();
    for (const char* tool : {"sfdisk", "sgdisk", "mkfs.vfat", "mcopy", "mkfs.ext4", "debugfs", "mkswap", "partclone.fat",
                             "partclone.ext4", "fsck.fat", "e2fsck", "blkid", "zstd"})
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    if (c.fuse && (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !installed("ntfs-3g") ||
                   !installed("mount.exfat-fuse") || !installed("mkfs.ntfs") || !installed("mkfs.exfat")))
        GTEST_SKIP() << "FUSE on a loop device needs root, /dev/fuse, ntfs-3g and exfat-fuse";
    TempDir dir(test_build_folder());
    const std::string d = dir.path(""), image = dir.path("img"), copy = dir.path("copy.img");
    ASSERT_EQ(shell("DIR='" + d + "'; " + MAKERS + c.script), 0) << c.script;

    // Sectrail.exe reads FAT, exFAT and swap itself, and copies NTFS and ext as they are, saying so.
    std::vector<Part> parts = c.parts;
    if (under_wine())
        for (Part& p : parts)
            if (std::string(p.kind) == "ntfs" || std::string(p.kind) == "ext4")
                p.warning = " - Warning: partition " + std::to_string(p.number) + "'s " +
                            (std::string(p.kind) == "ntfs" ? "NTFS" : "ext4") +
                            " file system: Sectrail.exe copies its free space; the Linux build leaves it out";
    const RunResult r = run_tool({image, "-out", copy, "-zerofree", "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The lines, after the report and before the Written line, in the order of the partitions:
    // whole for the kinds whose tools count free space as -zerofree does, else up to the count.
    std::vector<std::string> want;
    for (const Part& p : parts) {
        const std::string kind = p.kind;
        if (!p.warning.empty())
            want.push_back(p.warning + "\n");
        else if (kind == "ntfs" || kind == "exfat")
            want.push_back(" - Free space of partition " + std::to_string(p.number) + "'s " +
                           (kind == "ntfs" ? "NTFS" : "exFAT") + " file system left out: ");
        else if (!kind.empty())
            want.push_back(free_space_line(copy, p.number, p.sector * 512));
    }
    std::vector<std::string> got;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        if (line.rfind(" - Free space of ", 0) == 0 || line.rfind(" - Contents of ", 0) == 0 ||
            line.find("copied as it is") != std::string::npos || line.find("Sectrail.exe copies") != std::string::npos)
            got.push_back(line + "\n");
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]);
    EXPECT_LT(r.out.find(got.empty() ? " - Written" : got.back()), r.out.find(" - Written")) << r.out;

    EXPECT_TRUE(c.gpt ? sgdisk_verifies(copy) : sfdisk_verifies(copy));
    const std::string image_bytes = read_file(image), copy_bytes = read_file(copy);
    for (const Part& p : parts) {
        SCOPED_TRACE(std::string("partition ") + std::to_string(p.number) + " " + p.kind);
        const std::uint64_t at = p.sector * 512, n = p.mib * MiB;
        ASSERT_LE(at + n, copy_bytes.size());
        const std::string mine = copy_bytes.substr(at, n), theirs = image_bytes.substr(at, n);
        if (!p.warning.empty() || *p.kind == 0 || std::string(p.kind) == "swap") {
            if (std::string(p.kind) == "swap" && p.warning.empty()) {
                EXPECT_EQ(mine.substr(0, 4096), theirs.substr(0, 4096));
                EXPECT_EQ(mine.find_first_not_of('\0', 4096), std::string::npos) << "a swap area's contents stay";
            } else {
                EXPECT_TRUE(mine == theirs) << "a file system copied as it is differs";
            }
            continue;
        }
        // partclone's used map: inside it the copy is the image; outside, zero or the image.
        const std::string alone = part_file(d, copy, p, "p");
        EXPECT_TRUE(checked(p.kind, alone));
        const auto used = partclone_used(p.kind, part_file(d, image, p, "i"));
        ASSERT_FALSE(used.empty());
        std::vector<bool> in_use(n, false);
        for (auto [b, e] : used)
            for (std::uint64_t i = b; i < e && i < n; ++i)
                in_use[i] = true;
        std::uint64_t wrong_used = 0, wrong_free = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            if (in_use[i] ? mine[i] != theirs[i] : mine[i] != 0 && mine[i] != theirs[i])
                ++(in_use[i] ? wrong_used : wrong_free);
        EXPECT_EQ(wrong_used, 0u) << "bytes in use differ";
        EXPECT_EQ(wrong_free, 0u) << "free bytes neither zero nor the image's";
    }
    // The deleted files' bytes were in the image and are gone from the copy.
    for (int g = 1; shell("test -f '" + d + "g" + std::to_string(g) + "'") == 0; ++g) {
        const std::string old = read_file(d + "g" + std::to_string(g));
        const bool kept_as_is = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return !p.warning.empty(); });
        ASSERT_NE(image_bytes.find(old), std::string::npos) << "the old data was never there: g" << g;
        if (!kept_as_is) {
            EXPECT_EQ(copy_bytes.find(old), std::string::npos) << "deleted file g" << g << " is in the copy";
        }
    }

    // A pipe gives the same copy, and a compressed copy decompresses to it (.zst; .gz on Windows).
    RunOptions through_pipe;
    through_pipe.feeder = [&image_bytes](pid_t, int fd) {
        for (std::size_t at = 0; at < image_bytes.size();) {
            const ssize_t n = write(fd, image_bytes.data() + at, image_bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        close(fd);
    };
    const RunResult piped = run_tool({"-", "-out", dir.path("pipe.img"), "-zerofree", "-noprogress"}, through_pipe);
    ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_TRUE(read_file(dir.path("pipe.img")) == copy_bytes) << "the pipe's copy differs";
    const std::string packed_path = dir.path(under_wine() ? "copy.img.gz" : "copy.img.zst");
    const RunResult packed = run_tool({image, "-out", packed_path, "-zerofree", "-noprogress"});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    EXPECT_TRUE(decompressed(packed_path) == copy_bytes) << "the compressed copy differs";
}

const std::string MBR2 = "truncate -s 100M img; printf 'start=2048,size=40960,type=%s\\nstart=43008,type=%s\\n' ";

INSTANTIATE_TEST_SUITE_P(
    Disks, ZeroFree,
    testing::Values(
        Case{"fat16_stick",
             "truncate -s 40M img; printf 'start=2048,type=6\\n' | sfdisk -q img; fat a 39 '-F 16'; place a 2048",
             {{1, "fat", 2048, 39, ""}}},
        Case{"linux_disk_with_swap",
             MBR2 + "83 82 | sfdisk -q img; ext4 a 20; place a 2048; swap b 32; place b 43008",
             {{1, "ext4", 2048, 20, ""}, {2, "swap", 43008, 32, ""}}},
        Case{"windows_gpt",
             "truncate -s 300M img; sgdisk -n 1:2048:+40M -t 1:ef00 -n 2:0:+16M -t 2:0c01 -n 3:0:+200M -t 3:0700 "
             "-n 4:526336:+40M -t 4:2700 img >/dev/null; fat a 40 '-F 32'; place a 2048; ntfs c 200; place c 116736; "
             "ntfs d 40; place d 526336",
             {{1, "fat", 2048, 40, ""}, {2, "", 83968, 16, ""}, {3, "ntfs", 116736, 200, ""}, {4, "ntfs", 526336, 40, ""}},
             true, true},
        Case{"exfat_camera_card",
             "truncate -s 70M img; printf 'start=2048,type=7\\n' | sfdisk -q img; exfat a 64; place a 2048",
             {{1, "exfat", 2048, 64, ""}}, false, true},
        // A group that e2fsck and resize2fs flag BLOCK_UNINIT is free but for its own metadata.
        Case{"ext4_block_uninit", "truncate -s 50M img; printf 'start=2048,size=81920,type=83\\n' | sfdisk -q img; ext4u a 40; place a 2048",
             {{1, "ext4", 2048, 40, ""}}},
        // At rest or not: each copied as it is, with its warning.
        Case{"fat_dirty",
             "truncate -s 40M img; printf 'start=2048,type=6\\n' | sfdisk -q img; fat a 39 '-F 16'; "
             "printf '\\001' | dd of=a bs=1 seek=37 conv=notrunc status=none; place a 2048",
             {{1, "fat", 2048, 39,
               " - Warning: partition 1's FAT16 file system was not cleanly unmounted; its free space is copied as it is"}}},
        Case{"ext4_not_clean",
             MBR2 + "83 83 | sfdisk -q img; ext4 a 20; debugfs -w -R 'ssv state 0' a >/dev/null 2>&1; place a 2048",
             {{1, "ext4", 2048, 20,
               " - Warning: partition 1's ext4 file system was not cleanly unmounted; its free space is copied as it is"}}},
        Case{"swap_hibernated",
             MBR2 + "83 82 | sfdisk -q img; swap b 32; printf 'S1SUSPEND\\0' | dd of=b bs=1 seek=4086 conv=notrunc "
             "status=none; place b 43008",
             {{2, "swap", 43008, 32, " - Warning: partition 2's swap area holds a hibernation image; it is copied as it is"}}},
        Case{"fat_bad_media_byte",
             "truncate -s 40M img; printf 'start=2048,type=6\\n' | sfdisk -q img; fat a 39 '-F 16'; "
             "printf '\\001' | dd of=a bs=1 seek=$(( $(od -An -tu2 -j14 -N2 a) * 512 )) conv=notrunc status=none; place a 2048",
             {{1, "fat", 2048, 39,
               " - Warning: partition 1's FAT16 file system's map of free space fails its checks; its free space is "
               "copied as it is"}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

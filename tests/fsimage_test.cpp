// The free runs of real FAT12/16/32, exFAT and swap images, made over old random bytes by the
// real tools (mkfs.vfat and mtools, mkfs.exfat and exfat-fuse on a loop device, mkswap), filled
// with files of which some are then deleted. Judged by partclone's map of used blocks (no free
// run touches it, and inside the data region it leaves free exactly what the listing gives), by
// the free counts of fsck.fat and dump.exfat, and by a copy with the runs zeroed: fsck clean and
// every kept file read back the same. Linux only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs/exfat.h"
#include "fs/fat.h"
#include "fs/swap.h"
#include "run.h"

namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint64_t MiB = 1 << 20;

int read_fd(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    const int fd = *static_cast<int*>(context);
    while (n > 0) {
        const ssize_t got = pread(fd, buf, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        buf += got;
        off += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

int collect(void* context, std::uint64_t begin, std::uint64_t end)
{
    static_cast<Runs*>(context)->emplace_back(begin, end);
    return 0;
}

using Lister = FreeListing (*)(const FsBytes&, FreeRunSink, void*);

// Lists the free runs of the file system that fills the file at path (size: its bytes, or fewer).
FreeListing list_file(Lister lister, const std::string& path, Runs& runs, std::uint64_t size = 0)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (size == 0)
        size = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
    runs.clear();
    const FreeListing listing = lister(FsBytes{&fd, read_fd, size}, collect, &runs);
    close(fd);
    return listing;
}

// The kind that fat_recognise names for the file at path, "none" for none.
std::string fat_recognise_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    const char* kind = fat_recognise(FsBytes{&fd, read_fd, static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END))});
    close(fd);
    return kind != nullptr ? kind : "none";
}

std::uint64_t bytes_of(const Runs& runs)
{
    std::uint64_t n = 0;
    for (auto [begin, end] : runs)
        n += end - begin;
    return n;
}

// The used blocks ("+") of a ddrescue domain map that partclone -D wrote.
Runs used_map(const std::string& path)
{
    Runs used;
    std::ifstream in(path);
    bool in_blocks = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#      pos", 0) == 0) {
            in_blocks = true;
            continue;
        }
        if (!in_blocks || line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pos, size, status;
        fields >> pos >> size >> status;
        if (status == "+") {
            const std::uint64_t begin = std::stoull(pos, nullptr, 16);
            used.emplace_back(begin, begin + std::stoull(size, nullptr, 16));
        }
    }
    return used;
}

// a less b, both ascending and disjoint.
Runs minus(const Runs& a, const Runs& b)
{
    Runs out;
    std::size_t j = 0;
    for (auto [begin, end] : a) {
        while (j < b.size() && b[j].second <= begin)
            ++j;
        for (std::size_t k = j; k < b.size() && b[k].first < end && begin < end; ++k) {
            if (b[k].first > begin)
                out.emplace_back(begin, b[k].first);
            begin = std::max(begin, b[k].second);
        }
        if (begin < end)
            out.emplace_back(begin, end);
    }
    return out;
}

// The runs within [from, to).
Runs within(const Runs& runs, std::uint64_t from, std::uint64_t to)
{
    Runs out;
    for (auto [begin, end] : runs) {
        begin = std::max(begin, from);
        end = std::min(end, to);
        if (begin < end)
            out.emplace_back(begin, end);
    }
    return out;
}

// True when some byte of the file in the runs is not zero.
bool holds_data(const std::string& path, const Runs& runs)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    for (auto [begin, end] : runs) {
        in.seekg(static_cast<std::streamoff>(begin));
        for (std::uint64_t at = begin; at < end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
            in.read(buf.data(), static_cast<std::streamsize>(n));
            if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c != 0; }))
                return true;
            at += n;
        }
    }
    return false;
}

// Writes zeros over the runs of the file at path.
void zero_runs(const std::string& path, const Runs& runs)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(1 << 20, 0);
    for (auto [begin, end] : runs)
        for (std::uint64_t at = begin; at < end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), end - at));
            ASSERT_EQ(pwrite(fd, zeros.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
            at += n;
        }
    close(fd);
}

// The number after label in text (the first digits that follow it), 0 when it's not there.
std::uint64_t number_after(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    const std::size_t digit = text.find_first_of("0123456789", at + label.size());
    return digit == std::string::npos ? 0 : std::stoull(text.substr(digit));
}

// The number that ends just before label in text, 0 when it's not there.
std::uint64_t number_before(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos || at == 0)
        return 0;
    std::size_t from = at;
    while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9')
        --from;
    return from == at ? 0 : std::stoull(text.substr(from, at - from));
}

// Random files under dir: a few sizes (empty, under a sector, across clusters, a few MiB) and a
// folder of them, in all about a sixth of room bytes; tag makes their names differ from another
// set's.
void random_files(const std::string& dir, const std::string& tag, std::uint64_t room)
{
    const std::string files[][2] = {{"empty", "0"}, {"small", "300"}, {"odd", "4097"}, {"mid", "23457"},
                                    {"big", std::to_string(room / 12)}};
    ASSERT_EQ(shell("mkdir -p '" + dir + "/" + tag + "dir'"), 0);
    for (const auto& f : files) {
        ASSERT_EQ(shell("head -c " + f[1] + " /dev/urandom > '" + dir + "/" + tag + f[0] + "'"), 0);
        ASSERT_EQ(shell("head -c " + f[1] + " /dev/urandom > '" + dir + "/" + tag + "dir/" + f[0] + "'"), 0);
    }
}

// What the judges said of one image, printed for the record.
void print_figures(const std::string& name, std::uint64_t size, const Runs& used, std::uint64_t pc_free_outside,
                   std::uint64_t listed)
{
    std::cout << "[ figures  ] " << name << ": " << size << " bytes; partclone used " << bytes_of(used) << ", free "
              << size - bytes_of(used) << " (" << pc_free_outside << " of them outside the data region); listed free "
              << listed << "\n";
}

// The judgement by partclone's map at domain of the runs of an image of size bytes whose data
// region is [data, data_end): no run touches a used block or leaves the data region, and every
// byte that partclone leaves free inside the data region is in a run. The bytes partclone leaves
// free outside the data region go into outside.
void judge_by_partclone(const std::string& domain, std::uint64_t size, std::uint64_t data, std::uint64_t data_end,
                        const Runs& runs, const std::string& name)
{
    const Runs used = used_map(domain);
    ASSERT_FALSE(used.empty()) << "partclone wrote no used blocks to " << domain;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_LT(runs[i].first, runs[i].second);
        if (i > 0) {
            EXPECT_GT(runs[i].first, runs[i - 1].second) << "runs not ascending and merged at " << i;
        }
    }
    ASSERT_FALSE(runs.empty());
    EXPECT_GE(runs.front().first, data);
    EXPECT_LE(runs.back().second, data_end);
    EXPECT_EQ(bytes_of(minus(runs, used)), bytes_of(runs)) << "free runs inside partclone's used blocks";
    const Runs pc_free = minus(Runs{{0, size}}, used);
    EXPECT_EQ(minus(within(pc_free, data, data_end), runs), Runs{}) << "free for partclone, not listed";
    const std::uint64_t outside = bytes_of(pc_free) - bytes_of(within(pc_free, data, data_end));
    print_figures(name, size, used, outside, bytes_of(runs));
}

std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

// ---- FAT ----

struct FatImage {
    const char* name;
    const char* mkfs;  // mkfs.vfat's options
    std::uint64_t mib;
    const char* kind;
    bool files;        // mtools can write files into it (it can't with sectors of 4096 bytes)
    bool partclone;    // partclone's map is the volume's: not for FAT12, where partclone 0.3.23
                       // maps the clusters of other places (its used bytes pass fsck.fat's count)
};

// The clusters in which mtools's mshowfat finds every file and folder of the FAT image at path
// (their chains as "<first-last>" pieces).
std::vector<std::pair<std::uint64_t, std::uint64_t>> file_clusters(const std::string& path)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> clusters;
    std::istringstream names(capture("mdir -/ -b -i " + quote(path) + " ::/"));
    for (std::string name; std::getline(names, name);) {
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        const std::string chain = capture("mshowfat -i " + quote(path) + " " + quote(name));
        for (std::size_t at = chain.find('<'); at != std::string::npos; at = chain.find('<', at + 1)) {
            const std::uint64_t first = std::stoull(chain.substr(at + 1));
            const std::size_t dash = chain.find_first_of("->", at + 1);
            const std::uint64_t last = chain[dash] == '-' ? std::stoull(chain.substr(dash + 1)) : first;
            clusters.emplace_back(first, last + 1);
        }
    }
    return clusters;
}

std::ostream& operator<<(std::ostream& os, const FatImage& c)
{
    return os << c.name;
}

class FatImages : public testing::TestWithParam<FatImage> {};

TEST_P(FatImages, FreeClustersAsPartcloneAndFsckSeeThem)
{
    const FatImage& c = GetParam();
    for (const char* tool : {"mkfs.vfat", "mcopy", "fsck.fat", "partclone.fat"})
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir dir;
    const std::string image = dir.path("fat.img"), keep = dir.path("keep"), doomed = dir.path("doomed");
    ASSERT_EQ(shell("head -c " + std::to_string(c.mib * MiB) + " /dev/urandom > " + quote(image)), 0);
    ASSERT_EQ(shell("mkfs.vfat " + std::string(c.mkfs) + " " + quote(image) + " >/dev/null 2>&1"), 0);
    if (c.files) {
        random_files(keep, "k", c.mib * MiB);
        random_files(doomed, "d", c.mib * MiB);
        // The doomed files first, so that the kept ones lie after their clusters.
        ASSERT_EQ(shell("mcopy -s -i " + quote(image) + " " + quote(doomed) + "/* " + quote(keep) + "/* ::/"), 0);
        ASSERT_EQ(shell("mdel -i " + quote(image) + " ::/dbig ::/dmid ::/dodd ::/dsmall ::/dempty"), 0);
        ASSERT_EQ(shell("mdeltree -i " + quote(image) + " ::/ddir"), 0);
    }
    EXPECT_STREQ(fat_recognise_file(image).c_str(), c.kind);
    Runs runs;
    const FreeListing listing = list_file(fat_free_runs, image, runs);
    ASSERT_EQ(listing.state, FreeState::listed);
    EXPECT_EQ(listing.bytes, bytes_of(runs));
    EXPECT_TRUE(holds_data(image, runs)) << "the free clusters held no old bytes: the test proves little";

    // fsck.fat's own view of the volume: where the data starts, its clusters and how many are used.
    const std::string said = capture("fsck.fat -n -v " + quote(image) + " 2>&1");
    const std::uint64_t data = number_after(said, "Data area starts at byte"),
                        cluster_bytes = number_before(said, " bytes per cluster"),
                        total_clusters = number_before(said, " data clusters"),
                        used_clusters = number_after(said, " files, ");
    ASSERT_NE(data * cluster_bytes * total_clusters, 0u) << said;
    EXPECT_EQ(listing.bytes, (total_clusters - used_clusters) * cluster_bytes) << said;

    const std::string domain = dir.path("fat.dom");
    ASSERT_EQ(shell("partclone.fat -q -D -s " + quote(image) + " -O " + quote(domain) + " >/dev/null 2>&1"), 0);
    if (c.partclone) {
        judge_by_partclone(domain, c.mib * MiB, data, data + total_clusters * cluster_bytes, runs, c.name);
    } else {
        const Runs used = used_map(domain);
        print_figures(c.name, c.mib * MiB, used, 0, listing.bytes);
    }
    if (!c.files)
        return;
    // No run holds a cluster of a file or folder, as mtools follows their chains.
    Runs files;
    for (auto [first, end] : file_clusters(image))
        files.emplace_back(data + (first - 2) * cluster_bytes, data + (end - 2) * cluster_bytes);
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(bytes_of(minus(runs, files)), bytes_of(runs)) << "free runs in a file's clusters";

    // The copy with its free clusters zeroed: fsck.fat finds nothing, the files read back the same.
    const std::string copy = dir.path("copy.img"), out = dir.path("out");
    ASSERT_EQ(shell("cp " + quote(image) + " " + quote(copy)), 0);
    zero_runs(copy, runs);
    EXPECT_FALSE(holds_data(copy, runs));
    EXPECT_TRUE(fsck_fat_verifies(copy, 0, c.mib * MiB));
    ASSERT_EQ(shell("mkdir " + quote(out) + " && mcopy -s -n -i " + quote(copy) + " '::/*' " + quote(out)), 0);
    EXPECT_EQ(shell("diff -r " + quote(keep) + " " + quote(out)), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FatImages,
                         testing::Values(FatImage{"fat12", "-F 12", 4, "FAT12", true, false},
                                         FatImage{"fat12_one_fat", "-F 12 -f 1 -s 1", 2, "FAT12", true, false},
                                         FatImage{"fat16", "-F 16", 48, "FAT16", true, true},
                                         FatImage{"fat16_8_KiB_clusters", "-F 16 -s 16", 48, "FAT16", true, true},
                                         FatImage{"fat32", "-F 32", 80, "FAT32", true, true},
                                         FatImage{"fat32_4096_byte_sectors", "-F 32 -S 4096", 300, "FAT32", false, true}),
                         [](const testing::TestParamInfo<FatImage>& info) { return std::string(info.param.name); });

// A FAT that fsck.fat calls dirty, and one cut short, are refused.
TEST(FatImages, DirtyAsFsckSaysAndCutShort)
{
    for (const char* tool : {"mkfs.vfat", "fsck.fat"})
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir dir;
    for (auto [mkfs, flag] : {std::pair{"-F 12", 0x25}, std::pair{"-F 16", 0x25}, std::pair{"-F 32", 0x41}}) {
        SCOPED_TRACE(mkfs);
        const std::string image = dir.path("fat.img");
        ASSERT_EQ(shell("rm -f " + quote(image) + " && truncate -s 40M " + quote(image) + " && mkfs.vfat " + mkfs + " " +
                        quote(image) + " >/dev/null 2>&1"),
                  0);
        Runs runs;
        EXPECT_EQ(list_file(fat_free_runs, image, runs, 40 * MiB - 512).state, FreeState::too_big);
        EXPECT_EQ(list_file(fat_free_runs, image, runs).state, FreeState::listed);
        write_at(image, static_cast<std::uint64_t>(flag), "\x01");
        EXPECT_NE(capture("fsck.fat -n " + quote(image) + " 2>&1").find("Dirty bit is set"), std::string::npos);
        EXPECT_EQ(list_file(fat_free_runs, image, runs).state, FreeState::dirty);
        EXPECT_TRUE(runs.empty());
    }
}

// ---- exFAT ----

struct ExfatImage {
    const char* name;
    const char* mkfs;  // mkfs.exfat's options
    std::uint64_t mib;
};

std::ostream& operator<<(std::ostream& os, const ExfatImage& c)
{
    return os << c.name;
}

class ExfatImages : public testing::TestWithParam<ExfatImage> {};

// Why exfat-fuse can't write an image here, "" when it can.
std::string no_exfat_fuse()
{
    for (const char* tool : {"mkfs.exfat", "fsck.exfat", "dump.exfat", "partclone.exfat", "mount.exfat-fuse", "losetup"})
        if (!installed(tool))
            return std::string(tool) + " is not installed";
    if (geteuid() != 0)
        return "mounting with FUSE on a loop device needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is missing";
    return "";
}

TEST_P(ExfatImages, FreeClustersAsPartcloneAndDumpSeeThem)
{
    const ExfatImage& c = GetParam();
    if (const std::string why = no_exfat_fuse(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("exfat.img"), keep = dir.path("keep"), doomed = dir.path("doomed"),
                      mnt = dir.path("mnt");
    ASSERT_EQ(shell("head -c " + std::to_string(c.mib * MiB) + " /dev/urandom > " + quote(image)), 0);
    ASSERT_EQ(shell("mkfs.exfat " + std::string(c.mkfs) + " " + quote(image) + " >/dev/null 2>&1"), 0);
    random_files(keep, "k", c.mib * MiB);
    random_files(doomed, "d", c.mib * MiB);
    ASSERT_EQ(shell("mkdir " + quote(mnt)), 0);
    {
        const std::string loop = attach_loop(image, "");
        if (loop.empty())
            GTEST_SKIP() << "no loop device can be set up";
        Undo detach(detach_loop_command(loop));
        if (shell("mount.exfat-fuse " + loop + " " + quote(mnt) + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "exfat-fuse can't mount here";
        Undo unmount("umount " + quote(mnt) + " 2>/dev/null");
        ASSERT_EQ(shell("cp -r " + quote(doomed) + "/* " + quote(mnt) + " && cp -r " + quote(keep) + "/* " + quote(mnt) +
                        " && rm -r " + quote(mnt) + "/d* && sync"),
                  0);
        ASSERT_EQ(shell("umount " + quote(mnt)), 0);
    }
    {
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_STREQ(exfat_recognise(FsBytes{&fd, read_fd, c.mib * MiB}), "exFAT");
        close(fd);
    }
    Runs runs;
    const FreeListing listing = list_file(exfat_free_runs, image, runs);
    ASSERT_EQ(listing.state, FreeState::listed);
    EXPECT_EQ(listing.bytes, bytes_of(runs));
    EXPECT_TRUE(holds_data(image, runs)) << "the free clusters held no old bytes: the test proves little";

    // dump.exfat's view: where the heap starts, its clusters and how many are free.
    const std::string said = capture("dump.exfat " + quote(image) + " 2>&1");
    const std::uint64_t heap = number_after(said, "Cluster Heap Offset (sector offset):") << number_after(said, "Sector Size Bits:"),
                        cluster = number_after(said, "Cluster size:"), clusters = number_after(said, "Cluster Count:"),
                        free_clusters = number_after(said, "Free Clusters:");
    ASSERT_NE(heap * cluster * clusters, 0u) << said;
    EXPECT_EQ(listing.bytes, free_clusters * cluster) << said;

    const std::string domain = dir.path("exfat.dom");
    ASSERT_EQ(shell("partclone.exfat -q -D -s " + quote(image) + " -O " + quote(domain) + " >/dev/null 2>&1"), 0);
    judge_by_partclone(domain, c.mib * MiB, heap, heap + clusters * cluster, runs, c.name);

    // The copy with its free clusters zeroed: fsck.exfat finds nothing, the files read back the same.
    const std::string copy = dir.path("copy.img");
    ASSERT_EQ(shell("cp " + quote(image) + " " + quote(copy)), 0);
    zero_runs(copy, runs);
    EXPECT_FALSE(holds_data(copy, runs));
    EXPECT_TRUE(fsck_exfat_verifies(copy, 0, c.mib * MiB));
    const std::string loop = attach_loop(copy);
    ASSERT_NE(loop, "");
    Undo detach(detach_loop_command(loop));
    ASSERT_EQ(shell("mount.exfat-fuse -o ro " + loop + " " + quote(mnt) + " >/dev/null 2>&1"), 0);
    Undo unmount("umount " + quote(mnt) + " 2>/dev/null");
    EXPECT_EQ(shell("diff -r " + quote(keep) + " " + quote(mnt)), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ExfatImages,
                         testing::Values(ExfatImage{"exfat", "", 64},
                                         // A bitmap of 32 clusters, along its FAT chain.
                                         ExfatImage{"exfat_512_byte_clusters", "-c 512", 64},
                                         ExfatImage{"exfat_128_KiB_clusters", "-c 128K", 128}),
                         [](const testing::TestParamInfo<ExfatImage>& info) { return std::string(info.param.name); });

// An exFAT that exfat-fuse calls not cleanly unmounted (fsck.exfat doesn't look), and one cut
// short, are refused.
TEST(ExfatImages, DirtyAsExfatFuseSaysAndCutShort)
{
    if (const std::string why = no_exfat_fuse(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("exfat.img"), mnt = dir.path("mnt"), log = dir.path("log");
    ASSERT_EQ(shell("mkdir " + quote(mnt) + " && truncate -s 32M " + quote(image) + " && mkfs.exfat " + quote(image) +
                    " >/dev/null 2>&1"),
              0);
    Runs runs;
    EXPECT_EQ(list_file(exfat_free_runs, image, runs, 32 * MiB - 512).state, FreeState::too_big);
    EXPECT_EQ(list_file(exfat_free_runs, image, runs).state, FreeState::listed);
    write_at(image, 106, "\x02");
    EXPECT_EQ(list_file(exfat_free_runs, image, runs).state, FreeState::dirty);
    EXPECT_TRUE(runs.empty());
    const std::string loop = attach_loop(image);
    if (loop.empty())
        GTEST_SKIP() << "no loop device can be set up";
    {
        Undo detach(detach_loop_command(loop));
        if (shell("mount.exfat-fuse -o ro " + loop + " " + quote(mnt) + " >" + quote(log) + " 2>&1") != 0)
            GTEST_SKIP() << "exfat-fuse can't mount here";
        Undo unmount("umount " + quote(mnt) + " 2>/dev/null");
    }
    EXPECT_NE(read_file(log).find("not unmounted cleanly"), std::string::npos) << read_file(log);
}

// ---- Swap ----

class SwapImages : public testing::TestWithParam<std::uint64_t> {};

TEST_P(SwapImages, AllButTheFirstPageAsMkswapCountsIt)
{
    const std::uint64_t page = GetParam();
    for (const char* tool : {"mkswap", "blkid"})
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir dir;
    // Not a whole number of pages: the bytes past the last page stay.
    const std::string image = dir.path("swap.img");
    const std::uint64_t size = 16 * MiB + 3000;
    ASSERT_EQ(shell("head -c " + std::to_string(size) + " /dev/urandom > " + quote(image)), 0);
    const std::string said = capture("chmod 600 " + quote(image) + " && mkswap -p " + std::to_string(page) + " " + quote(image) + " 2>&1");
    const std::uint64_t usable = number_before(said, " bytes)");
    ASSERT_EQ(usable, (size / page - 1) * page) << said;
    {
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_STREQ(swap_recognise(FsBytes{&fd, read_fd, size}), "swap");
        close(fd);
    }
    Runs runs;
    const FreeListing listing = list_file(swap_free_runs, image, runs);
    ASSERT_EQ(listing.state, FreeState::listed);
    EXPECT_EQ(runs, (Runs{{page, page + usable}}));
    EXPECT_EQ(listing.bytes, usable);
    EXPECT_TRUE(holds_data(image, runs));

    // Zeroed, it is the same swap area to blkid, its first page and its tail untouched.
    const std::string copy = dir.path("copy.img");
    ASSERT_EQ(shell("cp " + quote(image) + " " + quote(copy)), 0);
    zero_runs(copy, runs);
    const auto probe = [](const std::string& path) {
        return capture("blkid -p -o export " + quote(path) + " | grep -v '^DEVNAME='");
    };
    EXPECT_NE(probe(image).find("TYPE=swap"), std::string::npos) << probe(image);
    EXPECT_EQ(probe(copy), probe(image));
    EXPECT_EQ(shell("cmp -n " + std::to_string(page) + " " + quote(image) + " " + quote(copy)), 0);
    EXPECT_EQ(shell("cmp -i " + std::to_string(page + usable) + " " + quote(image) + " " + quote(copy)), 0);

    // A hibernation image over it, as blkid sees one: refused.
    write_at(copy, page - 10, std::string("S1SUSPEND\0", 10));
    EXPECT_NE(probe(copy).find("TYPE=swsuspend"), std::string::npos) << probe(copy);
    EXPECT_EQ(list_file(swap_free_runs, copy, runs).state, FreeState::hibernated);
    EXPECT_TRUE(runs.empty());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, SwapImages, testing::Values(4096, 16384, 65536),
                         [](const testing::TestParamInfo<std::uint64_t>& info) { return std::to_string(info.param); });

}  // namespace

// NTFS: the deciding parts fed boot sectors, bitmaps and ntfsresize's words in tables; then real
// volumes made by mkfs.ntfs, filled through ntfs-3g (FUSE) and with files deleted so that their
// free clusters hold old data, alone in a file and in a Windows-like GPT disk, judged by
// partclone's map of used blocks, ntfsresize --info, ntfsfix -n and the files read back; the
// states that refuse; the shrink by ntfsresize on a scratch file; and -minimize of a Windows-like
// GPT disk and an MBR disk whose last partition holds NTFS, run as a whole process, with its
// refusals (hibernated, marked dirty, ntfsresize missing) and stop requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs/ntfs.h"
#include "platform.h"
#include "run.h"

namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A sink that collects the runs; it fails with ENOSPC at run fail_at (0: never).
struct Collect {
    Runs runs;
    std::size_t fail_at = 0;
};

int collect(void* context, std::uint64_t begin, std::uint64_t end)
{
    Collect& c = *static_cast<Collect*>(context);
    c.runs.emplace_back(begin, end);
    return c.fail_at != 0 && c.runs.size() == c.fail_at ? ENOSPC : 0;
}

// ---- The boot sector ----

struct GeometryCase {
    const char* name;
    unsigned sector;
    unsigned char per_cluster;  // the boot sector's byte
    std::uint64_t sectors;
    bool oem_ok, want;
    std::uint32_t cluster;  // when want
};

std::ostream& operator<<(std::ostream& os, const GeometryCase& c)
{
    return os << c.name;
}

class NtfsBootSector : public testing::TestWithParam<GeometryCase> {};

TEST_P(NtfsBootSector, FromTheBootSector)
{
    const GeometryCase& c = GetParam();
    unsigned char boot[512] = {};
    std::memcpy(boot + 3, c.oem_ok ? "NTFS    " : "NTFS   X", 8);
    boot[11] = static_cast<unsigned char>(c.sector);
    boot[12] = static_cast<unsigned char>(c.sector >> 8);
    boot[13] = c.per_cluster;
    for (int i = 0; i < 8; ++i)
        boot[0x28 + i] = static_cast<unsigned char>(c.sectors >> (8 * i));
    NtfsGeometry g;
    ASSERT_EQ(ntfs_geometry(boot, sizeof boot, &g), c.want);
    if (!c.want)
        return;
    EXPECT_EQ(g.sector, c.sector);
    EXPECT_EQ(g.cluster, c.cluster);
    EXPECT_EQ(g.sectors, c.sectors);
    EXPECT_EQ(g.clusters, c.sectors / (c.cluster / c.sector));
    EXPECT_EQ(g.bytes, (c.sectors + 1) * c.sector);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtfsBootSector,
    testing::Values(GeometryCase{"mkfs_default", 512, 8, 131063, true, true, 4096},
                    GeometryCase{"sector_4096", 4096, 1, 16383, true, true, 4096},
                    GeometryCase{"cluster_2mib_by_exponent", 512, 0xf4, 1 << 20, true, true, 2 << 20},
                    GeometryCase{"cluster_128_sectors", 512, 0x80, 1 << 20, true, true, 64 << 10},
                    GeometryCase{"cluster_4mib", 512, 0xf3, 1 << 24, true, false, 0},
                    GeometryCase{"oem_wrong", 512, 8, 131063, false, false, 0},
                    GeometryCase{"sector_1000", 1000, 8, 131063, true, false, 0},
                    GeometryCase{"sector_8192", 8192, 1, 131063, true, false, 0},
                    GeometryCase{"per_cluster_3", 512, 3, 131063, true, false, 0},
                    GeometryCase{"per_cluster_0", 512, 0, 131063, true, false, 0},
                    GeometryCase{"no_whole_cluster", 512, 8, 7, true, false, 0}),
    [](const testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

// ---- The bitmap as free runs ----

struct BitmapCase {
    const char* name;
    std::vector<unsigned char> bits;
    std::uint64_t first, count;
    Runs want;  // in clusters
};

std::ostream& operator<<(std::ostream& os, const BitmapCase& c)
{
    return os << c.name;
}

class NtfsBitmap : public testing::TestWithParam<BitmapCase> {};

TEST_P(NtfsBitmap, ClearBitsAreFreeClustersMerged)
{
    const BitmapCase& c = GetParam();
    Collect sink;
    RunMerge merge{0, 0, 0, collect, &sink};
    ASSERT_EQ(ntfs_bitmap_runs(c.bits.data(), c.first, c.count, 4096, merge), 0);
    ASSERT_EQ(run_flush(merge), 0);
    Runs want;
    for (auto [b, e] : c.want)
        want.emplace_back(b * 4096, e * 4096);
    EXPECT_EQ(sink.runs, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtfsBitmap,
    testing::Values(BitmapCase{"all_used", {0xff, 0xff}, 0, 16, {}},
                    BitmapCase{"all_free", {0, 0, 0}, 0, 24, {{0, 24}}},
                    BitmapCase{"low_bit_first", {0x01, 0x80}, 0, 16, {{1, 15}}},
                    BitmapCase{"alternating", {0x55}, 0, 8, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
                    // Bits past the count say nothing: the last byte's clear high bits are no clusters.
                    BitmapCase{"count_ends_inside_a_byte", {0xff, 0x01}, 0, 12, {{9, 12}}},
                    BitmapCase{"set_bit_past_count_ignored", {0x00, 0xf0}, 0, 12, {{0, 12}}},
                    BitmapCase{"first_cluster_offsets", {0x0f}, 100, 8, {{104, 108}}},
                    BitmapCase{"whole_free_bytes_between_used", {0x01, 0, 0, 0x80}, 0, 32, {{1, 31}}},
                    BitmapCase{"whole_used_bytes_between_free", {0x00, 0xff, 0xff, 0x00}, 0, 32, {{0, 8}, {24, 32}}}),
    [](const testing::TestParamInfo<BitmapCase>& info) { return std::string(info.param.name); });

TEST(NtfsBitmapChunks, RunsMergeAcrossChunksAndTheSinkStopsIt)
{
    Collect sink;
    RunMerge merge{0, 0, 0, collect, &sink};
    const unsigned char a[] = {0x0f}, b[] = {0x00}, c[] = {0xf0};
    ASSERT_EQ(ntfs_bitmap_runs(a, 0, 8, 512, merge), 0);
    ASSERT_EQ(ntfs_bitmap_runs(b, 8, 8, 512, merge), 0);
    ASSERT_EQ(ntfs_bitmap_runs(c, 16, 8, 512, merge), 0);
    ASSERT_EQ(run_flush(merge), 0);
    EXPECT_EQ(sink.runs, (Runs{{4 * 512, 20 * 512}}));

    Collect failing;
    failing.fail_at = 1;
    RunMerge stop{0, 0, 0, collect, &failing};
    const unsigned char d[] = {0x55, 0x55};
    EXPECT_EQ(ntfs_bitmap_runs(d, 0, 16, 512, stop), ENOSPC);
    EXPECT_EQ(failing.runs.size(), 1u);
}

TEST(NtfsHiberfil, HibrOrHIBRAtTheStart)
{
    const struct {
        const char* head;
        std::size_t n;
        bool want;
    } cases[] = {{"hibr", 4, true}, {"HIBR", 4, true}, {"hibrxxxx", 8, true}, {"Hibr", 4, false},
                 {"wake", 4, false}, {"\0\0\0\0", 4, false}, {"hib", 3, false}, {"xhibr", 5, false}};
    for (const auto& c : cases)
        EXPECT_EQ(ntfs_hibernated(reinterpret_cast<const unsigned char*>(c.head), c.n), c.want) << c.head;
}

// ---- ntfsresize's words and sizes ----

// What ntfsresize 2022.10.3 prints, as captured.
const char* const INFO_OUTPUT =
    "ntfsresize v2022.10.3 (libntfs-3g)\nDevice name        : a.img\nNTFS volume version: 3.1\n"
    "Cluster size       : 4096 bytes\nCurrent volume size: 67105280 bytes (68 MB)\n"
    "Current device size: 67108864 bytes (68 MB)\nChecking filesystem consistency ...\n"
    "Accounting clusters ...\nSpace in use       : 3 MB (3.8%)\nCollecting resizing constraints ...\n"
    "You might resize at 2564096 bytes or 3 MB (freeing 65 MB).\n"
    "Please make a test run using both the -n and -s options before real resizing!\n";
const char* const FULL_OUTPUT =
    "Space in use       : 3 MB (100.0%)\nCollecting resizing constraints ...\n"
    "ERROR: Volume is full. To shrink it, delete unused files.\n";
const char* const DIRTY_OUTPUT =
    "ntfsresize v2022.10.3 (libntfs-3g)\nERROR: Volume is scheduled for check.\n"
    "Run chkdsk /f and please try again, or see option -f.\n";

TEST(NtfsResize, SmallestFromInfo)
{
    const struct {
        const char* text;
        NtfsSmallest want;
        std::uint64_t bytes;
    } cases[] = {{INFO_OUTPUT, NtfsSmallest::found, 2564096},
                 {FULL_OUTPUT, NtfsSmallest::full, 0},
                 {DIRTY_OUTPUT, NtfsSmallest::none, 0},
                 {"You might resize at  bytes\n", NtfsSmallest::none, 0},
                 {"You might resize at 12x bytes\n", NtfsSmallest::none, 0},
                 {"You might resize at 99999999999999999999 bytes\n", NtfsSmallest::none, 0},
                 {"You might resize at 4096", NtfsSmallest::none, 0},
                 {"", NtfsSmallest::none, 0}};
    for (const auto& c : cases) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(ntfs_parse_smallest(c.text, std::strlen(c.text), &bytes), c.want) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    // Only the n bytes given are read.
    std::uint64_t bytes = 0;
    EXPECT_EQ(ntfs_parse_smallest(INFO_OUTPUT, std::strstr(INFO_OUTPUT, "You might") - INFO_OUTPUT, &bytes),
              NtfsSmallest::none);

    const char* resized = "Current device size: 67108864 bytes (68 MB)\nNew volume size    : 2560512 bytes (3 MB)\n";
    ASSERT_TRUE(ntfs_parse_new_size(resized, std::strlen(resized), &bytes));
    EXPECT_EQ(bytes, 2560512u);
    EXPECT_FALSE(ntfs_parse_new_size(INFO_OUTPUT, std::strlen(INFO_OUTPUT), &bytes));
}

TEST(NtfsResize, SizesInWholeClustersBeforeTheBackupBootSector)
{
    // 64 MiB made by mkfs.ntfs: 131064 sectors of 512 bytes, clusters of 4096.
    const NtfsGeometry g{512, 4096, 131064, 16383, 131065 * 512ull};
    // As ntfsresize 2022.10.3 leaves it: --size 2564096 gave "New volume size: 2560512 bytes".
    EXPECT_EQ(ntfs_resized_bytes(2564096, g), 2560512u);
    EXPECT_EQ(ntfs_resized_bytes(2564096 + 511, g), 2560512u);
    EXPECT_EQ(ntfs_resized_bytes(2564096 + 512, g), 2560512u + 4096);
    EXPECT_EQ(ntfs_resized_bytes(511, g), 0u);
    EXPECT_EQ(ntfs_resized_bytes(4096 + 512, g), 4096u + 512);

    // ntfsresize's smallest --size leaves 625 clusters and the backup boot sector.
    EXPECT_EQ(ntfs_shrink_size(2564096, 0, g), 2560512u);
    EXPECT_EQ(ntfs_shrink_size(2564096 + 511, 0, g), 2560512u);
    EXPECT_EQ(ntfs_shrink_size(2564096 + 512, 0, g), 2560512u + 4096);
    EXPECT_EQ(ntfs_shrink_size(2564096, 8, g), 2560512u + (8 << 20));  // -keepfree MiB more
    EXPECT_EQ(ntfs_resized_bytes(2560512u + (8 << 20), g), 2560512u + (8 << 20));
    const NtfsGeometry big_clusters{512, 65536, 131064, 2047, 131065 * 512ull};
    EXPECT_EQ(ntfs_shrink_size(2 << 20, 1, big_clusters), (2 << 20) - 65536 + 512 + (1 << 20));
    const NtfsGeometry huge_clusters{512, 2 << 20, 131064, 31, 131065 * 512ull};
    EXPECT_EQ(ntfs_shrink_size(4 << 20, 0, huge_clusters), (2 << 20) + 512);
    EXPECT_EQ(ntfs_shrink_size(4 << 20, 1, huge_clusters), (4 << 20) + 512);  // 1 MiB kept: a whole cluster
    EXPECT_EQ(ntfs_shrink_size(g.bytes - 4096, 0, g), g.bytes - 4096);  // one cluster less
    EXPECT_EQ(ntfs_shrink_size(g.bytes, 0, g), 0u);                 // no smaller
    EXPECT_EQ(ntfs_shrink_size(g.bytes + 4096, 0, g), 0u);
    EXPECT_EQ(ntfs_shrink_size(2564096, 62, g), 0u);                // the room kept fills it
    EXPECT_EQ(ntfs_shrink_size(2564096, UINT64_MAX / 2, g), 0u);    // no overflow
    EXPECT_EQ(ntfs_shrink_size(UINT64_MAX - 100, 0, g), 0u);
    EXPECT_EQ(ntfs_shrink_size(100, 0, g), 0u);
}

TEST(NtfsResize, Argv)
{
    const char* argv[NTFS_ARGV];
    ntfs_info_argv("/proc/1/fd/5", argv);
    std::vector<std::string> got;
    for (int i = 0; argv[i] != nullptr; ++i)
        got.emplace_back(argv[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"ntfsresize", "--info", "--force", "--no-progress-bar", "/proc/1/fd/5"}));
    char size[24];
    ntfs_resize_argv("/proc/1/fd/5", 18446744073709551615ull, size, argv);
    got.clear();
    for (int i = 0; argv[i] != nullptr; ++i)
        got.emplace_back(argv[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"ntfsresize", "--force", "--no-progress-bar", "--size",
                                             "18446744073709551615", "/proc/1/fd/5"}));
}

// ---- Real volumes ----

// The bytes [offset, offset + size) of a file, for the reader; counts its reads, fails read
// number fail_at (from 1; 0: none) with EIO, and notes any read outside the window.
struct FileWindow {
    int fd = -1;
    std::uint64_t offset = 0;
    int reads = 0;
    int fail_at = 0;
    bool outside = false;
};

int window_read(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    FileWindow& w = *static_cast<FileWindow*>(context);
    if (++w.reads == w.fail_at)
        return EIO;
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = pread(w.fd, buf + done, n - done, static_cast<off_t>(w.offset + off + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return EIO;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

// Lists the free runs of the NTFS at offset of the file at path, in a window of size bytes
// (0: the file's rest).
struct Listed {
    FreeListing listing;
    Runs runs;
    bool outside = false;  // a read went past the window
};

Listed list(const std::string& path, std::uint64_t offset = 0, std::uint64_t size = 0, bool resized = false,
            int fail_at = 0, std::size_t sink_fail_at = 0)
{
    Listed out;
    FileWindow w;
    w.fd = open(path.c_str(), O_RDONLY);
    if (w.fd < 0)
        return out;
    struct stat st;
    fstat(w.fd, &st);
    w.offset = offset;
    w.fail_at = fail_at;
    FsBytes fs{&w, window_read, size != 0 ? size : static_cast<std::uint64_t>(st.st_size) - offset};
    Collect sink;
    sink.fail_at = sink_fail_at;
    out.listing = resized ? ntfs_resized_free_runs(fs, collect, &sink) : ntfs_free_runs(fs, collect, &sink);
    out.runs = sink.runs;
    close(w.fd);
    return out;
}

// Why the tests of real volumes can't run here; "" when they can.
std::string cannot_make()
{
    if (!ntfs_reader_built())
        return "built without libntfs-3g";
    for (const char* program : {"mkfs.ntfs", "ntfscp", "ntfsresize", "ntfsfix", "partclone.ntfs", "sgdisk", "mkfs.vfat"})
        if (!installed(program))
            return std::string(program) + " is not installed";
    return "";
}

// Why FUSE can't mount here; "" when it can.
std::string cannot_mount()
{
    if (!installed("ntfs-3g") || !installed("fuser"))
        return "ntfs-3g or fuser is not installed";
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        return "FUSE needs root and /dev/fuse";
    return "";
}

// Unmounts the ntfs-3g mount at dir and waits until its daemon has let go of image.
std::string unmount_command(const std::string& dir, const std::string& image)
{
    return "umount '" + dir + "' 2>/dev/null; for i in $(seq 100); do fuser -s '" + image +
           "' 2>/dev/null || break; sleep 0.1; done";
}

// A file of n pseudo-random bytes from seed.
void random_file(const std::string& path, std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (char& ch : data)
        ch = static_cast<char>(gen() | 1);  // never zero, so old data can't read as empty
    std::ofstream(path, std::ios::binary) << data;
}

// Makes an NTFS of size bytes at image with mkfs.ntfs's options, mounts it through ntfs-3g, writes
// files (a copy of each into keep), then deletes some (from keep too), and unmounts: its free
// clusters then hold the deleted files' bytes. Returns why it could not ("" when done).
std::string make_filled(const TempDir& dir, const std::string& image, std::uint64_t size, const std::string& options,
                        const std::string& keep, unsigned seed)
{
    if (shell("rm -f '" + image + "' && truncate -s " + std::to_string(size) + " '" + image + "' && mkfs.ntfs -F -f -q " +
              options + " '" + image + "' >/dev/null 2>&1") != 0)
        return "mkfs.ntfs failed";
    if (std::string why = cannot_mount(); !why.empty())
        return why;
    const std::string mnt = dir.path("mnt-" + std::to_string(seed));
    shell("mkdir -p '" + mnt + "' '" + keep + "/sub'");
    if (shell("ntfs-3g '" + image + "' '" + mnt + "' 2>/dev/null") != 0)
        return "ntfs-3g could not mount";
    Undo unmount(unmount_command(mnt, image));
    const std::uint64_t budget = size / 2;
    std::uint64_t used = 0;
    for (int i = 0; used < budget; ++i) {
        const std::size_t n = 1000 + (i * 7919u + seed) % (size / 16);
        const std::string name = (i % 3 == 0 ? "sub/f" : "f") + std::to_string(i) + ".bin";
        random_file(keep + "/" + name, n, seed + i);
        used += n;
    }
    if (shell("cp -r '" + keep + "'/. '" + mnt + "'/") != 0)
        return "copying the files in failed";
    // Every other file is deleted, so that its clusters are free but still hold its bytes.
    if (shell("cd '" + keep + "' && for f in $(find . -name '*.bin' | sort | awk 'NR % 2 == 0'); do rm \"$f\" '" + mnt +
              "'/\"$f\" || exit 1; done") != 0)
        return "deleting failed";
    return "";
}

// The used ranges of partclone.ntfs's domain file for the file system alone in image.
Runs partclone_used(const TempDir& dir, const std::string& image)
{
    const std::string domain = dir.path("domain.log");
    shell("rm -f '" + domain + "'; partclone.ntfs -D -q -s '" + image + "' -o '" + domain + "' >/dev/null 2>&1");
    Runs used;
    std::istringstream lines(read_file(domain));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pos, size, status;
        fields >> pos >> size >> status;
        if (status == "+" && pos.rfind("0x", 0) == 0 && size.rfind("0x", 0) == 0) {
            const std::uint64_t b = std::stoull(pos, nullptr, 16);
            used.emplace_back(b, b + std::stoull(size, nullptr, 16));
        }
    }
    return used;
}

std::uint64_t bytes_of(const Runs& runs)
{
    std::uint64_t n = 0;
    for (auto [b, e] : runs)
        n += e - b;
    return n;
}

// The runs come ascending, merged, inside limit.
testing::AssertionResult well_formed(const Runs& runs, std::uint64_t limit)
{
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].first >= runs[i].second || runs[i].second > limit)
            return testing::AssertionFailure() << "run " << i << " [" << runs[i].first << ", " << runs[i].second << ")";
        if (i > 0 && runs[i].first <= runs[i - 1].second)
            return testing::AssertionFailure() << "run " << i << " not after run " << i - 1;
    }
    return testing::AssertionSuccess();
}

// No free run meets partclone's used ranges, and our free bytes are partclone's: what it leaves
// unused among the clusters (clusters bytes).
testing::AssertionResult agrees_with_partclone(const Runs& free, const Runs& used, std::uint64_t clusters_bytes)
{
    if (used.empty())
        return testing::AssertionFailure() << "partclone gave no map";
    std::size_t u = 0;
    for (auto [b, e] : free) {
        while (u < used.size() && used[u].second <= b)
            ++u;
        if (u < used.size() && used[u].first < e)
            return testing::AssertionFailure() << "free [" << b << ", " << e << ") meets used [" << used[u].first << ", "
                                               << used[u].second << ")";
    }
    std::uint64_t used_in = 0;
    for (auto [b, e] : used)
        if (b < clusters_bytes)
            used_in += (e < clusters_bytes ? e : clusters_bytes) - b;
    const std::uint64_t theirs = clusters_bytes - used_in, ours = bytes_of(free);
    std::printf("    free bytes: ours %llu, partclone's %llu (of %llu)\n", static_cast<unsigned long long>(ours),
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(clusters_bytes));
    if (ours != theirs)
        return testing::AssertionFailure() << "ours " << ours << ", partclone's " << theirs;
    return testing::AssertionSuccess();
}

// Nonzero bytes of the file at path inside runs (from offset).
std::uint64_t nonzero_in(const std::string& path, const Runs& runs, std::uint64_t offset = 0)
{
    std::ifstream in(path, std::ios::binary);
    std::uint64_t n = 0;
    std::vector<char> buf;
    for (auto [b, e] : runs) {
        buf.resize(e - b);
        in.seekg(static_cast<std::streamoff>(offset + b));
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        for (char ch : buf)
            n += ch != 0;
    }
    return n;
}

// Writes zeros over runs of the file at path (from offset).
void zero_runs(const std::string& path, const Runs& runs, std::uint64_t offset = 0)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (auto [b, e] : runs) {
        const std::string zeros(e - b, '\0');
        out.seekp(static_cast<std::streamoff>(offset + b));
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
}

// The judges of an NTFS alone in image, whose files keep holds: ntfsresize --info --force and
// ntfsfix -n find nothing wrong, and the files read back (ntfs-3g read-only) equal keep's.
testing::AssertionResult ntfs_verifies(const TempDir& dir, const std::string& image, const std::string& keep)
{
    // Its check passes: it tells the smallest size, or that the volume is full.
    const std::string info = capture("ntfsresize --info --force --no-progress-bar '" + image + "' 2>&1; echo status=$?");
    const bool told = info.find("status=0") != std::string::npos && info.find("You might resize at") != std::string::npos;
    const bool full = info.find("Accounting clusters") != std::string::npos &&
                      info.find("ERROR: Volume is full.") != std::string::npos &&
                      info.find("ERROR") == info.find("ERROR: Volume is full.");
    if (!told && !full)
        return testing::AssertionFailure() << "ntfsresize --info: " << info;
    const std::string fix = capture("ntfsfix -n '" + image + "' 2>&1; echo status=$?");
    if (fix.find("status=0") == std::string::npos)
        return testing::AssertionFailure() << "ntfsfix -n: " << fix;
    if (keep.empty())
        return testing::AssertionSuccess();
    const std::string mnt = dir.path("ro");
    shell("mkdir -p '" + mnt + "'");
    if (shell("ntfs-3g -o ro '" + image + "' '" + mnt + "' 2>/dev/null") != 0)
        return testing::AssertionFailure() << "ntfs-3g -o ro could not mount it";
    Undo unmount(unmount_command(mnt, image));
    const std::string diff = capture("diff -r '" + keep + "' '" + mnt + "' 2>&1; echo status=$?");
    if (diff != "status=0\n")
        return testing::AssertionFailure() << "the files differ: " << diff;
    return testing::AssertionSuccess();
}

// The geometry of the NTFS at offset of the file at path.
NtfsGeometry geometry_of(const std::string& path, std::uint64_t offset = 0)
{
    unsigned char boot[512] = {};
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(boot), sizeof boot);
    NtfsGeometry g;
    ntfs_geometry(boot, sizeof boot, &g);
    return g;
}

struct VolumeCase {
    const char* name;
    std::uint64_t size;
    const char* options;  // of mkfs.ntfs
};

std::ostream& operator<<(std::ostream& os, const VolumeCase& c)
{
    return os << c.name;
}

class NtfsVolume : public testing::TestWithParam<VolumeCase> {};

TEST_P(NtfsVolume, FreeClustersAreWhatPartcloneLeavesAndZeroingThemKeepsTheFiles)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    const VolumeCase& c = GetParam();
    TempDir dir(test_build_folder());
    const std::string image = dir.path("ntfs.img"), keep = dir.path("files");
    if (std::string why = make_filled(dir, image, c.size, c.options, keep, 7); !why.empty())
        GTEST_SKIP() << why;

    const Listed got = list(image);
    ASSERT_EQ(got.listing.state, FreeState::listed) << got.listing.error;
    EXPECT_EQ(got.listing.bytes, bytes_of(got.runs));
    const NtfsGeometry g = geometry_of(image);
    EXPECT_TRUE(well_formed(got.runs, g.clusters * g.cluster));
    EXPECT_TRUE(agrees_with_partclone(got.runs, partclone_used(dir, image), g.clusters * g.cluster));
    // The deleted files' bytes are there to leave out.
    EXPECT_GT(nonzero_in(image, got.runs), c.size / 8);

    const std::string copy = dir.path("zeroed.img");
    ASSERT_EQ(shell("cp '" + image + "' '" + copy + "'"), 0);
    zero_runs(copy, got.runs);
    EXPECT_TRUE(ntfs_verifies(dir, copy, keep));
    // Listing the zeroed copy gives the same runs.
    EXPECT_EQ(list(copy).runs, got.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtfsVolume,
    testing::Values(VolumeCase{"sectors_512_clusters_4096", 64 << 20, "-s 512 -c 4096"},
                    VolumeCase{"sectors_512_clusters_512", 48 << 20, "-s 512 -c 512"},
                    VolumeCase{"sectors_4096_clusters_8192", 96 << 20, "-s 4096 -c 8192"},
                    VolumeCase{"clusters_65536", 128 << 20, "-s 512 -c 65536"}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

// A Windows-like GPT disk: EFI (FAT32), MSR, Windows (NTFS), and the recovery NTFS at its end,
// each file system made on its own image and put in at its partition's start. The reader gets
// the NTFS partitions' bytes through a window over the disk.
TEST(NtfsWindowsDisk, NtfsPartitionsReadThroughAWindowOverTheDisk)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string disk = dir.path("disk.img"), keep = dir.path("files");
    struct Part {
        std::uint64_t first, sectors;
        const char* type;
    } parts[] = {{2048, 81920, "ef00"}, {83968, 32768, "0c01"}, {116736, 196608, "0700"}, {313344, 49152, "2700"}};
    std::string sgdisk = "truncate -s 180M '" + disk + "' && sgdisk -Z";
    for (int i = 0; i < 4; ++i)
        sgdisk += " -n " + std::to_string(i + 1) + ":" + std::to_string(parts[i].first) + ":" +
                  std::to_string(parts[i].first + parts[i].sectors - 1) + " -t " + std::to_string(i + 1) + ":" + parts[i].type;
    ASSERT_EQ(shell(sgdisk + " '" + disk + "' >/dev/null"), 0);

    const std::string efi = dir.path("efi.img"), windows = dir.path("windows.img"), recovery = dir.path("recovery.img");
    ASSERT_EQ(shell("truncate -s 40M '" + efi + "' && mkfs.vfat -F 32 -s 1 '" + efi + "' >/dev/null"), 0);
    if (std::string why = make_filled(dir, windows, parts[2].sectors * 512, "-p 116736 -H 255 -S 63", keep, 11);
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(shell("truncate -s " + std::to_string(parts[3].sectors * 512) + " '" + recovery +
                    "' && mkfs.ntfs -F -f -q -p 313344 -H 255 -S 63 '" + recovery + "' >/dev/null 2>&1"),
              0);
    random_file(dir.path("winre.wim"), 3 << 20, 5);
    ASSERT_EQ(shell("ntfscp -q '" + recovery + "' '" + dir.path("winre.wim") + "' winre.wim >/dev/null 2>&1"), 0);
    for (auto [image, at] : {std::pair{efi, parts[0].first}, {windows, parts[2].first}, {recovery, parts[3].first}})
        ASSERT_EQ(shell("dd if='" + image + "' of='" + disk + "' bs=1M oflag=seek_bytes conv=notrunc seek=" +
                        std::to_string(at * 512) + " status=none"),
                  0);

    for (int i : {2, 3}) {
        SCOPED_TRACE("partition " + std::to_string(i + 1));
        const std::string alone = i == 2 ? windows : recovery;
        const Listed got = list(disk, parts[i].first * 512, parts[i].sectors * 512);
        ASSERT_EQ(got.listing.state, FreeState::listed) << got.listing.error;
        const NtfsGeometry g = geometry_of(alone);
        EXPECT_TRUE(well_formed(got.runs, g.clusters * g.cluster));
        EXPECT_TRUE(agrees_with_partclone(got.runs, partclone_used(dir, alone), g.clusters * g.cluster));
        // The same runs as the file system alone in a file.
        EXPECT_EQ(got.runs, list(alone).runs);
    }
    EXPECT_EQ(list(disk, parts[0].first * 512, parts[0].sectors * 512).listing.state, FreeState::not_kind);
    EXPECT_EQ(list(disk, parts[1].first * 512, parts[1].sectors * 512).listing.state, FreeState::not_kind);
    // A window shorter than the volume's clusters.
    EXPECT_EQ(list(disk, parts[2].first * 512, parts[2].sectors * 512 - 8192).listing.state, FreeState::too_big);

    // The Windows partition zeroed in a copy of the disk: its file system still checks, its files
    // read back, and the recovery partition after it is untouched.
    const Listed windows_runs = list(disk, parts[2].first * 512, parts[2].sectors * 512);
    const std::string copy = dir.path("copy.img"), extract = dir.path("extract.img");
    ASSERT_EQ(shell("cp '" + disk + "' '" + copy + "'"), 0);
    zero_runs(copy, windows_runs.runs, parts[2].first * 512);
    ASSERT_EQ(shell("dd if='" + copy + "' of='" + extract + "' bs=512 skip=" + std::to_string(parts[2].first) +
                    " count=" + std::to_string(parts[2].sectors) + " status=none"),
              0);
    EXPECT_TRUE(ntfs_verifies(dir, extract, keep));
    EXPECT_EQ(shell("cmp -s -i " + std::to_string(parts[3].first * 512) + " '" + disk + "' '" + copy + "'"), 0);
    EXPECT_EQ(shell("cmp -s -n " + std::to_string(parts[2].first * 512) + " '" + disk + "' '" + copy + "'"), 0);
    EXPECT_TRUE(sgdisk_verifies(copy));
}

// A plain NTFS with one file copied in by ntfscp (no mount needed), at image.
std::string make_plain(const std::string& image, const TempDir& dir, std::uint64_t size = 32 << 20)
{
    random_file(dir.path("doc.bin"), 1 << 20, 3);
    if (shell("rm -f '" + image + "' && truncate -s " + std::to_string(size) + " '" + image + "' && mkfs.ntfs -F -f -q '" +
              image + "' >/dev/null 2>&1 && ntfscp -q '" + image + "' '" + dir.path("doc.bin") + "' doc.bin >/dev/null 2>&1") != 0)
        return "mkfs.ntfs or ntfscp failed";
    return "";
}

TEST(NtfsAtRest, HiberfilSysThatSaysHibernatedListsNothing)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const struct {
        const char* head;
        FreeState want;
    } cases[] = {{"hibr", FreeState::hibernated}, {"HIBR", FreeState::hibernated}, {"wake", FreeState::listed},
                 {"\0\0\0\0", FreeState::listed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string image = dir.path("h.img"), hiber = dir.path("hiberfil.sys");
        ASSERT_EQ(make_plain(image, dir), "");
        std::string data(64 << 10, 'x');
        std::memcpy(data.data(), c.head, 4);
        std::ofstream(hiber, std::ios::binary) << data;
        ASSERT_EQ(shell("ntfscp -q '" + image + "' '" + hiber + "' hiberfil.sys >/dev/null 2>&1"), 0);
        const Listed got = list(image);
        EXPECT_EQ(got.listing.state, c.want);
        if (c.want != FreeState::listed) {
            EXPECT_TRUE(got.runs.empty());
        }
        // The shrunk volume's listing refuses it as well.
        EXPECT_EQ(list(image, 0, 0, true).listing.state, c.want);
    }
}

TEST(NtfsAtRest, DirtyFlagListsNothingUntilCleared)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("d.img");
    ASSERT_EQ(make_plain(image, dir, 48 << 20), "");
    const Runs clean = list(image).runs;
    ASSERT_FALSE(clean.empty());
    // ntfsresize marks the volume dirty (a check at Windows' next start) when it resizes it.
    ASSERT_EQ(shell("ntfsresize --force --no-progress-bar --size 40M '" + image + "' >/dev/null 2>&1"), 0);
    const Listed dirty = list(image);
    EXPECT_EQ(dirty.listing.state, FreeState::dirty);
    EXPECT_TRUE(dirty.runs.empty());
    const Listed resized = list(image, 0, 0, true);
    EXPECT_EQ(resized.listing.state, FreeState::listed);
    // ntfsfix -d clears the flag.
    ASSERT_EQ(shell("ntfsfix -d '" + image + "' >/dev/null 2>&1"), 0);
    const Listed cleared = list(image);
    EXPECT_EQ(cleared.listing.state, FreeState::listed);
    EXPECT_EQ(cleared.runs, resized.runs);
}

TEST(NtfsRefused, NotNtfsTooBigAndBitmapShorterThanTheClusters)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("r.img");
    ASSERT_EQ(make_plain(image, dir), "");
    const NtfsGeometry g = geometry_of(image);
    EXPECT_EQ(list(image, 0, g.bytes).listing.state, FreeState::listed);
    EXPECT_EQ(list(image, 0, g.bytes - 1).listing.state, FreeState::too_big);
    EXPECT_EQ(list(image, 0, g.clusters * g.cluster).listing.state, FreeState::too_big);
    EXPECT_EQ(list(image, 512).listing.state, FreeState::not_kind);
    EXPECT_EQ(list(make_image(dir.path("zeros.img"), 1 << 20)).listing.state, FreeState::not_kind);
    EXPECT_EQ(list(image, 0, 100).listing.state, FreeState::not_kind);

    // The boot sector counts twice the sectors, in a file long enough for them: $Bitmap holds
    // too few bits.
    const std::string longer = dir.path("longer.img");
    ASSERT_EQ(shell("cp '" + image + "' '" + longer + "' && truncate -s 64M '" + longer + "'"), 0);
    std::string count(8, '\0');
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<char>((g.sectors * 2) >> (8 * i));
    write_at(longer, 0x28, count);
    const Listed bad = list(longer);
    EXPECT_EQ(bad.listing.state, FreeState::bad_map);
    EXPECT_TRUE(bad.runs.empty());

    // Damaged metadata: the $MFT record of $MFT wiped.
    const std::string wiped = dir.path("wiped.img");
    ASSERT_EQ(shell("cp '" + image + "' '" + wiped + "'"), 0);
    unsigned char boot[512];
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot), sizeof boot);
    std::uint64_t mft = 0;
    for (int i = 7; i >= 0; --i)
        mft = mft << 8 | boot[0x30 + i];
    write_at(wiped, mft * g.cluster, std::string(1024, '\0'));
    EXPECT_EQ(list(wiped).listing.state, FreeState::bad_map);
}

TEST(NtfsRefused, ReadErrorAnywhereFailsAndTheSinkStopsIt)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("e.img");
    ASSERT_EQ(make_plain(image, dir, 16 << 20), "");
    // How many reads a listing takes.
    FileWindow w;
    w.fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(w.fd, 0);
    FsBytes fs{&w, window_read, 16 << 20};
    Collect all;
    ASSERT_EQ(ntfs_free_runs(fs, collect, &all).state, FreeState::listed);
    close(w.fd);
    ASSERT_GT(w.reads, 3);
    ASSERT_GE(all.runs.size(), 2u);
    // Each read failing in turn: the listing fails with its error, and whatever was given before
    // is what it counts; before the bitmap's second reading, nothing.
    for (int k = 1; k <= w.reads; ++k) {
        const Listed got = list(image, 0, 0, false, k);
        ASSERT_EQ(got.listing.state, FreeState::failed) << "read " << k;
        EXPECT_EQ(got.listing.error, EIO) << "read " << k;
        EXPECT_EQ(got.listing.bytes, bytes_of(got.runs)) << "read " << k;
        if (k < w.reads) {
            EXPECT_TRUE(got.runs.empty()) << "read " << k;
        }
    }
    const Listed stopped = list(image, 0, 0, false, 0, 2);
    EXPECT_EQ(stopped.listing.state, FreeState::failed);
    EXPECT_EQ(stopped.listing.error, ENOSPC);
    EXPECT_EQ(stopped.listing.bytes, all.runs[0].second - all.runs[0].first);
}

// ---- The shrink ----

// The first bytes of the file at path, n of them, into the file at to.
void save_head(const std::string& path, std::uint64_t n, const std::string& to)
{
    ASSERT_EQ(shell("head -c " + std::to_string(n) + " '" + path + "' > '" + to + "'"), 0);
}

TEST(NtfsShrinkStep, ToItsSmallestWithTheRoomKeptOnAScratchFile)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(ntfs_tools_found());
    TempDir dir(test_build_folder());
    const std::string image = dir.path("s.img"), keep = dir.path("files");
    if (std::string why = make_filled(dir, image, 96 << 20, "-s 512 -c 4096", keep, 13); !why.empty())
        GTEST_SKIP() << why;
    const NtfsGeometry g = geometry_of(image);
    std::uint64_t smallest = 0;
    const std::string info = capture("ntfsresize --info --force --no-progress-bar '" + image + "' 2>&1");
    ASSERT_EQ(ntfs_parse_smallest(info.data(), info.size(), &smallest), NtfsSmallest::found) << info;

    // ntfsresize looks its file's path up among the mounts: an unnamed scratch file's
    // /proc/<pid>/fd/N is refused, so the scratch file needs a name.
    {
        ImageWriter unnamed;
        char child[64];
        ASSERT_EQ(scratch_create(image.c_str(), &unnamed), 0);
        ASSERT_TRUE(writer_child_path(unnamed, child, sizeof child));
        NtfsShrink shrink;
        ntfs_shrink(child, g, 0, &shrink);
        writer_close(unnamed);
        EXPECT_EQ(shrink.end, NtfsShrinkEnd::info_failed);
        EXPECT_NE(std::strstr(shrink.run.output.text, "mount state"), nullptr) << shrink.run.output.text;
    }

    for (std::uint64_t keepfree : {0u, 8u}) {
        SCOPED_TRACE("keepfree " + std::to_string(keepfree));
        const std::string scratch = dir.path("scratch.fs"), shrunk = dir.path("shrunk.img");
        ASSERT_EQ(shell("cp '" + image + "' '" + scratch + "'"), 0);
        NtfsShrink shrink;
        ntfs_shrink(scratch.c_str(), g, keepfree, &shrink);
        ASSERT_EQ(shrink.end, NtfsShrinkEnd::shrunk) << shrink.run.output.text;
        EXPECT_EQ(shrink.size, ntfs_shrink_size(smallest, keepfree, g));
        EXPECT_EQ(shrink.bytes, ntfs_resized_bytes(shrink.size, g));
        EXPECT_LT(shrink.bytes, g.bytes);
        save_head(scratch, shrink.bytes, shrunk);
        // Its boot sector counts the bytes it was given, the backup boot sector last.
        EXPECT_EQ(geometry_of(shrunk).bytes, shrink.bytes);
        EXPECT_GE(shrink.bytes + 4096, smallest + (keepfree << 20));
        EXPECT_TRUE(ntfs_verifies(dir, shrunk, keep));

        // ntfsresize leaves it marked dirty; as just shrunk, it lists, and as partclone says.
        EXPECT_EQ(list(shrunk).listing.state, FreeState::dirty);
        const Listed got = list(shrunk, 0, 0, true);
        ASSERT_EQ(got.listing.state, FreeState::listed);
        const NtfsGeometry s = geometry_of(shrunk);
        // partclone refuses a volume marked dirty: it judges a copy with the flag cleared.
        const std::string cleared = dir.path("cleared.img");
        ASSERT_EQ(shell("cp '" + shrunk + "' '" + cleared + "' && ntfsfix -d '" + cleared + "' >/dev/null 2>&1"), 0);
        EXPECT_TRUE(agrees_with_partclone(got.runs, partclone_used(dir, cleared), s.clusters * s.cluster));
        if (keepfree == 0) {
            // Once more: at its smallest already.
            NtfsShrink twice;
            ntfs_shrink(shrunk.c_str(), s, 0, &twice);
            EXPECT_EQ(twice.end, NtfsShrinkEnd::smallest) << twice.run.output.text;
            EXPECT_EQ(twice.bytes, s.bytes);
            EXPECT_EQ(geometry_of(shrunk).bytes, s.bytes);
        }
    }
}

TEST(NtfsShrinkStep, NoNtfsThereFailsInfo)
{
    if (!ntfs_tools_found())
        GTEST_SKIP() << "ntfsresize is not installed";
    TempDir dir;
    const std::string zeros = make_image(dir.path("z.img"), 8 << 20);
    const NtfsGeometry g{512, 4096, (8 << 20) / 512 - 1, 2047, 8 << 20};
    NtfsShrink shrink;
    ntfs_shrink(zeros.c_str(), g, 0, &shrink);
    EXPECT_EQ(shrink.end, NtfsShrinkEnd::info_failed);
    EXPECT_NE(shrink.run.status, 0);
    EXPECT_EQ(shrink.bytes, g.bytes);
}

// ---- -minimize of a disk whose last partition holds NTFS, run as a whole process ----

// A partition of a disk below: first sector, sectors, and its type (sgdisk's, or sfdisk's).
struct DiskPart {
    std::uint64_t first, sectors;
    const char* type;
};

// Writes the disk at disk, a Windows-like GPT (EFI FAT32, MSR, NTFS last) or an MBR (FAT16, NTFS
// last), with the NTFS file system in the file at ntfs (made for its last partition) put in at its
// start. Returns its partitions.
std::vector<DiskPart> make_disk(const TempDir& dir, bool gpt, const std::string& disk, const std::string& ntfs)
{
    const std::vector<DiskPart> parts = gpt ? std::vector<DiskPart>{{2048, 81920, "ef00"}, {83968, 32768, "0c01"},
                                                                    {116736, 196608, "0700"}}
                                            : std::vector<DiskPart>{{2048, 32768, "6"}, {34816, 196608, "7"}};
    const DiskPart& last = parts.back();
    std::string table;
    if (gpt) {
        table = "truncate -s " + std::to_string((last.first + last.sectors) * 512 + (1 << 20)) + " '" + disk + "' && sgdisk -Z";
        for (std::size_t i = 0; i < parts.size(); ++i)
            table += " -n " + std::to_string(i + 1) + ":" + std::to_string(parts[i].first) + ":" +
                     std::to_string(parts[i].first + parts[i].sectors - 1) + " -t " + std::to_string(i + 1) + ":" +
                     parts[i].type;
        table += " '" + disk + "' >/dev/null";
    } else {
        table = "truncate -s " + std::to_string((last.first + last.sectors) * 512) + " '" + disk + "' && printf 'label: dos";
        for (const DiskPart& p : parts)
            table += "\\nstart=" + std::to_string(p.first) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type;
        table += "\\n' | sfdisk -q '" + disk + "'";
    }
    EXPECT_EQ(shell(table), 0) << table;
    const std::string fat = dir.path("fat.img");
    EXPECT_EQ(shell("truncate -s " + std::to_string(parts[0].sectors * 512) + " '" + fat + "' && mkfs.vfat " +
                    (gpt ? "-F 32 -s 1 " : "-F 16 ") + "'" + fat + "' >/dev/null && echo efi > '" + dir.path("efi.txt") +
                    "' && mcopy -i '" + fat + "' '" + dir.path("efi.txt") + "' ::"),
              0);
    for (auto [image, at] : {std::pair{fat, parts[0].first}, {ntfs, last.first}})
        EXPECT_EQ(shell("dd if='" + image + "' of='" + disk + "' bs=1M oflag=seek_bytes conv=notrunc,sparse seek=" +
                        std::to_string(at * 512) + " status=none"),
                  0);
    return parts;
}

struct MinimizeCase {
    const char* name;
    bool gpt;
    std::uint64_t keepfree;  // MiB, given as -keepfree
};

std::ostream& operator<<(std::ostream& os, const MinimizeCase& c)
{
    return os << c.name;
}

class NtfsMinimize : public testing::TestWithParam<MinimizeCase> {};

// The copy's last NTFS is as small as ntfsresize --info says it gets plus -keepfree, in whole
// clusters before its backup boot sector (ntfs_shrink_size, which NtfsShrinkStep holds to
// ntfsresize); its partition ends with it, the copy after it (a GPT's backup table rebuilt);
// ntfsresize --info --force and ntfsfix -n pass on its partition, its files read back the same,
// the FAT checks and holds its file, a GPT's MSR partition is the image's, sgdisk -v or sfdisk -V
// pass, the image is unchanged, and a pipe gives the same copy.
TEST_P(NtfsMinimize, ShrinksTheLastNtfs)
{
    const MinimizeCase& c = GetParam();
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    if (!installed("sfdisk") || !installed("mcopy"))
        GTEST_SKIP() << "sfdisk or mcopy is not installed";
    TempDir dir(test_build_folder());
    const std::string disk = dir.path("disk.img"), ntfs = dir.path("ntfs.img"), keep = dir.path("files");
    const std::uint64_t first = c.gpt ? 116736 : 34816;
    if (std::string why = make_filled(dir, ntfs, 196608 * 512, "-s 512 -c 4096 -p " + std::to_string(first) +
                                                                   " -H 255 -S 63", keep, 21);
        !why.empty())
        GTEST_SKIP() << why;
    const std::vector<DiskPart> parts = make_disk(dir, c.gpt, disk, ntfs);
    const std::string hash = capture("sha256sum < '" + disk + "'");
    const NtfsGeometry g = geometry_of(ntfs);
    std::uint64_t smallest = 0;
    const std::string info = capture("ntfsresize --info --force --no-progress-bar '" + ntfs + "' 2>&1");
    ASSERT_EQ(ntfs_parse_smallest(info.data(), info.size(), &smallest), NtfsSmallest::found) << info;
    const std::uint64_t want = ntfs_shrink_size(smallest, c.keepfree, g);
    ASSERT_NE(want, 0u) << "it would not get smaller";

    const std::string copy = dir.path("copy.img");
    const RunResult r =
        run_tool({disk, "-out", copy, "-minimize", "-keepfree", std::to_string(c.keepfree), "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const int number = static_cast<int>(parts.size());
    EXPECT_NE(r.out.find(" - NTFS file system in partition " + std::to_string(number) + " shrunk from " +
                         with_commas(g.bytes) + " to " + with_commas(want) + " bytes\n"),
              std::string::npos)
        << r.out;
    const std::uint64_t end = first + (want + 511) / 512;
    EXPECT_EQ(read_file(copy).size(), (end + (c.gpt ? 33 : 0)) * 512);
    if (c.gpt) {
        EXPECT_TRUE(sgdisk_verifies(copy));
        EXPECT_EQ(capture("sgdisk -i 3 '" + copy + "' | sed -n 's/^Last sector: \\([0-9]*\\).*/\\1/p'"),
                  std::to_string(end - 1) + "\n");
    } else {
        EXPECT_TRUE(sfdisk_verifies(copy));
        EXPECT_EQ(capture("sfdisk -d '" + copy + "' | sed -n 's/.*copy.img2 : start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1 \\2/p'"),
                  std::to_string(first) + " " + std::to_string(end - first) + "\n");
    }
    const std::string part = dir.path("part.img");
    ASSERT_EQ(shell("dd if='" + copy + "' of='" + part + "' bs=512 skip=" + std::to_string(first) + " count=" +
                    std::to_string(end - first) + " status=none"),
              0);
    EXPECT_EQ(geometry_of(part).bytes, want);
    EXPECT_TRUE(ntfs_verifies(dir, part, keep));
    // The FAT partition checks and holds its file; a GPT's MSR partition is the image's bytes.
    EXPECT_TRUE(fsck_fat_verifies(copy, parts[0].first * 512, parts[0].sectors * 512));
    EXPECT_EQ(capture("mtype -i '" + copy + "'@@" + std::to_string(parts[0].first * 512) + " ::efi.txt"), "efi\n");
    if (c.gpt) {
        const std::string msr = std::to_string(parts[1].first * 512);
        EXPECT_EQ(shell("cmp -s -n " + std::to_string(parts[1].sectors * 512) + " -i " + msr + ":" + msr + " '" + disk +
                        "' '" + copy + "'"),
                  0)
            << "the MSR partition's bytes differ";
    }
    EXPECT_EQ(capture("sha256sum < '" + disk + "'"), hash) << "the image changed";
    // Through a pipe, the file system is taken out of the copy after the scan: the same bytes.
    const std::string piped = dir.path("piped.img");
    ASSERT_EQ(shell("cat '" + disk + "' | '" SECTRAIL_BIN "' - -out '" + piped + "' -minimize -keepfree " +
                    std::to_string(c.keepfree) + " -noprogress >/dev/null"),
              0);
    EXPECT_TRUE(read_file(piped) == read_file(copy)) << "the piped copy differs";
}

INSTANTIATE_TEST_SUITE_P(Table, NtfsMinimize,
                         testing::Values(MinimizeCase{"windows_like_gpt", true, 32},
                                         MinimizeCase{"windows_like_gpt_keepfree_0", true, 0},
                                         MinimizeCase{"mbr", false, 32}),
                         [](const testing::TestParamInfo<MinimizeCase>& info) { return std::string(info.param.name); });

// -keepfree that leaves the NTFS its size: it is kept as it is, and the line says so.
TEST(NtfsMinimize, WithinKeepfreeOfItsSmallestSize)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string disk = dir.path("disk.img"), ntfs = dir.path("ntfs.img");
    ASSERT_EQ(make_plain(ntfs, dir, 196608 * 512), "");
    make_disk(dir, false, disk, ntfs);
    const RunResult r = run_tool({disk, "-out", dir.path("copy.img"), "-minimize", "-keepfree", "200", "-noprogress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" - NTFS file system in partition 2 is within -keepfree 200 MiB of its smallest size; it is "
                         "kept as it is\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir.path("copy.img")), read_file(disk));
}

// A stop request while ntfsresize runs ends it: no file is left, the scratch file's name
// included, and the status is 128 + the signal.
TEST(NtfsMinimize, StopDuringNtfsresizeLeavesNoFile)
{
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string disk = dir.path("disk.img"), ntfs = dir.path("ntfs.img");
    ASSERT_EQ(make_plain(ntfs, dir, 196608 * 512), "");
    make_disk(dir, false, disk, ntfs);
    const std::set<std::string> names = names_in(dir.path(""));
    for (const char* stop : {"1:15", "2:2"}) {
        SCOPED_TRACE(stop);
        RunOptions options;
        options.env = fault_env({std::string("FAULT_RAISE_AFTER_SPAWN=") + stop});
        const RunResult r = run_tool({disk, "-out", dir.path("copy.img"), "-minimize", "-noprogress"}, options);
        EXPECT_EQ(r.status, 128 + std::atoi(std::strchr(stop, ':') + 1)) << r.out << r.err;
        EXPECT_EQ(names_in(dir.path("")), names) << "a file was left";
    }
}

struct NtfsRefusal {
    const char* name;
    std::string setup;  // shell commands on the NTFS file system ($FS) before it goes into the disk
    bool no_ntfsresize; // run where ntfsresize is not found
    std::string error;  // the standard error
};

std::ostream& operator<<(std::ostream& os, const NtfsRefusal& c)
{
    return os << c.name;
}

class NtfsMinimizeRefused : public testing::TestWithParam<NtfsRefusal> {};

// Each refusal: exit 1, its message, no file left, the image unchanged.
TEST_P(NtfsMinimizeRefused, LeavesNoFile)
{
    const NtfsRefusal& c = GetParam();
    if (std::string why = cannot_make(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir(test_build_folder());
    const std::string disk = dir.path("disk.img"), ntfs = dir.path("ntfs.img"), copy = dir.path("copy.img");
    ASSERT_EQ(make_plain(ntfs, dir, 196608 * 512), "");
    ASSERT_EQ(shell("FS='" + ntfs + "' DIR='" + dir.path("") + "'; " + c.setup), 0) << c.setup;
    make_disk(dir, false, disk, ntfs);
    const std::string hash = capture("sha256sum < '" + disk + "'");
    const std::set<std::string> names = names_in(dir.path(""));
    RunResult r;
    if (c.no_ntfsresize) {
        // A mount namespace of its own where /usr/sbin (and /sbin) holds e2fsck and resize2fs
        // alone, and PATH names only /usr/bin and /bin.
        if (geteuid() != 0 || shell("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "no mount namespace can be made here (it needs root)";
        ASSERT_EQ(shell("mkdir -p '" + dir.path("empty") + "' && cp \"$(command -v e2fsck)\" \"$(command -v resize2fs)\" '" +
                        dir.path("empty") + "'"),
                  0);
        const std::string out = dir.path("out.txt"), err = dir.path("err.txt");
        const std::string names_before = capture("ls -A '" + dir.path("") + "'");
        r.status = shell("PATH=/usr/bin:/bin unshare -m sh -c \"mount --bind '" + dir.path("empty") +
                         "' /usr/sbin && mount --bind '" + dir.path("empty") + "' /sbin 2>/dev/null; exec '" SECTRAIL_BIN
                         "' '" + disk + "' -out '" + copy + "' -minimize -noprogress\" > '" + out + "' 2> '" + err + "'");
        r.out = read_file(out), r.err = read_file(err);
        shell("rm -f '" + out + "' '" + err + "'");
        EXPECT_EQ(capture("ls -A '" + dir.path("") + "'"), names_before) << "a file was left";
    } else {
        r = run_tool({disk, "-out", copy, "-minimize", "-noprogress"});
        EXPECT_EQ(names_in(dir.path("")), names) << "a file was left";
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out.find(" - Written"), std::string::npos) << r.out;
    EXPECT_EQ(capture("sha256sum < '" + disk + "'"), hash) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtfsMinimizeRefused,
    testing::Values(
        NtfsRefusal{"hibernated",
                    "printf 'hibr' > \"$DIR/hiberfil.sys\" && head -c 65536 /dev/zero >> \"$DIR/hiberfil.sys\" && "
                    "ntfscp -q \"$FS\" \"$DIR/hiberfil.sys\" hiberfil.sys >/dev/null 2>&1",
                    false,
                    "Error shrinking the copy: partition 2's NTFS file system is hibernated (Windows Fast Startup); "
                    "start Windows and shut it down fully first\n"},
        // ntfsresize marks the volume dirty when it resizes it.
        NtfsRefusal{"marked_dirty", "ntfsresize --force --no-progress-bar --size 80M \"$FS\" >/dev/null 2>&1", false,
                    "Error shrinking the copy: partition 2's NTFS file system was not cleanly unmounted; start "
                    "Windows and shut it down fully first\n"},
        NtfsRefusal{"ntfsresize_missing", "true", true,
                    "Error shrinking the copy: the NTFS file system needs ntfsresize (ntfs-3g)\n"}),
    [](const testing::TestParamInfo<NtfsRefusal>& info) { return std::string(info.param.name); });

}  // namespace

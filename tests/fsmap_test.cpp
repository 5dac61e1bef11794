// The free runs of FAT12/16/32, exFAT and swap areas from bytes written by hand: each kind's
// volume laid out in memory with a chosen map, then a table of cases that each change a few
// bytes (a dirty flag, the media byte, a short or broken bitmap, a hibernation signature, a size
// past the bytes at hand), each giving exact runs or the state that refuses them. Free of the
// system, so that the Windows build runs it too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/exfat.h"
#include "fs/fat.h"
#include "fs/swap.h"

namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A volume in memory: its first bytes, then zeros up to size, each read counted; a read at or
// past fail_at fails with EIO.
struct Volume {
    std::vector<unsigned char> head;
    std::uint64_t size = 0;
    std::uint64_t fail_at = UINT64_MAX;

    void put(std::uint64_t off, std::uint64_t v, int n)
    {
        if (head.size() < off + n)
            head.resize(off + n);
        for (int i = 0; i < n; ++i)
            head[off + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    std::uint64_t get(std::uint64_t off, int n) const
    {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | (off + i < head.size() ? head[off + i] : 0);
        return v;
    }
};

int read_volume(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    const Volume& v = *static_cast<const Volume*>(context);
    if (off + n > v.size || off + n > v.fail_at)
        return EIO;
    for (std::size_t i = 0; i < n; ++i)
        buf[i] = off + i < v.head.size() ? v.head[off + i] : 0;
    return 0;
}

// A sink that collects the runs; it fails with EIO at run number fail_at (0: never).
struct Collect {
    Runs runs;
    std::size_t fail_at = 0;
};

int collect(void* context, std::uint64_t begin, std::uint64_t end)
{
    Collect& c = *static_cast<Collect*>(context);
    c.runs.emplace_back(begin, end);
    return c.runs.size() == c.fail_at ? EIO : 0;
}

using Lister = FreeListing (*)(const FsBytes&, FreeRunSink, void*);

struct Outcome {
    FreeListing listing;
    Runs runs;
};

Outcome list(Lister lister, Volume& v, std::size_t fail_at = 0)
{
    Collect got;
    got.fail_at = fail_at;
    FsBytes fs{&v, read_volume, v.size};
    Outcome o{lister(fs, collect, &got), {}};
    o.runs = got.runs;
    return o;
}

std::uint64_t bytes_of(const Runs& runs)
{
    std::uint64_t n = 0;
    for (auto [begin, end] : runs)
        n += end - begin;
    return n;
}

// ---- FAT ----

// A FAT volume's shape, as its BIOS parameter block gives it.
struct FatShape {
    unsigned bits;          // 12, 16, 32 (32: a FAT32 parameter block)
    unsigned per_cluster;   // sectors of a cluster (of 512 bytes)
    unsigned reserved;      // reserved sectors
    unsigned root_entries;  // FAT12/16's root directory entries
    unsigned fat_sectors;   // sectors of each of the two FATs
    unsigned clusters;      // data clusters
    unsigned tail;          // sectors past the last cluster
};

// FAT12: data at sector 1 + 2 x 9 + 14 = 33; FAT16: 4 + 2 x 17 + 32 = 70; FAT32: 32 + 2 x 8 = 48.
const FatShape FAT12{12, 2, 1, 224, 9, 2000, 1};
const FatShape FAT16{16, 4, 4, 512, 17, 4100, 3};
const FatShape FAT32{32, 1, 32, 0, 8, 1000, 0};

std::uint64_t fat_data(const FatShape& s)
{
    return (s.reserved + 2ull * s.fat_sectors + s.root_entries * 32ull / 512) * 512;
}

void set_entry(Volume& v, const FatShape& s, std::uint32_t n, std::uint32_t value)
{
    const std::uint64_t fat = s.reserved * 512ull;
    if (s.bits == 12) {
        const std::uint64_t at = fat + n * 3ull / 2;
        const std::uint64_t old = v.get(at, 2);
        v.put(at, n & 1 ? (old & 0x000F) | value << 4 : (old & 0xF000) | value, 2);
    } else {
        v.put(fat + n * (s.bits / 8ull), value, s.bits / 8);
    }
}

// The volume: clusters 2 to 4 in a chain (2 -> 3 -> 4), cluster 7 bad, cluster 9 the end of a
// one-cluster chain, the rest free; FAT[0] and FAT[1] as mkfs.fat writes them, the data region
// full of old bytes.
Volume fat_volume(const FatShape& s)
{
    Volume v;
    const std::uint64_t total = fat_data(s) / 512 + s.clusters * s.per_cluster + s.tail;
    v.size = total * 512;
    v.head.assign(v.size, 0);
    const unsigned char jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(v.head.data(), jump, 3);
    std::memcpy(v.head.data() + 3, "MSWIN4.1", 8);
    v.put(11, 512, 2);
    v.put(13, s.per_cluster, 1);
    v.put(14, s.reserved, 2);
    v.put(16, 2, 1);
    v.put(17, s.root_entries, 2);
    v.put(total < 65536 && s.bits != 32 ? 19 : 32, total, total < 65536 && s.bits != 32 ? 2 : 4);
    v.put(21, 0xF8, 1);
    if (s.bits == 32) {
        v.put(36, s.fat_sectors, 4);
        v.put(44, 2, 4);
        v.put(0x42, 0x29, 1);
    } else {
        v.put(22, s.fat_sectors, 2);
        v.put(0x26, 0x29, 1);
    }
    v.put(510, 0xAA55, 2);
    const std::uint32_t ones = s.bits == 12 ? 0xFFF : s.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (int copy = 0; copy < 2; ++copy) {
        FatShape at = s;
        at.reserved += copy * s.fat_sectors;
        set_entry(v, at, 0, (ones & ~0xFFu) | 0xF8);
        set_entry(v, at, 1, ones);
        set_entry(v, at, 2, 3);
        set_entry(v, at, 3, 4);
        set_entry(v, at, 4, ones);
        set_entry(v, at, 7, ones - 8);
        set_entry(v, at, 9, ones - 7);
    }
    for (std::uint64_t i = fat_data(s); i < v.size; ++i)
        v.head[i] = static_cast<unsigned char>(0xA5 ^ i);
    return v;
}

// Byte runs of the clusters [from, to) of shape s.
std::pair<std::uint64_t, std::uint64_t> fat_clusters(const FatShape& s, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t cluster = s.per_cluster * 512ull;
    return {fat_data(s) + (from - 2) * cluster, fat_data(s) + (to - 2) * cluster};
}

// Free of the volume above: 5 and 6, 8, and 10 to the last cluster.
Runs fat_free(const FatShape& s)
{
    return {fat_clusters(s, 5, 7), fat_clusters(s, 8, 9), fat_clusters(s, 10, s.clusters + 2)};
}

struct FatCase {
    const char* name;
    const FatShape* shape;
    std::function<void(Volume&, const FatShape&)> change;
    FreeState want;
    Runs (*runs)(const FatShape&);  // listed: the runs wanted
};

std::ostream& operator<<(std::ostream& os, const FatCase& c)
{
    return os << c.name;
}

class FatMap : public testing::TestWithParam<FatCase> {};

TEST_P(FatMap, FreeClustersOrWhyNot)
{
    const FatCase& c = GetParam();
    Volume v = fat_volume(*c.shape);
    if (c.change)
        c.change(v, *c.shape);
    const Outcome o = list(fat_free_runs, v);
    EXPECT_EQ(o.listing.state, c.want);
    const Runs want = c.want == FreeState::listed ? c.runs(*c.shape) : Runs{};
    EXPECT_EQ(o.runs, want);
    EXPECT_EQ(o.listing.bytes, bytes_of(want));
}

void clear_bit(Volume& v, std::uint64_t off, unsigned bit)
{
    v.head[off] = static_cast<unsigned char>(v.head[off] & ~bit);
}

// The same runs with the last cluster in use: the run before it ends one cluster earlier.
Runs fat_free_but_last(const FatShape& s)
{
    return {fat_clusters(s, 5, 7), fat_clusters(s, 8, 9), fat_clusters(s, 10, s.clusters + 1)};
}

Runs fat_free_with_7(const FatShape& s)
{
    return {fat_clusters(s, 5, 9), fat_clusters(s, 10, s.clusters + 2)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatMap,
    testing::Values(
        FatCase{"fat12", &FAT12, nullptr, FreeState::listed, fat_free},
        FatCase{"fat16", &FAT16, nullptr, FreeState::listed, fat_free},
        FatCase{"fat32", &FAT32, nullptr, FreeState::listed, fat_free},
        // The last cluster's entry is an odd FAT12 entry (2001): its high nibble's neighbour.
        FatCase{"fat12_last_cluster_used", &FAT12, [](Volume& v, const FatShape& s) { set_entry(v, s, s.clusters + 1, 0xFFF); },
                FreeState::listed, fat_free_but_last},
        FatCase{"fat16_last_cluster_used", &FAT16, [](Volume& v, const FatShape& s) { set_entry(v, s, s.clusters + 1, 0xFFFF); },
                FreeState::listed, fat_free_but_last},
        // Only the first FAT counts: cluster 7 is free there, bad in the second.
        FatCase{"fat16_first_fat_only", &FAT16, [](Volume& v, const FatShape& s) { set_entry(v, s, 7, 0); },
                FreeState::listed, fat_free_with_7},
        // FAT32's entries have 28 bits: the high 4 are not part of it.
        FatCase{"fat32_high_bits_ignored", &FAT32, [](Volume& v, const FatShape& s) { set_entry(v, s, 7, 0xF0000000); },
                FreeState::listed, fat_free_with_7},
        // FAT32 with mirroring off reads its active FAT (the second here, where cluster 7 is free).
        FatCase{"fat32_second_fat_active", &FAT32,
                [](Volume& v, const FatShape& s) {
                    v.put(40, 0x81, 2);
                    FatShape second = s;
                    second.reserved += s.fat_sectors;
                    set_entry(v, second, 7, 0);
                },
                FreeState::listed, fat_free_with_7},
        FatCase{"fat32_mirrored_reads_the_first", &FAT32,
                [](Volume& v, const FatShape& s) {
                    v.put(40, 0x01, 2);
                    FatShape second = s;
                    second.reserved += s.fat_sectors;
                    set_entry(v, second, 7, 0);
                },
                FreeState::listed, fat_free},
        FatCase{"fat32_active_fat_missing", &FAT32, [](Volume& v, const FatShape&) { v.put(40, 0x82, 2); },
                FreeState::bad_map, nullptr},
        FatCase{"fat12_boot_flag_dirty", &FAT12, [](Volume& v, const FatShape&) { v.head[0x25] |= 1; }, FreeState::dirty, nullptr},
        FatCase{"fat16_boot_flag_dirty", &FAT16, [](Volume& v, const FatShape&) { v.head[0x25] |= 1; }, FreeState::dirty, nullptr},
        FatCase{"fat32_boot_flag_dirty", &FAT32, [](Volume& v, const FatShape&) { v.head[0x41] |= 1; }, FreeState::dirty, nullptr},
        // FAT16 keeps its flag at 0x25: 0x41 is boot code there.
        FatCase{"fat16_byte_0x41_is_no_flag", &FAT16, [](Volume& v, const FatShape&) { v.head[0x41] |= 1; },
                FreeState::listed, fat_free},
        FatCase{"fat16_fat1_clean_bit_clear", &FAT16, [](Volume& v, const FatShape& s) { clear_bit(v, s.reserved * 512 + 3, 0x80); },
                FreeState::dirty, nullptr},
        FatCase{"fat32_fat1_clean_bit_clear", &FAT32, [](Volume& v, const FatShape& s) { clear_bit(v, s.reserved * 512 + 7, 0x08); },
                FreeState::dirty, nullptr},
        FatCase{"fat16_fat1_error_bit_is_not_dirty", &FAT16,
                [](Volume& v, const FatShape& s) { clear_bit(v, s.reserved * 512 + 3, 0x40); }, FreeState::listed, fat_free},
        FatCase{"fat12_has_no_clean_bit", &FAT12, [](Volume& v, const FatShape& s) { set_entry(v, s, 1, 0x7FF); },
                FreeState::listed, fat_free},
        FatCase{"fat16_wrong_media_byte", &FAT16, [](Volume& v, const FatShape& s) { v.head[s.reserved * 512] = 0xF0; },
                FreeState::bad_map, nullptr},
        FatCase{"fat32_bpb_media_differs", &FAT32, [](Volume& v, const FatShape&) { v.head[21] = 0xF0; }, FreeState::bad_map, nullptr},
        FatCase{"fat12_entry_past_the_clusters", &FAT12, [](Volume& v, const FatShape& s) { set_entry(v, s, 9, s.clusters + 2); },
                FreeState::bad_map, nullptr},
        FatCase{"fat16_last_cluster_may_be_next", &FAT16, [](Volume& v, const FatShape& s) {
                    set_entry(v, s, 9, s.clusters + 1);
                    set_entry(v, s, s.clusters + 1, 0xFFFF);
                },
                FreeState::listed, fat_free_but_last},
        FatCase{"fat32_entry_one", &FAT32, [](Volume& v, const FatShape& s) { set_entry(v, s, s.clusters + 1, 1); },
                FreeState::bad_map, nullptr},
        // A FAT of 16 sectors holds 4096 entries, not the 4102 that 4100 clusters need.
        FatCase{"fat16_too_short", &FAT16,
                [](Volume& v, const FatShape&) { v.put(22, 16, 2); }, FreeState::bad_map, nullptr},
        FatCase{"fat32_no_fat_size", &FAT32, [](Volume& v, const FatShape&) { v.put(36, 0, 4); }, FreeState::bad_map, nullptr},
        FatCase{"fat32_with_root_entries", &FAT32, [](Volume& v, const FatShape&) { v.put(17, 16, 2); }, FreeState::bad_map, nullptr},
        FatCase{"fat16_past_its_bytes", &FAT16, [](Volume& v, const FatShape&) { v.size -= 1; }, FreeState::too_big, nullptr},
        FatCase{"no_signature", &FAT16, [](Volume& v, const FatShape&) { v.head[511] = 0; }, FreeState::not_kind, nullptr},
        FatCase{"ntfs", &FAT16, [](Volume& v, const FatShape&) { std::memcpy(v.head.data() + 3, "NTFS    ", 8); },
                FreeState::not_kind, nullptr},
        FatCase{"shorter_than_a_sector", &FAT12, [](Volume& v, const FatShape&) { v.size = 511; }, FreeState::not_kind, nullptr}),
    [](const testing::TestParamInfo<FatCase>& info) { return std::string(info.param.name); });

TEST(FatMap, FatSixteenShapeWithTooManyClustersIsRefused)
{
    // 65525 clusters of one sector in a FAT16 parameter block: the report reads FAT32, Linux
    // refuses it, and no width of its entries is certain.
    Volume v = fat_volume(FatShape{16, 1, 1, 512, 256, 4100, 0});
    v.size = (fat_data(FatShape{16, 1, 1, 512, 256, 65525, 0}) / 512 + 65525) * 512;
    v.put(19, 0, 2);
    v.put(32, v.size / 512, 4);
    EXPECT_STREQ(fat_recognise(FsBytes{&v, read_volume, v.size}), "FAT32");
    EXPECT_EQ(list(fat_free_runs, v).listing.state, FreeState::bad_map);
}

TEST(FatMap, KindsAsTheReportNamesThem)
{
    for (auto [shape, name] : {std::pair{&FAT12, "FAT12"}, std::pair{&FAT16, "FAT16"}, std::pair{&FAT32, "FAT32"}}) {
        Volume v = fat_volume(*shape);
        EXPECT_STREQ(fat_recognise(FsBytes{&v, read_volume, v.size}), name);
    }
    Volume zeros;
    zeros.size = 1 << 20;
    EXPECT_EQ(fat_recognise(FsBytes{&zeros, read_volume, zeros.size}), nullptr);
}

TEST(FatMap, ReadErrorsAndSinkErrorsFail)
{
    Volume v = fat_volume(FAT16);
    v.fail_at = FAT16.reserved * 512 + 100;  // inside the first FAT
    Outcome o = list(fat_free_runs, v);
    EXPECT_EQ(o.listing.state, FreeState::failed);
    EXPECT_EQ(o.listing.error, EIO);
    EXPECT_TRUE(o.runs.empty());

    v.fail_at = UINT64_MAX;
    o = list(fat_free_runs, v, 2);
    EXPECT_EQ(o.listing.state, FreeState::failed);
    EXPECT_EQ(o.listing.error, EIO);
    EXPECT_EQ(o.runs.size(), 2u);
    EXPECT_EQ(o.listing.bytes, bytes_of({o.runs[0]}));
}

// ---- exFAT ----

// The exFAT volume: 512-byte sectors and clusters; the FAT at sector 24 (40 sectors, room for a
// second one), the heap at sector 128 with 4998 clusters (the bits past them in the bitmap's
// last byte clear), 6 sectors past it. The bitmap (625 bytes) is in clusters 2
// and 6, the up-case table in 3, the root directory in 4; clusters 4100 to 4199 are in use too.
constexpr std::uint64_t EX_HEAP = 128 * 512, EX_CLUSTERS = 4998, EX_LENGTH = 128 + 4998 + 6;

std::uint64_t ex_cluster(std::uint64_t n)
{
    return EX_HEAP + (n - 2) * 512;
}

std::uint64_t ex_bitmap_bit(std::uint64_t n)
{
    // Bit n - 2 of the bitmap: its first 512 bytes in cluster 2, the rest in cluster 6.
    const std::uint64_t byte = (n - 2) / 8;
    return (byte < 512 ? ex_cluster(2) + byte : ex_cluster(6) + byte - 512) * 8 + (n - 2) % 8;
}

void set_bitmap(Volume& v, std::uint64_t n, bool used)
{
    const std::uint64_t bit = ex_bitmap_bit(n);
    v.head[bit / 8] = static_cast<unsigned char>(used ? v.head[bit / 8] | 1 << bit % 8 : v.head[bit / 8] & ~(1 << bit % 8));
}

// Writes the boot region's checksum into sector 11, as the format computes it.
void ex_checksum(Volume& v)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 11 * 512; ++i)
        if (i != 106 && i != 107 && i != 112)
            sum = (sum >> 1 | sum << 31) + v.head[i];
    for (std::size_t i = 11 * 512; i < 12 * 512; i += 4)
        v.put(i, sum, 4);
}

Volume ex_volume()
{
    Volume v;
    v.size = EX_LENGTH * 512;
    v.head.assign(v.size, 0);
    const unsigned char jump[] = {0xEB, 0x76, 0x90};
    std::memcpy(v.head.data(), jump, 3);
    std::memcpy(v.head.data() + 3, "EXFAT   ", 8);
    v.put(72, EX_LENGTH, 8);
    v.put(80, 24, 4);
    v.put(84, 40, 4);
    v.put(88, 128, 4);
    v.put(92, EX_CLUSTERS, 4);
    v.put(96, 4, 4);
    v.put(104, 0x100, 2);
    v.put(108, 9, 1);
    v.put(109, 0, 1);
    v.put(110, 1, 1);
    v.put(112, 7, 1);
    v.put(510, 0xAA55, 2);
    for (int s = 1; s < 9; ++s)
        v.put(s * 512 + 510, 0xAA55, 2);
    ex_checksum(v);
    const std::uint64_t fat = 24 * 512;
    v.put(fat, 0xFFFFFFF8, 4);
    v.put(fat + 4, 0xFFFFFFFF, 4);
    v.put(fat + 2 * 4, 6, 4);
    v.put(fat + 3 * 4, 0xFFFFFFFF, 4);
    v.put(fat + 4 * 4, 0xFFFFFFFF, 4);
    v.put(fat + 6 * 4, 0xFFFFFFFF, 4);
    // The root directory: the volume label, the bitmap's entry, the up-case table's.
    const std::uint64_t root = ex_cluster(4);
    v.put(root, 0x83, 1);
    v.put(root + 32, 0x81, 1);
    v.put(root + 32 + 20, 2, 4);
    v.put(root + 32 + 24, 625, 8);
    v.put(root + 64, 0x82, 1);
    v.put(root + 64 + 20, 3, 4);
    v.put(root + 64 + 24, 512, 8);
    for (std::uint64_t n : {2, 3, 4, 6})
        set_bitmap(v, n, true);
    for (std::uint64_t n = 4100; n < 4200; ++n)
        set_bitmap(v, n, true);
    // Old bytes in every free cluster, and in the sectors past the heap.
    for (std::uint64_t n = 7; n < EX_CLUSTERS + 2; ++n)
        v.put(ex_cluster(n), 0xA5A5A5A5, 4);
    v.put(ex_cluster(EX_CLUSTERS + 2), 0x5A, 1);
    return v;
}

std::pair<std::uint64_t, std::uint64_t> ex_clusters(std::uint64_t from, std::uint64_t to)
{
    return {ex_cluster(from), ex_cluster(to)};
}

// Free: 5, then 7 to 4099, then 4200 to the last cluster; never the sectors past the heap.
const Runs EX_FREE = {ex_clusters(5, 6), ex_clusters(7, 4100), ex_clusters(4200, EX_CLUSTERS + 2)};

struct ExCase {
    const char* name;
    std::function<void(Volume&)> change;
    FreeState want;
    Runs runs;  // listed: the runs wanted
};

std::ostream& operator<<(std::ostream& os, const ExCase& c)
{
    return os << c.name;
}

class ExfatMap : public testing::TestWithParam<ExCase> {};

TEST_P(ExfatMap, FreeClustersOrWhyNot)
{
    const ExCase& c = GetParam();
    Volume v = ex_volume();
    if (c.change)
        c.change(v);
    const Outcome o = list(exfat_free_runs, v);
    EXPECT_EQ(o.listing.state, c.want);
    EXPECT_EQ(o.runs, c.runs);
    EXPECT_EQ(o.listing.bytes, bytes_of(c.runs));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExfatMap,
    testing::Values(
        ExCase{"listed", nullptr, FreeState::listed, EX_FREE},
        // VolumeFlags and PercentInUse are outside the checksum.
        ExCase{"percent_in_use_changed", [](Volume& v) { v.head[112] = 50; }, FreeState::listed, EX_FREE},
        ExCase{"last_cluster_used", [](Volume& v) { set_bitmap(v, EX_CLUSTERS + 1, true); }, FreeState::listed,
               Runs{ex_clusters(5, 6), ex_clusters(7, 4100), ex_clusters(4200, EX_CLUSTERS + 1)}},
        ExCase{"volume_dirty", [](Volume& v) { v.head[106] |= 2; }, FreeState::dirty, {}},
        ExCase{"media_failure_is_not_dirty", [](Volume& v) { v.head[106] |= 4; }, FreeState::listed, EX_FREE},
        ExCase{"checksum_wrong", [](Volume& v) { v.head[5 * 512 + 7] = 1; }, FreeState::bad_map, {}},
        ExCase{"checksum_sector_partly_wrong", [](Volume& v) { v.head[12 * 512 - 1] ^= 1; }, FreeState::bad_map, {}},
        ExCase{"bitmap_shorter_than_the_count", [](Volume& v) { v.put(ex_cluster(4) + 32 + 24, 624, 8); }, FreeState::bad_map, {}},
        ExCase{"bitmap_chain_ends_early", [](Volume& v) { v.put(24 * 512 + 2 * 4, 0xFFFFFFFF, 4); }, FreeState::bad_map, {}},
        ExCase{"bitmap_chain_into_a_free_cluster", [](Volume& v) { v.put(24 * 512 + 2 * 4, 0, 4); }, FreeState::bad_map, {}},
        ExCase{"bitmap_own_cluster_clear", [](Volume& v) { set_bitmap(v, 6, false); }, FreeState::bad_map, {}},
        ExCase{"root_cluster_clear", [](Volume& v) { set_bitmap(v, 4, false); }, FreeState::bad_map, {}},
        ExCase{"no_bitmap_entry", [](Volume& v) { v.head[ex_cluster(4) + 32] = 0x01; }, FreeState::bad_map, {}},
        ExCase{"only_a_second_bitmap", [](Volume& v) { v.head[ex_cluster(4) + 33] = 1; }, FreeState::bad_map, {}},
        ExCase{"second_fat_active_without_one",
               [](Volume& v) { v.head[106] |= 1; }, FreeState::bad_map, {}},
        ExCase{"root_directory_past_the_heap", [](Volume& v) { v.put(96, EX_CLUSTERS + 2, 4); ex_checksum(v); }, FreeState::bad_map, {}},
        ExCase{"heap_past_the_volume", [](Volume& v) { v.put(72, 128 + EX_CLUSTERS - 1, 8); ex_checksum(v); },
               FreeState::bad_map, {}},
        ExCase{"past_its_bytes", [](Volume& v) { v.size -= 1; }, FreeState::too_big, {}},
        ExCase{"not_exfat", [](Volume& v) { v.head[3] = 'F'; }, FreeState::not_kind, {}}),
    [](const testing::TestParamInfo<ExCase>& info) { return std::string(info.param.name); });

TEST(ExfatMap, TheActiveSecondFatAndBitmap)
{
    // Two FATs, the second active: its chain (2 -> 5) and the second bitmap (flags bit 0) count.
    Volume v = ex_volume();
    v.put(110, 2, 1);
    v.head[106] |= 1;
    ex_checksum(v);
    const std::uint64_t second = (24 + 40) * 512;
    v.put(second + 2 * 4, 5, 4);
    v.put(second + 3 * 4, 0xFFFFFFFF, 4);
    v.put(second + 4 * 4, 0xFFFFFFFF, 4);
    v.put(second + 5 * 4, 0xFFFFFFFF, 4);
    const std::uint64_t entry = ex_cluster(4) + 96;
    v.put(entry, 0x81, 1);
    v.put(entry + 1, 1, 1);
    v.put(entry + 20, 2, 4);
    v.put(entry + 24, 625, 8);
    // The second bitmap: cluster 2's bytes (with 5 in use, 6 free), then cluster 5's.
    for (std::uint64_t i = 0; i < 113; ++i)
        v.head[ex_cluster(5) + i] = v.head[ex_cluster(6) + i];
    v.head[ex_cluster(2)] |= 1 << 3;  // cluster 5 in use
    v.head[ex_cluster(2)] = static_cast<unsigned char>(v.head[ex_cluster(2)] & ~(1 << 4));  // 6 free
    v.head[ex_cluster(5)] = 0;  // clusters 4098 to 4105 not in use there
    const Outcome o = list(exfat_free_runs, v);
    EXPECT_EQ(o.listing.state, FreeState::listed);
    EXPECT_EQ(o.runs, (Runs{ex_clusters(6, 4106), ex_clusters(4200, EX_CLUSTERS + 2)}));
}

TEST(ExfatMap, RecognisedByItsName)
{
    Volume v = ex_volume();
    EXPECT_STREQ(exfat_recognise(FsBytes{&v, read_volume, v.size}), "exFAT");
    Volume fat = fat_volume(FAT32);
    EXPECT_EQ(exfat_recognise(FsBytes{&fat, read_volume, fat.size}), nullptr);
    EXPECT_EQ(list(exfat_free_runs, fat).listing.state, FreeState::not_kind);
}

TEST(ExfatMap, ReadErrorsAndSinkErrorsFail)
{
    Volume v = ex_volume();
    v.fail_at = ex_cluster(6) + 10;  // the bitmap's second cluster
    Outcome o = list(exfat_free_runs, v);
    EXPECT_EQ(o.listing.state, FreeState::failed);
    EXPECT_EQ(o.listing.error, EIO);
    EXPECT_TRUE(o.runs.empty());

    v.fail_at = UINT64_MAX;
    o = list(exfat_free_runs, v, 1);
    EXPECT_EQ(o.listing.state, FreeState::failed);
    EXPECT_EQ(o.listing.error, EIO);
    EXPECT_EQ(o.listing.bytes, 0u);
}

// ---- Swap ----

struct SwapCase {
    const char* name;
    std::uint64_t page;            // where the signature goes: at page - 10
    const char* signature;
    std::uint32_t version, last_page, bad_pages;
    bool big_endian;
    std::uint64_t size;            // bytes at hand
    FreeState want;
    Runs runs;
};

std::ostream& operator<<(std::ostream& os, const SwapCase& c)
{
    return os << c.name;
}

class SwapMap : public testing::TestWithParam<SwapCase> {};

TEST_P(SwapMap, AllButTheFirstPageOrWhyNot)
{
    const SwapCase& c = GetParam();
    Volume v;
    v.size = c.size;
    v.head.assign(c.page, 0x11);
    const auto field = [&](std::uint64_t off, std::uint32_t value) {
        v.put(off, c.big_endian ? __builtin_bswap32(value) : value, 4);
    };
    field(1024, c.version);
    field(1028, c.last_page);
    field(1032, c.bad_pages);
    std::memcpy(v.head.data() + c.page - 10, c.signature, 10);
    const Outcome o = list(swap_free_runs, v);
    EXPECT_EQ(o.listing.state, c.want);
    EXPECT_EQ(o.runs, c.runs);
    EXPECT_EQ(o.listing.bytes, bytes_of(c.runs));
    EXPECT_STREQ(swap_recognise(FsBytes{&v, read_volume, v.size}),
                 c.want == FreeState::not_kind ? nullptr : "swap");
}

constexpr std::uint64_t P = 4096;

INSTANTIATE_TEST_SUITE_P(
    Table, SwapMap,
    testing::Values(
        SwapCase{"listed", P, "SWAPSPACE2", 1, 255, 0, false, 256 * P, FreeState::listed, {{P, 256 * P}}},
        SwapCase{"bytes_past_its_last_page", P, "SWAPSPACE2", 1, 255, 0, false, 256 * P + 3000, FreeState::listed,
                 {{P, 256 * P}}},
        SwapCase{"pages_of_16_KiB", 16384, "SWAPSPACE2", 1, 63, 0, false, 64 * 16384, FreeState::listed,
                 {{16384, 64 * 16384}}},
        SwapCase{"pages_of_64_KiB", 65536, "SWAPSPACE2", 1, 3, 0, false, 4 * 65536, FreeState::listed, {{65536, 4 * 65536}}},
        SwapCase{"big_endian", P, "SWAPSPACE2", 1, 9, 2, true, 10 * P, FreeState::listed, {{P, 10 * P}}},
        SwapCase{"bad_pages_listed", P, "SWAPSPACE2", 1, 9, 637, false, 10 * P, FreeState::listed, {{P, 10 * P}}},
        SwapCase{"too_many_bad_pages", P, "SWAPSPACE2", 1, 9, 638, false, 10 * P, FreeState::bad_map, {}},
        SwapCase{"version_2", P, "SWAPSPACE2", 2, 9, 0, false, 10 * P, FreeState::bad_map, {}},
        SwapCase{"no_page_past_the_first", P, "SWAPSPACE2", 1, 0, 0, false, 10 * P, FreeState::bad_map, {}},
        SwapCase{"past_its_bytes", P, "SWAPSPACE2", 1, 10, 0, false, 10 * P, FreeState::too_big, {}},
        SwapCase{"hibernated", P, "S1SUSPEND\0", 1, 9, 0, false, 10 * P, FreeState::hibernated, {}},
        SwapCase{"hibernated_s2", P, "S2SUSPEND\0", 1, 9, 0, false, 10 * P, FreeState::hibernated, {}},
        SwapCase{"hibernated_by_uswsusp", P, "ULSUSPEND\0", 1, 9, 0, false, 10 * P, FreeState::hibernated, {}},
        SwapCase{"hibernated_16_KiB", 16384, "S1SUSPEND\0", 1, 9, 0, false, 10 * 16384, FreeState::hibernated, {}},
        SwapCase{"old_swap_space", P, "SWAP-SPACE", 1, 9, 0, false, 10 * P, FreeState::not_kind, {}},
        SwapCase{"no_signature", P, "SWAPSPACE3", 1, 9, 0, false, 10 * P, FreeState::not_kind, {}},
        SwapCase{"shorter_than_a_page", P, "SWAPSPACE2", 1, 9, 0, false, P - 1, FreeState::not_kind, {}}),
    [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

TEST(SwapMap, ReadErrorFails)
{
    Volume v;
    v.size = 10 * P;
    v.fail_at = 100;
    const Outcome o = list(swap_free_runs, v);
    EXPECT_EQ(o.listing.state, FreeState::failed);
    EXPECT_EQ(o.listing.error, EIO);
}

}  // namespace

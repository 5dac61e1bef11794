// The free clusters of exFAT file systems: the boot sector read and checked with its boot
// region's checksum, the allocation bitmap found through the root directory and the FAT, its
// bits checked against the clusters that must be in use, then listed.
#include "fs/exfat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bytes.h"

namespace {

// Bytes of a bitmap or directory read at a time.
constexpr std::size_t CHUNK = 1 << 20;
// A FAT entry at the end of a chain.
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFF;
// VolumeFlags: the second FAT and bitmap are the active ones; the volume is dirty.
constexpr unsigned ACTIVE_FAT = 0x0001, VOLUME_DIRTY = 0x0002;

// Where an exFAT file system keeps what the listing needs, from its boot sector.
struct Exfat {
    unsigned sector_shift = 0;     // bytes of a sector as a power of two
    std::uint64_t bytes = 0;       // the volume's size: VolumeLength sectors
    std::uint64_t fat = 0;         // byte offset of the active FAT
    std::uint64_t heap = 0;        // byte offset of the cluster heap (cluster 2)
    std::uint64_t cluster = 0;     // bytes of a cluster
    std::uint32_t clusters = 0;    // ClusterCount
    std::uint32_t root = 0;        // first cluster of the root directory
    unsigned flags = 0;            // VolumeFlags
    bool sane = false;             // every field fits the others
};

bool is_exfat(const unsigned char* s)
{
    return std::memcmp(s + 3, "EXFAT   ", 8) == 0;
}

// The exFAT boot sector s (512 bytes), read and checked against itself.
Exfat read_boot(const unsigned char* s)
{
    Exfat ex;
    const std::uint64_t length = le64(s + 72), fat_offset = le32(s + 80), fat_length = le32(s + 84),
                        heap = le32(s + 88), clusters = le32(s + 92);
    const unsigned sector_shift = s[108], cluster_shift = s[109], fats = s[110];
    ex.flags = le16(s + 106);
    ex.clusters = static_cast<std::uint32_t>(clusters);
    ex.root = le32(s + 96);
    bool zero = true;
    for (int i = 11; i < 64; ++i)
        zero = zero && s[i] == 0;
    if (!zero || s[510] != 0x55 || s[511] != 0xAA || sector_shift < 9 || sector_shift > 12 ||
        cluster_shift > 25 - sector_shift || (fats != 1 && fats != 2) || ((ex.flags & ACTIVE_FAT) && fats != 2) ||
        length >> (64 - sector_shift) != 0)
        return ex;
    const unsigned active = ex.flags & ACTIVE_FAT;
    const bool fits = clusters != 0 && clusters <= 0xFFFFFFF5 && fat_offset >= 24 &&
                      fat_length << sector_shift >= (clusters + 2) * 4 && fat_offset + fats * fat_length <= heap &&
                      heap + (clusters << cluster_shift) <= length && ex.root >= 2 && ex.root < clusters + 2;
    ex.sector_shift = sector_shift;
    ex.bytes = length << sector_shift;
    ex.fat = (fat_offset + active * fat_length) << sector_shift;
    ex.heap = heap << sector_shift;
    ex.cluster = 1ull << (sector_shift + cluster_shift);
    ex.sane = fits;
    return ex;
}

// True when the main boot region's checksum (sector 11, repeated) covers sectors 0 to 10 of
// region, which holds 12 sectors of 2^shift bytes; VolumeFlags and PercentInUse are not in it.
bool checksum_matches(const unsigned char* region, unsigned shift)
{
    const std::size_t n = std::size_t{11} << shift;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    for (std::size_t i = n; i < n + (std::size_t{1} << shift); i += 4)
        if (le32(region + i) != sum)
            return false;
    return true;
}

// The chain of clusters from first along the FAT into chain: up to want clusters (0: to its end,
// at most every cluster of the volume). Clears sound when a cluster is out of the heap, the chain
// ends before want, or it doesn't end. Returns 0 or an error code.
int read_chain(const FsBytes& fs, const Exfat& ex, std::uint32_t first, std::uint64_t want,
               std::vector<std::uint32_t>& chain, bool& sound)
{
    const std::uint64_t limit = want != 0 ? want : ex.clusters;
    std::uint32_t c = first;
    chain.clear();
    while (sound) {
        if (c < 2 || c - 2u >= ex.clusters || chain.size() >= limit) {
            sound = false;
            break;
        }
        chain.push_back(c);
        if (want != 0 && chain.size() == want)
            break;
        unsigned char e[4];
        if (int err = fs.read(fs.context, ex.fat + std::uint64_t{c} * 4, e, 4); err != 0)
            return err;
        c = le32(e);
        if (c == END_OF_CHAIN) {
            sound = want == 0;
            break;
        }
    }
    return 0;
}

// The root directory's allocation bitmap entry for the active FAT, copied into found (32 bytes);
// has is cleared when there is none. Returns 0 or an error code.
int find_bitmap(const FsBytes& fs, const Exfat& ex, const std::vector<std::uint32_t>& root, unsigned char* found,
                bool& has)
{
    has = false;
    std::vector<unsigned char> buf(ex.cluster < CHUNK ? ex.cluster : CHUNK);
    const unsigned active = ex.flags & ACTIVE_FAT;
    for (std::uint32_t c : root) {
        const std::uint64_t at = ex.heap + (c - 2ull) * ex.cluster;
        for (std::uint64_t off = 0; off < ex.cluster; off += buf.size()) {
            if (int err = fs.read(fs.context, at + off, buf.data(), buf.size()); err != 0)
                return err;
            for (std::size_t i = 0; i < buf.size(); i += 32) {
                const unsigned char* e = buf.data() + i;
                if (e[0] == 0x00)
                    return 0;
                if (e[0] == 0x81 && (e[1] & 1) == active) {
                    std::memcpy(found, e, 32);
                    has = true;
                    return 0;
                }
            }
        }
    }
    return 0;
}

// Reads the bitmap's first ceil(clusters / 8) bytes along chain. With merge, adds each cluster
// whose bit is clear to it; without, clears sound when a cluster of used (sorted) has a clear bit.
// Returns 0 or an error code.
int walk_bitmap(const FsBytes& fs, const Exfat& ex, const std::vector<std::uint32_t>& chain,
                const std::vector<std::uint32_t>& used, RunMerge* merge, bool& sound)
{
    const std::uint64_t need = (ex.clusters + 7ull) / 8;
    std::vector<unsigned char> buf(ex.cluster < CHUNK ? ex.cluster : CHUNK);
    auto next_used = used.begin();
    std::uint64_t done = 0;  // bitmap bytes read so far
    for (std::size_t k = 0; k < chain.size() && done < need; ++k) {
        const std::uint64_t at = ex.heap + (chain[k] - 2ull) * ex.cluster;
        for (std::uint64_t off = 0; off < ex.cluster && done < need; off += buf.size()) {
            const std::size_t n = need - done < buf.size() ? static_cast<std::size_t>(need - done) : buf.size();
            if (int err = fs.read(fs.context, at + off, buf.data(), n); err != 0)
                return err;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t index = (done + i) * 8;  // of the cluster of bit 0, less 2
                if (merge == nullptr) {
                    for (; next_used != used.end() && *next_used - 2ull < index + 8; ++next_used)
                        if ((buf[i] >> (*next_used - 2ull - index) & 1) == 0)
                            sound = false;
                    continue;
                }
                if (buf[i] == 0xFF)
                    continue;
                for (unsigned b = 0; b < 8 && index + b < ex.clusters; ++b) {
                    if (buf[i] >> b & 1)
                        continue;
                    const std::uint64_t begin = ex.heap + (index + b) * ex.cluster;
                    if (int err = run_add(*merge, begin, begin + ex.cluster); err != 0)
                        return err;
                }
            }
            done += n;
        }
    }
    return 0;
}

// Why the map can't be listed, or listed when it can: its bitmap's chain (in the heap, whole for
// the bitmap's length, at least ClusterCount bits) into chain. Returns the state and error.
FreeListing find_map(const FsBytes& fs, const Exfat& ex, std::vector<std::uint32_t>& chain)
{
    // The boot region's checksum, over its first 11 sectors, in its 12th.
    std::vector<unsigned char> region(std::size_t{12} << ex.sector_shift);
    if (int err = fs.read(fs.context, 0, region.data(), region.size()); err != 0)
        return listing_of(FreeState::failed, err);
    if (!checksum_matches(region.data(), ex.sector_shift))
        return listing_of(FreeState::bad_map);
    if (ex.flags & VOLUME_DIRTY)
        return listing_of(FreeState::dirty);
    bool sound = true, has = false;
    std::vector<std::uint32_t> root;
    unsigned char entry[32];
    if (int err = read_chain(fs, ex, ex.root, 0, root, sound); err != 0)
        return listing_of(FreeState::failed, err);
    if (sound) {
        if (int err = find_bitmap(fs, ex, root, entry, has); err != 0)
            return listing_of(FreeState::failed, err);
    }
    const std::uint64_t length = has ? le64(entry + 24) : 0;
    if (!sound || !has || length < (ex.clusters + 7ull) / 8)
        return listing_of(FreeState::bad_map);
    if (int err = read_chain(fs, ex, le32(entry + 20), (length + ex.cluster - 1) / ex.cluster, chain, sound); err != 0)
        return listing_of(FreeState::failed, err);
    if (!sound)
        return listing_of(FreeState::bad_map);
    // The bitmap must hold its own clusters and the root directory's as in use.
    std::vector<std::uint32_t> used = chain;
    used.insert(used.end(), root.begin(), root.end());
    std::sort(used.begin(), used.end());
    if (int err = walk_bitmap(fs, ex, chain, used, nullptr, sound); err != 0)
        return listing_of(FreeState::failed, err);
    return listing_of(sound ? FreeState::listed : FreeState::bad_map);
}

}  // namespace

const char* exfat_recognise(const FsBytes& fs)
{
    unsigned char s[512];
    return read_boot_sector(fs, s) == 0 && is_exfat(s) ? "exFAT" : nullptr;
}

FreeListing exfat_free_runs(const FsBytes& fs, FreeRunSink sink, void* context)
{
    unsigned char s[512];
    if (int err = read_boot_sector(fs, s); err != 0)
        return err == ENOENT ? listing_of(FreeState::not_kind) : listing_of(FreeState::failed, err);
    if (!is_exfat(s))
        return listing_of(FreeState::not_kind);
    const Exfat ex = read_boot(s);
    if (!ex.sane)
        return listing_of(FreeState::bad_map);
    if (ex.bytes > fs.size)
        return listing_of(FreeState::too_big);
    std::vector<std::uint32_t> chain;
    if (FreeListing found = find_map(fs, ex, chain); found.state != FreeState::listed)
        return found;
    RunMerge merge{0, 0, 0, sink, context};
    bool sound = true;
    int err = walk_bitmap(fs, ex, chain, {}, &merge, sound);
    if (err == 0)
        err = run_flush(merge);
    FreeListing listing = listing_of(err == 0 ? FreeState::listed : FreeState::failed, err);
    listing.bytes = merge.bytes;
    return listing;
}

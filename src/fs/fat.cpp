// The free clusters of FAT12, FAT16 and FAT32 file systems: the BIOS parameter block read and
// checked, the at-rest flags, and the first FAT read in chunks, checked whole, then listed.
#include "fs/fat.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "bytes.h"

namespace {

// Bytes of the FAT read at a time: whole entries of 12, 16 and 32 bits (a multiple of 3 and 4).
constexpr std::size_t CHUNK = 786432;

// Where a FAT file system keeps what the listing needs, from its BIOS parameter block.
struct Fat {
    unsigned bits = 0;              // width of a FAT entry: 12, 16 or 32
    std::uint64_t bytes = 0;        // the volume's size: total sectors x sector size
    std::uint64_t fat = 0;          // byte offset of the FAT in use: the first, unless FAT32's
                                    //   mirroring is off and another is the active one
    std::uint64_t fat_bytes = 0;    // bytes of one FAT
    std::uint64_t data = 0;         // byte offset of cluster 2
    std::uint64_t cluster = 0;      // bytes of a cluster
    std::uint32_t clusters = 0;     // count of data clusters (numbered 2 to clusters + 1)
    unsigned media = 0;             // the media byte
    bool flagged = false;           // the boot sector's dirty flag is set
    bool sane = false;              // every field fits the others
};

// The FAT file system whose boot sector is s (512 bytes); bits 0 when s shows none. Its kind
// follows the report's rule: a FAT32 parameter block (no 16-bit FAT size) is FAT32, else the
// count of clusters decides (below 4085 FAT12, else FAT16, which can't go past 65524).
Fat read_boot(const unsigned char* s)
{
    Fat fat;
    if (s[510] != 0x55 || s[511] != 0xAA || std::memcmp(s + 3, "NTFS    ", 8) == 0 ||
        std::memcmp(s + 3, "EXFAT   ", 8) == 0)
        return fat;
    const unsigned sector = le16(s + 11), per_cluster = s[13], reserved = le16(s + 14), fats = s[16];
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    const bool sector_size = sector == 512 || sector == 1024 || sector == 2048 || sector == 4096;
    const bool power_of_two = per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0;
    fat.media = s[21];
    if (!jump || !sector_size || !power_of_two || reserved == 0 || (fats != 1 && fats != 2) ||
        (fat.media != 0xF0 && fat.media < 0xF8))
        return fat;
    const std::uint64_t total = le16(s + 19) != 0 ? le16(s + 19) : le32(s + 32);
    const bool fat32_shape = le16(s + 22) == 0;
    const std::uint64_t fat_sectors = fat32_shape ? le32(s + 36) : le16(s + 22);
    const unsigned root_entries = le16(s + 17);
    const std::uint64_t root_sectors = (root_entries * 32ull + sector - 1) / sector;
    const std::uint64_t meta = reserved + fats * fat_sectors + root_sectors;
    if (total <= meta)
        return fat;
    const std::uint64_t clusters = (total - meta) / per_cluster;
    fat.bits = fat32_shape || clusters >= 65525 ? 32 : clusters < 4085 ? 12 : 16;
    fat.bytes = total * sector;
    // FAT32 with mirroring off (ExtFlags bit 7) keeps its map in the active FAT (bits 0 to 3).
    const unsigned active = fat32_shape && (le16(s + 40) & 0x80) ? le16(s + 40) & 0x0F : 0;
    fat.fat = (reserved + active * fat_sectors) * sector;
    fat.fat_bytes = fat_sectors * sector;
    fat.data = meta * sector;
    fat.cluster = static_cast<std::uint64_t>(per_cluster) * sector;
    fat.clusters = static_cast<std::uint32_t>(clusters);
    fat.flagged = (s[fat32_shape ? 0x41 : 0x25] & 0x01) != 0;
    // A FAT16 parameter block with too many clusters for 16-bit entries is read as FAT32 by the
    // report and refused by Linux: its entries' width is not known.
    const bool width_known = fat32_shape ? root_entries == 0 && clusters <= 0x0FFFFFF5 : clusters < 65525;
    fat.sane = width_known && active < fats && fat_sectors != 0 && clusters != 0 &&
               (clusters + 2) * fat.bits <= fat.fat_bytes * 8;
    return fat;
}

// Entry i of the FAT bytes at p, which start at an even entry.
std::uint32_t entry(const unsigned char* p, std::uint64_t i, unsigned bits)
{
    if (bits == 12) {
        const unsigned v = le16(p + i * 3 / 2);
        return i & 1 ? v >> 4 : v & 0xFFF;
    }
    return bits == 16 ? le16(p + i * 2) : le32(p + i * 4) & 0x0FFFFFFF;
}

// Reads the FAT's entries of clusters 2 to clusters + 1 in chunks. With merge, adds each
// free cluster's bytes to it; without, checks that every entry is free, a next cluster of the
// volume, bad or an end of chain, and clears sound where one is not. Returns 0 or an error code.
int walk_fat(const FsBytes& fs, const Fat& fat, RunMerge* merge, bool& sound)
{
    const std::uint64_t entries = fat.clusters + 2ull;
    const std::uint64_t need = (entries * fat.bits + 7) / 8;
    const std::uint32_t bad = fat.bits == 12 ? 0xFF7 : fat.bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    std::vector<unsigned char> buf(need < CHUNK ? need : CHUNK);
    for (std::uint64_t off = 0; off < need; off += buf.size()) {
        const std::size_t n = need - off < buf.size() ? static_cast<std::size_t>(need - off) : buf.size();
        if (int err = fs.read(fs.context, fat.fat + off, buf.data(), n); err != 0)
            return err;
        const std::uint64_t first = off * 8 / fat.bits;
        std::uint64_t last = (off + n) * 8 / fat.bits;
        if (last > entries)
            last = entries;
        for (std::uint64_t e = first < 2 ? 2 : first; e < last; ++e) {
            const std::uint32_t v = entry(buf.data(), e - first, fat.bits);
            if (merge == nullptr) {
                if (v == 1 || (v >= entries && v < bad))
                    sound = false;
            } else if (v == 0) {
                const std::uint64_t begin = fat.data + (e - 2) * fat.cluster;
                if (int err = run_add(*merge, begin, begin + fat.cluster); err != 0)
                    return err;
            }
        }
    }
    return 0;
}

}  // namespace

const char* fat_recognise(const FsBytes& fs)
{
    unsigned char s[512];
    if (read_boot_sector(fs, s) != 0)
        return nullptr;
    switch (read_boot(s).bits) {
    case 12: return "FAT12";
    case 16: return "FAT16";
    case 32: return "FAT32";
    }
    return nullptr;
}

FreeListing fat_free_runs(const FsBytes& fs, FreeRunSink sink, void* context)
{
    unsigned char s[512];
    if (int err = read_boot_sector(fs, s); err != 0)
        return err == ENOENT ? listing_of(FreeState::not_kind) : listing_of(FreeState::failed, err);
    const Fat fat = read_boot(s);
    if (fat.bits == 0)
        return listing_of(FreeState::not_kind);
    if (!fat.sane)
        return listing_of(FreeState::bad_map);
    if (fat.bytes > fs.size)
        return listing_of(FreeState::too_big);
    if (fat.flagged)
        return listing_of(FreeState::dirty);
    // FAT[0] holds the media byte; FAT16's and FAT32's FAT[1] a clean-shutdown bit.
    unsigned char head[8];
    if (int err = fs.read(fs.context, fat.fat, head, sizeof head); err != 0)
        return listing_of(FreeState::failed, err);
    if (fat.bits == 16 && (le16(head + 2) & 0x8000) == 0)
        return listing_of(FreeState::dirty);
    if (fat.bits == 32 && (le32(head + 4) & 0x08000000) == 0)
        return listing_of(FreeState::dirty);
    if (head[0] != fat.media)
        return listing_of(FreeState::bad_map);
    bool sound = true;
    if (int err = walk_fat(fs, fat, nullptr, sound); err != 0)
        return listing_of(FreeState::failed, err);
    if (!sound)
        return listing_of(FreeState::bad_map);
    RunMerge merge{0, 0, 0, sink, context};
    int err = walk_fat(fs, fat, &merge, sound);
    if (err == 0)
        err = run_flush(merge);
    FreeListing listing = listing_of(err == 0 ? FreeState::listed : FreeState::failed, err);
    listing.bytes = merge.bytes;
    return listing;
}

// FAT12/16/32, exFAT and NTFS known by their boot sector, ISO 9660 by its primary volume
// descriptor: their kind and size. Free of I/O.
#include "fs/recognise.h"

#include <cstring>

#include "bytes.h"

bool file_system_boot_sector(const unsigned char* s)
{
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0)
        return true;
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    const unsigned bytes = le16(s + 11), cluster = s[13], reserved = le16(s + 14), fats = s[16];
    const bool sector_size = bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
    const bool power_of_two = cluster != 0 && (cluster & (cluster - 1)) == 0;
    const bool media = s[21] == 0xF0 || s[21] >= 0xF8;
    return jump && sector_size && power_of_two && reserved != 0 && (fats == 1 || fats == 2) && media;
}

FileSystem fs_sized(FsKind kind, std::uint64_t count, std::uint64_t unit)
{
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, unit, &bytes) || bytes == 0)
        return {};
    return {kind, bytes, unit};
}

// True for a boot sector's end, 0x55 0xAA, in len bytes at p.
static bool signed_boot_sector(const unsigned char* p, std::uint64_t len)
{
    return len >= 512 && p[510] == 0x55 && p[511] == 0xAA;
}

FileSystem exfat_at(const unsigned char* s, std::uint64_t len)
{
    if (!signed_boot_sector(s, len) || std::memcmp(s + 3, "EXFAT   ", 8) != 0)
        return {};
    if (s[108] < 9 || s[108] > 12)
        return {};
    FileSystem fs = fs_sized(FsKind::exfat, le64(s + 72), 1ull << s[108]);
    fs.clean = (le16(s + 106) & 0x0002) == 0;  // VolumeFlags' VolumeDirty
    return fs;
}

FileSystem ntfs_at(const unsigned char* s, std::uint64_t len)
{
    if (!signed_boot_sector(s, len) || std::memcmp(s + 3, "NTFS    ", 8) != 0)
        return {};
    // Its last sector holds the backup boot sector, past the count.
    const unsigned bytes = le16(s + 11);
    const std::uint64_t total = le64(s + 40);
    const bool sector_size = bytes >= 256 && bytes <= 4096 && (bytes & (bytes - 1)) == 0;
    return sector_size && total != UINT64_MAX ? fs_sized(FsKind::ntfs, total + 1, bytes) : FileSystem{};
}

FileSystem fat_at(const unsigned char* s, std::uint64_t len)
{
    if (!signed_boot_sector(s, len) || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
        std::memcmp(s + 3, "NTFS    ", 8) == 0 || !file_system_boot_sector(s))
        return {};
    // A FAT32 BIOS parameter block (no 16-bit FAT size) is FAT32 whatever its count of clusters,
    // as mkfs.fat -F 32 makes it; else the kind follows from the count of data clusters.
    const unsigned bytes = le16(s + 11);
    const std::uint64_t total = le16(s + 19) != 0 ? le16(s + 19) : le32(s + 32);
    const bool fat32_shape = le16(s + 22) == 0;
    const std::uint64_t fat_sectors = fat32_shape ? le32(s + 36) : le16(s + 22);
    const std::uint64_t meta = le16(s + 14) + s[16] * fat_sectors + (le16(s + 17) * 32ull + bytes - 1) / bytes;
    if (total <= meta)
        return {};
    const std::uint64_t clusters = (total - meta) / s[13];
    const FsKind kind = fat32_shape || clusters >= 65525 ? FsKind::fat32
                        : clusters < 4085                ? FsKind::fat12
                                                         : FsKind::fat16;
    FileSystem fs = fs_sized(kind, total, bytes);
    if (fs.kind == FsKind::none)
        return fs;
    // The dirty bit of the BIOS parameter block's flags byte (FAT32's at 65, else at 37).
    fs.clean = (s[kind == FsKind::fat32 ? 65 : 37] & 0x01) == 0;
    return fs;
}

FileSystem iso9660_at(const unsigned char* p, std::uint64_t len)
{
    // Its primary volume descriptor at 32 KiB, its size in logical blocks.
    const unsigned char* v = p + 32768;
    if (len >= 32768 + 2048 && v[0] == 1 && std::memcmp(v + 1, "CD001", 5) == 0 && v[6] == 1)
        return fs_sized(FsKind::iso9660, le32(v + 80), le16(v + 128));
    return {};
}

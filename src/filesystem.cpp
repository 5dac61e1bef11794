// File systems known by their first bytes: FAT12/16/32, exFAT and NTFS by the boot sector,
// ext2/3/4 by the superblock, ISO 9660 by its volume descriptor; their kind and size. Free of I/O.
#include "filesystem.h"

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

const char* fs_name(FsKind kind)
{
    switch (kind) {
    case FsKind::fat12: return "FAT12";
    case FsKind::fat16: return "FAT16";
    case FsKind::fat32: return "FAT32";
    case FsKind::exfat: return "exFAT";
    case FsKind::ntfs: return "NTFS";
    case FsKind::ext2: return "ext2";
    case FsKind::ext3: return "ext3";
    case FsKind::ext4: return "ext4";
    case FsKind::iso9660: return "ISO 9660";
    case FsKind::none: break;
    }
    return "no";
}

// A file system of count units of unit bytes; none when that overflows or is empty.
static FileSystem sized(FsKind kind, std::uint64_t count, std::uint64_t unit)
{
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, unit, &bytes) || bytes == 0)
        return {};
    return {kind, bytes, unit};
}

// A FAT, exFAT or NTFS boot sector (ending in 0x55 0xAA) at s, with its size.
static FileSystem boot_sector_file_system(const unsigned char* s)
{
    if (s[510] != 0x55 || s[511] != 0xAA)
        return {};
    const unsigned bytes = le16(s + 11);
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0)
        return s[108] >= 9 && s[108] <= 12 ? sized(FsKind::exfat, le64(s + 72), 1ull << s[108]) : FileSystem{};
    if (!file_system_boot_sector(s))
        return {};
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
        // Its last sector holds the backup boot sector, past the count.
        const std::uint64_t total = le64(s + 40);
        const bool sector_size = bytes >= 256 && bytes <= 4096 && (bytes & (bytes - 1)) == 0;
        return sector_size && total != UINT64_MAX ? sized(FsKind::ntfs, total + 1, bytes) : FileSystem{};
    }
    // FAT: a FAT32 BIOS parameter block (no 16-bit FAT size) is FAT32 whatever its count of
    // clusters, as mkfs.fat -F 32 makes it; else the kind follows from the count of data clusters.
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
    return sized(kind, total, bytes);
}

// An ext2, ext3 or ext4 superblock at s (the file system's byte 1024), with its size.
static FileSystem ext_file_system(const unsigned char* s)
{
    const std::uint32_t log_block = le32(s + 24), compat = le32(s + 0x5C), incompat = le32(s + 0x60),
                        ro_compat = le32(s + 0x64);
    if (le16(s + 56) != 0xEF53 || log_block > 6)
        return {};
    // 64bit: the count's high half; extents, 64bit or flex_bg, or huge_file, gdt_csum,
    // dir_nlink, extra_isize or metadata_csum make ext4; a journal without them ext3.
    const std::uint64_t blocks = le32(s + 4) | (incompat & 0x80 ? static_cast<std::uint64_t>(le32(s + 0x150)) << 32 : 0);
    const FsKind kind = (incompat & 0x2C0) != 0 || (ro_compat & 0x478) != 0 ? FsKind::ext4
                        : (compat & 0x4) != 0                               ? FsKind::ext3
                                                                            : FsKind::ext2;
    return sized(kind, blocks, 1024ull << log_block);
}

FileSystem file_system_at(const unsigned char* p, std::uint64_t len)
{
    if (len >= 512) {
        if (FileSystem fs = boot_sector_file_system(p); fs.kind != FsKind::none)
            return fs;
    }
    if (len >= 2048) {
        if (FileSystem fs = ext_file_system(p + 1024); fs.kind != FsKind::none)
            return fs;
    }
    // ISO 9660: its primary volume descriptor at 32 KiB, its size in logical blocks.
    const unsigned char* v = p + 32768;
    if (len >= 32768 + 2048 && v[0] == 1 && std::memcmp(v + 1, "CD001", 5) == 0 && v[6] == 1)
        return sized(FsKind::iso9660, le32(v + 80), le16(v + 128));
    return {};
}

// File systems known by their first bytes, and their own size. Free of I/O.
#pragma once

#include <cstdint>

// File systems known by their boot sector or superblock.
enum class FsKind { none, fat12, fat16, fat32, exfat, ntfs, ext2, ext3, ext4, iso9660 };

// The name of a file system kind as the report prints it ("FAT32", "ext4", "ISO 9660").
const char* fs_name(FsKind kind);

// A file system's kind and its own size in bytes (kind none: not one known).
struct FileSystem {
    FsKind kind = FsKind::none;
    std::uint64_t bytes = 0;
    std::uint64_t unit = 0;  // bytes of the units its size counts in (ext: its block size)
};

// The file system whose first len bytes are at p, by its boot sector, its ext superblock or
// its ISO 9660 volume descriptor; none when the bytes show none or its size overflows.
FileSystem file_system_at(const unsigned char* p, std::uint64_t len);

// True for the boot sector of a file system that has no partition table: FAT with its BIOS
// parameter block, NTFS, exFAT.
bool file_system_boot_sector(const unsigned char* s);

// The file systems known by their boot sector (FAT12/16/32, exFAT, NTFS) and ISO 9660 by its
// volume descriptor: their kind and size, from their first bytes. Free of I/O.
#pragma once

#include <cstdint>

#include "fs/kind.h"

// True for the boot sector of a file system that has no partition table: FAT with its BIOS
// parameter block, NTFS, exFAT.
bool file_system_boot_sector(const unsigned char* s);

// The file system of each kind whose first len bytes are at p; kind none when not one of it.
FileSystem fat_at(const unsigned char* p, std::uint64_t len);
FileSystem exfat_at(const unsigned char* p, std::uint64_t len);
FileSystem ntfs_at(const unsigned char* p, std::uint64_t len);
FileSystem iso9660_at(const unsigned char* p, std::uint64_t len);

// A file system of count units of unit bytes; none when that overflows or is empty.
FileSystem fs_sized(FsKind kind, std::uint64_t count, std::uint64_t unit);

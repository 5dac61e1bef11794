// The table of the kinds of file system and what each offers; the first kind whose recogniser
// knows a file system's first bytes is its kind.
#include "fs/fs.h"

#include <cerrno>
#include <cstring>

#include "fs/exfat.h"
#include "fs/ext.h"
#include "fs/fat.h"
#include "fs/ntfs.h"
#include "fs/recognise.h"
#include "fs/swap.h"

// The free runs of each kind read through FsBytes, as the table's entries take them.
static FreeListing fat_source_free_runs(const FsSource& source, FreeRunSink sink, void* context)
{
    return fat_free_runs(source.bytes, sink, context);
}

static FreeListing exfat_source_free_runs(const FsSource& source, FreeRunSink sink, void* context)
{
    return exfat_free_runs(source.bytes, sink, context);
}

// An NTFS that its tools have just checked (ntfsresize, which marks it dirty) is at rest.
static FreeListing ntfs_source_free_runs(const FsSource& source, FreeRunSink sink, void* context)
{
    return source.checked ? ntfs_resized_free_runs(source.bytes, sink, context)
                          : ntfs_free_runs(source.bytes, sink, context);
}

static FreeListing swap_source_free_runs(const FsSource& source, FreeRunSink sink, void* context)
{
    return swap_free_runs(source.bytes, sink, context);
}

// Reads from the len bytes at p (FsBytes' read over memory).
struct Memory {
    const unsigned char* p;
    std::uint64_t len;
};

static int read_memory(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    const Memory& m = *static_cast<const Memory*>(context);
    if (off > m.len || n > m.len - off)
        return EIO;
    std::memcpy(buf, m.p + off, n);
    return 0;
}

// A swap area (or a hibernation image in one) whose first len bytes are at p, by the signature
// at the end of its first page; its size is not read (0).
static FileSystem swap_at(const unsigned char* p, std::uint64_t len)
{
    Memory m{p, len};
    FileSystem fs;
    if (swap_recognise(FsBytes{&m, read_memory, len}) != nullptr)
        fs.kind = FsKind::swap;
    return fs;
}

// The kinds, a boot sector's first (one with 0x55 0xAA and a FAT, exFAT or NTFS name is one of
// them), then the ext superblock at byte 1024, then ISO 9660's descriptor at 32 KiB, then a swap
// area's signature at the end of its first page (the last: file_system_at does not ask it).
static const FsType TYPES[] = {
    {{FsKind::exfat, FsKind::none}, exfat_at, exfat_source_free_runs, nullptr, nullptr},
    {{FsKind::ntfs, FsKind::none}, ntfs_at, ntfs_source_free_runs, ntfs_shrink_min, ntfs_shrink_to},
    {{FsKind::fat12, FsKind::fat16, FsKind::fat32, FsKind::none}, fat_at, fat_source_free_runs, nullptr, nullptr},
    {{FsKind::ext2, FsKind::ext3, FsKind::ext4, FsKind::none}, ext_at, ext_source_free_runs, ext_shrink_min,
     ext_shrink_to},
    {{FsKind::iso9660, FsKind::none}, iso9660_at, nullptr, nullptr, nullptr},
    {{FsKind::swap, FsKind::none}, swap_at, swap_source_free_runs, nullptr, nullptr},
};

const FsType* fs_types(int* n)
{
    *n = static_cast<int>(sizeof TYPES / sizeof TYPES[0]);
    return TYPES;
}

const FsType* fs_type(FsKind kind)
{
    if (kind == FsKind::none)
        return nullptr;
    for (const FsType& type : TYPES)
        for (int i = 0; i < 4 && type.kinds[i] != FsKind::none; ++i)
            if (type.kinds[i] == kind)
                return &type;
    return nullptr;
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
    case FsKind::swap: return "swap";
    case FsKind::none: break;
    }
    return "no";
}

FileSystem file_system_at(const unsigned char* p, std::uint64_t len)
{
    // A swap area is no file system of the report's.
    for (const FsType& type : TYPES)
        if (type.kinds[0] != FsKind::swap)
            if (FileSystem fs = type.recognise(p, len); fs.kind != FsKind::none)
                return fs;
    return {};
}

// The table of the kinds of file system and what each offers; the first kind whose recogniser
// knows a file system's first bytes is its kind.
#include "fs/fs.h"

#include "fs/ext.h"
#include "fs/recognise.h"

// The kinds, a boot sector's first (one with 0x55 0xAA and a FAT, exFAT or NTFS name is one of
// them), then the ext superblock at byte 1024, then ISO 9660's descriptor at 32 KiB.
static const FsType TYPES[] = {
    {{FsKind::exfat, FsKind::none}, exfat_at, nullptr, nullptr, nullptr},
    {{FsKind::ntfs, FsKind::none}, ntfs_at, nullptr, nullptr, nullptr},
    {{FsKind::fat12, FsKind::fat16, FsKind::fat32, FsKind::none}, fat_at, nullptr, nullptr, nullptr},
    {{FsKind::ext2, FsKind::ext3, FsKind::ext4, FsKind::none}, ext_at, ext_source_free_runs, ext_shrink_min,
     ext_shrink_to},
    {{FsKind::iso9660, FsKind::none}, iso9660_at, nullptr, nullptr, nullptr},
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
    case FsKind::none: break;
    }
    return "no";
}

FileSystem file_system_at(const unsigned char* p, std::uint64_t len)
{
    for (const FsType& type : TYPES)
        if (FileSystem fs = type.recognise(p, len); fs.kind != FsKind::none)
            return fs;
    return {};
}

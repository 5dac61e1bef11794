// The file systems' seam: the table of kinds, each with the calls it offers (recognise, free runs,
// shrink), and the kind of a file system found by its first bytes. A kind is added by a file of
// its own beside ext.cpp and one entry in the table (fs.cpp).
#pragma once

#include <cstdint>

#include "fs/kind.h"
#include "fs/recognise.h"

// The name of a file system kind as the report prints it ("FAT32", "ext4", "ISO 9660").
const char* fs_name(FsKind kind);

// The kinds, in the order in which their recognisers are asked; n gets how many.
const FsType* fs_types(int* n);

// The entry of kind in the table; nullptr for none.
const FsType* fs_type(FsKind kind);

// The file system whose first len bytes are at p, by its boot sector, its ext superblock or
// its ISO 9660 volume descriptor; none when the bytes show none or its size overflows.
FileSystem file_system_at(const unsigned char* p, std::uint64_t len);

// The free clusters of FAT12, FAT16 and FAT32 file systems, from the FAT, as runs of
// bytes. Reads only through FsBytes, so tests can feed it bytes.
#pragma once

#include "fs/free.h"
#include "fs/listing.h"

// The kind of the FAT file system whose boot sector is at fs's first byte, as the report names
// it ("FAT12", "FAT16", "FAT32"), or nullptr when there is none (or its boot sector can't be read).
const char* fat_recognise(const FsBytes& fs);

// Gives sink the free clusters of the FAT file system at fs's first byte (entries 0 of the first
// FAT, or of FAT32's active one when it doesn't mirror them) as ascending merged runs of bytes:
// cluster n is at the data region's start + (n - 2) x the cluster size. Boot sectors, reserved
// sectors, the FATs and FAT12/16's root directory never are in a run. Nothing is given unless
// the volume fits in fs.size (else too_big), is at rest (the boot sector's dirty flag clear and,
// on FAT16/32, FAT[1]'s clean-shutdown bit set; else dirty), and its map is sound (a sane BIOS
// parameter block, FAT[0] holding its media byte, a FAT long enough for every cluster, every
// entry free, bad, an end of chain or a cluster of the volume; else bad_map). On failed, the
// runs given before the error stand.
FreeListing fat_free_runs(const FsBytes& fs, FreeRunSink sink, void* context);

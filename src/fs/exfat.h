// The free clusters of exFAT file systems, from the allocation bitmap, as runs of bytes. Reads
// only through FsBytes, so tests can feed it bytes.
#pragma once

#include "fs/free.h"
#include "fs/listing.h"

// "exFAT" when an exFAT boot sector is at fs's first byte, else nullptr.
const char* exfat_recognise(const FsBytes& fs);

// Gives sink the clusters of the exFAT file system at fs's first byte whose bit in the
// allocation bitmap of the active FAT is clear, as ascending merged runs of bytes (cluster n is
// at the cluster heap's start + (n - 2) x the cluster size); nothing outside the heap is ever in
// a run. Nothing is given unless the volume fits in fs.size (else too_big), VolumeDirty is clear
// (else dirty), and its map is sound (else bad_map): a sane boot sector whose boot region
// checksum matches, the bitmap found through the root directory's entry along a whole FAT chain,
// at least ClusterCount bits long, with the bits of its own clusters and the root directory's
// set. On failed, the runs given before the error stand.
FreeListing exfat_free_runs(const FsBytes& fs, FreeRunSink sink, void* context);

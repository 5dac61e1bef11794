// ext2, ext3 and ext4: known by the superblock, their free blocks from their block bitmaps (read
// with libext2fs, a library, on Linux only), and their shrink by e2fsck and resize2fs as child
// processes. The parts that decide (which groups count, what is clean, the runs merged) are free
// of I/O.
#pragma once

#include <cstdint>

#include "fs/free.h"
#include "fs/kind.h"

// The ext2, ext3 or ext4 file system whose first len bytes are at p (its superblock at byte 1024),
// with its size and whether its superblock says it is clean (ext_clean); none when not one.
FileSystem ext_at(const unsigned char* p, std::uint64_t len);

// What listing an ext file system's free blocks came to (ext_free_runs).
enum class FreeList {
    listed,     // every free run was given to the sink
    not_clean,  // the file system is not clean, or its metadata does not read as valid (a
                //   checksum, a bitmap's place): nothing was given
    not_ext,    // no ext2, ext3 or ext4 file system that the library reads is there
    too_big,    // it reaches past the bytes it may take
    not_built,  // the tool was built without libext2fs (Windows)
    failed,     // reading it failed, or the sink stopped it: error says why
};

struct FreeRuns {
    FreeList status = FreeList::failed;
    int error = 0;            // failed: an error code (an errno value, or the sink's)
    std::uint64_t bytes = 0;  // the bytes in the runs given
};

// Reads the block bitmaps of the ext2/3/4 file system at byte offset of the file (or device) at
// path, only reading, and gives its free runs to sink: the clear bits of the block bitmap as the
// library reads it (BLOCK_UNINIT groups free but for their own metadata), from s_first_data_block
// up to the block count (ext_group_runs). Only for a file
// system no longer than limit bytes (else too_big) that is clean: checked (e2fsck has just
// checked it) or as its superblock says (ext_clean). Nothing is given before it is known to be
// clean and every bitmap has been read and checked, so a sink may act on each run
// at once; on failed, the runs given before the error stand.
FreeRuns ext_free_runs(const char* path, std::uint64_t offset, std::uint64_t limit, bool checked,
                       FreeRunSink sink, void* context);

// ext_free_runs of source (its path and offset, at most source.bytes.size bytes), as the table of
// kinds gives a listing: not_clean as dirty (its metadata damaged too), not_ext as not_kind,
// not_built as failed with ENOSYS.
FreeListing ext_source_free_runs(const FsSource& source, FreeRunSink sink, void* context);

// True when e2fsck and resize2fs are found (find_program); never on Windows.
bool ext_tools_found();

// e2fsck -f -y on the file system of job (prints that it mended it), then resize2fs -P's
// smallest size in blocks into *smallest. Returns Exit::ok, or Exit::failed (or Exit::stopped) after
// reporting why: a tool not found, not started or not ending, or failing.
Exit ext_shrink_min(const FsShrink& job, std::uint64_t* smallest);

// resize2fs to blocks on the file system of job; its bytes afterwards (blocks of job.unit) into
// *bytes. Returns as ext_shrink_min.
Exit ext_shrink_to(const FsShrink& job, std::uint64_t blocks, std::uint64_t* bytes);

// The deciding parts, free of I/O.

// Superblock fields that tell whether a file system is clean.
constexpr std::uint16_t EXT_STATE_VALID = 0x0001;            // s_state: unmounted cleanly
constexpr std::uint16_t EXT_STATE_ERROR = 0x0002;            // s_state: errors detected
constexpr std::uint32_t EXT_INCOMPAT_RECOVER = 0x0004;       // s_feature_incompat: journal needs recovery

// True when the free blocks of a file system may be trusted: checked (e2fsck has just checked
// it), or its s_state says valid without errors and s_feature_incompat needs no journal recovery.
bool ext_clean(std::uint16_t state, std::uint32_t incompat, bool checked);

// A file system's geometry, as the superblock gives it.
struct ExtGeometry {
    std::uint64_t blocks = 0;             // s_blocks_count
    std::uint32_t first_data_block = 0;   // s_first_data_block
    std::uint32_t block_size = 0;         // bytes of a block
    std::uint32_t cluster_blocks = 1;     // blocks of an allocation cluster (bigalloc; else 1)
    std::uint32_t clusters_per_group = 0; // bits of a group's block bitmap
};

// Adds the free runs of group g, whose block bitmap as the library reads it is the bits at bitmap
// (a set bit: a cluster in use; a BLOCK_UNINIT group's own metadata set, the rest clear), to
// merge: none before first_data_block or past the block count. Returns 0 or the sink's error code.
int ext_group_runs(const ExtGeometry& geometry, std::uint32_t g, const unsigned char* bitmap, RunMerge& merge);

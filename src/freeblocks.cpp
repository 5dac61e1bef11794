// The free blocks of ext2, ext3 and ext4 file systems, from their block bitmaps, and the copy's
// free blocks punched as holes. libext2fs is called here only; without it (Windows) the listing
// says that it is not built.
#include "freeblocks.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#ifdef SECTRAIL_EXT2FS
#include <ext2fs/ext2fs.h>
#endif

bool ext_clean(std::uint16_t state, std::uint32_t incompat, bool checked)
{
    if (checked)
        return true;
    return (state & EXT_STATE_VALID) != 0 && (state & EXT_STATE_ERROR) == 0 &&
           (incompat & EXT_INCOMPAT_RECOVER) == 0;
}

int ext_group_runs(const ExtGeometry& geometry, std::uint32_t g, std::uint16_t flags,
                   const unsigned char* bitmap, RunMerge& merge)
{
    if (geometry.uninit_valid && (flags & EXT_BG_BLOCK_UNINIT) != 0)
        return 0;
    const std::uint64_t cluster = geometry.cluster_blocks;
    const std::uint64_t first = geometry.first_data_block +
                                static_cast<std::uint64_t>(g) * geometry.clusters_per_group * cluster;
    const std::uint64_t bs = geometry.block_size;
    std::uint32_t i = 0;
    while (i < geometry.clusters_per_group) {
        // A run of clear bits [i, j): clusters not in use.
        while (i < geometry.clusters_per_group && (bitmap[i / 8] >> (i % 8) & 1) != 0)
            ++i;
        std::uint32_t j = i;
        while (j < geometry.clusters_per_group && (bitmap[j / 8] >> (j % 8) & 1) == 0)
            ++j;
        if (i == j)
            break;
        // From first_data_block on by their numbering; never past the block count.
        std::uint64_t begin = first + i * cluster, end = first + j * cluster;
        if (end > geometry.blocks)
            end = geometry.blocks;
        if (begin < end)
            if (int err = run_add(merge, begin * bs, end * bs); err != 0)
                return err;
        i = j;
    }
    return 0;
}

#ifdef SECTRAIL_EXT2FS

// An errno value for an error of the library: its own codes (the file system's metadata) as
// EUCLEAN, as the kernel reports a damaged file system.
static int ext_errno(errcode_t code)
{
    if (code == EXT2_ET_NO_MEMORY)
        return ENOMEM;
    if (code > 0 && code < 4096)
        return static_cast<int>(code);
    return EUCLEAN;
}

// True for the library's codes that say the bytes hold no file system it reads (an external
// journal's device is an unsupported feature).
static bool not_ext_code(errcode_t code)
{
    return code == EXT2_ET_BAD_MAGIC || code == EXT2_ET_UNSUPP_FEATURE || code == EXT2_ET_REV_TOO_HIGH ||
           code == EXT2_ET_CORRUPT_SUPERBLOCK || code == EXT2_ET_UNEXPECTED_BLOCK_SIZE ||
           code == EXT2_ET_SHORT_READ;
}

// The library's codes that say the metadata of a file system it reads is damaged.
static bool damaged_code(errcode_t code)
{
    return code >= EXT2_ET_BASE && code < EXT2_ET_BASE + 256 && code != EXT2_ET_NO_MEMORY;
}

// The geometry of the open file system fs.
static ExtGeometry geometry_of(ext2_filsys fs)
{
    ExtGeometry geometry;
    geometry.blocks = ext2fs_blocks_count(fs->super);
    geometry.first_data_block = fs->super->s_first_data_block;
    geometry.block_size = fs->blocksize;
    geometry.cluster_blocks = 1u << fs->cluster_ratio_bits;
    geometry.clusters_per_group = EXT2_CLUSTERS_PER_GROUP(fs->super);
    geometry.uninit_valid = ext2fs_has_group_desc_csum(fs) != 0;
    return geometry;
}

// Reads the block bitmap of group g into bitmap (a block's bytes) and checks it. Returns 0 or a
// library code.
static errcode_t read_group_bitmap(ext2_filsys fs, dgrp_t g, unsigned char* bitmap)
{
    const blk64_t at = ext2fs_block_bitmap_loc(fs, g);
    if (at < fs->super->s_first_data_block || at >= ext2fs_blocks_count(fs->super))
        return EXT2_ET_GDESC_BAD_BLOCK_MAP;
    if (errcode_t code = io_channel_read_blk64(fs->io, at, 1, bitmap); code != 0)
        return code;
    const int size = static_cast<int>(EXT2_CLUSTERS_PER_GROUP(fs->super) / 8);
    if (!ext2fs_block_bitmap_csum_verify(fs, g, reinterpret_cast<char*>(bitmap), size))
        return EXT2_ET_BLOCK_BITMAP_CSUM_INVALID;
    return 0;
}

// Lists the free runs of the open, clean file system fs into sink: first every bitmap read
// and checked, then read again and listed, so that a damaged one gives nothing.
static FreeRuns list_runs(ext2_filsys fs, FreeRunSink sink, void* context)
{
    const ExtGeometry geometry = geometry_of(fs);
    if (geometry.clusters_per_group == 0 || geometry.clusters_per_group / 8 > geometry.block_size)
        return {FreeList::not_clean, 0, 0};
    std::vector<unsigned char> bitmap(geometry.block_size);
    RunMerge merge{0, 0, 0, sink, context};
    for (int pass = 0; pass < 2; ++pass) {
        for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
            const std::uint16_t flags = ext2fs_bg_flags(fs, g);
            if (geometry.uninit_valid && (flags & EXT_BG_BLOCK_UNINIT) != 0)
                continue;
            if (errcode_t code = read_group_bitmap(fs, g, bitmap.data()); code != 0) {
                if (pass == 0 && damaged_code(code))
                    return {FreeList::not_clean, 0, 0};
                return {FreeList::failed, ext_errno(code), merge.bytes};
            }
            if (pass == 1)
                if (int err = ext_group_runs(geometry, g, flags, bitmap.data(), merge); err != 0)
                    return {FreeList::failed, err, merge.bytes};
        }
    }
    if (int err = run_flush(merge); err != 0)
        return {FreeList::failed, err, merge.bytes};
    return {FreeList::listed, 0, merge.bytes};
}

FreeRuns ext_free_runs(const char* path, std::uint64_t offset, std::uint64_t limit, bool checked,
                       FreeRunSink sink, void* context)
{
    char options[40];
    std::snprintf(options, sizeof options, "offset=%llu", static_cast<unsigned long long>(offset));
    ext2_filsys fs = nullptr;
    const errcode_t code = ext2fs_open2(path, options, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
    if (code != 0) {
        if (not_ext_code(code))
            return {FreeList::not_ext, 0, 0};
        if (damaged_code(code))
            return {FreeList::not_clean, 0, 0};
        return {FreeList::failed, ext_errno(code), 0};
    }
    FreeRuns runs;
    const std::uint64_t blocks = ext2fs_blocks_count(fs->super);
    if (blocks > limit / fs->blocksize)
        runs = {FreeList::too_big, 0, 0};
    else if (!ext_clean(fs->super->s_state, fs->super->s_feature_incompat, checked))
        runs = {FreeList::not_clean, 0, 0};
    else
        runs = list_runs(fs, sink, context);
    ext2fs_close_free(&fs);
    return runs;
}

#else

FreeRuns ext_free_runs(const char*, std::uint64_t, std::uint64_t, bool, FreeRunSink, void*)
{
    return {FreeList::not_built, 0, 0};
}

#endif

// Where the punches of one file system go: the copy, and the file system's first byte in it.
struct PunchSink {
    ImageWriter* writer = nullptr;
    std::uint64_t at = 0;
    bool unsupported = false;  // the copy's file system can't punch holes
};

// Punches the free run [begin, end) of the file system; EOPNOTSUPP stops the listing, as
// unsupported.
static int punch_run(void* context, std::uint64_t begin, std::uint64_t end)
{
    PunchSink& punch = *static_cast<PunchSink*>(context);
    const int err = punch_hole(*punch.writer, punch.at + begin, end - begin);
    if (err == EOPNOTSUPP)
        punch.unsupported = true;
    return err;
}

// Punches the free runs of the file system at byte at of the copy, of at most limit bytes, into
// done. Returns false when done is final: an error, or no punching possible.
static bool punch_one(ImageWriter& writer, const char* path, std::uint64_t at, std::uint64_t limit, bool checked,
                      Punched& done)
{
    PunchSink sink{&writer, at, false};
    const FreeRuns runs = ext_free_runs(path, at, limit, checked, punch_run, &sink);
    if (sink.unsupported)
        return false;
    if (runs.status == FreeList::failed) {
        done.error = runs.error;
        done.bytes += runs.bytes;
        return false;
    }
    if (runs.status == FreeList::listed) {
        done.bytes += runs.bytes;
        ++done.filesystems;
    } else if (runs.status == FreeList::not_clean) {
        ++done.not_clean;
    }
    return runs.status != FreeList::not_built;
}

Punched punch_free_blocks(ImageWriter& writer, const char* path, const Layout& layout, std::uint64_t length,
                          int checked, int skip)
{
    Punched done;
    if (layout.kind == TableKind::none) {
        if (layout.parts_end != UINT64_MAX && skip != 0)
            punch_one(writer, path, 0, length, checked == 0, done);
        return done;
    }
    for (std::uint32_t i = 0; i < layout_entries(layout); ++i) {
        const int number = static_cast<int>(i) + 1;
        std::uint64_t begin = 0, end = 0;
        if (number == skip || !layout_partition_bytes(layout, i, &begin, &end) || end > length || begin >= end)
            continue;
        if (!punch_one(writer, path, begin, end - begin, number == checked, done))
            break;
    }
    return done;
}

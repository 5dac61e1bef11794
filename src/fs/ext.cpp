// ext2, ext3 and ext4: the superblock, the free blocks from the block bitmaps, and the shrink by
// e2fsck and resize2fs. libext2fs is called here only; without it (Windows) the listing says that
// it is not built.
#include "fs/ext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "fs/recognise.h"
#include "fs/tool.h"
#include "platform.h"

#ifdef SECTRAIL_EXT2FS
#include <ext2fs/ext2fs.h>
#endif

FileSystem ext_at(const unsigned char* p, std::uint64_t len)
{
    if (len < 2048)
        return {};
    const unsigned char* s = p + 1024;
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
    FileSystem fs = fs_sized(kind, blocks, 1024ull << log_block);
    if (fs.kind != FsKind::none)
        fs.clean = ext_clean(le16(s + 58), incompat, false);
    return fs;
}

bool ext_clean(std::uint16_t state, std::uint32_t incompat, bool checked)
{
    if (checked)
        return true;
    return (state & EXT_STATE_VALID) != 0 && (state & EXT_STATE_ERROR) == 0 &&
           (incompat & EXT_INCOMPAT_RECOVER) == 0;
}

int ext_group_runs(const ExtGeometry& geometry, std::uint32_t g, const unsigned char* bitmap, RunMerge& merge)
{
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
    return geometry;
}

// Lists the free runs of the open, clean file system fs into sink, from its block bitmap as the
// library reads it: a BLOCK_UNINIT group's own metadata (superblock copy, descriptors, bitmaps,
// inode table) in use and the rest free. Every bitmap is read and checked before the first run,
// so that a damaged one gives nothing.
static FreeRuns list_runs(ext2_filsys fs, FreeRunSink sink, void* context)
{
    const ExtGeometry geometry = geometry_of(fs);
    if (geometry.clusters_per_group == 0 || geometry.clusters_per_group / 8 > geometry.block_size)
        return {FreeList::not_clean, 0, 0};
    if (errcode_t code = ext2fs_read_block_bitmap(fs); code != 0)
        return damaged_code(code) ? FreeRuns{FreeList::not_clean, 0, 0} : FreeRuns{FreeList::failed, ext_errno(code), 0};
    std::vector<unsigned char> bitmap(geometry.block_size);
    RunMerge merge{0, 0, 0, sink, context};
    const std::uint64_t first = EXT2FS_B2C(fs, fs->super->s_first_data_block);
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        const std::uint64_t at = first + static_cast<std::uint64_t>(g) * geometry.clusters_per_group;
        if (errcode_t code = ext2fs_get_block_bitmap_range2(fs->block_map, at, geometry.clusters_per_group,
                                                            bitmap.data());
            code != 0)
            return {FreeList::failed, ext_errno(code), merge.bytes};
        if (int err = ext_group_runs(geometry, g, bitmap.data(), merge); err != 0)
            return {FreeList::failed, err, merge.bytes};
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

FreeListing ext_source_free_runs(const FsSource& source, FreeRunSink sink, void* context)
{
    if (source.path == nullptr)
        return FreeListing{FreeState::failed, ENOSYS, 0};  // no path for the library to open
    const FreeRuns runs = ext_free_runs(source.path, source.offset, source.bytes.size, source.checked, sink, context);
    FreeListing listing{FreeState::failed, runs.error, runs.bytes};
    switch (runs.status) {
    case FreeList::listed: listing.state = FreeState::listed; break;
    case FreeList::not_clean: listing.state = FreeState::dirty; break;
    case FreeList::not_ext: listing.state = FreeState::not_kind; break;
    case FreeList::too_big: listing.state = FreeState::too_big; break;
    case FreeList::not_built: listing.error = ENOSYS; break;
    case FreeList::failed: break;
    }
    return listing;
}

bool ext_tools_found()
{
    static char path[PATH_BYTES];
    return find_program("e2fsck", path, sizeof path) && find_program("resize2fs", path, sizeof path);
}

// e2fsck -f -y on the file system of job; prints that it mended it. Returns Exit::ok, or as
// run_child, or Exit::failed after reporting a file system it could not mend.
static Exit check_fs(const FsShrink& job)
{
    const char* const argv[] = {"e2fsck", "-f", "-y", job.path, nullptr};
    ChildRun run;
    if (Exit status = run_tool_child("e2fsck", argv, "Checking the file system of the copy with e2fsck", job, &run);
        status != Exit::ok)
        return status;
    if (run.status >= 4)
        return tool_failed("e2fsck could not mend the file system", run);
    if (run.status != 0)
        std::printf(" - e2fsck mended the %s of the copy\n", job.words);
    return Exit::ok;
}

Exit ext_shrink_min(const FsShrink& job, std::uint64_t* smallest)
{
    if (Exit status = check_fs(job); status != Exit::ok)
        return status;
    const char* const argv[] = {"resize2fs", "-P", job.path, nullptr};
    ChildRun run;
    if (Exit status = run_tool_child("resize2fs", argv, nullptr, job, &run); status != Exit::ok)
        return status;
    if (run.status != 0)
        return tool_failed("resize2fs could not tell the file system's smallest size", run);
    static const char key[] = "minimum size of the filesystem: ";
    const char* at = std::strstr(run.output.text, key);
    char* end = nullptr;
    if (at != nullptr)
        *smallest = std::strtoull(at + sizeof key - 1, &end, 10);
    if (at == nullptr || end == at + sizeof key - 1)
        return tool_failed("resize2fs gave no smallest size", run);
    return Exit::ok;
}

Exit ext_shrink_to(const FsShrink& job, std::uint64_t blocks, std::uint64_t* bytes)
{
    *bytes = blocks * job.unit;
    char count[32];
    std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(blocks));
    const char* const argv[] = {"resize2fs", job.path, count, nullptr};
    ChildRun run;
    if (Exit status = run_tool_child("resize2fs", argv, "Shrinking the file system of the copy with resize2fs", job, &run);
        status != Exit::ok)
        return status;
    return run.status == 0 ? Exit::ok : tool_failed("resize2fs could not shrink the file system", run);
}

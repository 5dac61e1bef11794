// -minimize, the deciding part: the last partition's ext2/3/4 or NTFS file system, its new size, and the
// writes that end its partition with it. Free of I/O.
#include "shrink.h"

#include <cstring>

#include "bytes.h"

ShrinkTarget last_partition(const Layout& layout, std::uint64_t length)
{
    ShrinkTarget target;
    if (layout.kind == TableKind::none) {
        // A protective MBR whose GPT can't be read leaves the partitions reaching anywhere.
        if (layout.parts_end != UINT64_MAX)
            target = ShrinkTarget{ShrinkWhy::ok, 0, 0, length, {}};
        return target;
    }
    target.why = ShrinkWhy::no_partition;
    std::uint64_t last_end = 0;
    for (std::uint32_t i = 0; i < layout_entries(layout); ++i) {
        std::uint64_t begin = 0, end = 0;
        if (layout_partition_bytes(layout, i, &begin, &end) && end > last_end) {
            last_end = end;
            target = ShrinkTarget{ShrinkWhy::ok, static_cast<int>(i) + 1, begin, end - begin, {}};
        }
    }
    return target;
}

// The bytes the layout kept of partition number's start (the head for 0), and their length in
// *len; nullptr when it kept none whole.
static const unsigned char* kept_start(const Layout& layout, int number, std::uint64_t* len)
{
    if (number == 0) {
        *len = layout.head_len;
        return layout.head;
    }
    const std::uint64_t unit = layout.kind == TableKind::gpt ? layout.gpt.lba : layout.mbr.unit;
    for (int i = 0; i < layout.probes.count; ++i) {
        const Probe& probe = layout.probes.probe[i];
        if (probe.number == number && probe.unit == unit && probe.got == PROBE_BYTES) {
            *len = PROBE_BYTES;
            return probe.bytes;
        }
    }
    return nullptr;
}

ShrinkTarget shrink_target(const Layout& layout, std::uint64_t length, const unsigned char* start,
                           std::uint64_t len)
{
    ShrinkTarget target = last_partition(layout, length);
    if (target.why != ShrinkWhy::ok)
        return target;
    if (target.begin > length || target.bytes > length - target.begin) {
        target.why = ShrinkWhy::cut_short;
        return target;
    }
    if (start == nullptr)
        start = kept_start(layout, target.number, &len);
    target.fs = start != nullptr ? file_system_at(start, len) : FileSystem{};
    const FsType* type = fs_type(target.fs.kind);
    if (type == nullptr || type->shrink_to == nullptr)
        target.why = ShrinkWhy::not_ext;
    else if (target.fs.bytes > target.bytes)
        target.why = target.number == 0 ? ShrinkWhy::cut_short : ShrinkWhy::too_big;
    return target;
}

std::uint64_t shrink_size(std::uint64_t min_blocks, std::uint64_t keepfree_mib, std::uint64_t block_size,
                          std::uint64_t current_blocks)
{
    if (block_size == 0)
        return current_blocks;
    // Past 64 bits the sum is larger than any file system, so the current size stays.
    std::uint64_t blocks = 0;
    const std::uint64_t keep = keepfree_mib << 20;
    if (keepfree_mib > UINT64_MAX >> 20 ||
        __builtin_add_overflow(min_blocks, keep / block_size + (keep % block_size != 0), &blocks))
        return current_blocks;
    return blocks < current_blocks ? blocks : current_blocks;
}

// The sector just past a partition of begin bytes that holds a file system of fs_bytes, in
// sectors of unit bytes; false when that overflows.
static bool new_end(std::uint64_t begin, std::uint64_t fs_bytes, std::uint64_t unit, std::uint64_t* end)
{
    if (fs_bytes > UINT64_MAX - (unit - 1))
        return false;
    *end = begin / unit + (fs_bytes + unit - 1) / unit;
    return true;
}

// The MBR entry e (16 bytes) rewritten into out for count sectors whose last is sector last of
// the disk: the size field, and the CHS end as sfdisk writes it (and sgdisk for a hybrid MBR's
// entries: FE FF FF past cylinder 1023).
static void end_entry(const unsigned char* e, std::uint64_t count, std::uint64_t last, unsigned char* out)
{
    std::memcpy(out, e, 16);
    put32(out + 12, static_cast<std::uint32_t>(count));  // within the old size
    put_chs(out + 5, last, true);
}

// The edits of an MBR's partition number (a primary or a logical one) ending before sector end.
static int mbr_edits(const Layout& layout, int number, std::uint64_t end, HeadEdit* edits)
{
    if (number <= 4) {
        edits[0].at = 446 + 16 * static_cast<std::uint64_t>(number - 1);
        edits[0].size = 16;
        const unsigned char* e = layout.head + edits[0].at;
        end_entry(e, end - le32(e + 8), end - 1, edits[0].bytes);
        return 1;
    }
    const EbrChain& chain = mbr_chain(layout.mbr);
    const int k = number - 5;
    end_entry(chain.entry[k], end - chain.begin[k], end - 1, edits[0].bytes);
    edits[0].at = chain.ebr[k] * layout.mbr.unit + 446;
    edits[0].size = 16;
    int n = 1;
    // The link to its EBR, from the EBR before it, covers that EBR and the partition, as sfdisk
    // writes it: where it reaches past the new end, it ends there too (a link reaching past the
    // extended partition would break the chain).
    const unsigned char* link = chain.link[k];
    const std::uint64_t link_begin = chain.first + le32(link + 8);
    if (chain.linked_by[k] != 0 && link_begin + le32(link + 12) > end) {
        end_entry(link, end - link_begin, end - 1, edits[n].bytes);
        edits[n].at = chain.linked_by[k] * layout.mbr.unit + 462;
        edits[n].size = 16;
        ++n;
    }
    // The extended partition then ends with its last logical partition or EBR.
    std::uint64_t last = chain.ebr_end > end ? chain.ebr_end : end;
    for (int i = 0; i < chain.logicals; ++i)
        if (i != k && chain.stop[i] > last)
            last = chain.stop[i];
    const unsigned char* extended = layout.head + 446 + 16 * layout.mbr.extended;
    if (le32(extended + 8) + static_cast<std::uint64_t>(le32(extended + 12)) <= last)
        return n;
    mbr_extended_entry(layout, last, edits[n]);
    return n + 1;
}

// The edits of a GPT's entry i ending before LBA end: its LastLBA, the primary header with both
// CRC-32s, and the MBR's entries when one of them mirrors the partition.
static int gpt_edits(const Layout& layout, std::uint32_t i, std::uint64_t end, HeadEdit* edits)
{
    const std::uint64_t field = static_cast<std::uint64_t>(i) * layout.gpt.entry_size + 40;
    const std::size_t array_size = static_cast<std::size_t>(layout.gpt.entries) * layout.gpt.entry_size;
    const unsigned char* old = layout.gpt.array + field;
    const std::uint64_t first = le64(old - 8), last = le64(old);
    edits[0].at = layout.gpt.array_lba * layout.gpt.lba + field;
    edits[0].size = 8;
    put64(edits[0].bytes, end - 1);
    std::uint32_t crc = crc32(layout.gpt.array, static_cast<std::size_t>(field));
    crc = crc32(edits[0].bytes, 8, crc);
    crc = crc32(old + 8, array_size - static_cast<std::size_t>(field) - 8, crc);

    const unsigned char* primary = layout.head + layout.gpt.lba;
    const std::size_t size = le32(primary + 12);
    edits[1].at = layout.gpt.lba;
    edits[1].size = size;
    std::memcpy(edits[1].bytes, primary, size);
    put32(edits[1].bytes + 88, crc);
    put32(edits[1].bytes + 16, 0);
    put32(edits[1].bytes + 16, crc32(edits[1].bytes, size));

    // A hybrid MBR's entry for the same partition, in LBAs.
    std::memcpy(edits[2].bytes, layout.head + 446, 64);
    bool mirrored = false;
    for (unsigned char* e = edits[2].bytes; e < edits[2].bytes + 64; e += 16)
        if (e[4] != 0 && e[4] != 0xEE && le32(e + 8) == first && le32(e + 8) + static_cast<std::uint64_t>(le32(e + 12)) == last + 1) {
            end_entry(e, end - first, end - 1, e);
            mirrored = true;
        }
    edits[2].at = 446;
    edits[2].size = 64;
    return mirrored ? 3 : 2;
}

int shrink_table_edits(const Layout& layout, int number, std::uint64_t new_fs_bytes, HeadEdit edits[SHRINK_EDITS])
{
    std::uint64_t begin = 0, stop = 0, end = 0;
    const std::uint64_t unit = layout.kind == TableKind::gpt ? layout.gpt.lba : layout.mbr.unit;
    if (number < 1 || static_cast<std::uint32_t>(number) > layout_entries(layout) ||
        !layout_partition_bytes(layout, static_cast<std::uint32_t>(number - 1), &begin, &stop) ||
        !new_end(begin, new_fs_bytes, unit, &end) || end >= stop / unit || end <= begin / unit)
        return 0;
    if (layout.kind == TableKind::gpt)
        return gpt_edits(layout, static_cast<std::uint32_t>(number - 1), end, edits);
    return mbr_edits(layout, number, end, edits);
}

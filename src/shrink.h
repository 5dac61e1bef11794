// -minimize, the deciding part: which file system of the copy is shrunk, its new size, and the
// partition table's new end for it. Free of I/O; the steps that run e2fsck and resize2fs and
// write the edits come after it.
#pragma once

#include <cstdint>

#include "fs/fs.h"
#include "layout.h"

// Why there is no file system to shrink.
enum class ShrinkWhy {
    ok,            // a target: ext2, ext3, ext4 or NTFS that fits its partition
    no_table,      // a protective MBR whose GPT can't be read
    no_partition,  // a table without a partition in use
    not_ext,       // the partition (or the image, without a table) holds none of those kinds
    too_big,       // its file system reaches past the partition's end
    cut_short,     // the image ends inside the partition, or (without a table) inside the file
                   //   system that it would shrink
};

// The partition that ends last, and the file system at its start.
struct ShrinkTarget {
    ShrinkWhy why = ShrinkWhy::no_table;
    int number = 0;           // 1 to 4 an MBR's primaries, from 5 its logical partitions in chain
                              //   order, a GPT's entry from 1; 0: the image without a table
    std::uint64_t begin = 0;  // the partition's first byte and its length (the image's, without
    std::uint64_t bytes = 0;  //   a table)
    FileSystem fs;            // the file system at its start as the recognisers read it
};

// The partition of a finished layout that ends last (the first by number of those that do): an
// MBR's primary or logical partition in the table's unit, a GPT's; without a table the image of
// length bytes from its first byte, as number 0. why says ok, no_table or no_partition; fs none.
ShrinkTarget last_partition(const Layout& layout, std::uint64_t length);

// The file system to shrink in an image of length bytes with this finished layout: that of the
// last partition (last_partition), read from the len bytes at start that are its first ones
// (the ext superblock ends at byte 2048). With start nullptr, the bytes the layout kept: those
// of the partition's start when it was among those looked at (PROBES), the head without a table.
// A target (why ok) only when its kind shrinks (a shrink_to in the table of kinds: ext2, ext3,
// ext4, NTFS) and it is no longer than the partition. The image ending inside the partition comes
// first (cut_short, whatever it holds); without a table, a file system longer than the image is
// cut_short too.
ShrinkTarget shrink_target(const Layout& layout, std::uint64_t length, const unsigned char* start,
                           std::uint64_t len);

// The new size in blocks of block_size bytes of a file system of current_blocks whose smallest
// size is min_blocks (resize2fs -P): that plus keepfree_mib MiB, rounded up to whole blocks, but
// never more than current_blocks (a file system never grows). current_blocks means it is as
// small as it gets already.
std::uint64_t shrink_size(std::uint64_t min_blocks, std::uint64_t keepfree_mib, std::uint64_t block_size,
                          std::uint64_t current_blocks);

// Most writes of a shrunk partition's new end: a GPT's entry, its header and the hybrid MBR's
// entries; a logical partition's EBR entry, the link to its EBR and the extended partition's
// entry.
constexpr int SHRINK_EDITS = 3;

// The writes that end partition number of a finished MBR or GPT where a file system of
// new_fs_bytes from its start ends, rounded up to whole sectors of the table's unit, into edits;
// returns how many (0 when that is not before its end, or there is no such partition). An MBR's
// primary: its entry, with the size field and the CHS end as sfdisk writes it (put_chs). A
// logical partition: its entry in its EBR, the same way, the link to that EBR in the EBR before
// it when it reaches past the new end (it then covers the EBR and the partition, as sfdisk
// writes it), and the extended partition's entry ending at its last logical partition or EBR
// (mbr_extended_entry), when that moves. A GPT: the
// entry's LastLBA, the primary header with the array's new CRC-32 and its own; an MBR entry
// other than 0xEE that mirrors the partition (same first and last LBA) gets its size and the CHS
// end as sgdisk writes it for such an entry (the same as sfdisk's: FE FF FF past cylinder 1023). Writing the layout's bytes at the same places undoes them (an EBR
// entry's and a link's are in its chain's entry and link).
int shrink_table_edits(const Layout& layout, int number, std::uint64_t new_fs_bytes, HeadEdit edits[SHRINK_EDITS]);

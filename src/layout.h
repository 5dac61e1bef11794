// The disk's layout, read from the bytes that the scan passes on: an MBR or GPT partition table
// in the first sectors, and the GPT backup table in the last ones. Free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes kept from the image's start: the MBR, the GPT header and its partition array.
constexpr std::size_t HEAD_BYTES = 65536;
// Bytes kept of the backup table: its partition array and header.
constexpr std::size_t TAIL_BYTES = 65536 + 4096;

// CRC-32 (IEEE 802.3, as GPT uses it) of n bytes.
std::uint32_t crc32(const unsigned char* p, std::size_t n);

// Kinds of partition table.
enum class TableKind { none, mbr, gpt };

// What the layout reader knows, and the bytes it keeps.
struct Layout {
    unsigned char head[HEAD_BYTES];   // the image's first bytes
    std::uint64_t head_len = 0;       // of them, kept so far
    bool parsed = false;              // the table has been read from head
    TableKind kind = TableKind::none;
    std::uint64_t parts_end = 0;      // byte just past every partition
    // GPT only:
    std::uint64_t lba = 0;            // bytes per LBA
    std::uint64_t alternate = 0;      // the primary header's AlternateLBA
    std::uint32_t entries = 0;        // partition entries, and bytes of each
    std::uint32_t entry_size = 0;
    std::uint32_t array_crc = 0;      // CRC-32 of the primary partition array
    std::uint64_t backup_begin = 0;   // the backup table where it belongs: its array's first byte
    std::uint64_t backup_end = 0;     //   and the byte just past its header; none when equal
    unsigned char tail[TAIL_BYTES];   // the bytes [backup_begin, backup_end) as they pass
    std::uint64_t tail_got = 0;       // of them, kept so far
};

// Resets layout for a new image.
void layout_start(Layout& layout);

// Passes on n bytes of the image at offset off (p == nullptr: zero bytes of a hole). Reads the
// table once HEAD_BYTES have come; returns true when that happened in this call.
bool layout_feed(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Reads the table from the head bytes kept so far, if not done yet.
void layout_parse(Layout& layout);

// True when the backup table is in place, whole and matches the primary table.
bool layout_backup_valid(const Layout& layout);

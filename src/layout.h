// The disk's layout, read from the bytes that the scan passes on: an MBR or GPT partition table
// in the first sectors, and the GPT backup table in the last ones. Free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

// Bytes kept from the image's start: the MBR, the GPT header and its partition array.
constexpr std::size_t HEAD_BYTES = 65536;
// Largest partition array kept (8192 entries of 128 bytes), and the bytes kept of the backup
// table: its array and header.
constexpr std::size_t ARRAY_BYTES = 1 << 20;
constexpr std::size_t TAIL_BYTES = ARRAY_BYTES + 4096;
// The primary partition array ends within the image's first bytes up to here, or before the
// first usable LBA.
constexpr std::uint64_t PRIMARY_LIMIT = 1 << 20;
// Bytes kept at a partition's start to know its file system (the boot sector and the ext
// superblock), and the most partition starts looked at.
constexpr std::size_t PROBE_BYTES = 2048;
constexpr int PROBES = 16;
// Most extended boot records read of an MBR's extended partition; a longer chain is a table
// that can't be read.
constexpr int EBRS = 128;

// CRC-32 (IEEE 802.3, as GPT uses it) of n bytes; with crc, that of the bytes before them
// followed by these.
std::uint32_t crc32(const unsigned char* p, std::size_t n, std::uint32_t crc = 0);

// Kinds of partition table.
enum class TableKind { none, mbr, gpt };

// The bytes kept at one candidate partition start.
struct Probe {
    std::uint64_t at = 0;        // image offset of the partition's first byte
    std::uint64_t unit = 0;      // bytes per sector of the table's entries in this reading
    std::uint64_t part_end = 0;  // byte just past the partition in this reading
    int number = 0;              // the partition's number in its table, from 1
    std::uint64_t got = 0;       // of PROBE_BYTES, kept so far from at on
    unsigned char bytes[PROBE_BYTES];
};

// The chain of extended boot records of an MBR's extended partition, in one unit, read as its
// bytes pass: each EBR holds a logical partition's entry (relative to the EBR) and a link to the
// next EBR (relative to the extended partition's start), which lies further on.
struct EbrChain {
    std::uint64_t unit = 0;         // bytes per sector of its entries
    std::uint64_t first = 0;        // the extended partition's first sector and the sector past it
    std::uint64_t end = 0;
    std::uint64_t next = 0;         // the sector of the EBR awaited
    bool pending = false;           // an EBR is awaited at next
    bool broken = false;            // the chain can't be read: the extended partition counts whole
    std::uint64_t got = 0;          // of the awaited EBR's 512 bytes, kept so far
    unsigned char bytes[512];
    int ebrs = 0;                   // EBRs read
    int logicals = 0;               // logical partitions found, in chain order (numbers 5, 6, ...):
    std::uint64_t begin[EBRS];      //   their first sectors and the sectors past them,
    std::uint64_t stop[EBRS];
    std::uint64_t ebr[EBRS];        //   the sector of the EBR that holds each one's entry,
    unsigned char entry[EBRS][16];  //   and that entry's bytes,
    std::uint64_t linked_by[EBRS];  //   the sector of the EBR whose link names that EBR (0: none,
    unsigned char link[EBRS][16];   //   the first EBR), and that link's bytes
    std::uint64_t ebr_end = 0;      // the sector past the last EBR read
    std::uint64_t link_from = 0;    // the sector of the EBR whose link named the one awaited
    unsigned char link_bytes[16];   //   (0: none), and that link's bytes
    std::uint64_t last = 0;         // the sector past every logical partition and EBR read
};

// Starts the chain of an extended partition of count sectors of unit bytes from sector first:
// its first EBR is awaited at first.
void ebr_start(EbrChain& chain, std::uint64_t unit, std::uint64_t first, std::uint64_t count);

// Reads the awaited EBR, the 512 bytes at sector chain.next: notes its logical partition, then
// awaits the EBR that its link names or ends the chain. An EBR without the boot signature, an
// entry other than the first two in use, a logical partition outside the extended partition, a
// link that points back, to itself or out of it, or a chain of more than EBRS EBRs breaks it.
void ebr_step(EbrChain& chain, const unsigned char* ebr);

// True when the chain has been read to its end.
bool ebr_chain_read(const EbrChain& chain);

// Where a GPT backup table is, or may be, and how much of it has passed. Its bytes are kept in
// one store of this room as they pass (see layout_start), not in the Layout: a table of 1 MiB and
// 4 KiB for the backup table and for each copy would make every Layout megabytes large.
struct KeptTable {
    std::uint64_t begin = 0;  // the table's array's first byte and the byte just past its header;
    std::uint64_t end = 0;    //   none when equal
    std::uint64_t got = 0;    // of the bytes [begin, end), kept so far
};

// The places looked at: the image's last LBAs, and where a cut writes the new table.
constexpr int TABLE_COPIES = 2;

// An MBR's entries (in the head) and the chain of its one extended partition.
struct MbrTable {
    std::uint64_t end = 0;            // the sector just past every entry (an extended partition
                                      //   whole), in the entries' unit
    std::uint64_t primaries_end = 0;  // the same but for the extended partition's entry
    std::uint64_t unit = 0;           // bytes per sector of the entries (512 or 4096), once finished
    int extended = -1;                // the entry (0 to 3) of the one extended partition; -1: none
    EbrChain chain[2];                // its chain read in 512- and in 4096-byte sectors, while the
                                      //   unit is not known; once it is, see mbr_chain
    bool logical = false;             // once finished: the chain in the entries' unit was read, and
                                      //   its logical partitions count instead of the extended one
};

// The extended partition's chain in the entries' unit, once the unit is decided (layout_finish).
const EbrChain& mbr_chain(const MbrTable& mbr);
EbrChain& mbr_chain(MbrTable& mbr);

// A GPT: its primary header's fields (the header itself is in the head), its primary array,
// and the places of its backup table and of the copies of it that a stopped cut may have left.
struct GptTable {
    std::uint64_t lba = 0;             // bytes per LBA
    std::uint64_t alternate = 0;       // AlternateLBA
    std::uint64_t first_usable = 0;    // FirstUsableLBA
    std::uint64_t last_usable = 0;     // LastUsableLBA
    std::uint64_t array_lba = 0;       // PartitionEntryLBA
    std::uint32_t entries = 0;         // partition entries
    std::uint32_t entry_size = 0;      // bytes of each
    std::uint32_t array_crc = 0;       // CRC-32 of the primary partition array
    unsigned char array[ARRAY_BYTES];  // the primary partition array, as it passes
    std::uint64_t array_got = 0;       // of its bytes, kept so far from its start
    bool array_pending = false;        // the header is valid; the array has yet to come whole
    KeptTable backup;                  // the backup table where the header places it
    KeptTable copy[TABLE_COPIES];      // the places of a stopped cut's copy of it, apart from the
                                       //   backup table and each other
};

// The partition starts looked at, to know their file systems.
struct Probes {
    Probe probe[PROBES];  // the first partitions' starts (an MBR's in both units)
    int count = 0;        // of them, in use
};

// What the layout tells of the file systems, once finished.
struct Findings {
    FileSystem bare;              // the file system at the image's start, when there is no table
    FileSystem past;              // the first one found that reaches past its partition's end:
    int past_number = 0;          //   its partition's number (0: none),
    std::uint64_t past_end = 0;   //   and the byte just past it (UINT64_MAX: beyond 64 bits)
};

// What the layout reader knows, and the bytes it keeps, by role: the head and what the table as a
// whole gives, then the MBR, the GPT, the probes and the findings.
struct Layout {
    unsigned char head[HEAD_BYTES];   // the image's first bytes
    std::uint64_t head_len = 0;       // of them, kept so far
    bool parsed = false;              // the table has been read from head
    bool bare_only = false;           // no table is read: the bytes are a window that starts past
                                      //   the image's first byte, and only a file system at its
                                      //   start is known (set after layout_start)
    std::uint64_t image_length = 0;   // the image's length, when known before its bytes pass (set
                                      //   after layout_start)
    TableKind kind = TableKind::none; // the table read
    std::uint64_t parts_end = 0;      // byte just past every partition; UINT64_MAX (of no table)
                                      //   when a protective MBR names a GPT that can't be read
    MbrTable mbr;                     // kind mbr: its entries and its extended partition's chain
    GptTable gpt;                     // kind gpt, or a protective MBR's GPT while its array passes
    Probes probes;                    // the partitions' starts looked at
    Findings found;                   // the file systems found, once finished
};

// Resets layout for a new image. The bytes of the GPT backup table and of its copies are kept in
// this room's one store: a layout started later, or a copy of this one, shares it.
void layout_start(Layout& layout);

// Passes on n bytes of the image at offset off (p == nullptr: zero bytes of a hole). Reads the
// table once HEAD_BYTES have come; returns true when that happened in this call.
bool layout_feed(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Reads the table from the head bytes kept so far, if not done yet (none when bare_only). A GPT
// whose primary array lies past the head is known once its array has passed too (see
// layout_finish).
void layout_parse(Layout& layout);

// Byte range [*begin, *end) of a primary partition array still to be passed on; false when
// none is awaited.
bool layout_array_wanted(const Layout& layout, std::uint64_t* begin, std::uint64_t* end);

// Byte range [*begin, *end) of the first EBR still awaited by an MBR's chains (see EbrChain);
// false when none is. Once it has passed, the chain may await the next one, further on.
bool layout_ebr_wanted(const Layout& layout, std::uint64_t* begin, std::uint64_t* end);

// Ends the reading of an image of length bytes: a GPT whose primary array never came whole is
// no table; an MBR's unit is decided (see mbr_unit), unit_hint being the tool's sector size, and
// when its extended partition's chain was read in that unit, the partitions end with its last
// logical partition, else with the extended partition; a file system at the image's start
// without a table is known, and one that reaches past its partition's end.
void layout_finish(Layout& layout, std::uint64_t length, std::uint64_t unit_hint);

// The unit of an MBR's entries: the one in which more of its partitions start with a known file
// system (votes_512, votes_4096); on a tie 4096 when unit_hint is 4096 or when the entries'
// end in that unit, mbr_end * 4096 (an extended partition whole), still fits in an image of
// length bytes, else 512. A wrong guess so leaves an image longer than it needs to be, never
// shorter.
std::uint64_t mbr_unit(int votes_512, int votes_4096, std::uint64_t mbr_end, std::uint64_t length,
                       std::uint64_t unit_hint);

// Entries of a finished table: an MBR's four and its logical partitions (numbered from 5 in
// their chain's order), a GPT's array; 0 for none.
std::uint32_t layout_entries(const Layout& layout);

// The bytes [*begin, *end) of the partition in entry i (from 0; partition number i + 1) of a
// finished table (an MBR's logical partitions from 4 on, in the entries' unit); false when the
// entry is unused, or is the extended partition whose logical partitions are known.
bool layout_partition_bytes(const Layout& layout, std::uint32_t i, std::uint64_t* begin, std::uint64_t* end);

// Where a byte lies among the partitions of a table: inside one, or before one.
struct PartitionAt {
    int number = 0;              // the partition's number in its table, from 1; 0: none
    bool inside = false;         // the byte lies inside it, not before it
    FsKind kind = FsKind::none;  // inside: the file system at its start, as the table's unit reads it
};

// The partition of a finished MBR or GPT that holds byte at (the first by number that does), or
// else the first by start that begins after it; number 0 when none does. An MBR's logical
// partitions are numbered from 5 in their chain's order; its extended partition is none of them
// once they are known. The file system is
// known for the partitions looked at (PROBES), from their first PROBE_BYTES.
PartitionAt layout_partition_at(const Layout& layout, std::uint64_t at);

// The byte just past every entry of a finished table as it stands: the partitions' end, but for
// an MBR's extended partition, which counts whole.
std::uint64_t layout_entries_end(const Layout& layout);

// True when the backup table is in place, whole and matches the primary table.
bool layout_backup_valid(const Layout& layout);

// True when the bytes [begin, end) of the image, at t, are a valid backup table of this GPT
// disk: a header in their last LBA that names itself and LBA 1, with the array before it, both
// matching the primary table.
bool layout_table_valid(const Layout& layout, const unsigned char* t, std::uint64_t begin, std::uint64_t end);

// True when copy i is whole and a valid backup table of this disk wherever it lies: its header
// names itself and LBA 1, its array lies just before it and matches the primary's.
bool layout_copy_valid(const Layout& layout, int i);

// The first byte where a GPT's new backup table may go: past the partitions, the start of the
// usable LBAs and the primary array, rounded up to a whole LBA.
std::uint64_t gpt_table_floor(const Layout& layout);

// Rebuilding a GPT for an image cut so that its new backup table starts at byte at, a multiple
// of the LBA size past the partitions: the backup array there, the backup header in the LBA
// after it, which is the new last LBA.

// Bytes of the backup table: the array's whole LBAs and the header's LBA.
std::uint64_t gpt_table_bytes(const Layout& layout);

// Writes the n bytes of the new backup table from its byte from on into out: the primary array
// byte for byte, zero-padded to whole LBAs, then a copy of the rewritten primary header that
// names itself, points back at LBA 1 and at the array before it.
void gpt_backup_piece(const Layout& layout, std::uint64_t at, std::uint64_t from, std::size_t n, unsigned char* out);

// Writes the primary header rewritten for the cut into out and returns its bytes: AlternateLBA
// the new last LBA, LastUsableLBA the LBA before the new array, its CRC-32 recomputed.
std::size_t gpt_primary_header(const Layout& layout, std::uint64_t at, unsigned char* out);

// One write that a cut makes to the image's head: size bytes at image offset at.
struct HeadEdit {
    std::uint64_t at = 0;
    std::size_t size = 0;
    unsigned char bytes[4096];
};

// Most writes a cut makes to the head: the primary header and the MBR's partition entries.
constexpr int HEAD_EDITS = 2;

// Writes the CHS address of sector lba into p (3 bytes) with 255 heads and 63 sectors a track.
// An address past cylinder 1023 is FF FF FF as sgdisk writes it, or with sfdisk the address of
// cylinder 1023's last sector, FE FF FF, as sfdisk writes it.
void put_chs(unsigned char* p, std::uint64_t lba, bool sfdisk);

// Writes into edit a finished MBR's extended partition's entry, its logical partitions known,
// ending just before sector last of the entries' unit: the size field, and the CHS end of its
// last sector as sfdisk writes it; its other bytes as they stand.
void mbr_extended_entry(const Layout& layout, std::uint64_t last, HeadEdit& edit);

// Writes n edits of the image's first sectors, the EBRs or the primary partition array into
// the bytes that a finished MBR or GPT layout keeps of them (the head, the EBRs' entries of its
// logical partitions and the links to those EBRs, the array), and reads the partitions' ends
// again from them: the layout then is that of the image with the edits made. A GPT's array CRC is the one its header names.
// The backup table kept is left as it was.
void layout_apply_edits(Layout& layout, const HeadEdit* edits, int n);
// The writes that point the head at a backup table at byte at of a disk cut to new_length
// bytes, into edits; returns how many. The primary header rewritten (gpt_primary_header) unless
// its AlternateLBA names that table already; the MBR's four entries when a 0xEE entry reaches
// past the new disk: such an entry starting at LBA s gets the size min(LBAs - s, 0xFFFFFFFF) and
// the CHS end of its new last LBA as sgdisk writes it (one starting past the new disk is
// cleared); other entries stay. Writing layout.head's bytes at the same places undoes them.
int gpt_head_edits(const Layout& layout, std::uint64_t at, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS]);

// True when a finished MBR's extended partition, its logical partitions known, reaches past a
// disk of length bytes.
bool mbr_extended_past(const Layout& layout, std::uint64_t length);

// The writes that fit a finished MBR to a disk cut to new_length bytes, into edits; returns how
// many: none, or when its extended partition reaches past the new disk (mbr_extended_past), its
// entry ending at its last logical partition or EBR: the size field, and the CHS end of its new
// last sector as sfdisk writes it. Writing layout.head's bytes at the same places undoes them.
int mbr_head_edits(const Layout& layout, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS]);

// The writes of a cut to the head of a finished table: gpt_head_edits for a GPT whose new backup
// table starts at byte at, mbr_head_edits for an MBR.
int layout_head_edits(const Layout& layout, std::uint64_t at, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS]);

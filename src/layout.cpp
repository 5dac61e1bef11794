// The partition-table reader (MBR, GPT and the GPT backup table) fed the bytes the scan passes,
// and the GPT pieces that a cut writes. Free of I/O.
#include "layout.h"

#include <cstring>

#include "bytes.h"

// The reflected CRC-32 table for the polynomial 0xEDB88320.
static const struct CrcTable {
    std::uint32_t v[256];
    constexpr CrcTable() : v()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
} crc_table;

std::uint32_t crc32(const unsigned char* p, std::size_t n, std::uint32_t crc)
{
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = crc_table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The bytes of the GPT backup table (slot 0) and of each copy of it (slot 1 + its index) as they
// pass: static, so that they cost no memory until a GPT's tables pass, and so that no Layout
// holds them.
static unsigned char kept_bytes[1 + TABLE_COPIES][TAIL_BYTES];

const EbrChain& mbr_chain(const MbrTable& mbr)
{
    return mbr.chain[mbr.unit == 4096];
}

EbrChain& mbr_chain(MbrTable& mbr)
{
    return const_cast<EbrChain&>(mbr_chain(static_cast<const MbrTable&>(mbr)));
}

void layout_start(Layout& layout)
{
    layout.head_len = 0;
    layout.parsed = false;
    layout.bare_only = false;
    layout.kind = TableKind::none;
    layout.parts_end = 0;
    layout.mbr.end = 0;
    layout.mbr.primaries_end = 0;
    layout.mbr.unit = 0;
    layout.mbr.extended = -1;
    for (EbrChain& chain : layout.mbr.chain)
        chain.pending = chain.broken = false;
    layout.mbr.logical = false;
    layout.gpt.lba = 0;
    layout.gpt.array_got = 0;
    layout.gpt.array_pending = false;
    layout.gpt.backup.begin = layout.gpt.backup.end = 0;
    layout.gpt.backup.got = 0;
    layout.image_length = 0;
    for (KeptTable& copy : layout.gpt.copy)
        copy.begin = copy.end = copy.got = 0;
    layout.probes.count = 0;
    layout.found.bare = FileSystem{};
    layout.found.past = FileSystem{};
    layout.found.past_number = 0;
    layout.found.past_end = 0;
}

// Copies the part of [off, off + n) that falls in [from, to) to dest, which holds [from, to);
// returns the bytes copied.
static std::uint64_t keep(unsigned char* dest, std::uint64_t from, std::uint64_t to, std::uint64_t off,
                          const unsigned char* p, std::uint64_t n)
{
    std::uint64_t b = off > from ? off : from, e = off + n < to ? off + n : to;
    if (b >= e)
        return 0;
    if (p != nullptr)
        std::memcpy(dest + (b - from), p + (b - off), e - b);
    else
        std::memset(dest + (b - from), 0, e - b);
    return e - b;
}

// Bytes of the primary partition array, and where it starts in the image.
static std::uint64_t array_bytes(const Layout& layout)
{
    return static_cast<std::uint64_t>(layout.gpt.entries) * layout.gpt.entry_size;
}

static std::uint64_t array_offset(const Layout& layout)
{
    return layout.gpt.array_lba * layout.gpt.lba;
}

static void check_array(Layout& layout);
static void place_copies(Layout& layout);

// Keeps what [off, off + n) holds of the bytes [from, to) that dest holds, when it goes on from
// the *got bytes kept so far from from on; *got grows to match.
static void keep_next(unsigned char* dest, std::uint64_t from, std::uint64_t to, std::uint64_t* got,
                      std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (off > from + *got || off + n <= from + *got || from + *got >= to)
        return;  // not the bytes that come next
    keep(dest, from, to, off, p, n);
    const std::uint64_t end = off + n < to ? off + n : to;
    *got = end - from;
}

// Keeps what [off, off + n) holds of the awaited primary array; once it is whole, checks it.
static void keep_array(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (!layout.gpt.array_pending)
        return;
    const std::uint64_t from = array_offset(layout), to = from + array_bytes(layout);
    keep_next(layout.gpt.array, from, to, &layout.gpt.array_got, off, p, n);
    if (layout.gpt.array_got == to - from)
        check_array(layout);
}

// Keeps what [off, off + n) holds of the partition starts looked at.
static void keep_probes(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    for (int i = 0; i < layout.probes.count; ++i) {
        Probe& probe = layout.probes.probe[i];
        keep_next(probe.bytes, probe.at, probe.at + PROBE_BYTES, &probe.got, off, p, n);
    }
}

// Looks at the partition [at, part_end) of number in a table of unit-byte sectors, if there is
// room for it.
static void add_probe(Layout& layout, std::uint64_t at, std::uint64_t part_end, std::uint64_t unit, int number)
{
    if (layout.probes.count == PROBES)
        return;
    Probe& probe = layout.probes.probe[layout.probes.count++];
    probe.at = at;
    probe.part_end = part_end;
    probe.unit = unit;
    probe.number = number;
    probe.got = 0;
}

// True for the types of an MBR's extended partition, which holds further tables, not a file
// system.
static bool extended_type(unsigned char type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

void ebr_start(EbrChain& chain, std::uint64_t unit, std::uint64_t first, std::uint64_t count)
{
    chain.unit = unit;
    chain.first = first;
    chain.end = first + count;
    chain.next = first;
    chain.pending = true;
    chain.broken = false;
    chain.got = 0;
    chain.ebrs = 0;
    chain.logicals = 0;
    chain.ebr_end = 0;
    chain.link_from = 0;
    chain.last = 0;
}

// Ends the chain as one that can't be read.
static void break_chain(EbrChain& chain)
{
    chain.pending = false;
    chain.broken = true;
}

void ebr_step(EbrChain& chain, const unsigned char* ebr)
{
    const std::uint64_t at = chain.next;
    const unsigned char* part = ebr + 446;
    const unsigned char* link = ebr + 462;
    chain.got = 0;
    ++chain.ebrs;
    if (ebr[510] != 0x55 || ebr[511] != 0xAA || ebr[478 + 4] != 0 || ebr[494 + 4] != 0 ||
        (part[0] != 0x00 && part[0] != 0x80) || (link[0] != 0x00 && link[0] != 0x80))
        return break_chain(chain);
    std::uint64_t past = at + 1;  // past the EBR, and its logical partition when it has one
    if (part[4] != 0) {
        const std::uint64_t start = le32(part + 8), count = le32(part + 12);
        if (extended_type(part[4]) || start == 0 || count == 0 || at + start + count > chain.end)
            return break_chain(chain);
        chain.begin[chain.logicals] = at + start;
        chain.stop[chain.logicals] = past = at + start + count;
        chain.ebr[chain.logicals] = at;
        std::memcpy(chain.entry[chain.logicals], part, 16);
        chain.linked_by[chain.logicals] = chain.link_from;
        std::memcpy(chain.link[chain.logicals], chain.link_bytes, 16);
        ++chain.logicals;
    }
    chain.ebr_end = at + 1;
    chain.link_from = at;
    std::memcpy(chain.link_bytes, link, 16);
    if (past > chain.last)
        chain.last = past;
    if (link[4] == 0) {
        chain.pending = false;
        return;
    }
    const std::uint64_t next = chain.first + le32(link + 8), count = le32(link + 12);
    if (!extended_type(link[4]) || next <= at || count == 0 || next + count > chain.end || chain.ebrs == EBRS)
        return break_chain(chain);
    chain.next = next;
}

bool ebr_chain_read(const EbrChain& chain)
{
    return !chain.pending && !chain.broken && chain.ebrs > 0;
}

// Keeps what [off, off + n) holds of the EBRs that the chains await, and reads each once it is
// whole; the next one may follow in the same bytes. The starts of the logical partitions found
// are looked at.
static void keep_ebrs(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    for (EbrChain& chain : layout.mbr.chain) {
        while (chain.pending) {
            const std::uint64_t from = chain.next * chain.unit;
            keep_next(chain.bytes, from, from + 512, &chain.got, off, p, n);
            if (chain.got < 512)
                break;
            const int logicals = chain.logicals;
            ebr_step(chain, chain.bytes);
            if (chain.logicals > logicals) {
                const int i = chain.logicals - 1;
                add_probe(layout, chain.begin[i] * chain.unit, chain.stop[i] * chain.unit, chain.unit, 5 + i);
                keep_probes(layout, off, p, n);
            }
        }
    }
}

// Keeps what [off, off + n) holds of the backup table and its copies, in any order.
static void keep_tables(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    GptTable& gpt = layout.gpt;
    if (gpt.backup.end > gpt.backup.begin)
        gpt.backup.got += keep(kept_bytes[0], gpt.backup.begin, gpt.backup.end, off, p, n);
    for (int i = 0; i < TABLE_COPIES; ++i) {
        KeptTable& copy = gpt.copy[i];
        if (copy.end > copy.begin)
            copy.got += keep(kept_bytes[1 + i], copy.begin, copy.end, off, p, n);
    }
}

bool layout_feed(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    bool parsed_now = false;
    if (!layout.parsed && off <= layout.head_len) {
        std::uint64_t got = keep(layout.head, 0, HEAD_BYTES, off, p, n);
        if (off + got > layout.head_len)
            layout.head_len = off + got;
        if (layout.head_len == HEAD_BYTES) {
            layout_parse(layout);
            parsed_now = true;
            // Backup bytes that came before this call, a table that starts in the head.
            keep_tables(layout, 0, layout.head, off);
            keep_probes(layout, 0, layout.head, layout.head_len);
            keep_ebrs(layout, 0, layout.head, layout.head_len);
        }
    }
    keep_array(layout, off, p, n);
    keep_probes(layout, off, p, n);
    keep_ebrs(layout, off, p, n);
    keep_tables(layout, off, p, n);
    return parsed_now;
}

bool layout_array_wanted(const Layout& layout, std::uint64_t* begin, std::uint64_t* end)
{
    if (!layout.gpt.array_pending)
        return false;
    *begin = array_offset(layout) + layout.gpt.array_got;
    *end = array_offset(layout) + array_bytes(layout);
    return true;
}

bool layout_ebr_wanted(const Layout& layout, std::uint64_t* begin, std::uint64_t* end)
{
    bool wanted = false;
    for (const EbrChain& chain : layout.mbr.chain) {
        const std::uint64_t from = chain.next * chain.unit;
        if (chain.pending && (!wanted || from + chain.got < *begin)) {
            wanted = true;
            *begin = from + chain.got;
            *end = from + 512;
        }
    }
    return wanted;
}

std::uint64_t mbr_unit(int votes_512, int votes_4096, std::uint64_t mbr_end, std::uint64_t length,
                       std::uint64_t unit_hint)
{
    if (votes_512 != votes_4096)
        return votes_512 > votes_4096 ? 512 : 4096;
    return unit_hint == 4096 || mbr_end * 4096 <= length ? 4096 : 512;
}

// The file system at a partition's start looked at, once its bytes have come whole.
static FileSystem probe_file_system(const Probe& probe)
{
    return probe.got == PROBE_BYTES ? file_system_at(probe.bytes, PROBE_BYTES) : FileSystem{};
}

// Notes the first file system of a partition looked at in unit-byte sectors (0: any) that
// reaches past its partition's end.
static void find_file_system_past(Layout& layout, std::uint64_t unit)
{
    for (int i = 0; i < layout.probes.count; ++i) {
        const Probe& probe = layout.probes.probe[i];
        if (unit != 0 && probe.unit != unit)
            continue;
        const FileSystem fs = probe_file_system(probe);
        if (fs.kind != FsKind::none && fs.bytes > probe.part_end - probe.at) {
            layout.found.past = fs;
            layout.found.past_number = probe.number;
            if (__builtin_add_overflow(probe.at, fs.bytes, &layout.found.past_end))
                layout.found.past_end = UINT64_MAX;
            return;
        }
    }
}

// Sets the partitions' end of an MBR whose unit is decided: its last logical partition or EBR
// when they are known, else the extended partition whole.
static void mbr_parts_end(Layout& layout)
{
    const EbrChain& chain = mbr_chain(layout.mbr);
    const std::uint64_t end =
        layout.mbr.logical && chain.last > layout.mbr.primaries_end ? chain.last : layout.mbr.primaries_end;
    layout.parts_end = (layout.mbr.logical ? end : layout.mbr.end) * layout.mbr.unit;
}

// Decides the unit of an MBR's entries from the file systems at its partitions' starts.
static void finish_mbr(Layout& layout, std::uint64_t length, std::uint64_t unit_hint)
{
    int votes[2] = {0, 0};
    for (int i = 0; i < layout.probes.count; ++i) {
        const Probe& probe = layout.probes.probe[i];
        if (probe_file_system(probe).kind != FsKind::none)
            ++votes[probe.unit == 4096];
    }
    layout.mbr.unit = mbr_unit(votes[0], votes[1], layout.mbr.end, length, unit_hint);
    layout.mbr.logical = layout.mbr.extended >= 0 && ebr_chain_read(mbr_chain(layout.mbr));
    mbr_parts_end(layout);
    find_file_system_past(layout, layout.mbr.unit);
}

void layout_finish(Layout& layout, std::uint64_t length, std::uint64_t unit_hint)
{
    if (layout.gpt.array_pending) {
        layout.gpt.array_pending = false;
        layout.kind = TableKind::none;
    }
    if (layout.kind == TableKind::mbr)
        finish_mbr(layout, length, unit_hint);
    else if (layout.kind == TableKind::gpt)
        find_file_system_past(layout, 0);
    else if (layout.parts_end != UINT64_MAX)
        layout.found.bare = file_system_at(layout.head, layout.head_len);
}

// True when h holds a GPT header with a valid CRC, for LBAs of lba bytes, naming itself my_lba.
static bool gpt_header_valid(const unsigned char* h, std::uint64_t lba, std::uint64_t my_lba)
{
    const std::uint32_t header_size = le32(h + 12);
    if (std::memcmp(h, "EFI PART", 8) != 0 || header_size < 92 || header_size > lba || le64(h + 24) != my_lba)
        return false;
    unsigned char header[4096];
    std::memcpy(header, h, header_size);
    std::memset(header + 16, 0, 4);
    return crc32(header, header_size) == le32(h + 16);
}

// Checks the primary array, now whole: its CRC, and every partition in use inside the usable
// LBAs. Then the table is known, or is no table.
static void check_array(Layout& layout)
{
    layout.gpt.array_pending = false;
    layout.kind = TableKind::none;
    if (crc32(layout.gpt.array, static_cast<std::size_t>(array_bytes(layout))) != layout.gpt.array_crc)
        return;
    std::uint64_t end = 0;
    static const unsigned char unused[16] = {};
    for (std::uint32_t i = 0; i < layout.gpt.entries; ++i) {
        const unsigned char* e = layout.gpt.array + static_cast<std::uint64_t>(i) * layout.gpt.entry_size;
        if (std::memcmp(e, unused, 16) == 0)
            continue;
        const std::uint64_t first = le64(e + 32), last = le64(e + 40);
        if (first > last || first < layout.gpt.first_usable || last > layout.gpt.last_usable) {
            layout.probes.count = 0;
            return;
        }
        if (last + 1 > end)
            end = last + 1;
        add_probe(layout, first * layout.gpt.lba, (last + 1) * layout.gpt.lba, layout.gpt.lba, static_cast<int>(i) + 1);
    }
    layout.kind = TableKind::gpt;
    layout.parts_end = end * layout.gpt.lba;  // within (last_usable + 1) * lba, which fits
    keep_probes(layout, 0, layout.head, layout.head_len);  // partitions that start in the head
    place_copies(layout);
}

// Reads a GPT whose LBAs are lba bytes: the primary header at LBA 1 with a valid CRC, and its
// array, within the image's first PRIMARY_LIMIT bytes. Every byte offset the header implies
// must fit in 64 bits. The array is checked at once when it lies in the head bytes, else when
// it has passed.
static bool read_gpt(Layout& layout, std::uint64_t lba)
{
    if (layout.head_len < 2 * lba)
        return false;
    const unsigned char* h = layout.head + lba;
    if (!gpt_header_valid(h, lba, 1))
        return false;

    const std::uint64_t alternate = le64(h + 32), first_usable = le64(h + 40), last_usable = le64(h + 48);
    const std::uint64_t array_lba = le64(h + 72);
    const std::uint32_t entries = le32(h + 80), entry_size = le32(h + 84);
    const std::uint64_t bytes = static_cast<std::uint64_t>(entries) * entry_size;
    std::uint64_t array_off = 0, array_end = 0, usable_end = 0, alternate_end = 0, first_byte = 0;
    if (entry_size < 128 || entry_size % 8 != 0 || entries == 0 || bytes > ARRAY_BYTES || array_lba < 2 ||
        __builtin_mul_overflow(array_lba, lba, &array_off) || __builtin_add_overflow(array_off, bytes, &array_end) ||
        first_usable > last_usable || last_usable == UINT64_MAX ||
        __builtin_mul_overflow(last_usable + 1, lba, &usable_end) || alternate == UINT64_MAX ||
        __builtin_mul_overflow(alternate + 1, lba, &alternate_end))
        return false;
    // The array ends within the first MiB, or anywhere before the first usable LBA.
    first_byte = first_usable * lba;  // within usable_end
    if (array_end > PRIMARY_LIMIT && array_end > first_byte)
        return false;

    layout.gpt.lba = lba;
    layout.gpt.alternate = alternate;
    layout.gpt.first_usable = first_usable;
    layout.gpt.last_usable = last_usable;
    layout.gpt.array_lba = array_lba;
    layout.gpt.entries = entries;
    layout.gpt.entry_size = entry_size;
    layout.gpt.array_crc = le32(h + 88);
    layout.gpt.array_got = 0;
    layout.gpt.array_pending = true;
    // The backup array sits just before the backup header, in the image's last LBA.
    const std::uint64_t array_lbas = (bytes + lba - 1) / lba;
    if (alternate > array_lbas + 1 && array_lbas * lba + lba <= TAIL_BYTES) {
        layout.gpt.backup.begin = (alternate - array_lbas) * lba;
        layout.gpt.backup.end = alternate_end;
    }
    keep_array(layout, 0, layout.head, layout.head_len);
    return true;
}

// Sets the sectors just past an MBR's entries: all of them, and all but an extended partition.
static void mbr_entries_end(Layout& layout)
{
    layout.mbr.end = layout.mbr.primaries_end = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = layout.head + 446 + 16 * i;
        const std::uint64_t end = le32(e + 8) + static_cast<std::uint64_t>(le32(e + 12));
        if (e[4] == 0)
            continue;
        if (end > layout.mbr.end)
            layout.mbr.end = end;
        if (!extended_type(e[4]) && end > layout.mbr.primaries_end)
            layout.mbr.primaries_end = end;
    }
}

// Reads an MBR: the boot signature and four plausible entries, at least one of them in use. Its
// entries count in sectors of 512 or 4096 bytes; the starts of its partitions in either unit are
// looked at, to tell which (see layout_finish).
static bool read_mbr(Layout& layout)
{
    const unsigned char* s = layout.head;
    bool used = false, protective = false;
    int extended = -1, extendeds = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80)
            return false;
        if (e[4] == 0)
            continue;
        if (le32(e + 8) == 0 || le32(e + 12) == 0)
            return false;
        used = true;
        protective = protective || e[4] == 0xEE;
        if (extended_type(e[4])) {
            extended = i;
            ++extendeds;
        }
    }
    if (!used)
        return false;
    if (protective) {
        // Until its GPT has been read, the partitions may reach anywhere.
        layout.parts_end = UINT64_MAX;
        if (!read_gpt(layout, 512))
            read_gpt(layout, 4096);
        return true;  // the kind is known once the array has been checked
    }
    layout.kind = TableKind::mbr;
    mbr_entries_end(layout);
    layout.parts_end = layout.mbr.end * 512;
    // The logical partitions are known once the chain of one extended partition has passed.
    if (extendeds == 1) {
        layout.mbr.extended = extended;
        const unsigned char* e = s + 446 + 16 * extended;
        for (int k = 0; k < 2; ++k)
            ebr_start(layout.mbr.chain[k], k == 0 ? 512 : 4096, le32(e + 8), le32(e + 12));
    }
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        const std::uint64_t start = le32(e + 8), part_end = start + le32(e + 12);
        if (e[4] != 0 && !extended_type(e[4]))
            for (std::uint64_t unit = 512; unit <= 4096; unit *= 8)
                add_probe(layout, start * unit, part_end * unit, unit, i + 1);
    }
    return true;
}

void layout_parse(Layout& layout)
{
    if (layout.parsed)
        return;
    layout.parsed = true;
    const unsigned char* s = layout.head;
    if (layout.bare_only || layout.head_len < 512 || s[510] != 0x55 || s[511] != 0xAA || file_system_boot_sector(s))
        return;
    read_mbr(layout);
}

std::uint32_t layout_entries(const Layout& layout)
{
    if (layout.kind == TableKind::mbr)
        return 4 + (layout.mbr.logical ? static_cast<std::uint32_t>(mbr_chain(layout.mbr).logicals) : 0);
    return layout.kind == TableKind::gpt ? layout.gpt.entries : 0;
}

bool layout_partition_bytes(const Layout& layout, std::uint32_t i, std::uint64_t* begin, std::uint64_t* end)
{
    if (layout.kind == TableKind::gpt) {
        static const unsigned char unused[16] = {};
        const unsigned char* e = layout.gpt.array + static_cast<std::uint64_t>(i) * layout.gpt.entry_size;
        if (std::memcmp(e, unused, 16) == 0)
            return false;
        *begin = le64(e + 32) * layout.gpt.lba;  // checked to fit when the array was read
        *end = (le64(e + 40) + 1) * layout.gpt.lba;
        return true;
    }
    if (i >= 4) {
        const EbrChain& chain = mbr_chain(layout.mbr);
        *begin = chain.begin[i - 4] * layout.mbr.unit;
        *end = chain.stop[i - 4] * layout.mbr.unit;
        return true;
    }
    const unsigned char* e = layout.head + 446 + 16 * i;
    if (e[4] == 0 || (layout.mbr.logical && static_cast<int>(i) == layout.mbr.extended))
        return false;
    *begin = le32(e + 8) * layout.mbr.unit;
    *end = (le32(e + 8) + static_cast<std::uint64_t>(le32(e + 12))) * layout.mbr.unit;
    return true;
}

// The file system at the start of partition number, as the table's unit reads it.
static FsKind partition_file_system(const Layout& layout, int number)
{
    const std::uint64_t unit = layout.kind == TableKind::gpt ? layout.gpt.lba : layout.mbr.unit;
    for (int i = 0; i < layout.probes.count; ++i)
        if (layout.probes.probe[i].number == number && layout.probes.probe[i].unit == unit)
            return probe_file_system(layout.probes.probe[i]).kind;
    return FsKind::none;
}

PartitionAt layout_partition_at(const Layout& layout, std::uint64_t at)
{
    PartitionAt found;
    std::uint64_t next = UINT64_MAX;  // the start of the partition found after at
    for (std::uint32_t i = 0; i < layout_entries(layout); ++i) {
        std::uint64_t begin = 0, end = 0;
        if (!layout_partition_bytes(layout, i, &begin, &end))
            continue;
        const int number = static_cast<int>(i) + 1;
        if (begin <= at && at < end) {
            found.number = number;
            found.inside = true;
            found.kind = partition_file_system(layout, number);
            return found;
        }
        if (begin > at && begin < next) {
            next = begin;
            found.number = number;
        }
    }
    return found;
}

bool layout_table_valid(const Layout& layout, const unsigned char* t, std::uint64_t begin, std::uint64_t end)
{
    const std::uint64_t lba = layout.gpt.lba;
    const unsigned char* h = t + (end - lba - begin);
    const unsigned char* primary = layout.head + lba;
    return gpt_header_valid(h, lba, end / lba - 1) && le64(h + 32) == 1 && le64(h + 72) == begin / lba &&
           le32(h + 80) == layout.gpt.entries && le32(h + 84) == layout.gpt.entry_size &&
           le32(h + 88) == layout.gpt.array_crc &&
           std::memcmp(h + 56, primary + 56, 16) == 0 &&
           crc32(t, static_cast<std::size_t>(array_bytes(layout))) == layout.gpt.array_crc;
}

std::uint64_t layout_entries_end(const Layout& layout)
{
    return layout.kind == TableKind::mbr && layout.mbr.logical ? layout.mbr.end * layout.mbr.unit : layout.parts_end;
}

bool layout_backup_valid(const Layout& layout)
{
    return layout.kind == TableKind::gpt && layout.gpt.backup.end > layout.gpt.backup.begin &&
           layout.gpt.backup.got == layout.gpt.backup.end - layout.gpt.backup.begin &&
           layout_table_valid(layout, kept_bytes[0], layout.gpt.backup.begin, layout.gpt.backup.end);
}

bool layout_copy_valid(const Layout& layout, int i)
{
    const KeptTable& copy = layout.gpt.copy[i];
    return layout.kind == TableKind::gpt && copy.end > copy.begin && copy.got == copy.end - copy.begin &&
           layout_table_valid(layout, kept_bytes[1 + i], copy.begin, copy.end);
}

// LBAs of the partition array.
static std::uint64_t array_lbas(const Layout& layout)
{
    return (array_bytes(layout) + layout.gpt.lba - 1) / layout.gpt.lba;
}

std::uint64_t gpt_table_bytes(const Layout& layout)
{
    return (array_lbas(layout) + 1) * layout.gpt.lba;
}

std::uint64_t gpt_table_floor(const Layout& layout)
{
    const std::uint64_t lba = layout.gpt.lba;
    const std::uint64_t usable = layout.gpt.first_usable * lba;
    std::uint64_t at = layout.parts_end > usable ? layout.parts_end : usable;
    const std::uint64_t array_end = (layout.gpt.array_lba + array_lbas(layout)) * lba;
    at = at > array_end ? at : array_end;
    return (at + lba - 1) / lba * lba;
}

// Places the copies of the backup table that a stopped cut may have left, apart from the
// backup table and from each other: in the image's last LBAs when its length is known, and at
// the floor of a new table. Their bytes have not passed yet: they lie past the primary array.
static void place_copies(Layout& layout)
{
    const std::uint64_t bytes = gpt_table_bytes(layout), lba = layout.gpt.lba;
    const std::uint64_t floor = gpt_table_floor(layout), last = layout.image_length / lba * lba;
    const std::uint64_t begins[TABLE_COPIES] = {last >= floor + bytes ? last - bytes : 0, floor};
    for (int i = 0; i < TABLE_COPIES; ++i) {
        const std::uint64_t begin = begins[i], end = begin + bytes;
        bool apart = begin >= floor && (layout.image_length == 0 || end <= layout.image_length) &&
                     (end <= layout.gpt.backup.begin || begin >= layout.gpt.backup.end);
        for (int k = 0; k < i; ++k)
            apart = apart && (end <= layout.gpt.copy[k].begin || begin >= layout.gpt.copy[k].end);
        if (apart && bytes <= TAIL_BYTES) {
            layout.gpt.copy[i].begin = begin;
            layout.gpt.copy[i].end = end;
            layout.gpt.copy[i].got = 0;
        }
    }
}

// Sets the CRC-32 of the header h of size bytes.
static void seal_header(unsigned char* h, std::size_t size)
{
    put32(h + 16, 0);
    put32(h + 16, crc32(h, size));
}

std::size_t gpt_primary_header(const Layout& layout, std::uint64_t at, unsigned char* out)
{
    const unsigned char* primary = layout.head + layout.gpt.lba;
    const std::size_t size = le32(primary + 12);
    std::memcpy(out, primary, size);
    put64(out + 32, at / layout.gpt.lba + array_lbas(layout));
    put64(out + 48, at / layout.gpt.lba - 1);
    seal_header(out, size);
    return size;
}

void gpt_backup_piece(const Layout& layout, std::uint64_t at, std::uint64_t from, std::size_t n, unsigned char* out)
{
    // The array, its padding to whole LBAs, then the header's LBA.
    const std::uint64_t array_end = array_lbas(layout) * layout.gpt.lba;
    unsigned char h[4096] = {};
    const std::size_t size = gpt_primary_header(layout, at, h);
    put64(h + 24, at / layout.gpt.lba + array_lbas(layout));
    put64(h + 32, 1);
    put64(h + 72, at / layout.gpt.lba);
    seal_header(h, size);
    std::memset(out, 0, n);
    keep(out, from, from + n, 0, layout.gpt.array, array_bytes(layout));
    keep(out, from, from + n, array_end, h, layout.gpt.lba);
}

void put_chs(unsigned char* p, std::uint64_t lba, bool sfdisk)
{
    constexpr std::uint64_t heads = 255, sectors = 63;
    if (lba >= 1024 * heads * sectors && !sfdisk) {
        p[0] = p[1] = p[2] = 0xFF;
        return;
    }
    if (lba >= 1024 * heads * sectors)
        lba = 1024 * heads * sectors - 1;
    const std::uint64_t cylinder = lba / (heads * sectors);
    p[0] = static_cast<unsigned char>(lba / sectors % heads);
    p[1] = static_cast<unsigned char>((lba % sectors + 1) | (cylinder >> 2 & 0xC0));
    p[2] = static_cast<unsigned char>(cylinder & 0xFF);
}

// Shrinks the 0xEE entries of the MBR entries at e that reach past a disk of lbas LBAs; true
// when one was.
static bool shrink_protective(unsigned char* e, std::uint64_t lbas)
{
    bool shrunk = false;
    for (unsigned char* entry = e; entry < e + 64; entry += 16) {
        const std::uint64_t start = le32(entry + 8);
        if (entry[4] != 0xEE || start + le32(entry + 12) <= lbas)
            continue;
        shrunk = true;
        if (start >= lbas) {
            std::memset(entry, 0, 16);
            continue;
        }
        put32(entry + 12, static_cast<std::uint32_t>(lbas - start < 0xFFFFFFFFu ? lbas - start : 0xFFFFFFFFu));
        put_chs(entry + 5, start + le32(entry + 12) - 1, false);
    }
    return shrunk;
}

int gpt_head_edits(const Layout& layout, std::uint64_t at, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS])
{
    int n = 0;
    if (le64(layout.head + layout.gpt.lba + 32) != at / layout.gpt.lba + array_lbas(layout)) {
        edits[n].at = layout.gpt.lba;
        edits[n].size = gpt_primary_header(layout, at, edits[n].bytes);
        ++n;
    }
    std::memcpy(edits[n].bytes, layout.head + 446, 64);
    if (shrink_protective(edits[n].bytes, new_length / layout.gpt.lba)) {
        edits[n].at = 446;
        edits[n].size = 64;
        ++n;
    }
    return n;
}

bool mbr_extended_past(const Layout& layout, std::uint64_t length)
{
    if (layout.kind != TableKind::mbr || !layout.mbr.logical)
        return false;
    const unsigned char* e = layout.head + 446 + 16 * layout.mbr.extended;
    return (le32(e + 8) + static_cast<std::uint64_t>(le32(e + 12))) * layout.mbr.unit > length;
}

int mbr_head_edits(const Layout& layout, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS])
{
    if (!mbr_extended_past(layout, new_length))
        return 0;
    mbr_extended_entry(layout, mbr_chain(layout.mbr).last, edits[0]);
    return 1;
}

void mbr_extended_entry(const Layout& layout, std::uint64_t last, HeadEdit& edit)
{
    const std::uint64_t at = 446 + 16 * static_cast<std::uint64_t>(layout.mbr.extended);
    const EbrChain& chain = mbr_chain(layout.mbr);
    unsigned char* e = edit.bytes;
    std::memcpy(e, layout.head + at, 16);
    put32(e + 12, static_cast<std::uint32_t>(last - chain.first));  // within the old size
    put_chs(e + 5, last - 1, true);
    edit.at = at;
    edit.size = 16;
}

int layout_head_edits(const Layout& layout, std::uint64_t at, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS])
{
    if (layout.kind == TableKind::gpt)
        return gpt_head_edits(layout, at, new_length, edits);
    return mbr_head_edits(layout, new_length, edits);
}

void layout_apply_edits(Layout& layout, const HeadEdit* edits, int n)
{
    EbrChain& chain = mbr_chain(layout.mbr);
    for (int i = 0; i < n; ++i) {
        const HeadEdit& edit = edits[i];
        keep(layout.head, 0, layout.head_len, edit.at, edit.bytes, edit.size);
        if (layout.kind == TableKind::gpt)
            keep(layout.gpt.array, array_offset(layout), array_offset(layout) + array_bytes(layout), edit.at,
                 edit.bytes, edit.size);
        if (layout.kind == TableKind::mbr && layout.mbr.logical)
            for (int k = 0; k < chain.logicals; ++k) {
                const std::uint64_t at = chain.ebr[k] * layout.mbr.unit + 446;
                const std::uint64_t link = chain.linked_by[k] * layout.mbr.unit + 462;
                keep(chain.entry[k], at, at + 16, edit.at, edit.bytes, edit.size);
                if (chain.linked_by[k] != 0)
                    keep(chain.link[k], link, link + 16, edit.at, edit.bytes, edit.size);
            }
    }
    if (layout.kind == TableKind::gpt) {
        layout.gpt.array_crc = le32(layout.head + layout.gpt.lba + 88);
        std::uint64_t end = 0;
        for (std::uint32_t i = 0; i < layout.gpt.entries; ++i) {
            std::uint64_t begin = 0, stop = 0;
            if (layout_partition_bytes(layout, i, &begin, &stop) && stop > end)
                end = stop;
        }
        layout.parts_end = end;
    } else if (layout.kind == TableKind::mbr) {
        mbr_entries_end(layout);
        if (layout.mbr.logical) {
            chain.last = chain.ebr_end;
            for (int k = 0; k < chain.logicals; ++k) {
                chain.stop[k] = chain.begin[k] + le32(chain.entry[k] + 12);
                if (chain.stop[k] > chain.last)
                    chain.last = chain.stop[k];
            }
        }
        mbr_parts_end(layout);
    }
}

// The partition-table reader (MBR, GPT and the GPT backup table) fed the bytes the scan passes,
// and the GPT pieces that a cut writes. Free of I/O.
#include "layout.h"

#include <cstring>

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

std::uint32_t crc32(const unsigned char* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = crc_table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

static std::uint64_t le64(const unsigned char* p)
{
    return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

static void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

static void put64(unsigned char* p, std::uint64_t v)
{
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void layout_start(Layout& layout)
{
    layout.head_len = 0;
    layout.parsed = false;
    layout.kind = TableKind::none;
    layout.parts_end = 0;
    layout.lba = 0;
    layout.array_got = 0;
    layout.array_pending = false;
    layout.backup_begin = layout.backup_end = 0;
    layout.tail_got = 0;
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
    return static_cast<std::uint64_t>(layout.entries) * layout.entry_size;
}

static std::uint64_t array_offset(const Layout& layout)
{
    return layout.array_lba * layout.lba;
}

static void check_array(Layout& layout);

// Keeps what [off, off + n) holds of the awaited primary array; once it is whole, checks it.
static void keep_array(Layout& layout, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (!layout.array_pending)
        return;
    const std::uint64_t from = array_offset(layout), to = from + array_bytes(layout);
    if (off > from + layout.array_got || off + n <= from + layout.array_got)
        return;  // not the bytes that come next
    keep(layout.array, from, to, off, p, n);
    const std::uint64_t end = off + n < to ? off + n : to;
    layout.array_got = end - from;
    if (layout.array_got == to - from)
        check_array(layout);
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
            if (layout.backup_end > layout.backup_begin)
                layout.tail_got += keep(layout.tail, layout.backup_begin, layout.backup_end, 0, layout.head, off);
        }
    }
    keep_array(layout, off, p, n);
    if (layout.backup_end > layout.backup_begin)
        layout.tail_got += keep(layout.tail, layout.backup_begin, layout.backup_end, off, p, n);
    return parsed_now;
}

bool layout_array_wanted(const Layout& layout, std::uint64_t* begin, std::uint64_t* end)
{
    if (!layout.array_pending)
        return false;
    *begin = array_offset(layout) + layout.array_got;
    *end = array_offset(layout) + array_bytes(layout);
    return true;
}

void layout_finish(Layout& layout)
{
    if (layout.array_pending) {
        layout.array_pending = false;
        layout.kind = TableKind::none;
    }
}

// True for the boot sector of a file system that has no partition table: FAT with its BIOS
// parameter block, NTFS, exFAT.
static bool file_system_boot_sector(const unsigned char* s)
{
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0)
        return true;
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    const unsigned bytes = s[11] | s[12] << 8, cluster = s[13], reserved = s[14] | s[15] << 8, fats = s[16];
    const bool sector_size = bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
    const bool power_of_two = cluster != 0 && (cluster & (cluster - 1)) == 0;
    const bool media = s[21] == 0xF0 || s[21] >= 0xF8;
    return jump && sector_size && power_of_two && reserved != 0 && (fats == 1 || fats == 2) && media;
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
    layout.array_pending = false;
    layout.kind = TableKind::none;
    if (crc32(layout.array, static_cast<std::size_t>(array_bytes(layout))) != layout.array_crc)
        return;
    std::uint64_t end = 0;
    static const unsigned char unused[16] = {};
    for (std::uint32_t i = 0; i < layout.entries; ++i) {
        const unsigned char* e = layout.array + static_cast<std::uint64_t>(i) * layout.entry_size;
        if (std::memcmp(e, unused, 16) == 0)
            continue;
        const std::uint64_t first = le64(e + 32), last = le64(e + 40);
        if (first > last || first < layout.first_usable || last > layout.last_usable)
            return;
        if (last + 1 > end)
            end = last + 1;
    }
    layout.kind = TableKind::gpt;
    layout.parts_end = end * layout.lba;  // within (last_usable + 1) * lba, which fits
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
    std::uint64_t array_off = 0, array_end = 0, usable_end = 0, alternate_end = 0;
    if (entry_size < 128 || entry_size % 8 != 0 || entries == 0 || bytes > ARRAY_BYTES || array_lba < 2 ||
        __builtin_mul_overflow(array_lba, lba, &array_off) || __builtin_add_overflow(array_off, bytes, &array_end) ||
        array_end > PRIMARY_LIMIT || first_usable > last_usable || last_usable == UINT64_MAX ||
        __builtin_mul_overflow(last_usable + 1, lba, &usable_end) || alternate == UINT64_MAX ||
        __builtin_mul_overflow(alternate + 1, lba, &alternate_end))
        return false;

    layout.lba = lba;
    layout.alternate = alternate;
    layout.first_usable = first_usable;
    layout.last_usable = last_usable;
    layout.array_lba = array_lba;
    layout.entries = entries;
    layout.entry_size = entry_size;
    layout.array_crc = le32(h + 88);
    layout.array_got = 0;
    layout.array_pending = true;
    // The backup array sits just before the backup header, in the image's last LBA.
    const std::uint64_t array_lbas = (bytes + lba - 1) / lba;
    if (alternate > array_lbas + 1 && array_lbas * lba + lba <= TAIL_BYTES) {
        layout.backup_begin = (alternate - array_lbas) * lba;
        layout.backup_end = alternate_end;
    }
    keep_array(layout, 0, layout.head, layout.head_len);
    return true;
}

// Reads an MBR: the boot signature and four plausible entries, at least one of them in use.
static bool read_mbr(Layout& layout)
{
    const unsigned char* s = layout.head;
    std::uint64_t end = 0;
    bool used = false, protective = false;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80)
            return false;
        if (e[4] == 0)
            continue;
        const std::uint64_t start = le32(e + 8), count = le32(e + 12);
        if (start == 0 || count == 0)
            return false;
        used = true;
        protective = protective || e[4] == 0xEE;
        if (start + count > end)
            end = start + count;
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
    layout.parts_end = end * 512;
    return true;
}

void layout_parse(Layout& layout)
{
    if (layout.parsed)
        return;
    layout.parsed = true;
    const unsigned char* s = layout.head;
    if (layout.head_len < 512 || s[510] != 0x55 || s[511] != 0xAA || file_system_boot_sector(s))
        return;
    read_mbr(layout);
}

bool layout_backup_valid(const Layout& layout)
{
    if (layout.kind != TableKind::gpt || layout.backup_end <= layout.backup_begin ||
        layout.tail_got != layout.backup_end - layout.backup_begin)
        return false;
    const std::uint64_t lba = layout.lba;
    const unsigned char* h = layout.tail + (layout.backup_end - lba - layout.backup_begin);
    // It points back at LBA 1, its array sits just before it, and it matches the primary.
    return gpt_header_valid(h, lba, layout.alternate) && le64(h + 32) == 1 &&
           le64(h + 72) == layout.backup_begin / lba && le32(h + 80) == layout.entries &&
           le32(h + 84) == layout.entry_size && le32(h + 88) == layout.array_crc &&
           crc32(layout.tail, static_cast<std::size_t>(layout.entries) * layout.entry_size) == layout.array_crc;
}

// LBAs of the partition array.
static std::uint64_t array_lbas(const Layout& layout)
{
    return (array_bytes(layout) + layout.lba - 1) / layout.lba;
}

std::uint64_t gpt_table_bytes(const Layout& layout)
{
    return (array_lbas(layout) + 1) * layout.lba;
}

// Sets the CRC-32 of the header h of size bytes.
static void seal_header(unsigned char* h, std::size_t size)
{
    put32(h + 16, 0);
    put32(h + 16, crc32(h, size));
}

std::size_t gpt_primary_header(const Layout& layout, std::uint64_t at, unsigned char* out)
{
    const unsigned char* primary = layout.head + layout.lba;
    const std::size_t size = le32(primary + 12);
    std::memcpy(out, primary, size);
    put64(out + 32, at / layout.lba + array_lbas(layout));
    put64(out + 48, at / layout.lba - 1);
    seal_header(out, size);
    return size;
}

void gpt_backup_table(const Layout& layout, std::uint64_t at, unsigned char* out)
{
    const std::uint64_t array_end = array_lbas(layout) * layout.lba;
    std::memset(out, 0, static_cast<std::size_t>(gpt_table_bytes(layout)));
    std::memcpy(out, layout.array, static_cast<std::size_t>(array_bytes(layout)));
    unsigned char* h = out + array_end;
    const std::size_t size = gpt_primary_header(layout, at, h);
    put64(h + 24, at / layout.lba + array_lbas(layout));
    put64(h + 32, 1);
    put64(h + 72, at / layout.lba);
    seal_header(h, size);
}

// Writes the CHS address of lba into p as sgdisk does: 255 heads and 63 sectors a track; an
// LBA past cylinder 1023 is FF FF FF.
static void put_chs(unsigned char* p, std::uint64_t lba)
{
    constexpr std::uint64_t heads = 255, sectors = 63;
    if (lba >= 1024 * heads * sectors) {
        p[0] = p[1] = p[2] = 0xFF;
        return;
    }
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
        put_chs(entry + 5, start + le32(entry + 12) - 1);
    }
    return shrunk;
}

int gpt_head_edits(const Layout& layout, std::uint64_t at, std::uint64_t new_length, HeadEdit edits[HEAD_EDITS])
{
    int n = 0;
    if (le64(layout.head + layout.lba + 32) != at / layout.lba + array_lbas(layout)) {
        edits[n].at = layout.lba;
        edits[n].size = gpt_primary_header(layout, at, edits[n].bytes);
        ++n;
    }
    std::memcpy(edits[n].bytes, layout.head + 446, 64);
    if (shrink_protective(edits[n].bytes, new_length / layout.lba)) {
        edits[n].at = 446;
        edits[n].size = 64;
        ++n;
    }
    return n;
}

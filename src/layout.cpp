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

void layout_start(Layout& layout)
{
    layout.head_len = 0;
    layout.parsed = false;
    layout.kind = TableKind::none;
    layout.parts_end = 0;
    layout.lba = 0;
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
        }
    }
    if (layout.backup_end > layout.backup_begin)
        layout.tail_got += keep(layout.tail, layout.backup_begin, layout.backup_end, off, p, n);
    return parsed_now;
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

// Reads a GPT whose LBAs are lba bytes: the primary header at LBA 1 and its array, both with
// valid CRCs, within the head bytes kept.
static bool read_gpt(Layout& layout, std::uint64_t lba)
{
    if (layout.head_len < 2 * lba)
        return false;
    const unsigned char* h = layout.head + lba;
    if (!gpt_header_valid(h, lba, 1))
        return false;

    const std::uint64_t alternate = le64(h + 32), array_lba = le64(h + 72);
    const std::uint32_t entries = le32(h + 80), entry_size = le32(h + 84);
    if (entry_size < 128 || entry_size % 8 != 0 || entries == 0 || array_lba < 2 || array_lba > HEAD_BYTES / lba)
        return false;
    const std::uint64_t array_bytes = static_cast<std::uint64_t>(entries) * entry_size;
    const std::uint64_t array_off = array_lba * lba;
    if (array_bytes > HEAD_BYTES || array_off + array_bytes > layout.head_len)
        return false;
    const unsigned char* array = layout.head + array_off;
    if (crc32(array, array_bytes) != le32(h + 88))
        return false;

    std::uint64_t end = 0;
    static const unsigned char unused[16] = {};
    for (std::uint32_t i = 0; i < entries; ++i) {
        const unsigned char* e = array + static_cast<std::uint64_t>(i) * entry_size;
        if (std::memcmp(e, unused, 16) != 0 && le64(e + 40) + 1 > end)
            end = le64(e + 40) + 1;
    }
    layout.kind = TableKind::gpt;
    layout.lba = lba;
    layout.parts_end = end * lba;
    layout.alternate = alternate;
    layout.entries = entries;
    layout.entry_size = entry_size;
    layout.array_crc = le32(h + 88);
    // The backup array sits just before the backup header, in the image's last LBA.
    const std::uint64_t array_lbas = (array_bytes + lba - 1) / lba;
    if (alternate > array_lbas + 1 && alternate < (1ull << 52) / lba && array_lbas * lba + lba <= TAIL_BYTES) {
        layout.backup_begin = (alternate - array_lbas) * lba;
        layout.backup_end = (alternate + 1) * lba;
    }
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
    if (protective)
        return read_gpt(layout, 512) || read_gpt(layout, 4096);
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
    if (!read_mbr(layout))
        layout.kind = TableKind::none;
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

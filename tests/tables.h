// Writes MBR and GPT partition tables into test images, with their CRC-32s computed bit by bit
// (not with the tool's table), and boot sectors of file systems that have no table.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layout.h"
#include "run.h"

namespace tables {

inline std::uint32_t bitwise_crc32(const unsigned char* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

inline void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Where the writers below put their bytes: data at an offset of the image.
using Put = std::function<void(std::uint64_t offset, const std::string& data)>;

// Puts bytes into the file at path, which must exist.
inline Put into_file(const std::string& path)
{
    return [path](std::uint64_t offset, const std::string& data) { write_at(path, offset, data); };
}

// Puts bytes into image, which must be long enough.
inline Put into_string(std::string& image)
{
    return [&image](std::uint64_t offset, const std::string& data) { image.replace(offset, data.size(), data); };
}

// A partition: first and last LBA (inclusive for GPT; MBR takes first and count).
struct Part {
    std::uint64_t first;
    std::uint64_t last;
};

// Faults to build into a GPT.
struct GptFaults {
    bool header_crc = false;   // the primary header's CRC is wrong
    bool array_crc = false;    // the primary array's CRC is wrong (the header's field stays)
    bool backup_other = false; // the backup array differs from the primary (with its own valid CRCs)
    bool backup_byte = false;  // the backup array's last byte differs; its header keeps the primary's CRC
    bool primary_my_lba = false;  // the primary header names LBA 2 as its own (with a valid CRC)
    bool backup_my_lba = false;   // the backup header names the LBA before it as its own
    std::uint64_t array_lba = 2;  // where the primary array sits (sgdisk -j moves it)
    bool backup_points_elsewhere = false;  // the backup header's AlternateLBA is 2, not 1 (with a valid CRC)
    std::uint32_t header_size = 92;        // HeaderSize of both headers, their CRC over that many bytes
    std::uint64_t last_usable = 0;         // LastUsableLBA of both headers; 0: the LBA before the backup array
    std::uint32_t entries = 128;           // NumberOfPartitionEntries and SizeOfPartitionEntry of both
    std::uint32_t entry_size = 128;        //   headers, and the arrays' shape (at least one entry's bytes)
    std::uint64_t alternate = 0;           // the primary header's AlternateLBA; 0: the last LBA
    std::uint64_t backup_array_lba = 0;    // the backup header's PartitionEntryLBA; 0: its array's LBA
    bool backup_array_crc = false;         // the backup header's array CRC field differs (its own CRC valid)
    bool backup_disk_guid = false;         // the backup header names another disk's GUID (its own CRC valid)
};

// An MBR with the given partitions (LBAs of 512 bytes) in sector 0 of the image.
inline void write_mbr(const Put& put, const std::vector<Part>& parts, unsigned char type = 0x83)
{
    std::string s(512, '\0');
    auto* b = reinterpret_cast<unsigned char*>(s.data());
    for (std::size_t i = 0; i < parts.size() && i < 4; ++i) {
        unsigned char* e = b + 446 + 16 * i;
        e[4] = type;
        put32(e + 8, static_cast<std::uint32_t>(parts[i].first));
        put32(e + 12, static_cast<std::uint32_t>(parts[i].last - parts[i].first + 1));
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    put(0, s);
}

inline void write_mbr(const std::string& path, const std::vector<Part>& parts, unsigned char type = 0x83)
{
    write_mbr(into_file(path), parts, type);
}

// A GPT header for LBAs of lba bytes: at my_lba, pointing at alternate, its array at array_lba;
// its CRC covers header_size bytes (at most the LBA).
inline std::string gpt_header(std::uint64_t lba, std::uint64_t my_lba, std::uint64_t alternate,
                              std::uint64_t array_lba, std::uint64_t last_lba, std::uint32_t array_crc,
                              std::uint32_t header_size = 92, std::uint32_t entries = 128,
                              std::uint32_t entry_size = 128)
{
    std::string s(lba, '\0');
    auto* h = reinterpret_cast<unsigned char*>(s.data());
    std::memcpy(h, "EFI PART", 8);
    put32(h + 8, 0x00010000);
    put32(h + 12, header_size);
    put64(h + 24, my_lba);
    put64(h + 32, alternate);
    put64(h + 40, 34);
    put64(h + 48, last_lba);
    for (int i = 0; i < 16; ++i)
        h[56 + i] = static_cast<unsigned char>(0x10 + i);
    put64(h + 72, array_lba);
    put32(h + 80, entries);
    put32(h + 84, entry_size);
    put32(h + 88, array_crc);
    put32(h + 16, bitwise_crc32(h, header_size < lba ? header_size : lba));
    return s;
}

// The entries (128 of 128 bytes unless told) for parts; seed varies the unique GUIDs.
inline std::string gpt_array(const std::vector<Part>& parts, unsigned char seed = 0, std::uint32_t entries = 128,
                             std::uint32_t entry_size = 128)
{
    std::string a(std::uint64_t{entries} * entry_size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(a.data());
    for (std::size_t i = 0; i < parts.size() && i < entries; ++i) {
        unsigned char* e = p + std::uint64_t{entry_size} * i;
        for (int k = 0; k < 16; ++k) {
            e[k] = static_cast<unsigned char>(0xA0 + k);           // type
            e[16 + k] = static_cast<unsigned char>(seed + i + k);  // unique
        }
        put64(e + 32, parts[i].first);
        put64(e + 40, parts[i].last);
    }
    return a;
}

// A protective MBR, a GPT with parts at LBA 1 and its backup in the last LBAs of an image of
// total_lbas LBAs of lba bytes.
inline void write_gpt(const Put& put, std::uint64_t lba, std::uint64_t total_lbas, const std::vector<Part>& parts,
                      const GptFaults& faults = {})
{
    const std::uint64_t last = total_lbas - 1;
    write_mbr(put, {{1, total_lbas - 1 > 0xFFFFFFFF ? 0xFFFFFFFF : total_lbas - 1}}, 0xEE);
    // An array of no entries still takes its LBA.
    const std::uint32_t shape = faults.entries != 0 ? faults.entries : 1;
    std::string array = gpt_array(parts, 0, shape, faults.entry_size);
    const std::uint64_t array_lbas = (array.size() + lba - 1) / lba;
    array.resize(array_lbas * lba);
    const std::uint32_t crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(array.data()),
                                            std::uint64_t{faults.entries} * faults.entry_size);
    const std::uint64_t last_usable = faults.last_usable != 0 ? faults.last_usable : last - array_lbas - 1;
    std::string header = gpt_header(lba, faults.primary_my_lba ? 2 : 1, faults.alternate != 0 ? faults.alternate : last,
                                    faults.array_lba, last_usable, crc, faults.header_size, faults.entries,
                                    faults.entry_size);
    if (faults.header_crc)
        header[16] = static_cast<char>(header[16] ^ 1);
    std::string primary_array = array;
    if (faults.array_crc)
        primary_array[127 * 128] = 1;
    put(lba, header);
    put(faults.array_lba * lba, primary_array);

    std::string backup_array = faults.backup_other ? gpt_array(parts, 0x40, shape, faults.entry_size) : array;
    backup_array.resize(array_lbas * lba);
    const std::uint32_t backup_crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(backup_array.data()),
                                                   std::uint64_t{faults.entries} * faults.entry_size);
    if (faults.backup_byte)
        backup_array[std::uint64_t{faults.entries} * faults.entry_size - 1] = 1;
    put((last - array_lbas) * lba, backup_array);
    std::string backup = gpt_header(lba, faults.backup_my_lba ? last - 1 : last, faults.backup_points_elsewhere ? 2 : 1,
                                    faults.backup_array_lba != 0 ? faults.backup_array_lba : last - array_lbas,
                                    last_usable, faults.backup_array_crc ? backup_crc ^ 1 : backup_crc,
                                    faults.header_size, faults.entries, faults.entry_size);
    if (faults.backup_disk_guid) {
        auto* h = reinterpret_cast<unsigned char*>(backup.data());
        h[56] ^= 0x01;
        put32(h + 16, 0);
        put32(h + 16, bitwise_crc32(h, faults.header_size));
    }
    put(last * lba, backup);
}

inline void write_gpt(const std::string& path, std::uint64_t lba, std::uint64_t total_lbas,
                      const std::vector<Part>& parts, const GptFaults& faults = {})
{
    write_gpt(into_file(path), lba, total_lbas, parts, faults);
}

// The copy of the backup table of the GPT that write_gpt writes with parts (128 entries of 128
// bytes) that a cut writes at LBA at before it points the primary header at it, as a stopped
// cut leaves it: the array at at, then its header, which names itself, LBA 1, the array and a
// LastUsableLBA of at - 1.
inline void write_table_copy(const std::string& path, std::uint64_t lba, std::uint64_t at,
                             const std::vector<Part>& parts)
{
    std::string array = gpt_array(parts);
    const std::uint64_t array_lbas = (array.size() + lba - 1) / lba;
    const std::uint32_t crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(array.data()), array.size());
    array.resize(array_lbas * lba);
    write_at(path, at * lba, array);
    write_at(path, (at + array_lbas) * lba, gpt_header(lba, at + array_lbas, 1, at, at - 1, crc));
}

// A boot sector that ends in 0x55 0xAA and says oem at offset 3, with one entry where an MBR
// keeps its entries: a plausible table by those bytes alone.
inline std::string boot_sector(const char* oem, unsigned char type, std::uint32_t start, std::uint32_t count)
{
    std::string s(512, '\0');
    auto* b = reinterpret_cast<unsigned char*>(s.data());
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, oem, 8);
    b[446] = 0x80;
    b[450] = type;
    put32(b + 454, start);
    put32(b + 458, count);
    b[510] = 0x55;
    b[511] = 0xAA;
    return s;
}

// The boot sector of a FAT file system with fats FATs, with its BIOS parameter block, at offset
// at: no partition table. With total sectors of 512 bytes (at most 65535), it is a FAT12 file
// system of that size (8 sectors a FAT, 512 root entries), else of none.
inline void write_fat_boot_sector(const std::string& path, unsigned char fats = 2, std::uint64_t at = 0,
                                  std::uint16_t total = 0)
{
    std::string s = boot_sector("MSWIN4.1", 0x0C, 63, 1000);
    s[12] = 0x02;  // 512 bytes a sector
    s[13] = 4;     // sectors a cluster
    s[14] = 1;     // reserved sectors
    s[16] = static_cast<char>(fats);
    s[21] = static_cast<char>(0xF8);  // media
    if (total != 0) {
        s[18] = 0x02;  // 512 root entries
        s[19] = static_cast<char>(total & 0xFF);
        s[20] = static_cast<char>(total >> 8);
        s[22] = 8;  // sectors a FAT
    }
    write_at(path, at, s);
}

// The layout read from the whole image at once, finished with the tool's sector size unit_hint.
inline std::unique_ptr<Layout> read_layout(const std::string& image, std::uint64_t unit_hint = 512)
{
    auto layout = std::make_unique<Layout>();
    layout_start(*layout);
    layout_feed(*layout, 0, reinterpret_cast<const unsigned char*>(image.data()), image.size());
    layout_finish(*layout, image.size(), unit_hint);
    return layout;
}

// Writes the new backup table of layout's GPT at byte at into out (gpt_table_bytes) the way the
// copy writes it: gpt_backup_piece for each piece of piece bytes, the last one shorter. A piece
// that is no multiple of the LBA ends inside the array or the header.
inline void put_backup_table(const Layout& layout, std::uint64_t at, unsigned char* out, std::size_t piece = 1000)
{
    const std::uint64_t bytes = gpt_table_bytes(layout);
    for (std::uint64_t from = 0; from < bytes; from += piece)
        gpt_backup_piece(layout, at, from, static_cast<std::size_t>(bytes - from < piece ? bytes - from : piece),
                         out + from);
}

// The boot sector of an NTFS volume: no partition table.
inline void write_ntfs_boot_sector(const std::string& path)
{
    write_at(path, 0, boot_sector("NTFS    ", 0x07, 2048, 4096));
}

}  // namespace tables

// Partition tables and the GPT backup table, read during the scan; the whole tool on images
// made by the table writer in tables.h, and on images that sfdisk and mkfs.vfat make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layout.h"
#include "run.h"
#include "tables.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;
const std::string NONE = " - No Empty space found at the end of the file!\n";
// The warning that the empty space starts inside partition number, whose file system is fs
// ("" for none known); with -cut.
std::string warn(int number, const std::string& fs = "")
{
    return start_warning(number, true, fs, false);
}

std::string cut_warn(int number, const std::string& fs = "")
{
    return start_warning(number, true, fs, true);
}

// The same when it starts before the partition, in no partition.
std::string warn_before(int number)
{
    return start_warning(number, false, "", false);
}

const std::string NO_GPT = " - Option -gpt: no GPT backup table found at the end\n";

std::string found(const std::string& sector)
{
    return " - Empty space found at sector " + sector + "\n";
}

// The partitions' line of a table whose entries count in unit-byte sectors.
std::string parts(const char* kind, const std::string& sector, int unit = 512)
{
    const std::string in = unit == 512 ? "" : " in " + std::to_string(unit) + "-byte sectors";
    return std::string(" - ") + kind + " partition table" + in + ": partitions end at sector " + sector + "\n";
}

std::string backup(const std::string& table, const std::string& before)
{
    return " - GPT backup table at sector " + table + "; before it the empty space starts at sector " + before +
           " (option -gpt)\n";
}

std::string left_out(const std::string& table)
{
    return " - GPT backup table at sector " + table + " left out; after cutting, rebuild it at the new end\n";
}

// The -gpt line when a partition reaches past the result, sector.
std::string left_out_in_partition(const std::string& table, const std::string& sector)
{
    return " - GPT backup table at sector " + table + " left out; a partition reaches past sector " + sector +
           ", where the empty space starts, so a cut there can't keep a valid table: -cut cuts after the partitions "
           "instead\n";
}

// A damaged backup table at the end of a GPT disk of 16384 LBAs whose partitions end at LBA
// 10240: data past the partitions.
const std::string DAMAGED_BACKUP = past_partitions("3,145,728");

// A protective MBR whose GPT can't be read.
const std::string UNREADABLE = " - GPT partition table unreadable: its partitions may end anywhere, so -cut cuts nothing\n";

const std::string FS_PAST = " - Warning: the FAT12 file system in partition 1 reaches past the partition's end, to "
                            "sector 18432; the partition table may be wrong\n";

const std::string PAST_END = " - Warning: the partition table reaches past the image's end; the image was cut before, "
                             "or the table is wrong\n";

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

struct LayoutCase {
    const char* name;
    std::function<void(const std::string&)> make;  // writes the image at the path
    std::vector<std::string> args;                 // after the image
    std::string report;                            // the lines after "Time taken"
    std::string result;                            // the result file's content
    bool piped = false;                            // the image comes through a pipe
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c)
{
    return os << c.name;
}

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, ReportsTheTable)
{
    const LayoutCase& c = GetParam();
    TempDir dir;
    const std::string image = dir.path("disk.img");
    c.make(image);
    struct stat sb;
    if (under_wine() && stat(image.c_str(), &sb) == 0 && sb.st_size > (1ll << 30))
        GTEST_SKIP() << "not under wine: its files have no holes, so an image of terabytes would be read whole";
    // Forwards, and from the end (a stream is read forwards then, after a warning).
    for (bool tailfirst : {false, true}) {
        std::vector<std::string> args{c.piped ? std::string("-") : image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (tailfirst)
            args.push_back("-tailfirst");
        RunOptions options;
        if (c.piped)
            options.feeder = chunked_feeder(read_file(image), {4099, 65536});
        RunResult r = run_tool(args, options);
        EXPECT_EQ(report(r.out), c.report) << (tailfirst ? "-tailfirst" : "forwards");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.path("res.txt")), c.result) << (tailfirst ? "-tailfirst" : "forwards");
    }
}

using tables::GptFaults;
using tables::Part;

// An image of size bytes with a nonzero byte at each of data.
std::function<void(const std::string&)> blank(std::uint64_t size, std::vector<std::uint64_t> data = {})
{
    return [size, data](const std::string& path) {
        Bytes bytes;
        for (std::uint64_t at : data)
            bytes.push_back({at, 0x77});
        make_image(path, size, bytes);
    };
}

// A GPT image of total LBAs of lba bytes, partition LBAs 2048..10239 (256..2047 for 4096-byte
// LBAs, 34..50 in an image under 1 MiB), and a byte of data in the partition's first LBA. The
// zeros are holes unless dense. With cut_to, the image is then cut or extended to that size.
std::function<void(const std::string&)> gpt(std::uint64_t lba, std::uint64_t total, GptFaults faults = {},
                                             std::uint64_t cut_to = 0, bool dense = false)
{
    return [=](const std::string& path) {
        const Part part = total * lba < MiB ? Part{34, 50} : lba == 512 ? Part{2048, 10239} : Part{256, 2047};
        make_image(path, total * lba, {{part.first * lba + 5, 0x77}}, dense);
        tables::write_gpt(path, lba, total, {part}, faults);
        if (cut_to != 0)
            shell("truncate -s " + std::to_string(cut_to) + " '" + path + "'");
    };
}

// A GPT image of total LBAs of lba bytes with the given partitions, its primary array at
// array_lba, and a byte of data at LBA 2048.
std::function<void(const std::string&)> gpt_parts(std::uint64_t lba, std::uint64_t total, std::vector<Part> list,
                                                   std::uint64_t array_lba = 2)
{
    return [=](const std::string& path) {
        blank(total * lba, {2048 * lba + 5})(path);
        GptFaults layout;
        layout.array_lba = array_lba;
        tables::write_gpt(path, lba, total, list, layout);
    };
}

// A GPT image of 8 MiB extended by 1 MiB, with a byte of data at offset at of the new part.
std::function<void(const std::string&)> gpt_extended(std::uint64_t at)
{
    return [at](const std::string& path) {
        gpt(512, 16384, {}, 9 * MiB)(path);
        write_at(path, 8 * MiB + at, "\x01");
    };
}

// An ext4 superblock (its magic, blocks of 4096 bytes, extents; 64bit when blocks needs it) at
// byte 1024 of a file system that starts at offset at of the image and counts blocks blocks.
void write_ext4_superblock(const std::string& path, std::uint64_t at, std::uint64_t blocks)
{
    std::string sb(1024, '\0');
    auto* b = reinterpret_cast<unsigned char*>(sb.data());
    tables::put32(b + 4, static_cast<std::uint32_t>(blocks));
    tables::put32(b + 0x150, static_cast<std::uint32_t>(blocks >> 32));
    tables::put32(b + 24, 2);     // 1024 << 2 bytes a block
    b[56] = 0x53;                 // magic 0xEF53
    b[57] = 0xEF;
    tables::put32(b + 0x60, blocks >> 32 != 0 ? 0xC0 : 0x40);  // extents, 64bit
    write_at(path, at + 1024, sb);
}

// A 48 MiB image with an MBR whose entries count in 4096-byte sectors (256 + 2048 and
// 2304 + 2048) and an ext4 superblock at the second partition's start in that unit.
void mbr_4096_with_ext4(const std::string& path)
{
    make_image(path, 48 * MiB, {{256 * 4096 + 7, 0x77}});
    tables::write_mbr(path, {{256, 2303}, {2304, 4351}});
    write_ext4_superblock(path, 2304 * 4096, 2048);
}

// A GPT image of 16384 LBAs whose array of one entry (partition LBAs 2048..10239) lies at
// LBA 0, in the MBR's boot code, before its protective entry.
void gpt_array_in_the_mbr(const std::string& path)
{
    gpt(512, 16384, {.array_lba = 0, .entries = 1})(path);
    std::string mbr(512, '\0');
    tables::write_mbr(tables::into_string(mbr), {{1, 16383}}, 0xEE);
    write_at(path, 446, mbr.substr(446));
}

// Writes MBR entry slot (0..3) of the image at path: type, start and count.
void write_mbr_entry(const std::string& path, int slot, unsigned char type, std::uint32_t start, std::uint32_t count)
{
    std::string e(16, '\0');
    auto* b = reinterpret_cast<unsigned char*>(e.data());
    b[4] = type;
    tables::put32(b + 8, start);
    tables::put32(b + 12, count);
    write_at(path, 446 + 16 * slot, e);
}

// An image of 4 MiB, a byte of data at 1000, and an MBR with parts.
std::function<void(const std::string&)> mbr(std::vector<Part> parts)
{
    return [parts](const std::string& path) {
        blank(4 * MiB, {1000})(path);
        tables::write_mbr(path, parts);
    };
}

// Sets the last 4 bytes of data so that its CRC-32 is crc: the 4 table indices that give crc
// follow from crc alone, found backwards, then the bytes that lead to them forwards.
void force_crc32(std::string& data, std::uint32_t crc)
{
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        table[i] = i;
        for (int k = 0; k < 8; ++k)
            table[i] = table[i] >> 1 ^ (0xEDB88320u & (0u - (table[i] & 1u)));
    }
    unsigned index[4];
    std::uint32_t want = ~crc;
    for (int k = 3; k >= 0; --k) {
        for (unsigned i = 0; i < 256; ++i)
            if (table[i] >> 24 == want >> 24)
                index[k] = i;
        want = (want ^ table[index[k]]) << 8;
    }
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    std::uint32_t c = ~tables::bitwise_crc32(p, data.size() - 4);
    for (int k = 0; k < 4; ++k) {
        p[data.size() - 4 + k] = static_cast<unsigned char>((c ^ index[k]) & 0xFF);
        c = table[index[k]] ^ c >> 8;
    }
}

// A GPT image of 16384 LBAs whose partition array starts at LBA 1, over its own header, with
// valid CRCs: the header's AlternateLBA and FirstUsableLBA (both 34) make its first 128 bytes
// a plausible entry, and the array's last 4 bytes (in an unused entry) make its CRC the one
// the header holds. A byte of data at LBA 2048.
void gpt_array_at_lba_1(const std::string& path)
{
    blank(16384 * 512, {2048 * 512 + 5})(path);
    tables::write_mbr(path, {{1, 16383}}, 0xEE);
    std::string array = tables::gpt_header(512, 1, 34, 1, 16350, 0x5EC7A11u) + std::string(31 * 512, '\0');
    force_crc32(array, 0x5EC7A11u);
    write_at(path, 512, array);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Layouts,
    testing::Values(
        LayoutCase{"mbr_empty_space_inside_partition",
                   [](const std::string& p) {
                       blank(16 * MiB, {2048 * 512 + 10})(p);
                       tables::write_mbr(p, {{2048, 10239}});
                   },
                   {}, found("2049") + parts("MBR", "10240") + warn(1), "2049"},
        LayoutCase{"mbr_data_to_partition_end",
                   [](const std::string& p) {
                       blank(16 * MiB, {10240 * 512 - 1})(p);
                       tables::write_mbr(p, {{2048, 4095}, {4096, 10239}});
                   },
                   {}, found("10240") + parts("MBR", "10240"), "10240"},
        // Data in the last byte of an image that ends with its partitions: nothing lies past them.
        LayoutCase{"mbr_data_to_the_end_of_partitions_and_image",
                   [](const std::string& p) {
                       blank(10240 * 512, {10240 * 512 - 1})(p);
                       tables::write_mbr(p, {{2048, 4095}, {4096, 10239}});
                   },
                   {}, NONE + parts("MBR", "10240"), "-1"},
        LayoutCase{"mbr_in_4096_byte_sectors_rounds_up",
                   [](const std::string& p) {
                       blank(16 * MiB, {3 * 4096})(p);
                       tables::write_mbr(p, {{2048, 10240}});
                       tables::write_fat_boot_sector(p, 2, 2048 * 512, 8193);
                   },
                   {"-sectorsize", "4096"}, found("257") + parts("MBR", "1281") + warn(1, "FAT12"), "257"},
        LayoutCase{"gpt_512_backup_at_end", gpt(512, 16384), {},
                   NONE + parts("GPT", "10240") + backup("16351", "2049") + warn(1), "-1"},
        LayoutCase{"gpt_512_left_out", gpt(512, 16384), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"gpt_512_data_to_partition_end_left_out",
                   [](const std::string& p) {
                       gpt(512, 16384)(p);
                       write_at(p, 10240 * 512 - 1, "\x01");
                   },
                   {"-gpt"}, found("10240") + parts("GPT", "10240") + left_out("16351"), "10240"},
        LayoutCase{"gpt_512_in_4096_byte_sectors", gpt(512, 16384), {"-sectorsize", "4096", "-g"},
                   found("257") + parts("GPT", "1280") + warn(1) + left_out_in_partition("2043", "257"), "257"},
        LayoutCase{"gpt_4096", gpt(4096, 4096), {"-sectorsize", "4096"},
                   NONE + parts("GPT", "2048", 4096) + backup("4091", "257") + warn(1), "-1"},
        LayoutCase{"gpt_4096_left_out_in_512_byte_sectors", gpt(4096, 4096), {"-gpt"},
                   found("2049") + parts("GPT", "16384", 4096) + warn(1) + left_out_in_partition("32728", "2049"), "2049"},
        // A GPT without partitions: its own table is no data past them.
        LayoutCase{"gpt_without_partitions",
                   [](const std::string& p) {
                       make_image(p, 16384 * 512, {});
                       tables::write_gpt(p, 512, 16384, {}, {});
                   },
                   {"-gpt"},
                   found("2") + parts("GPT", "0") +
                       " - GPT backup table at sector 16351 left out; after cutting, rebuild it at the new end\n",
                   "2"},
        LayoutCase{"gpt_small_image", gpt(512, 100), {"-gpt"},
                   found("35") + parts("GPT", "51") + warn(1) + left_out_in_partition("67", "35"), "35"},
        // Images of 64 KiB and more whose backup table begins in the first 64 KiB, the bytes that
        // hold the primary table: the first with a data extent that starts at the backup array.
        LayoutCase{"gpt_backup_in_the_first_64_kib", gpt(512, 129), {"-gpt"},
                   found("35") + parts("GPT", "51") + warn(1) + left_out_in_partition("96", "35"), "35"},
        // A hole, not data, completes the first 64 KiB: the backup bytes before it still count.
        LayoutCase{"gpt_backup_in_the_first_64_kib_hole_after",
                   [](const std::string& p) {
                       gpt(512, 129, {}, 0, true)(p);
                       if (shell("fallocate -p -o 53248 -l 12288 '" + p + "' 2>/dev/null") != 0)
                           std::fprintf(stderr, "fallocate could not punch a hole; the image stays dense\n");
                   },
                   {"-gpt"}, found("35") + parts("GPT", "51") + warn(1) + left_out_in_partition("96", "35"), "35"},
        LayoutCase{"gpt_backup_in_the_first_64_kib_plain", gpt(512, 129), {},
                   NONE + parts("GPT", "51") + backup("96", "35") + warn(1), "-1"},
        LayoutCase{"gpt_backup_array_crosses_64_kib", gpt(512, 145), {"-gpt"},
                   found("35") + parts("GPT", "51") + warn(1) + left_out_in_partition("112", "35"), "35"},
        LayoutCase{"gpt_backup_array_ends_past_64_kib_dense", gpt(512, 160, {}, 0, true), {"-gpt"},
                   found("35") + parts("GPT", "51") + warn(1) + left_out_in_partition("127", "35"), "35"},
        // Extended after its backup table: that table is not at the end.
        LayoutCase{"gpt_extended_data_at_new_end", gpt_extended(MiB - 1), {}, NONE + parts("GPT", "10240") + past_partitions("4,194,304"), "-1"},
        LayoutCase{"gpt_extended_data_at_new_end_gpt", gpt_extended(MiB - 1), {"-gpt"},
                   NONE + parts("GPT", "10240") + past_partitions("4,194,304") + NO_GPT, "-1"},
        LayoutCase{"gpt_extended_data_then_zeros", gpt_extended(1000), {"-gpt"},
                   found("16386") + parts("GPT", "10240") + past_partitions("3,146,752") + NO_GPT, "16386"},
        LayoutCase{"gpt_damaged_header_crc", gpt(512, 16384, {true, false, false}), {"-gpt"}, NONE + UNREADABLE + NO_GPT, "-1"},
        LayoutCase{"gpt_primary_names_another_lba", gpt(512, 16384, {.primary_my_lba = true}), {"-gpt"},
                   NONE + UNREADABLE + NO_GPT, "-1"},
        LayoutCase{"gpt_backup_names_another_lba", gpt(512, 16384, {.backup_my_lba = true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        LayoutCase{"gpt_backup_array_byte_changed", gpt(512, 16384, {.backup_byte = true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        LayoutCase{"gpt_damaged_array_crc", gpt(512, 16384, {false, true, false}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_backup_not_matching", gpt(512, 16384, {false, false, true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        LayoutCase{"gpt_backup_points_elsewhere", gpt(512, 16384, {.backup_points_elsewhere = true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        // A header may be as large as its LBA, and no larger.
        LayoutCase{"gpt_header_as_large_as_its_lba", gpt(512, 16384, {.header_size = 512}), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"gpt_header_larger_than_its_lba", gpt(512, 16384, {.header_size = 513}), {"-gpt"}, NONE + UNREADABLE + NO_GPT,
                   "-1"},
        LayoutCase{"gpt_already_cut", gpt(512, 16384, {}, 4 * MiB), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + PAST_END + warn(1) + " - GPT backup table missing: expected at sector 16383\n" +
                       NO_GPT,
                   "2049"},
        LayoutCase{"gpt_through_a_pipe", gpt(512, 16384), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049", true},
        LayoutCase{"gpt_with_window", gpt(512, 16384), {"-gpt", "-endcrop", "16384"}, NONE + NO_GPT, "-1"},
        // -endcrop 0 is no window end: the window is the whole image, and its table is read.
        LayoutCase{"gpt_endcrop_zero", gpt(512, 16384), {"-gpt", "-endcrop", "0"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        // Headers sealed by hand with valid CRCs but fields that no GPT can have: an entry size
        // that is no multiple of 8, no entries, a last usable LBA or an AlternateLBA of 2^64 - 1.
        LayoutCase{"gpt_entry_size_132", gpt(512, 16384, {.entry_size = 132}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_no_entries", gpt(512, 16384, {.entries = 0}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_last_usable_2_64_less_1", gpt(512, 16384, {.last_usable = UINT64_MAX}), {}, NONE + UNREADABLE,
                   "-1"},
        LayoutCase{"gpt_alternate_2_64_less_1", gpt(512, 16384, {.alternate = UINT64_MAX}), {}, NONE + UNREADABLE,
                   "-1"},
        // 64 entries of 256 bytes: the backup's count and size are each matched with their own.
        LayoutCase{"gpt_64_entries_of_256_bytes", gpt(512, 16384, {.entries = 64, .entry_size = 256}), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        // A backup header, its own CRC valid, that names another array or another array CRC.
        LayoutCase{"gpt_backup_names_another_array_lba", gpt(512, 16384, {.backup_array_lba = 100}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        LayoutCase{"gpt_backup_names_another_array_crc", gpt(512, 16384, {.backup_array_crc = true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        LayoutCase{"gpt_backup_of_another_disk", gpt(512, 16384, {.backup_disk_guid = true}), {"-gpt"},
                   NONE + parts("GPT", "10240") + DAMAGED_BACKUP + NO_GPT, "-1"},
        // An array whose byte offset overflows 64 bits (to LBA 2, where the array lies), or
        // over the MBR: no table.
        LayoutCase{"gpt_array_offset_overflows", gpt(512, 16384, {.array_lba = (1ull << 55) + 2}), {}, NONE + UNREADABLE,
                   "-1"},
        LayoutCase{"gpt_array_at_lba_0", gpt_array_in_the_mbr, {}, NONE + UNREADABLE, "-1"},
        // FirstUsableLBA (34) after LastUsableLBA, no partitions: no table.
        LayoutCase{"gpt_first_usable_after_last_usable",
                   [](const std::string& p) {
                       blank(16384 * 512, {2048 * 512 + 5})(p);
                       tables::write_gpt(p, 512, 16384, {}, {.last_usable = 33});
                   },
                   {}, NONE + UNREADABLE, "-1"},
        // A hybrid MBR whose 0xEE entry comes before a Linux entry: still a GPT.
        LayoutCase{"gpt_hybrid_mbr_0xee_entry_first",
                   [](const std::string& p) {
                       gpt(512, 16384)(p);
                       write_mbr_entry(p, 1, 0x83, 2048, 14000);
                   },
                   {}, NONE + parts("GPT", "10240") + backup("16351", "2049") + warn(1), "-1"},
        // A file system that fills its partition to the last LBA is no warning.
        LayoutCase{"gpt_file_system_fills_its_partition",
                   [](const std::string& p) {
                       gpt_parts(512, 16384, {{2048, 10239}})(p);
                       tables::write_fat_boot_sector(p, 2, 2048 * 512, 8192);
                   },
                   {}, NONE + parts("GPT", "10240") + backup("16351", "2049") + warn(1, "FAT12"), "-1"},
        // A bootable entry (0x80) is a plausible one.
        LayoutCase{"mbr_bootable_entry",
                   [](const std::string& p) {
                       mbr({{2048, 4095}})(p);
                       write_at(p, 446, "\x80");
                   },
                   {}, found("2") + parts("MBR", "4096") + warn_before(1), "2"},
        // The ext4 superblock in the 4096-byte reading tells the unit although the partitions
        // then reach past the image's end.
        LayoutCase{"mbr_4096_told_by_ext4_past_the_end",
                   [](const std::string& p) {
                       make_image(p, 48 * MiB, {{256 * 4096 + 7, 0x77}});
                       tables::write_mbr(p, {{256, 2303}, {2304, 20000}});
                       write_ext4_superblock(p, 2304 * 4096, 2048);
                   },
                   {},
                   found("18435") + " - MBR partition table in 4096-byte sectors: partitions end at sector 160008\n" +
                       PAST_END + warn(2, "ext4"),
                   "18435"},
        // Entries without the boot signature: no table, as for the kernel.
        LayoutCase{"mbr_without_boot_signature",
                   [](const std::string& p) {
                       mbr({{2048, 4095}})(p);
                       write_at(p, 510, std::string(2, '\0'));
                   },
                   {}, found("2"), "2"},
        // A signature with one of its two bytes right is no signature either.
        LayoutCase{"mbr_signature_0x55_0x00",
                   [](const std::string& p) {
                       mbr({{2048, 4095}})(p);
                       write_at(p, 511, std::string(1, '\0'));
                   },
                   {}, found("2"), "2"},
        LayoutCase{"mbr_signature_0x00_0xaa",
                   [](const std::string& p) {
                       mbr({{2048, 4095}})(p);
                       write_at(p, 510, std::string(1, '\0'));
                   },
                   {}, found("2"), "2"},
        // A partition array at LBA 1, or a header below 92 bytes (its CRC over those bytes),
        // with every CRC valid: no table, and -cut cuts nothing.
        LayoutCase{"gpt_array_at_lba_1", gpt_array_at_lba_1, {"-cut"}, found("2049") + UNREADABLE + " - Nothing to cut\n",
                   "2049"},
        LayoutCase{"gpt_header_of_91_bytes", gpt(512, 16384, {.header_size = 91}), {"-cut"},
                   NONE + UNREADABLE + " - Nothing to cut\n", "-1"},
        // The unit of an MBR's entries, told by the file system at a partition's start (past
        // the first 64 KiB), forwards, from the end and through a pipe.
        LayoutCase{"mbr_4096_told_by_ext4", mbr_4096_with_ext4, {},
                   found("18435") + " - MBR partition table in 4096-byte sectors: partitions end at sector 34816\n" + warn(2, "ext4"),
                   "18435"},
        LayoutCase{"mbr_4096_told_by_ext4_piped", mbr_4096_with_ext4, {},
                   found("18435") + " - MBR partition table in 4096-byte sectors: partitions end at sector 34816\n" + warn(2, "ext4"),
                   "18435", true},
        // The same table with the superblock at the 512-byte reading's start instead.
        LayoutCase{"mbr_512_told_by_ext4",
                   [](const std::string& p) {
                       make_image(p, 48 * MiB, {{256 * 512 + 7, 0x77}});
                       tables::write_mbr(p, {{256, 2303}, {2304, 4351}});
                       write_ext4_superblock(p, 2304 * 512, 256);
                   },
                   {}, found("2307") + parts("MBR", "4352") + warn(2, "ext4"), "2307"},
        LayoutCase{"gpt_file_system_past_its_partition",
                   [](const std::string& p) {
                       gpt_parts(512, 16384, {{2048, 10239}})(p);
                       tables::write_fat_boot_sector(p, 2, 2048 * 512, 16384);
                   },
                   {}, NONE + parts("GPT", "10240") + FS_PAST + backup("16351", "2049") + warn(1, "FAT12"), "-1"},
        // The same with the partition in the first 64 KiB and the array after it.
        LayoutCase{"gpt_file_system_past_its_partition_in_the_head",
                   [](const std::string& p) {
                       gpt_parts(512, 16384, {{34, 1000}}, 200)(p);
                       tables::write_fat_boot_sector(p, 2, 34 * 512, 16384);
                   },
                   {},
                   NONE + parts("GPT", "1001") +
                       " - Warning: the FAT12 file system in partition 1 reaches past the partition's end, to sector "
                       "16418; the partition table may be wrong\n" +
                       past_partitions("536,576") + backup("16351", "2049"),
                   "-1"},
        // Nothing at the partition's start tells the unit: -sectorsize 4096 does, although the
        // partitions then reach past the image's end.
        LayoutCase{"mbr_unit_from_sectorsize_4096", mbr({{2048, 10239}}), {"-sectorsize", "4096"},
                   found("1") + " - MBR partition table in 4096-byte sectors: partitions end at sector 10240\n" +
                       PAST_END + warn_before(1),
                   "1"},
        // A file system larger than its partition: the table is wrong, a warning says so.
        LayoutCase{"mbr_file_system_past_its_partition",
                   [](const std::string& p) {
                       blank(16 * MiB)(p);
                       tables::write_mbr(p, {{2048, 10239}});
                       tables::write_fat_boot_sector(p, 2, 2048 * 512, 16384);
                   },
                   {}, found("2049") + parts("MBR", "10240") + FS_PAST + warn(1, "FAT12"), "2049"},
        LayoutCase{"gpt_with_pad", gpt(512, 16384), {"-pad", "255"}, NONE, "-1"},
        LayoutCase{"fat_boot_sector_is_no_table",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       tables::write_fat_boot_sector(p);
                   },
                   {}, found("2"), "2"},
        // No reserved sectors: no FAT, so its bytes where an MBR keeps its first entry are one.
        LayoutCase{"fat_without_reserved_sectors_is_a_table",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       tables::write_fat_boot_sector(p);
                       write_at(p, 14, std::string(2, '\0'));
                   },
                   {}, found("2") + parts("MBR", "1063") + warn_before(1), "2"},
        // A 64bit ext4 of more than 2^32 blocks, in a small image.
        LayoutCase{"ext4_64bit_block_count",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       write_ext4_superblock(p, 0, (1ull << 32) + 256);
                   },
                   {}, found("3") + " - ext4 file system: it ends at sector 34359740416\n" +
                       " - Warning: the file system reaches past the image's end; the image was cut before, or its size is wrong\n",
                   "3"},
        LayoutCase{"fat_with_one_fat_is_no_table",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       tables::write_fat_boot_sector(p, 1);
                   },
                   {}, found("2"), "2"},
        LayoutCase{"ntfs_boot_sector_is_no_table",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       tables::write_ntfs_boot_sector(p);
                   },
                   {}, found("2"), "2"},
        LayoutCase{"mbr_with_bad_status_is_no_table",
                   [](const std::string& p) {
                       mbr({{2048, 4095}})(p);
                       write_at(p, 446, "\x01");
                   },
                   {}, found("2"), "2"},
        LayoutCase{"mbr_entry_starting_at_0_is_no_table", mbr({{2048, 4095}, {0, 99}}), {}, found("2"), "2"},
        LayoutCase{"mbr_entry_of_length_0_is_no_table", mbr({{2048, 4095}, {8192, 8191}}), {}, found("2"), "2"},
        LayoutCase{"no_table", blank(4 * MiB, {1000}), {"-gpt"}, found("2") + NO_GPT, "2"},
        // Tables whose CRCs are valid but whose partitions can't be: no table, nothing printed.
        LayoutCase{"gpt_last_lba_overflows_bytes", gpt_parts(512, 16384, {{2048, 1ull << 55}}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_last_lba_overflows_to_small", gpt_parts(512, 16384, {{2048, (1ull << 55) + 100}}), {},
                   NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_first_after_last", gpt_parts(512, 16384, {{4000, 3999}}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_before_first_usable", gpt_parts(512, 16384, {{33, 3000}}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_past_last_usable", gpt_parts(512, 16384, {{2048, 16384 - 33}}), {}, NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_second_entry_implausible", gpt_parts(512, 16384, {{2048, 3000}, {5000, 4000}}), {},
                   NONE + UNREADABLE, "-1"},
        LayoutCase{"gpt_to_last_usable", gpt_parts(512, 16384, {{2048, 16384 - 34}}), {},
                   NONE + parts("GPT", "16351") + backup("16351", "2049") + warn(1), "-1"},
        // The partitions end with the one that ends last, not with the last entry.
        LayoutCase{"gpt_partitions_out_of_order", gpt_parts(512, 16384, {{5000, 10239}, {2048, 4095}}), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(2) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"mbr_partitions_out_of_order", mbr({{4096, 8191}, {2048, 4095}}), {}, found("2") + parts("MBR", "8192") + warn_before(2),
                   "2"},
        // A primary header whose LastUsableLBA lies past its backup table, in an image extended
        // after it: the partition that reaches past the table is warned of once.
        LayoutCase{"gpt_partition_past_its_backup_table",
                   [](const std::string& p) {
                       blank(20000 * 512, {2048 * 512 + 5})(p);
                       tables::write_gpt(p, 512, 16384, {{2048, 18000}}, {.last_usable = 19966});
                   },
                   {}, found("16384") + parts("GPT", "18001") + warn(1) + backup("16351", "2049"), "16384"},
        // LBAs past 2^32 (a sparse image of 2 TiB): every 64-bit field is read whole.
        LayoutCase{"gpt_beyond_2_tib",
                   gpt_parts(512, (1ull << 32) + 16384, {{2048, 10239}, {(1ull << 32) + 2048, (1ull << 32) + 10239}}),
                   {"-gpt"},
                   found("2049") + parts("GPT", "4294977536") + warn(1) + left_out_in_partition("4294983647", "2049"), "2049"},
        // The primary array past the first 64 KiB, where sgdisk -j puts it.
        LayoutCase{"gpt_array_at_lba_200", gpt_parts(512, 16384, {{2048, 10239}}, 200), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"gpt_array_at_lba_2015", gpt_parts(512, 16384, {{2048, 10239}}, 2015), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"gpt_array_ends_at_first_mib", gpt_parts(512, 16384, {{2048, 10239}}, 2016), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049"},
        LayoutCase{"gpt_array_past_first_mib", gpt_parts(512, 16384, {{4096, 10239}}, 2050), {"-gpt"},
                   NONE + UNREADABLE + NO_GPT, "-1"},
        // An image that ends before its primary array: no table, read from either end.
        LayoutCase{"gpt_array_past_the_image_end", gpt(512, 16384, {.array_lba = 200}, 80 * 1024), {}, found("2") + UNREADABLE, "2"},
        LayoutCase{"gpt_array_at_lba_200_piped", gpt_parts(512, 16384, {{2048, 10239}}, 200), {"-gpt"},
                   found("2049") + parts("GPT", "10240") + warn(1) + left_out_in_partition("16351", "2049"), "2049", true},
        // A plausible table that reaches past the image's end: said so, and nothing to cut.
        LayoutCase{"mbr_past_the_end",
                   [](const std::string& p) {
                       blank(4 * MiB, {1000})(p);
                       tables::write_mbr(p, {{1000000000, 1000000999}});
                   },
                   {"-cut"}, found("2") + parts("MBR", "1000001000") + PAST_END + start_warning(1, false, "", true) + " - Nothing to cut\n", "2"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct UnitCase {
    int votes_512, votes_4096;  // partitions that start with a file system in either reading
    std::uint64_t mbr_end;      // the partitions' end in the entries' unit
    std::uint64_t length;       // the image's
    std::uint64_t hint;         // the tool's sector size
    std::uint64_t unit;         // the unit taken
};

class MbrUnits : public testing::TestWithParam<UnitCase> {};

TEST_P(MbrUnits, FollowTheFileSystemsThenTheLongerReadingThatFits)
{
    const UnitCase& c = GetParam();
    EXPECT_EQ(mbr_unit(c.votes_512, c.votes_4096, c.mbr_end, c.length, c.hint), c.unit);
}

INSTANTIATE_TEST_SUITE_P(Table, MbrUnits,
                         testing::Values(UnitCase{1, 0, 1000, 1 << 30, 4096, 512},   // the file system decides
                                         UnitCase{0, 1, 1000, 1000, 512, 4096},      //   even past the image's end
                                         UnitCase{2, 1, 1000, 1 << 30, 512, 512},    // more partitions decide
                                         UnitCase{1, 2, 1000, 1 << 30, 512, 4096},
                                         UnitCase{0, 0, 1000, 4096000, 512, 4096},   // a tie: 4096 fits exactly
                                         UnitCase{1, 1, 1000, 4096000, 512, 4096},
                                         UnitCase{0, 0, 1000, 4095999, 512, 512},    //   or not
                                         UnitCase{0, 0, 1000, 4095999, 4096, 4096},  //   the hint decides
                                         UnitCase{0, 0, 1000, 4095999, 1024, 512}));

// A header of 96 bytes (more than 92, as the format allows) keeps its size through a cut, in
// both headers, with CRCs over all its bytes.
TEST(HeaderSize, NinetySixKeptThroughACut)
{
    TempDir dir;
    const std::string image = dir.path("disk.img");
    gpt(512, 16384, {.header_size = 96})(image);
    RunResult r = run_tool({image, "-noprogress", "-cut"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r.out), found("2049") + parts("GPT", "10240") + cut_warn(1) +
                                 " - Image cut to 5,259,776 bytes; 3,128,832 bytes removed\n"
                                 " - GPT backup table written at sector 10240\n");
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), 5259776u);
    for (std::uint64_t at : {std::uint64_t{512}, after.size() - 512}) {
        std::string h = after.substr(at, 512);
        auto* b = reinterpret_cast<unsigned char*>(h.data());
        EXPECT_EQ(b[12] | b[13] << 8, 96) << "the header at byte " << at;
        const std::uint32_t crc = b[16] | b[17] << 8 | b[18] << 16 | static_cast<std::uint32_t>(b[19]) << 24;
        std::memset(b + 16, 0, 4);
        EXPECT_EQ(tables::bitwise_crc32(b, 96), crc) << "the header at byte " << at;
    }
    if (shell("command -v sgdisk >/dev/null") == 0) {
        EXPECT_TRUE(sgdisk_verifies(image));
    }
}

// A second 0xEE entry that starts where the cut ends is cleared, not left with no LBAs.
TEST(HybridMbr, EntryFromTheNewEndCleared)
{
    TempDir dir;
    const std::string image = dir.path("disk.img");
    gpt(512, 16384)(image);
    write_mbr_entry(image, 1, 0xEE, 10273, 100);
    RunResult r = run_tool({image, "-noprogress", "-cut"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), 10273u * 512);
    EXPECT_EQ(after.substr(446 + 16, 16), std::string(16, '\0'));
}

TEST(Crc32, KnownValue)
{
    const unsigned char text[] = "123456789";
    EXPECT_EQ(crc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(tables::bitwise_crc32(text, 9), 0xCBF43926u);
}

// Offset just past the last nonzero byte of the file's bytes [0, end).
std::uint64_t data_end(const std::string& bytes, std::uint64_t end)
{
    while (end > 0 && bytes[end - 1] == 0)
        --end;
    return end;
}

// Images that sfdisk and mkfs.vfat make: a cut at each reported number keeps every nonzero byte
// outside the backup table.
TEST(RealImages, CutKeepsEveryByteOutsideTheBackupTable)
{
    if (shell("command -v sfdisk >/dev/null && command -v mkfs.vfat >/dev/null") != 0)
        GTEST_SKIP() << "sfdisk or mkfs.vfat is not installed (packages fdisk and dosfstools)";
    TempDir dir;
    const std::string image = dir.path("disk.img"), fat = dir.path("fat.img");
    ASSERT_EQ(shell("truncate -s 64M '" + image + "' && printf 'label: gpt\\nstart=2048, size=20480\\nstart=22528, size=8192\\n'"
                    " | sfdisk -q '" + image + "' && mkfs.vfat -C '" + fat + "' 10240 >/dev/null"
                    " && dd if='" + fat + "' of='" + image + "' bs=512 seek=2048 conv=notrunc status=none"),
              0);
    const std::string bytes = read_file(image);
    const std::uint64_t table = bytes.size() - 33 * 512;  // sfdisk's backup array and header
    ASSERT_GT(data_end(bytes, bytes.size()), table);

    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-gpt"}}) {
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(parts("GPT", "30720")), std::string::npos) << r.out;
        const std::string result = read_file(dir.path("res.txt"));
        if (extra.empty()) {
            EXPECT_EQ(result, "-1");
            EXPECT_NE(r.out.find(" - GPT backup table at sector " + std::to_string(table / 512) + "; before it"),
                      std::string::npos)
                << r.out;
        } else {
            ASSERT_NE(result, "-1");
            EXPECT_GE(std::stoull(result) * 512, data_end(bytes, table)) << "the cut would lose data";
            EXPECT_LT(std::stoull(result) * 512, data_end(bytes, table) + 512) << "the cut is later than it needs be";
        }
    }

    // A file system without a partition table: no table line, and nothing after the cut lost.
    RunResult r = run_tool({fat, "-noprogress", "-result", dir.path("res.txt")});
    EXPECT_EQ(r.out.find("partition table"), std::string::npos) << r.out;
    const std::string fat_bytes = read_file(fat);
    const std::string result = read_file(dir.path("res.txt"));
    ASSERT_NE(result, "-1");
    EXPECT_GE(std::stoull(result) * 512, data_end(fat_bytes, fat_bytes.size()));
}

// A GPT that sgdisk makes with options on an image of mib MiB (LBAs of lba bytes: through a loop
// device of that sector size), data bytes at the given offsets, then cut.
struct RealTable {
    const char* name;
    std::uint64_t lba;
    int mib;
    std::string options;              // for sgdisk
    std::vector<std::uint64_t> data;  // offsets of a nonzero byte
    std::string lines;                // the report between the result line and the cut line
    std::uint64_t length;             // the image's length after the cut; its old one: nothing cut
    std::uint64_t table;              // the new backup table's first 512-byte sector
    std::string backup;               // a plain scan's line about the backup table ("" for none)
    std::vector<Part> parts;          // the partitions, in LBAs, whose bytes stay as they were
};

std::ostream& operator<<(std::ostream& os, const RealTable& c)
{
    return os << c.name;
}

class RealTables : public testing::TestWithParam<RealTable> {};

// The tool reads the table that sgdisk wrote: a plain scan finds its backup table, -cut keeps
// every partition's bytes, sgdisk judges the cut disk valid, and a second -cut cuts nothing.
TEST_P(RealTables, AreReadAndCutWhole)
{
    const RealTable& c = GetParam();
    if (shell("command -v sgdisk >/dev/null") != 0)
        GTEST_SKIP() << "sgdisk is not installed (package gdisk)";
    TempDir dir;
    const std::string image = dir.path("disk.img");
    const std::uint64_t size = static_cast<std::uint64_t>(c.mib) * MiB;
    make_image(image, size);
    std::string disk = image;
    std::unique_ptr<Undo> detach;
    if (c.lba != 512) {
        disk = attach_loop(image, "--sector-size " + std::to_string(c.lba));
        if (disk.empty())
            GTEST_SKIP() << "no loop device with " << c.lba << "-byte sectors can be set up here";
        detach = std::make_unique<Undo>(detach_loop_command(disk));
    }
    ASSERT_EQ(shell("sgdisk " + c.options + " '" + disk + "' >/dev/null 2>&1"), 0) << c.options;
    detach.reset();
    for (std::uint64_t at : c.data)
        write_at(image, at, "\x5A");
    const std::string before = read_file(image);

    RunResult plain = run_tool({image, "-noprogress"});
    EXPECT_EQ(plain.status, 0);
    if (!c.backup.empty()) {
        EXPECT_NE(plain.out.find(c.backup), std::string::npos) << plain.out;
    }

    const std::vector<std::string> args{image, "-noprogress", "-cut"};
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = report(r.out).substr(0, report(r.out).find('\n') + 1);
    std::string expected = result + c.lines;
    if (c.length < size)
        expected += " - Image cut to " + with_commas(c.length) + " bytes; " + with_commas(size - c.length) +
                    " bytes removed\n - GPT backup table written at sector " + std::to_string(c.table) + "\n";
    else
        expected += " - Nothing to cut\n";
    EXPECT_EQ(report(r.out), expected);
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), c.length);
    for (const Part& part : c.parts)
        EXPECT_TRUE(after.compare(part.first * c.lba, (part.last + 1 - part.first) * c.lba, before,
                                  part.first * c.lba, (part.last + 1 - part.first) * c.lba) == 0)
            << "partition " << part.first << ".." << part.last << " changed";
    if (c.length < size) {
        EXPECT_TRUE(sgdisk_verifies(image, c.lba));
    }
    RunResult again = run_tool(args);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find(" - Nothing to cut\n"), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(image) == after) << "the second -cut changed the image";
}

INSTANTIATE_TEST_SUITE_P(
    Sgdisk, RealTables,
    testing::Values(
        // An unused slot before a used one: partition 3 counts, and so does its last LBA's byte.
        RealTable{"unused_slot_before_a_used_one", 512, 64, "-n 1:2048:+16M -n 3:0:+8M", {2048 * 512, 51200 * 512 - 1},
                  parts("GPT", "51200"), (51200 + 33) * 512, 51200, backup("131039", "51200"),
                  {{2048, 34815}, {34816, 51199}}},
        // A hybrid MBR whose 0xEE entry comes second: still a GPT, partition 2 kept.
        RealTable{"hybrid_mbr_with_its_0xee_entry_second", 512, 64, "-n 1:2048:+16M -n 2:0:+8M -h 1:EE",
                  {2048 * 512, 40000 * 512}, parts("GPT", "51200") + cut_warn(2), (51200 + 33) * 512, 51200,
                  backup("131039", "40001"), {{2048, 34815}, {34816, 51199}}},
        // Arrays of 512 entries (64 KiB), with 512- and 4096-byte LBAs.
        RealTable{"array_of_512_entries", 512, 64, "--resize-table=512 -n 1:2048:+16M", {2048 * 512},
                  parts("GPT", "34816") + cut_warn(1), (34816 + 129) * 512, 34816, backup("130943", "2049"),
                  {{2048, 34815}}},
        RealTable{"array_of_512_entries_in_4096_byte_lbas", 4096, 64, "--resize-table=512 -n 1:256:+16M", {256 * 4096},
                  parts("GPT", "34816", 4096) + cut_warn(1), (4352 + 17) * 4096, 34816, backup("130936", "2049"),
                  {{256, 4351}}},
        // 8192 entries: an array of 1 MiB, the most that is read; one more entry is past it.
        RealTable{"array_of_1_mib", 512, 64, "-S 8192 -n 1:4096:+16M", {4096 * 512}, parts("GPT", "36864") + cut_warn(1),
                  (36864 + 2049) * 512, 36864, backup("129023", "4097"), {{4096, 36863}}},
        RealTable{"array_past_1_mib", 512, 64, "-S 8200 -n 1:4096:+16M", {4096 * 512},
                  " - GPT partition table unreadable: its partitions may end anywhere, so -cut cuts nothing\n",
                  64 * MiB, 0, "", {}},
        RealTable{"array_of_1_mib_in_4096_byte_lbas", 4096, 64, "-S 8192 -n 1:512:+16M", {512 * 4096},
                  parts("GPT", "36864", 4096) + cut_warn(1), (4608 + 257) * 4096, 36864, backup("129016", "4097"),
                  {{512, 4607}}},
        // A partition of one LBA.
        RealTable{"one_lba_partition", 512, 64, "-n 1:2048:2048", {2048 * 512}, parts("GPT", "2049"),
                  (2049 + 33) * 512, 2049, backup("131039", "2049"), {{2048, 2048}}}),
    [](const testing::TestParamInfo<RealTable>& info) { return std::string(info.param.name); });

// Erased flash that holds a GPT: an image that sgdisk makes, grown with 0xFF bytes. -pad 255
// cuts the grown part off and writes a new backup table after the old one, which is data with
// that pad byte; no table line is printed.
TEST(ErasedFlash, GptGrownWithPadBytesIsCutToAValidDisk)
{
    if (shell("command -v sgdisk >/dev/null") != 0)
        GTEST_SKIP() << "sgdisk is not installed (package gdisk)";
    TempDir dir;
    const std::string image = dir.path("disk.img");
    make_image(image, 32 * MiB, {{2048 * 512 + 5, 0x77}});
    ASSERT_EQ(shell("sgdisk -n 1:2048:+16M '" + image + "' >/dev/null 2>&1 && head -c 32M /dev/zero | tr '\\0' "
                    "'\\377' >> '" + image + "'"),
              0);
    const std::string before = read_file(image);
    const std::vector<std::string> args{image, "-noprogress", "-cut", "-pad", "255"};
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report(r.out), found("65536") + " - Image cut to 33,571,328 bytes; 33,537,536 bytes removed\n"
                                              " - GPT backup table written at sector 65536\n");
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), 33571328u);
    EXPECT_TRUE(after.compare(2048 * 512, 16 * MiB, before, 2048 * 512, 16 * MiB) == 0) << "the partition changed";
    EXPECT_TRUE(sgdisk_verifies(image));
    RunResult again = run_tool(args);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find(" - Nothing to cut\n"), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(image) == after) << "the second -cut changed the image";
}

struct FatCase {
    const char* name;
    std::string options;       // for mkfs.fat
    int kib;                   // the file system's size
    const char* kind;          // the kind that mkfs.fat chose
    unsigned char jump = 0xEB; // the boot sector's first byte (mkfs.fat writes a short jump, 0xEB)
};

std::ostream& operator<<(std::ostream& os, const FatCase& c)
{
    return os << c.name;
}

class FatFileSystems : public testing::TestWithParam<FatCase> {};

// A FAT file system that mkfs.fat makes, with bytes where an MBR keeps its first entry that make
// a plausible one (boot code may hold anything there): no partition table, and the empty space
// after the file system's last nonzero byte.
TEST_P(FatFileSystems, AreNoPartitionTable)
{
    if (shell("command -v mkfs.fat >/dev/null") != 0)
        GTEST_SKIP() << "mkfs.fat is not installed (package dosfstools)";
    TempDir dir;
    const std::string image = dir.path("fat.img");
    ASSERT_EQ(shell("mkfs.fat " + GetParam().options + " -C '" + image + "' " + std::to_string(GetParam().kib) +
                    " >/dev/null"),
              0);
    std::string entry(16, '\0');
    entry[0] = static_cast<char>(0x80);
    entry[4] = 0x0C;
    tables::put32(reinterpret_cast<unsigned char*>(entry.data()) + 8, 63);
    tables::put32(reinterpret_cast<unsigned char*>(entry.data()) + 12, 1000);
    write_at(image, 446, entry);
    write_at(image, 0, std::string(1, static_cast<char>(GetParam().jump)));
    const std::string bytes = read_file(image);
    const std::string sector = std::to_string((data_end(bytes, bytes.size()) + 511) / 512);
    ASSERT_LT(std::stoull(sector) * 512, bytes.size());
    for (bool tailfirst : {false, true}) {
        std::vector<std::string> args{image, "-noprogress", "-result", dir.path("res.txt")};
        if (tailfirst)
            args.push_back("-tailfirst");
        RunResult r = run_tool(args);
        EXPECT_EQ(report(r.out), found(sector) + " - " + GetParam().kind + " file system: it ends at sector " +
                                     std::to_string(GetParam().kib * 2) + "\n")
            << (tailfirst ? "-tailfirst" : "forwards");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path("res.txt")), sector);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FatFileSystems,
                         testing::Values(FatCase{"one_fat", "-f 1", 10240, "FAT16"},
                                         FatCase{"one_fat_32", "-f 1 -F 32", 65536, "FAT32"},
                                         FatCase{"two_fats", "-f 2", 10240, "FAT16"},
                                         FatCase{"sectors_of_4096_bytes", "-S 4096", 10240, "FAT12"},
                                         FatCase{"media_f0", "-M 0xF0", 10240, "FAT16"},
                                         FatCase{"near_jump", "", 10240, "FAT16", 0xE9}),
                         [](const testing::TestParamInfo<FatCase>& info) { return std::string(info.param.name); });

}  // namespace

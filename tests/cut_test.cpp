// -cut, run as a whole process: on images that sgdisk and sfdisk make or tables.h writes, on
// images without a table, with the writes, flushes and the length change failing in turn, on a
// file that can't be written, and refused for windows, streams and devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "format.h"
#include "layout.h"
#include "run.h"
#include "tables.h"

namespace {

// Names a case of a parameterised test by its name field.
template <typename Case>
std::string by_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

constexpr std::uint64_t MiB = 1 << 20;

// The warning that the empty space starts inside partition number, which holds no file system
// known to the tool.
std::string warn(int number)
{
    return start_warning(number, true, "", true);
}

const std::string NONE = " - No Empty space found at the end of the file!\n";
const std::string NOTHING = " - Nothing to cut\n";
const std::string UNREADABLE = " - GPT partition table unreadable: its partitions may end anywhere, so -cut cuts nothing\n";
const std::string PAST_END = " - Warning: the partition table reaches past the image's end; the image was cut before, "
                             "or the table is wrong\n";

std::string found(const std::string& sector)
{
    return " - Empty space found at sector " + sector + "\n";
}

// The lines before the scan of a run with the default settings, all that a run refused before
// the scan prints after the banner.
const std::string SET_UP = "Using default sector size of 512\nSectors: 0 --> End\n";

// The partitions' line of a table whose entries count in unit-byte sectors.
std::string parts(const char* kind, const std::string& sector, int unit = 512)
{
    const std::string in = unit == 512 ? "" : " in " + std::to_string(unit) + "-byte sectors";
    return std::string(" - ") + kind + " partition table" + in + ": partitions end at sector " + sector + "\n";
}

std::string cut(const std::string& kept, const std::string& removed)
{
    return " - Image cut to " + kept + " bytes; " + removed + " bytes removed\n";
}

std::string table(const std::string& sector)
{
    return " - GPT backup table written at sector " + sector + "\n";
}

std::string kept(const std::string& sector)
{
    return " - GPT backup table kept at sector " + sector + "\n";
}

std::string missing(const std::string& sector)
{
    return " - GPT backup table missing: expected at sector " + sector + "\n";
}

// Everything after the "Time taken" line.
std::string report(const std::string& out)
{
    std::size_t at = out.find("Time taken : ");
    return at == std::string::npos ? "<no report>\n" + out : out.substr(out.find('\n', at) + 1);
}

// Runs undo at the end of the scope, also when the test fails.
struct Undo {
    std::function<void()> undo;
    ~Undo()
    {
        if (undo)
            undo();
    }
};

void detach(const std::string& device)
{
    shell("losetup -d '" + device + "'");
}

// Runs sgdisk with options on the image, whose LBAs are lba bytes (4096: through a loop device
// with that sector size); returns what it printed.
std::string sgdisk(const std::string& image, std::uint64_t lba, const std::string& options)
{
    if (lba == 512)
        return capture("sgdisk " + options + " '" + image + "' 2>&1");
    const std::string device = attach_loop(image, "--sector-size " + std::to_string(lba));
    if (device.empty())
        return "<no loop device>";
    Undo undo{[&] { detach(device); }};
    return capture("sgdisk " + options + " '" + device + "' 2>&1");
}

// The partitions as sgdisk (GPT) or sfdisk (MBR) lists them.
std::string partition_list(const std::string& image, TableKind kind, std::uint64_t lba)
{
    if (kind == TableKind::mbr)
        return capture("sfdisk -d '" + image + "' 2>&1");
    const std::string listed = sgdisk(image, lba, "-p");
    const std::size_t at = listed.find("Number  Start");
    return at == std::string::npos ? "<no partitions>\n" + listed : listed.substr(at);
}

std::uint32_t le32(const std::string& s, std::uint64_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::string& s, std::uint64_t at)
{
    return le32(s, at) | static_cast<std::uint64_t>(le32(s, at + 4)) << 32;
}

// True for the bytes of a GPT image that a cut may rewrite: the CHS end and size fields of the
// protective MBR's 0xEE entries and the primary header.
bool may_rewrite(const std::string& image, std::uint64_t i, std::uint64_t lba)
{
    if (i >= 446 && i < 510) {
        const std::uint64_t field = (i - 446) % 16;
        return static_cast<unsigned char>(image[446 + (i - 446) / 16 * 16 + 4]) == 0xEE &&
               ((field >= 5 && field < 8) || field >= 12);
    }
    return i >= lba && i < lba + le32(image, lba + 12);
}

// Every byte of after before end is the same in before, but the ones a GPT cut may rewrite
// (lba: the GPT's LBA size; 0 for none).
testing::AssertionResult unchanged_before(const std::string& before, const std::string& after, std::uint64_t end,
                                          std::uint64_t lba)
{
    if (before.size() < end || after.size() < end)
        return testing::AssertionFailure() << "shorter than " << end << " bytes";
    for (auto b = before.begin(), a = after.begin(); b != before.begin() + static_cast<std::ptrdiff_t>(end); ++a, ++b) {
        std::tie(b, a) = std::mismatch(b, before.begin() + static_cast<std::ptrdiff_t>(end), a);
        if (b == before.begin() + static_cast<std::ptrdiff_t>(end))
            break;
        const std::uint64_t i = static_cast<std::uint64_t>(b - before.begin());
        if (lba == 0 || !may_rewrite(before, i, lba))
            return testing::AssertionFailure() << "byte " << i << " changed";
    }
    return testing::AssertionSuccess();
}

// Every byte of before from offset from on is the pad byte or lay in its old GPT backup table
// (lba: the GPT's LBA size; 0 for none): a cut at from loses nothing.
testing::AssertionResult only_empty_from(const std::string& before, std::uint64_t from, unsigned char pad,
                                         std::uint64_t lba)
{
    std::uint64_t old_begin = 0, old_end = 0;
    if (lba != 0) {
        const std::uint64_t alternate = le64(before, lba + 32);
        const std::uint64_t array = static_cast<std::uint64_t>(le32(before, lba + 80)) * le32(before, lba + 84);
        old_begin = (alternate - (array + lba - 1) / lba) * lba;
        old_end = (alternate + 1) * lba;
    }
    for (std::uint64_t i = from; i < before.size(); ++i)
        if (static_cast<unsigned char>(before[i]) != pad && (i < old_begin || i >= old_end))
            return testing::AssertionFailure() << "data at byte " << i << " was cut off";
    return testing::AssertionSuccess();
}

// The protective MBR's 0xEE entries in after fit that image, and where one was shrunk, it ends
// at its last LBA. With 512-byte LBAs, a shrunk entry from LBA 1 is byte for byte the one that
// sgdisk writes on a new disk of that size.
testing::AssertionResult protective_fits(const std::string& before, const std::string& after, std::uint64_t lba)
{
    const std::uint64_t lbas = after.size() / lba;
    for (std::uint64_t e = 446; e < 510; e += 16) {
        if (static_cast<unsigned char>(after[e + 4]) != 0xEE)
            continue;
        const std::uint64_t start = le32(after, e + 8), count = le32(after, e + 12);
        if (start + count > lbas)
            return testing::AssertionFailure() << "the 0xEE entry ends at LBA " << start + count << " of " << lbas;
        if (after.compare(e, 16, before, e, 16) == 0)
            continue;
        if (count != std::min<std::uint64_t>(lbas - start, 0xFFFFFFFF))
            return testing::AssertionFailure() << "the 0xEE entry was shrunk to " << count << " LBAs of " << lbas;
        if (start != 1 || lba != 512)
            continue;
        TempDir dir;
        const std::string fresh = make_image(dir.path("fresh.img"), after.size());
        if (shell("sgdisk -o '" + fresh + "' >/dev/null 2>&1") != 0)
            return testing::AssertionFailure() << "sgdisk -o failed";
        if (read_file(fresh).compare(446, 16, after, e, 16) != 0)
            return testing::AssertionFailure() << "the shrunk 0xEE entry is not the one sgdisk writes";
    }
    return testing::AssertionSuccess();
}

// The backup array that image's primary header names (the LBAs just before its AlternateLBA)
// holds the primary array's bytes, then zeros up to the end of its last LBA.
testing::AssertionResult backup_array_copies_primary(const std::string& image, std::uint64_t lba)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(le32(image, lba + 80)) * le32(image, lba + 84);
    const std::uint64_t lbas = (bytes + lba - 1) / lba;
    const std::uint64_t primary = le64(image, lba + 72) * lba, backup = (le64(image, lba + 32) - lbas) * lba;
    if (backup + lbas * lba > image.size() || primary + bytes > image.size())
        return testing::AssertionFailure() << "the arrays reach past the image's end";
    if (image.compare(backup, bytes, image, primary, bytes) != 0)
        return testing::AssertionFailure() << "the backup array at byte " << backup << " differs from the primary";
    for (std::uint64_t i = bytes; i < lbas * lba; ++i)
        if (image[backup + i] != '\0')
            return testing::AssertionFailure() << "byte " << i << " of the backup array's last LBA is not zero";
    return testing::AssertionSuccess();
}

// Makes the image at path; returns "" or why it can't be made here.
using Maker = std::function<std::string(const std::string&)>;

// Writes each of data into the file at path, then sets its length to resize unless that is 0
// (an image cut or grown by hand).
void put_bytes(const std::string& path, const Bytes& data, std::uint64_t resize = 0)
{
    for (const auto& [at, value] : data)
        write_at(path, at, std::string(1, static_cast<char>(value)));
    if (resize != 0 && truncate(path.c_str(), static_cast<off_t>(resize)) != 0)
        throw std::runtime_error("truncate " + path);
}

// A sparse image of size bytes, the partitions that sgdisk's options make, then data; its
// length set to resize afterwards when that is not 0.
Maker gpt(std::uint64_t size, std::string options, Bytes data, std::uint64_t resize = 0)
{
    return [=](const std::string& path) {
        make_image(path, size);
        if (shell("sgdisk " + options + " '" + path + "' >/dev/null 2>&1") != 0)
            throw std::runtime_error("sgdisk " + options + " failed");
        put_bytes(path, data, resize);
        return std::string();
    };
}

// The same, then gdisk turns its protective MBR into a hybrid one: partition 1 as a Linux entry,
// the 0xEE entry before it, and a second 0xEE entry over the space after it up to the end.
Maker hybrid(std::uint64_t size, std::string options, Bytes data)
{
    return [=](const std::string& path) {
        gpt(size, options, {})(path);
        if (shell("printf 'r\\nh\\n1\\nN\\n\\nN\\nY\\nEE\\nw\\nY\\n' | gdisk '" + path + "' >/dev/null 2>&1") != 0)
            throw std::runtime_error("gdisk failed to make a hybrid MBR");
        put_bytes(path, data);
        return std::string();
    };
}

// The same with 4096-byte LBAs: sgdisk makes them on a loop device of that sector size.
Maker gpt_4096(std::uint64_t size, std::string options, Bytes data, std::uint64_t resize = 0)
{
    return [=](const std::string& path) {
        make_image(path, size);
        {
            const std::string device = attach_loop(path, "--sector-size 4096");
            if (device.empty())
                return std::string("no loop device can be set up here (losetup --sector-size 4096 needs root)");
            Undo undo{[&] { detach(device); }};
            if (shell("sgdisk " + options + " '" + device + "' >/dev/null 2>&1") != 0)
                throw std::runtime_error("sgdisk " + options + " failed on " + device);
        }
        put_bytes(path, data, resize);
        return std::string();
    };
}

// A sparse image of total LBAs of lba bytes with the GPT that tables.h writes: parts in an
// array of entries entries of 128 bytes, which need not fill its last LBA; then data. With LBAs
// other than 512 bytes, the judge needs a loop device of that sector size.
Maker written_gpt(std::uint64_t lba, std::uint64_t total, std::vector<tables::Part> parts, std::uint32_t entries,
                  Bytes data)
{
    return [=](const std::string& path) {
        make_image(path, total * lba);
        if (lba != 512) {
            const std::string device = attach_loop(path, "-r --sector-size " + std::to_string(lba));
            if (device.empty())
                return "no loop device with " + std::to_string(lba) + "-byte sectors can be set up here";
            detach(device);
        }
        tables::write_gpt(path, lba, total, parts, {.entries = entries});
        write_at(path, 447, std::string("\x00\x02\x00", 3));  // the 0xEE entry's CHS start, as sgdisk writes it
        put_bytes(path, data);
        return std::string();
    };
}

// An image of size bytes with the MBR that sfdisk makes from script, then data; its length set
// to resize afterwards when that is not 0. Sparse, or all of the value fill when that is not 0.
Maker mbr(std::uint64_t size, std::string script, Bytes data, std::uint64_t resize = 0, unsigned char fill = 0)
{
    return [=](const std::string& path) {
        make_image(path, size);
        if (fill != 0)
            write_at(path, 0, std::string(size, static_cast<char>(fill)));
        if (shell("printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1") != 0)
            throw std::runtime_error("sfdisk failed");
        put_bytes(path, data, resize);
        return std::string();
    };
}

// The image that table makes, then a file system that the command mkfs makes in the file $FS
// (of kib KiB) copied in at byte at, then data.
Maker with_fs(Maker table, std::string mkfs, std::uint64_t kib, std::uint64_t at, Bytes data)
{
    return [=](const std::string& path) {
        if (std::string why = table(path); !why.empty())
            return why;
        const std::string fs = path + ".fs";
        if (shell("FS='" + fs + "'; truncate -s " + std::to_string(kib) + "k \"$FS\" && " + mkfs +
                  " >/dev/null 2>&1 && dd if=\"$FS\" of='" + path + "' bs=512 seek=" + std::to_string(at / 512) +
                  " conv=notrunc,sparse status=none; rc=$?; rm -f \"$FS\"; exit $rc") != 0)
            throw std::runtime_error("the file system could not be made: " + mkfs);
        put_bytes(path, data);
        return std::string();
    };
}

// An image of size bytes of the value fill (0: sparse), then data.
Maker plain(std::uint64_t size, Bytes data, unsigned char fill = 0)
{
    return [=](const std::string& path) {
        make_image(path, size);
        if (fill != 0)
            write_at(path, 0, std::string(size, static_cast<char>(fill)));
        put_bytes(path, data);
        return std::string();
    };
}

struct CutCase {
    const char* name;
    std::vector<std::string> needs;  // programs that make or check the image
    Maker make;
    std::vector<std::string> args;  // after the image, -cut, -noprogress and -result
    std::string report;             // the lines after "Time taken"
    std::string result;             // the result file's content
    std::uint64_t length;           // the image's length afterwards
    TableKind kind = TableKind::none;
    std::uint64_t lba = 512;       // GPT: bytes per LBA
    std::uint64_t table_at = 0;    // GPT cut: the new backup table's first byte
    unsigned char pad = 0;
    bool as_made = false;          // the image afterwards is its first length bytes as they were
};

std::ostream& operator<<(std::ostream& os, const CutCase& c)
{
    return os << c.name;
}

// Makes the case's image at path; returns "", or why it can't be made here (a program it needs
// is missing, or no loop device can be set up).
std::string make_image_of(const CutCase& c, const std::string& path)
{
    for (const std::string& program : c.needs)
        if (!installed(program))
            return program + " is not installed (sgdisk: package gdisk; sfdisk: fdisk; losetup: mount)";
    return c.make(path);
}

// Runs -cut on the image with the case's options and the result file res.
RunResult run_cut(const std::string& image, const std::string& res, const std::vector<std::string>& extra,
                  const RunOptions& options = {})
{
    std::vector<std::string> args{image, "-cut", "-noprogress", "-result", res};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, options);
}

class RealImages : public testing::TestWithParam<CutCase> {};

TEST_P(RealImages, CutKeepsDataPartitionsAndAValidTable)
{
    const CutCase& c = GetParam();
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    if (std::string why = make_image_of(c, image); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = read_file(image);
    const std::string listed = c.kind == TableKind::none ? "" : partition_list(image, c.kind, c.lba);

    RunResult r = run_cut(image, res, c.args);
    EXPECT_EQ(report(r.out), c.report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(res), c.result);
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), c.length);
    if (c.length == before.size() && c.table_at == 0) {
        EXPECT_TRUE(after == before) << "nothing was cut, yet the image changed";
        return;
    }
    if (c.as_made) {
        EXPECT_TRUE(after == before.substr(0, c.length)) << "the table was not rewritten as it was";
    }
    const bool gpt = c.kind == TableKind::gpt;
    const std::uint64_t kept = gpt ? c.table_at : c.length;
    EXPECT_TRUE(unchanged_before(before, after, kept, gpt ? c.lba : 0));
    EXPECT_TRUE(only_empty_from(before, kept, c.pad, gpt ? c.lba : 0));
    if (c.kind != TableKind::none) {
        EXPECT_EQ(partition_list(image, c.kind, c.lba), listed);
    }
    if (gpt) {
        EXPECT_TRUE(sgdisk_verifies(image, c.lba));
        EXPECT_TRUE(protective_fits(before, after, c.lba));
        EXPECT_TRUE(backup_array_copies_primary(after, c.lba));
    }

    // A second -cut finds nothing to cut and writes nothing; a scan finds the table in place.
    RunResult again = run_cut(image, res, c.args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string tail = report(again.out);
    EXPECT_EQ(tail.substr(tail.size() < NOTHING.size() ? 0 : tail.size() - NOTHING.size()), NOTHING) << tail;
    EXPECT_TRUE(read_file(image) == after) << "a second -cut changed the image";
    if (gpt) {
        std::vector<std::string> args{image, "-noprogress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto size = std::find(c.args.begin(), c.args.end(), "-sectorsize");
        const std::uint64_t sector = size == c.args.end() ? 512 : std::stoull(*(size + 1));
        const std::string scanned = run_tool(args).out;
        EXPECT_NE(scanned.find(" - GPT backup table at sector " + std::to_string(c.table_at / sector) + ";"),
                  std::string::npos)
            << scanned;
    }
}

// A GPT of 64 MiB whose two partitions end at LBA 51200, with data at the start of the first.
const std::string EARLY = "-n 1:2048:+16M -n 2:0:+8M";
const Bytes IN_FIRST = {{2048 * 512 + 100, 0x5A}};

std::vector<CutCase> real_cases()
{
    const std::vector<std::string> sgdisk{"sgdisk"}, sfdisk{"sfdisk"};
    const TableKind GPT = TableKind::gpt, MBR = TableKind::mbr;
    const std::string early = found("2049") + parts("GPT", "51200") + warn(1);
    return {
        {"gpt_partitions_end_early", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST), {},
         early + cut("26,231,296", "40,877,568") + table("51200"), "2049", 26231296, GPT, 512, 51200 * 512},
        {"gpt_partitions_end_early_tailfirst", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST), {"-tailfirst"},
         early + cut("26,231,296", "40,877,568") + table("51200"), "2049", 26231296, GPT, 512, 51200 * 512},
        {"gpt_partitions_end_early_in_4096_byte_sectors", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST),
         {"-sectorsize", "4096"}, found("257") + parts("GPT", "6400") + warn(1) + cut("26,231,296", "40,877,568") +
             table("6400"),
         "257", 26231296, GPT, 512, 51200 * 512},
        // The new table right after the data, at the LBA that holds its last byte.
        {"gpt_data_after_partitions", sgdisk, gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {40 * MiB + 77, 0x01}}),
         {}, found("81921") + parts("GPT", "51200") + past_partitions("15,729,152") + cut("41,960,448", "25,148,416") + table("81921"), "81921",
         41960448, GPT, 512, 81921 * 512},
        {"gpt_data_after_partitions_tailfirst", sgdisk,
         gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {40 * MiB + 77, 0x01}}), {"-tailfirst"},
         found("81921") + parts("GPT", "51200") + past_partitions("15,729,152") + cut("41,960,448", "25,148,416") + table("81921"), "81921",
         41960448, GPT, 512, 81921 * 512},
        // 1000-byte sectors end at byte 41,944,000, inside LBA 81921; the table goes after it.
        {"gpt_data_after_partitions_in_1000_byte_sectors", sgdisk,
         gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {40 * MiB + 77, 0x01}}), {"-sectorsize", "1000"},
         found("41944") + parts("GPT", "26215") + past_partitions("15,729,600") + cut("41,960,960", "25,147,904") + table("41944"), "41944",
         41960960, GPT, 512, 81922 * 512},
        {"gpt_last_partition_to_the_end", sgdisk, gpt(64 * MiB, "-n 1:2048:+16M -n 2:0:0", IN_FIRST), {},
         found("2049") + parts("GPT", "131039") + warn(1) + NOTHING, "2049", 64 * MiB, GPT},
        // Cut by hand to 40 MiB: no backup table; it is rebuilt after the partitions.
        {"gpt_cut_before_by_hand", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST, 40 * MiB), {},
         early + missing("131071") + cut("26,231,296", "15,711,744") + table("51200"), "2049", 26231296, GPT, 512,
         51200 * 512},
        {"gpt_cut_before_by_hand_in_4096_byte_sectors", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST, 40 * MiB),
         {"-sectorsize", "4096"},
         found("257") + parts("GPT", "6400") + warn(1) + missing("16383") + cut("26,231,296", "15,711,744") +
             table("6400"),
         "257", 26231296, GPT, 512, 51200 * 512},
        // A byte of the backup array damaged: the table is data, and the line says so.
        {"gpt_damaged_backup_table", sgdisk,
         gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {64 * MiB - 33 * 512 + 5, 0xFF}}), {},
         NONE + parts("GPT", "51200") + past_partitions("40,894,464") +
             " - GPT backup table at sector 131039 is damaged: it counts as data, and the cut keeps it\n" + NOTHING,
         "-1", 64 * MiB},
        // Data in the partitions' last LBA: the empty space starts where they end, no warning.
        {"gpt_data_in_the_last_lba_of_the_partitions", sgdisk,
         gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {51200 * 512 - 1, 0x01}}), {},
         found("51200") + parts("GPT", "51200") + cut("26,231,296", "40,877,568") + table("51200"), "51200",
         26231296, GPT, 512, 51200 * 512},
        // Cut by hand inside the partitions, or too close after them for the table: never longer.
        {"gpt_cut_before_inside_partitions", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST, 20 * MiB), {},
         found("2049") + parts("GPT", "51200") + PAST_END + warn(1) + missing("131071") + NOTHING, "2049", 20 * MiB},
        {"gpt_cut_before_with_no_room_for_the_table", sgdisk, gpt(64 * MiB, EARLY, IN_FIRST, 51210 * 512), {},
         early + missing("131071") + NOTHING, "2049", 51210 * 512},
        // Cut by hand to just the room of the table after the partitions, with data in their
        // last LBA: the table is written there, and the length stays.
        {"gpt_cut_before_to_the_tables_room", sgdisk,
         gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {51200 * 512 - 1, 0x01}}, 51233 * 512), {},
         found("51200") + parts("GPT", "51200") + missing("131071") + table("51200"), "51200", 51233 * 512, GPT, 512,
         51200 * 512},
        {"gpt_cut_before_to_the_tables_room_in_4096_byte_lbas", {"sgdisk", "losetup"},
         gpt_4096(64 * MiB, "-n 1:256:+16M -n 2:0:+8M", {{256 * 4096 + 100, 0x5A}, {6400 * 4096 - 1, 0x01}},
                  6405 * 4096),
         {}, found("51200") + parts("GPT", "51200", 4096) + missing("131064") + table("51200"), "51200", 6405 * 4096, GPT,
         4096, 6400 * 4096},
        // An array past the first MiB, before the first usable LBA (where sgdisk -j puts it): the
        // table is read, and rebuilt after the partitions.
        {"gpt_array_past_the_first_mib_cut_before", sgdisk,
         gpt(64 * MiB, "-j 2048 -n 1:4096:+16M -n 2:0:+8M", {{4096 * 512 + 100, 0x5A}}, 40 * MiB), {},
         found("4097") + parts("GPT", "53248") + warn(1) + missing("131071") + cut("27,279,872", "14,663,168") +
             table("53248"),
         "4097", 27279872, GPT, 512, 53248 * 512},
        // A GPT that the tool can't read, behind its protective MBR: its header's CRC is wrong.
        // Cut by hand before, it is not cut again.
        {"gpt_damaged_header_cut_before", sgdisk, gpt(64 * MiB, EARLY, {{2048 * 512 + 100, 0x5A}, {512 + 8, 1}}, 40 * MiB),
         {}, found("2049") + UNREADABLE + NOTHING, "2049", 40 * MiB},
        // Made at 32 MiB with the last partition to its end, then grown to 64 MiB: the new
        // table is the old one, written again in the same place, and the image is as it was made.
        {"gpt_grown_after_it_was_made", sgdisk, gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", IN_FIRST, 64 * MiB), {},
         found("2049") + parts("GPT", "65503") + warn(1) + cut("33,554,432", "33,554,432") + kept("65503"), "2049",
         32 * MiB, GPT, 512, 65503 * 512, 0, true},
        {"gpt_grown_after_it_was_made_tailfirst", sgdisk,
         gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", IN_FIRST, 64 * MiB), {"-tailfirst"},
         found("2049") + parts("GPT", "65503") + warn(1) + cut("33,554,432", "33,554,432") + kept("65503"), "2049",
         32 * MiB, GPT, 512, 65503 * 512, 0, true},
        // Partitions that end 18 LBAs before the old table, then grown: the new table would
        // reach into the old one, which stays; only the length changes.
        {"gpt_grown_partitions_close_to_the_old_table", sgdisk, gpt(64 * MiB, "-n 1:2048:131020", IN_FIRST, 128 * MiB),
         {}, found("2049") + parts("GPT", "131021") + warn(1) + cut("67,108,864", "67,108,864") + kept("131039"), "2049",
         64 * MiB, GPT, 512, 131039 * 512, 0, true},
        // Grown, with data in the partition's last MiB: in sectors of 1 MiB the data ends at the
        // old table's end, and the new table follows it there; the old one stays inside the disk.
        {"gpt_grown_new_table_at_the_old_tables_end", sgdisk,
         gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", {{2048 * 512 + 100, 0x5A}, {32 * MiB - 40 * 512, 0x01}}, 64 * MiB),
         {"-sectorsize", "1048576"}, found("32") + parts("GPT", "32") + cut("33,571,328", "33,537,536") + table("32"),
         "32", 32 * MiB + 33 * 512, GPT, 512, 32 * MiB},
        // Made at 64 MiB less 420 bytes: the image ends inside the backup header's LBA, just
        // after the header. That table is not whole: it is data, and nothing is cut.
        {"gpt_ends_inside_the_backup_headers_lba", sgdisk, gpt(64 * MiB, "-n 1:2048:131020", IN_FIRST, 64 * MiB - 420),
         {}, NONE + parts("GPT", "131021") + past_partitions("25,692") + missing("131071") + NOTHING, "-1", 64 * MiB - 420},
        // Arrays that don't fill their last LBA: 5 entries in 2 LBAs, the fifth partition in the
        // second; 20 entries in one LBA of 4096 bytes, the old backup array's padding not zero.
        {"gpt_array_of_5_entries", sgdisk,
         written_gpt(512, 16384, {{2048, 2559}, {2560, 3071}, {3072, 3583}, {3584, 4095}, {4096, 10239}}, 5,
                     {{2048 * 512 + 100, 0x5A}}),
         {}, found("2049") + parts("GPT", "10240") + warn(1) + cut("5,244,416", "3,144,192") + table("10240"), "2049",
         5244416, GPT, 512, 10240 * 512},
        {"gpt_array_of_20_entries_in_4096_byte_lbas", {"sgdisk", "losetup"},
         written_gpt(4096, 2048, {{256, 1279}}, 20, {{256 * 4096 + 100, 0x5A}, {2046 * 4096 + 20 * 128 + 7, 0xA5}}), {},
         found("2049") + parts("GPT", "10240", 4096) + warn(1) + cut("5,251,072", "3,137,536") + table("10240"), "2049",
         5251072, GPT, 4096, 1280 * 4096},
        {"gpt_4096_byte_lbas", {"sgdisk", "losetup"}, gpt_4096(64 * MiB, "-n 1:256:+16M -n 2:0:+8M", {{256 * 4096 + 100, 0x5A}}),
         {}, found("2049") + parts("GPT", "51200", 4096) + warn(1) + cut("26,234,880", "40,873,984") + table("51200"), "2049", 26234880, GPT, 4096, 6400 * 4096},
        // gdisk's hybrid MBR, EE 43008+88064 after the Linux entry: that 0xEE entry is cut to
        // EE 43008+16417, its CHS end with it; the one before the Linux entry stays.
        {"gpt_hybrid_mbr", {"sgdisk", "gdisk"}, hybrid(64 * MiB, "-n 1:2048:+20M -n 2:0:+8M", IN_FIRST), {},
         found("2049") + parts("GPT", "59392") + warn(1) + cut("30,425,600", "36,683,264") + table("59392"), "2049",
         30425600, GPT, 512, 59392 * 512},
        // An ext4 of 8 MiB at partition 2's start, data at 12 MiB into it: the warning names it.
        {"gpt_ext4_in_partition_2", {"sgdisk", "mkfs.ext4"},
         with_fs(gpt(64 * MiB, "-n 1:2048:+4M -n 2:0:+16M", {}), "mkfs.ext4 -q -F \"$FS\"", 8192, 10240 * 512,
                 {{(10240 + 24576) * 512 + 9, 0x5A}}),
         {},
         found("34817") + parts("GPT", "43008") + start_warning(2, true, "ext4", true) +
             cut("22,036,992", "45,071,872") + table("43008"),
         "34817", 22036992, GPT, 512, 43008 * 512},
        // Swap space is no file system the tool knows: no advice to shrink it.
        {"mbr_swap_in_partition_1", {"sfdisk", "mkswap"},
         with_fs(mbr(64 * MiB, "start=2048, size=16384\\n", {}), "mkswap \"$FS\"", 8192, 2048 * 512, {}), {},
         found("2056") + parts("MBR", "18432") + warn(1) + cut("9,437,184", "57,671,680"), "2056", 9437184, MBR},
        {"mbr_data_in_last_partition", sfdisk,
         mbr(64 * MiB, "start=2048, size=20480\\nstart=22528, size=8192\\n", {{22528 * 512 + 10, 0x11}}), {},
         found("22529") + parts("MBR", "30720") + warn(2) + cut("15,728,640", "51,380,224"), "22529", 15728640, MBR},
        {"mbr_data_in_last_partition_tailfirst", sfdisk,
         mbr(64 * MiB, "start=2048, size=20480\\nstart=22528, size=8192\\n", {{22528 * 512 + 10, 0x11}}),
         {"-tailfirst"}, found("22529") + parts("MBR", "30720") + warn(2) + cut("15,728,640", "51,380,224"), "22529",
         15728640, MBR},
        {"mbr_cut_before_inside_partitions", sfdisk,
         mbr(64 * MiB, "start=2048, size=20480\\nstart=22528, size=8192\\n", {{22528 * 512 + 10, 0x11}}, 12 * MiB),
         {}, found("22529") + parts("MBR", "30720") + PAST_END + warn(2) + NOTHING, "22529", 12 * MiB},
        {"mbr_data_after_partitions", sfdisk,
         mbr(64 * MiB, "start=2048, size=20480\\nstart=22528, size=8192\\n", {{20 * MiB + 5, 0x11}}), {},
         found("40961") + parts("MBR", "30720") + past_partitions("5,243,392") + cut("20,972,032", "46,136,832"), "40961", 20972032, MBR},
        // Erased flash with an MBR: the partition is kept whole; its lines are the pad byte 0's alone.
        {"mbr_erased_flash", sfdisk, mbr(16 * MiB, "start=2048, size=8192\\n", {{2048 * 512 + 10, 0x11}}, 0, 0xFF),
         {"-pad", "255"}, found("2049") + cut("5,242,880", "11,534,336"), "2049", 5242880, MBR, 512, 0, 0xFF},
        {"no_table", {}, plain(4 * MiB, {{1000, 0x01}}), {}, found("2") + cut("1,024", "4,193,280"), "2", 1024},
        {"no_table_begincrop_0", {}, plain(4 * MiB, {{1000, 0x01}}), {"-begincrop", "0"},
         found("2") + cut("1,024", "4,193,280"), "2", 1024},
        {"no_table_tailfirst", {}, plain(4 * MiB, {{1000, 0x01}}), {"-tailfirst"}, found("2") + cut("1,024", "4,193,280"),
         "2", 1024},
        // Erased flash: a zero byte is data.
        {"pad_255", {}, plain(MiB, {{5000, 0x00}}, 0xFF), {"-pad", "255"}, found("10") + cut("5,120", "1,043,456"),
         "10", 5120, TableKind::none, 512, 0, 0xFF},
        {"no_empty_space", {}, plain(MiB, {{MiB - 1, 0x01}}), {}, NONE + NOTHING, "-1", MiB},
        {"all_zero", {}, plain(4 * MiB, {}), {}, found("0") + cut("0", "4,194,304"), "0", 0},
        {"partial_last_sector", {}, plain(1000, {{10, 0x01}}), {}, found("1") + cut("512", "488"), "1", 512},
        {"partial_last_sector_holds_data", {}, plain(1000, {{600, 0x01}}), {}, NONE + NOTHING, "-1", 1000},
    };
}

INSTANTIATE_TEST_SUITE_P(cut, RealImages, testing::ValuesIn(real_cases()),
                         by_name<CutCase>);

// What -out prints after the report of a -cut: its lines with the cut line (or " - Nothing to
// cut") replaced by the line of the copy written into copy, of the image's length bytes.
std::string out_report(std::string cut_report, const std::string& copy, std::uint64_t length)
{
    const std::string cut_line = " - Image cut to ";
    if (std::size_t at = cut_report.find(NOTHING); at != std::string::npos) {
        char kept[64];
        format_commas(kept, sizeof kept, static_cast<double>(length));
        return cut_report.replace(at, NOTHING.size(),
                                  " - Written " + std::string(kept) + " bytes into " + copy + "; 0 bytes of empty space left out\n");
    }
    std::size_t at = cut_report.find(cut_line);
    if (at == std::string::npos && (at = cut_report.find(" - GPT backup table written")) != std::string::npos) {
        // A missing table written where it fits: nothing cut, the copy of the image's length.
        char kept[64];
        format_commas(kept, sizeof kept, static_cast<double>(length));
        return cut_report.insert(at, " - Written " + std::string(kept) + " bytes into " + copy +
                                         "; 0 bytes of empty space left out\n");
    }
    if (at == std::string::npos)
        return "<no cut line>\n" + cut_report;
    const std::size_t semi = cut_report.find("; ", at), end = cut_report.find(" bytes removed\n", at);
    const std::string kept = cut_report.substr(at + cut_line.size(), semi - at - cut_line.size() - 6);
    const std::string removed = cut_report.substr(semi + 2, end - semi - 2);
    return cut_report.replace(at, end + 15 - at,
                              " - Written " + kept + " bytes into " + copy + "; " + removed +
                                  " bytes of empty space left out\n");
}

// Bytes of the 4096-byte pieces of data that hold anything but zeros.
std::uint64_t data_pieces(const std::string& data)
{
    std::uint64_t bytes = 0;
    for (std::uint64_t at = 0; at < data.size(); at += 4096) {
        const std::uint64_t n = std::min<std::uint64_t>(4096, data.size() - at);
        if (std::any_of(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n),
                        [](char b) { return b != '\0'; }))
            bytes += 4096;
    }
    return bytes;
}

// Bytes of the file at path that its file system maps as data (from SEEK_DATA to SEEK_HOLE):
// its written pieces, not the blocks of the map itself.
std::uint64_t data_mapped(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return UINT64_MAX;
    std::uint64_t bytes = 0;
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole <= data) {
            bytes = UINT64_MAX;
            break;
        }
        bytes += static_cast<std::uint64_t>(hole - data);
        at = hole;
    }
    close(fd);
    return bytes;
}

// Where -out reads the image from.
enum class Source { path, pipe, redirected };

class Copies : public testing::TestWithParam<std::tuple<CutCase, Source>> {};

// -out gives, byte for byte, what -cut gives on a copy of the image (made by the Linux build),
// whether it reads the image's path, a pipe or a redirected file, and leaves the image as it was.
// The copy takes no more disk space than its pieces of data.
TEST_P(Copies, EqualTheCutOfACopy)
{
    const auto& [c, source] = GetParam();
    if (under_wine() && source == Source::pipe)
        GTEST_SKIP() << "not under wine: its pipes are slow; the path and a redirected file are read there";
    TempDir dir;
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img"), cut_copy = dir.path("cut.img");
    const std::string res = dir.path("res.txt");
    if (std::string why = make_image_of(c, image); !why.empty())
        GTEST_SKIP() << why;
    const std::string before = read_file(image);

    std::vector<std::string> args{source == Source::path ? image : "-", "-out", copy, "-noprogress", "-result", res};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    if (source == Source::redirected)
        options.stdin_path = image;
    if (source == Source::pipe)
        options.feeder = chunked_feeder(before, {1 << 16});
    RunResult r = run_tool(args, options);
    EXPECT_EQ(report(r.out), out_report(c.report, copy, before.size()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(res), c.result);
    EXPECT_TRUE(read_file(image) == before) << "the image changed";

    ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + cut_copy + "'"), 0);
    std::string cut_args;
    for (const std::string& arg : c.args)
        cut_args += " '" + arg + "'";
    ASSERT_EQ(shell("'" SECTRAIL_BIN "' '" + cut_copy + "' -cut -noprogress" + cut_args + " >/dev/null"), 0);
    const std::string got = read_file(copy);
    ASSERT_EQ(got.size(), c.length);
    EXPECT_TRUE(got == read_file(cut_copy)) << "the copy differs from the cut of a copy";
    if (c.kind == TableKind::gpt && c.length < before.size()) {
        EXPECT_TRUE(sgdisk_verifies(copy, c.lba));
    }
    struct stat sb;
    ASSERT_EQ(stat(copy.c_str(), &sb), 0);
    // The new backup table (an array of 128 entries of 128 bytes and its header) is written
    // whole, and its first and last pieces may be shared with data.
    const std::uint64_t table = c.table_at == 0 ? 0 : (16384 + c.lba - 1) / c.lba * c.lba + c.lba;
    const std::uint64_t pieces = data_pieces(got) + (table == 0 ? 0 : (table + 4095) / 4096 * 4096 + 4096);
    if (!under_wine()) {
        EXPECT_LE(data_mapped(copy), pieces) << "holes of the copy were written";
        // The allocated size also counts the file system's map of the pieces: on free space cut
        // into small runs, the copy's extents fill blocks of their own (an ext4 leaf of 4 KiB
        // holds 340, one of 1 KiB 84; ext2's indirect blocks hold more).
        EXPECT_LE(static_cast<std::uint64_t>(sb.st_blocks) * 512, pieces + pieces / 64 + 3 * 4096)
            << "the copy holds more blocks than its data and their map";
    }
}

INSTANTIATE_TEST_SUITE_P(out, Copies,
                         testing::Combine(testing::ValuesIn(real_cases()),
                                          testing::Values(Source::path, Source::pipe, Source::redirected)),
                         [](const testing::TestParamInfo<std::tuple<CutCase, Source>>& info) {
                             const Source source = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (source == Source::path ? "_from_its_path"
                                     : source == Source::pipe ? "_from_a_pipe"
                                                              : "_redirected");
                         });

// A compressed -out of a real image: one of the cases above, with more options (a window).
struct Squeezed {
    std::string name;
    CutCase base;
    std::vector<std::string> extra;  // after the case's own options
};

std::ostream& operator<<(std::ostream& os, const Squeezed& c)
{
    return os << c.name;
}

std::vector<Squeezed> squeezed_cases()
{
    const std::vector<CutCase> real = real_cases();
    auto named = [&](const char* name) {
        for (const CutCase& c : real)
            if (std::string(c.name) == name)
                return c;
        throw std::runtime_error(std::string("no case ") + name);
    };
    // An ext4 of 8 MiB at the start of an image of 16 MiB, data in its last MiB: no table.
    const CutCase bare{"bare_ext4", {"mkfs.ext4"},
                       with_fs(plain(16 * MiB, {}), "mkfs.ext4 -q -F \"$FS\"", 8192, 0, {{7 * MiB + 3, 0x5A}}), {}, "", "", 0};
    return {
        {"gpt", named("gpt_partitions_end_early"), {}},
        {"gpt_data_after_partitions", named("gpt_data_after_partitions"), {}},
        {"gpt_4096_byte_lbas", named("gpt_4096_byte_lbas"), {}},
        {"gpt_hybrid_mbr", named("gpt_hybrid_mbr"), {}},
        {"gpt_table_kept", named("gpt_grown_after_it_was_made"), {}},
        {"gpt_table_written_at_the_end", named("gpt_cut_before_to_the_tables_room"), {}},
        {"mbr", named("mbr_data_in_last_partition"), {}},
        {"mbr_erased_flash_pad_255", named("mbr_erased_flash"), {}},
        {"no_table", named("no_table"), {}},
        {"all_zero", named("all_zero"), {}},
        {"bare_ext4", bare, {}},
        {"window_at_the_start", named("gpt_partitions_end_early"), {"-endcrop", "40000"}},
        {"window_past_the_start", named("mbr_data_in_last_partition"), {"-begincrop", "2048", "-endcrop", "30000"}},
    };
}

// The plain copy's report with its line of the copy made that of the compressed one, out, of
// packed bytes.
std::string squeezed_report(std::string plain_report, const std::string& plain, const std::string& out, std::uint64_t length,
                            std::uint64_t packed)
{
    const std::string from = " bytes into " + plain + "; ";
    const std::size_t at = plain_report.find(from);
    if (at == std::string::npos)
        return "<no line of the copy>\n" + plain_report;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", length != 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(length) : 0.0);
    const std::size_t end = plain_report.find('\n', at);
    return plain_report.replace(at, end - at, " bytes into " + out + " (" + with_commas(packed) + " bytes compressed, " + percent + " %)");
}

class Squeezes : public testing::TestWithParam<std::tuple<Squeezed, Format>> {};

// Each format decompresses (with its own tool) to the plain -out's bytes, and passes its tool's
// test, read from the image's path, a redirected file, a pipe and a loop device; its lister
// (gzip -l, zstd -lv, xz -l) gives the copy's length; the report is the plain one's but for the
// line of the copy. Under wine: .gz, from the path and redirected.
TEST_P(Squeezes, DecompressToThePlainCopy)
{
    const auto& [c, f] = GetParam();
    if (under_wine() && std::string(f.ext) != ".gz")
        GTEST_SKIP() << "Sectrail.exe writes .gz only (WindowsBuild in out_test.cpp)";
    TempDir dir;
    const std::string image = dir.path("disk.img"), plain = dir.path("plain.img");
    if (std::string why = make_image_of(c.base, image); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> options = c.base.args;
    options.insert(options.end(), c.extra.begin(), c.extra.end());
    auto run = [&](const std::string& from, const std::string& out, const RunOptions& how) {
        std::vector<std::string> args{from, "-out", out, "-noprogress"};
        args.insert(args.end(), options.begin(), options.end());
        return run_tool(args, how);
    };
    const RunResult made = run(image, plain, {});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string want = read_file(plain), before = read_file(image);
    std::string note;
    for (const char* source : {"path", "redirected", "pipe", "loop_device"}) {
        RunOptions how;
        std::string from = image, device;
        if (std::string(source) == "redirected") {
            from = "-";
            how.stdin_path = image;
        } else if (std::string(source) == "pipe") {
            if (under_wine())
                continue;
            from = "-";
            how.feeder = chunked_feeder(before, {1 << 16});
        } else if (std::string(source) == "loop_device") {
            if (under_wine())
                continue;
            device = attach_loop(image);
            if (device.empty()) {
                note = "no loop device can be set up here (losetup needs root): not read from one";
                continue;
            }
            from = device;
        }
        const std::string out = dir.path(std::string("out-") + source + ".img" + f.ext);
        const RunResult r = run(from, out, how);
        if (!device.empty())
            detach(device);
        EXPECT_EQ(r.status, 0) << source << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << source;
        EXPECT_TRUE(decompressed(out) == want) << source << ": the stream is not the plain copy's bytes";
        EXPECT_TRUE(compressed_whole(out)) << source;
        EXPECT_EQ(listed_length(out), static_cast<std::int64_t>(want.size())) << source << ": the length that the lister gives";
        EXPECT_EQ(report(r.out), squeezed_report(report(made.out), plain, out, want.size(), read_file(out).size())) << source;
    }
    EXPECT_TRUE(read_file(image) == before) << "the image changed";
    if (!note.empty())
        GTEST_SKIP() << note;
}

INSTANTIATE_TEST_SUITE_P(out, Squeezes, testing::Combine(testing::ValuesIn(squeezed_cases()), testing::ValuesIn(FORMATS)),
                         [](const testing::TestParamInfo<std::tuple<Squeezed, Format>>& info) {
                             return std::get<0>(info.param).name + "_" + (std::get<1>(info.param).ext + 1);
                         });

// A GPT image whose table's tail is not as its primary header left it: grown after the table
// was made, with a table damaged or kept, or with the copy of a new table that a stopped cut
// left. The numbers, not the report's wording, are checked.
struct TailCase {
    const char* name;
    std::vector<std::string> needs;
    Maker make;
    std::string result;  // the result file of -gpt, -cut and -out
    std::uint64_t length;  // after the cut
    std::string table;     // the cut's backup table line (table() or kept())
    bool as_made = false;  // the cut image is the image's first length bytes as they were
    bool found = true;     // -gpt finds the backup table at the end
    bool odd = false;      // sgdisk finds a problem in the table as made: the cut keeps just that one
    std::string line = "";  // a line that the cut's report holds
};

std::ostream& operator<<(std::ostream& os, const TailCase& c)
{
    return os << c.name;
}

// A sparse image of 16384 LBAs of 512 bytes with the GPT that tables.h writes (partition
// 2048..10239, its array at array_lba), data, and a stopped cut's copy of a new backup table at
// LBA copy_at (0: none).
Maker stopped_cut(std::vector<tables::Part> parts, Bytes data, std::uint64_t copy_at, std::uint64_t array_lba = 2)
{
    return [=](const std::string& path) {
        make_image(path, 16384 * 512);
        tables::write_gpt(path, 512, 16384, parts, {.array_lba = array_lba});
        write_at(path, 447, std::string("\x00\x02\x00", 3));  // the 0xEE entry's CHS start, as sgdisk writes it
        put_bytes(path, data);
        if (copy_at != 0)
            tables::write_table_copy(path, 512, copy_at, parts);
        return std::string();
    };
}

class GptTails : public testing::TestWithParam<TailCase> {};

// -gpt gives the result and finds the backup table at the end; -cut on a copy of the image cuts
// it to the length, with the backup table where the line says, judged valid by sgdisk; -out
// gives that copy byte for byte and leaves the image as it was; a second -cut cuts nothing.
TEST_P(GptTails, AreCutToAValidDisk)
{
    const TailCase& c = GetParam();
    for (const std::string& program : c.needs)
        if (!installed(program))
            GTEST_SKIP() << program << " is not installed";
    TempDir dir;
    const std::string image = dir.path("disk.img"), cut_copy = dir.path("cut.img"), copy = dir.path("copy.img");
    const std::string res = dir.path("res.txt");
    c.make(image);
    const std::string before = read_file(image);

    RunResult scan = run_tool({image, "-gpt", "-noprogress", "-result", res});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(read_file(res), c.result) << "-gpt";
    EXPECT_EQ(scan.out.find(" - Option -gpt: no GPT backup table found at the end") == std::string::npos, c.found)
        << scan.out;

    ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + cut_copy + "'"), 0);
    RunResult r = run_cut(cut_copy, res, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(res), c.result) << "-cut";
    EXPECT_NE(r.out.find(cut(with_commas(c.length), with_commas(before.size() - c.length)) + c.table),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    const std::string after = read_file(cut_copy);
    ASSERT_EQ(after.size(), c.length);
    if (c.odd) {
        const auto problems = [](const std::string& path) {
            return capture("sgdisk -v '" + path + "' 2>&1 | grep -E 'Problem|ERROR|corrupt|damaged|Identified'");
        };
        EXPECT_EQ(problems(cut_copy), problems(image));
        EXPECT_EQ(problems(image), "Problem: Main partition table extends past the first usable LBA.\nIdentified 1 problems!\n");
    } else {
        EXPECT_TRUE(sgdisk_verifies(cut_copy));
    }
    if (c.as_made) {
        EXPECT_TRUE(after == before.substr(0, c.length)) << "the kept table was written again";
    }

    RunResult out = run_tool({image, "-out", copy, "-noprogress", "-result", res});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(read_file(res), c.result) << "-out";
    EXPECT_NE(out.out.find(c.table), std::string::npos) << out.out;
    EXPECT_TRUE(read_file(copy) == after) << "the copy differs from the cut of a copy";
    EXPECT_TRUE(read_file(image) == before) << "-out changed the image";
    // Compressed, the copy is the same bytes: the old table and its copies held, the new one
    // written over them or after them.
    for (const Format& f : FORMATS) {
        if (under_wine() && std::string(f.ext) != ".gz")
            continue;
        const std::string packed = copy + f.ext;
        RunResult r = run_tool({image, "-out", packed, "-noprogress"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(decompressed(packed) == after) << f.ext << ": the compressed copy differs from the cut of a copy";
    }

    RunResult again = run_cut(cut_copy, res, {});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(NOTHING), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(cut_copy) == after) << "a second -cut changed the image";
}

INSTANTIATE_TEST_SUITE_P(
    cut, GptTails,
    testing::Values(
        // Grown to 64 MiB after the table was made at 32 MiB with its last partition to the end,
        // and the old backup table zeroed: the new one goes where the old one was.
        TailCase{"grown_with_its_old_table_zeroed", {"sgdisk"},
                 [](const std::string& path) {
                     gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", IN_FIRST, 64 * MiB)(path);
                     write_at(path, 65503 * 512, std::string(33 * 512, '\0'));
                     return std::string();
                 },
                 "2049", 32 * MiB, table("65503"), false, false, false,
                 " - GPT backup table at sector 65503 is damaged: it holds only zeros, so it counts as empty space\n"},
        // The same with data up to the zeroed table: it holds only zeros all the same.
        TailCase{"grown_with_its_old_table_zeroed_right_after_data", {"sgdisk"},
                 [](const std::string& path) {
                     gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", {{65502 * 512 + 9, 0x5A}}, 64 * MiB)(path);
                     write_at(path, 65503 * 512, std::string(33 * 512, '\0'));
                     return std::string();
                 },
                 "65503", 32 * MiB, table("65503"), false, false, false,
                 " - GPT backup table at sector 65503 is damaged: it holds only zeros, so it counts as empty space\n"},
        // The same with one byte left in the zeroed table: it is data, kept, and the new table
        // goes after it.
        TailCase{"grown_with_its_old_table_zeroed_but_a_byte", {"sgdisk"},
                 [](const std::string& path) {
                     gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", IN_FIRST, 64 * MiB)(path);
                     write_at(path, 65503 * 512, std::string(33 * 512, '\0'));
                     write_at(path, 65503 * 512 + 5, "x");
                     return std::string();
                 },
                 "65504", (65504 + 33) * 512, table("65504"), false, false, false,
                 " - GPT backup table at sector 65503 is damaged: it counts as data, and the cut keeps it\n"},
        // Grown by 8 LBAs, fewer than its backup table: that table is still the only data after
        // the empty space, so it counts as empty, and the cut rebuilds it after the partitions.
        TailCase{"grown_by_8_lbas", {"sgdisk"}, gpt(8 * MiB, "-n 1:2048:+4M", IN_FIRST, 8 * MiB + 8 * 512), "2049",
                 (10240 + 33) * 512, table("10240")},
        // The old table kept, with a byte in its header's LBA past the header (which its CRC does
        // not cover): a table written again in the same place would zero it.
        TailCase{"grown_with_its_old_table_kept", {"sgdisk"},
                 gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", {{2048 * 512 + 100, 0x5A}, {65535 * 512 + 200, 0x77}},
                     64 * MiB),
                 "2049", 32 * MiB, kept("65503"), true},
        // A stopped cut's copy with data in the LBA right before it: empty space, and the cut
        // writes its table there again. The LBA at the table's floor counts as that data.
        TailCase{"copy_after_data_at_the_floor", {"sgdisk"},
                 stopped_cut({{2048, 10239}}, {{2048 * 512 + 100, 0x5A}, {10240 * 512 + 7, 0x5A}}, 10241), "10241",
                 (10241 + 33) * 512, table("10241")},
        // A copy with an empty LBA before it is not where a cut puts one: it is data.
        TailCase{"copy_after_empty_lbas", {"sgdisk"}, stopped_cut({{2048, 10239}}, {{2048 * 512 + 100, 0x5A}}, 12000),
                 "12033", (12033 + 33) * 512, table("12033")},
        // The primary array at LBA 2000, past FirstUsableLBA (34) and the partition: the table's
        // floor is the array's end, where the stopped cut's copy lies, empty space. sgdisk calls
        // such an array a problem, and finds no other after the cut.
        TailCase{"copy_at_the_primary_arrays_end", {"sgdisk"},
                 stopped_cut({{34, 1000}}, {{34 * 512 + 100, 0x5A}}, 2032, 2000), "2001", (2032 + 33) * 512,
                 table("2032"), false, true, true}),
    by_name<TailCase>);

// The judge passes a disk sgdisk made, and fails it once its backup header is zeroed: sgdisk
// then still prints "No problems found", and says what is wrong only on its standard error.
TEST(Judge, SeesADamagedBackupHeader)
{
    if (!installed("sgdisk"))
        GTEST_SKIP() << "sgdisk is not installed (package gdisk)";
    TempDir dir;
    const std::string image = dir.path("disk.img");
    gpt(64 * MiB, EARLY, IN_FIRST)(image);
    EXPECT_TRUE(sgdisk_verifies(image));
    write_at(image, 64 * MiB - 512, std::string(512, '\0'));
    EXPECT_FALSE(sgdisk_verifies(image));
}

// The partitions that the kernel sees on the image through a loop device with partition
// scanning, LBAs of lba bytes: (number, size in 512-byte units); none when no loop device can be
// set up.
std::optional<std::vector<std::pair<int, std::string>>> loop_partitions(const std::string& image, std::uint64_t lba)
{
    const std::string device = attach_loop(image, "-P --sector-size " + std::to_string(lba));
    if (device.empty())
        return std::nullopt;
    Undo undo{[&] { detach(device); }};
    const std::string name = device.substr(device.rfind('/') + 1);
    std::vector<std::pair<int, std::string>> found;
    for (int k = 1; k <= 16; ++k) {
        const std::string size = read_file("/sys/block/" + name + "/" + name + "p" + std::to_string(k) + "/size");
        if (size != "<missing>")
            found.push_back({k, size});
    }
    return found;
}

class LoopDevices : public testing::TestWithParam<CutCase> {};

TEST_P(LoopDevices, SeeEveryPartitionWithItsOldSize)
{
    const CutCase& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: Linux loop devices are no Windows disks";
    TempDir dir;
    const std::string image = dir.path("disk.img"), original = dir.path("original.img");
    if (std::string why = make_image_of(c, image); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + original + "'"), 0);
    const auto old_parts = loop_partitions(original, c.lba);
    if (!old_parts)
        GTEST_SKIP() << "no loop device can be set up here (losetup -P needs root)";
    if (old_parts->empty())
        GTEST_SKIP() << "the kernel shows no partitions of a loop device here (losetup -P found none on the uncut image)";
    RunResult r = run_cut(image, dir.path("res.txt"), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(loop_partitions(image, c.lba), old_parts);
}

std::vector<CutCase> with_table(std::vector<CutCase> cases)
{
    cases.erase(std::remove_if(cases.begin(), cases.end(), [](const CutCase& c) { return c.kind == TableKind::none; }),
                cases.end());
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cut, LoopDevices, testing::ValuesIn(with_table(real_cases())),
                         by_name<CutCase>);

// A fault in one step of the cut: the shim's setting, and whether the image is then as it was
// but for the new table in its empty space (else it is cut, with only its last flush failed).
struct Fault {
    const char* name;
    const char* setting;
    bool restored;
};

std::ostream& operator<<(std::ostream& os, const Fault& c)
{
    return os << c.setting;
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, LeaveAValidDiskAndWholePartitions)
{
    const Fault& c = GetParam();
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(image);
    const std::string before = read_file(image), listed = partition_list(image, TableKind::gpt, 512);
    constexpr std::uint64_t D = 51200 * 512, LENGTH = 26231296;

    RunOptions options;
    options.env = fault_env({c.setting});
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(r.status, 1);
    if (c.restored) {
        EXPECT_EQ(r.err, "Error cutting image: Input/output error\n");
        EXPECT_EQ(report(r.out), found("2049") + parts("GPT", "51200") + warn(1));
    } else {
        EXPECT_EQ(r.err, "Error cutting image: the image is cut, but its flush failed: Input/output error\n");
        EXPECT_EQ(report(r.out), found("2049") + parts("GPT", "51200") + warn(1) + cut("26,231,296", "40,877,568") +
                                     table("51200"));
    }
    EXPECT_EQ(read_file(res), "");

    const std::string after = read_file(image);
    EXPECT_TRUE(sgdisk_verifies(image, 512));
    EXPECT_EQ(partition_list(image, TableKind::gpt, 512), listed);
    ASSERT_GE(after.size(), D);
    EXPECT_TRUE(after.compare(2048 * 512, D - 2048 * 512, before, 2048 * 512, D - 2048 * 512) == 0)
        << "the partitions' bytes changed";
    if (c.restored) {
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(unchanged_before(before, after, D, 0)) << "the primary header or the MBR was not put back";
        EXPECT_TRUE(after.compare(LENGTH, std::string::npos, before, LENGTH) == 0);
    } else {
        EXPECT_EQ(after.size(), LENGTH);
        EXPECT_TRUE(unchanged_before(before, after, D, 512));
    }

    // Cut again, the image is the one a cut with no fault leaves: a copy of the table that the
    // failed cut left in the empty space counts as empty.
    const std::string whole = dir.path("whole.img");
    write_at(make_image(whole, before.size()), 0, before);
    ASSERT_EQ(run_cut(whole, dir.path("whole.txt"), {}).status, 0);
    RunResult again = run_cut(image, res, {});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_file(image) == read_file(whole)) << "cut again, the image differs from one cut without a fault";
}

// The writes: the backup table, the primary header, the MBR's size field (each failing, or
// writing nothing and returning 0, which is an error too and not a reason to try again); the
// flushes: after the table, after the header and the field, after the length change; the
// length change.
INSTANTIATE_TEST_SUITE_P(cut, Faults,
                         testing::Values(Fault{"write_1", "FAULT_WRITE_FAIL=1", true},
                                         Fault{"write_2", "FAULT_WRITE_FAIL=2", true},
                                         Fault{"write_3", "FAULT_WRITE_FAIL=3", true},
                                         Fault{"write_1_returns_0", "FAULT_WRITE_ZERO=1", true},
                                         Fault{"write_2_returns_0", "FAULT_WRITE_ZERO=2", true},
                                         Fault{"write_3_returns_0", "FAULT_WRITE_ZERO=3", true},
                                         Fault{"flush_1", "FAULT_FSYNC_FAIL=1", true},
                                         Fault{"flush_2", "FAULT_FSYNC_FAIL=2", true},
                                         Fault{"flush_3", "FAULT_FSYNC_FAIL=3", false},
                                         Fault{"length", "FAULT_TRUNCATE_FAIL=5", true}),
                         by_name<Fault>);

// A failed write of the head and a rollback that can't finish: after a failed write of the
// primary header no MBR entry is shrunk, and a rollback writes each piece back even when one
// fails; the image keeps its length.
struct Rollback {
    const char* name;
    std::vector<std::string> faults;
    int status;
};

std::ostream& operator<<(std::ostream& os, const Rollback& c)
{
    return os << c.name;
}

class Rollbacks : public testing::TestWithParam<Rollback> {};

TEST_P(Rollbacks, LeaveTheMbrAsItWas)
{
    const Rollback& c = GetParam();
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(image);
    const std::string before = read_file(image);
    RunOptions options;
    options.env = fault_env(c.faults);
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_file(res), "");
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, 512, before, 0, 512) == 0) << "the MBR changed";
}

// The write calls: the table, its flush, the primary header, the MBR entries, then the rollback's.
INSTANTIATE_TEST_SUITE_P(
    cut, Rollbacks,
    testing::Values(Rollback{"header_fails_then_killed_in_the_rollback", {"FAULT_WRITE_FAIL=2", "FAULT_KILL_BEFORE=5"},
                             128 + SIGKILL},
                    Rollback{"length_fails_then_the_header_put_back_fails", {"FAULT_TRUNCATE_FAIL=5", "FAULT_WRITE_FAIL=4"}, 1}),
    by_name<Rollback>);

// Writes that come back short, or are interrupted before they write anything, go on where they
// stopped: the image is cut exactly as it is without the fault.
struct GoOn {
    const char* name;
    std::vector<std::string> faults;
};

std::ostream& operator<<(std::ostream& os, const GoOn& c)
{
    return os << c.name;
}

class WritesThatGoOn : public testing::TestWithParam<GoOn> {};

TEST_P(WritesThatGoOn, CutAsWithout)
{
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string plain_cut = dir.path("plain.img"), faulty_cut = dir.path("faulty.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(plain_cut);
    ASSERT_EQ(shell("cp '" + plain_cut + "' '" + faulty_cut + "'"), 0);
    RunResult plain_run = run_cut(plain_cut, res, {});
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    std::remove(res.c_str());  // so that the faults meet the cut's own calls first
    RunOptions options;
    options.env = fault_env(GetParam().faults);
    RunResult r = run_cut(faulty_cut, res, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report(r.out), report(plain_run.out));
    EXPECT_EQ(read_file(res), "2049");
    EXPECT_TRUE(read_file(faulty_cut) == read_file(plain_cut)) << "the image was cut otherwise than without the fault";
}

// Every second write call is interrupted: the primary header's and the MBR field's first tries;
// with short writes too, every second piece of each. Every second flush, and every length
// change's first try, is interrupted too.
INSTANTIATE_TEST_SUITE_P(cut, WritesThatGoOn,
                         testing::Values(GoOn{"short", {"FAULT_SHORT_WRITE=511"}},
                                         GoOn{"interrupted", {"FAULT_WRITE_EINTR=2"}},
                                         GoOn{"short_and_interrupted", {"FAULT_SHORT_WRITE=511", "FAULT_WRITE_EINTR=2"}},
                                         GoOn{"flush_interrupted", {"FAULT_FSYNC_EINTR=2"}},
                                         GoOn{"length_change_interrupted", {"FAULT_TRUNCATE_EINTR=1"}}),
                         by_name<GoOn>);

// The write calls of a cut, in their order: the table, its flush, the primary header, the MBR
// entries, their flush, the length change, its flush.
const char* const WRITE_CALLS[] = {"table", "table_flush", "primary_header", "mbr_entries",
                                   "head_flush", "length", "length_flush"};

// Copies the GPT image "whole.img" in dir to "disk.img", then cuts "whole.img" with args and no
// fault; returns that cut's result.
std::string cut_twin(const TempDir& dir, const std::vector<std::string>& args)
{
    const std::string whole = dir.path("whole.img"), plain_result = dir.path("plain.txt");
    if (shell("cp --sparse=always '" + whole + "' '" + dir.path("disk.img") + "'") != 0)
        throw std::runtime_error("cp " + whole);
    RunResult plain_run = run_cut(whole, plain_result, args);
    if (plain_run.status != 0)
        throw std::runtime_error("the cut with no fault failed: " + plain_run.err);
    return read_file(plain_result);
}

// A cut killed just before one of its write calls, then run again, leaves the image that a cut
// with no kill leaves, byte for byte, and a disk the judge passes, and writes the same result
// file. With 4096-byte LBAs the data past the partitions ends at byte 78 of an LBA, in sector
// 81921 of 512 bytes: a table copy that the killed cut left in the next LBA does not make the
// data before it end with that LBA.
struct Kill {
    int before;                     // the write call killed before, from 1
    std::vector<std::string> args;  // after -cut, -noprogress and -result
    bool data_after = false;        // data past the partitions: the new table goes right after it
    std::uint64_t lba = 512;        // bytes per LBA of the GPT (4096: made on a loop device)
};

std::ostream& operator<<(std::ostream& os, const Kill& c)
{
    return os << WRITE_CALLS[c.before - 1];
}

class Killed : public testing::TestWithParam<Kill> {};

TEST_P(Killed, CutAgainFinishesTheJob)
{
    const Kill& c = GetParam();
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string whole = dir.path("whole.img"), image = dir.path("disk.img"), res = dir.path("res.txt");
    const Bytes after{{40 * MiB + 77, 0x01}};
    const Maker make = c.lba == 512 ? gpt(64 * MiB, EARLY, c.data_after ? Bytes{IN_FIRST[0], after[0]} : IN_FIRST)
                                    : gpt_4096(64 * MiB, "-n 1:256:+16M -n 2:0:+8M", {{256 * 4096 + 100, 0x5A}, after[0]});
    if (std::string why = make(whole); !why.empty())
        GTEST_SKIP() << why;
    const std::string shown = cut_twin(dir, c.args);

    RunOptions options;
    options.env = fault_env({"FAULT_KILL_BEFORE=" + std::to_string(c.before)});
    RunResult killed = run_cut(image, res, c.args, options);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    EXPECT_EQ(read_file(res), "");
    // Killed once the primary header names the new table (before the MBR entries, their flush or
    // the length change), the image keeps that table short of the disk's end, as an image written
    // onto a larger disk does: the judge calls that a problem. Before or after, it passes.
    const bool head_before_length = c.before >= 4 && c.before <= 6;
    EXPECT_EQ(static_cast<bool>(sgdisk_verifies(image, c.lba)), !head_before_length) << "the stopped cut's image";
    RunResult again = run_cut(image, res, c.args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(res), shown);
    EXPECT_TRUE(read_file(image) == read_file(whole)) << "the image differs from one cut without a kill";
    EXPECT_TRUE(sgdisk_verifies(image, c.lba));
}

std::vector<Kill> kills()
{
    std::vector<Kill> cases;
    for (int i = 1; i <= 7; ++i)
        for (const bool data_after : {false, true}) {
            cases.push_back({i, {}, data_after});
            cases.push_back({i, {"-tailfirst"}, data_after});
        }
    for (int i = 1; i <= 7; ++i) {
        cases.push_back({i, {}, true, 4096});
        cases.push_back({i, {"-tailfirst"}, true, 4096});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cut, Killed, testing::ValuesIn(kills()), [](const testing::TestParamInfo<Kill>& info) {
    return std::string("before_") + WRITE_CALLS[info.param.before - 1] + (info.param.args.empty() ? "" : "_tailfirst") +
           (info.param.data_after ? "_data_after_partitions" : "") +
           (info.param.lba == 512 ? "" : "_in_" + std::to_string(info.param.lba) + "_byte_lbas");
});

// A stop request (SIGINT, SIGTERM, SIGHUP) that comes just before one of the cut's write calls
// waits until the steps are done: the image is cut as without it, the cut's lines are printed,
// and the status is the signal's; the result file stays empty.
struct HeldStop {
    int sig;
    int before;  // the write call it comes before, from 1
};

std::ostream& operator<<(std::ostream& os, const HeldStop& c)
{
    return os << "signal " << c.sig << " before " << WRITE_CALLS[c.before - 1];
}

class HeldStops : public testing::TestWithParam<HeldStop> {};

TEST_P(HeldStops, WaitForTheCutsSteps)
{
    const HeldStop& c = GetParam();
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string whole = dir.path("whole.img"), image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(whole);
    cut_twin(dir, {});

    RunOptions options;
    options.env = fault_env({"FAULT_RAISE_BEFORE=" + std::to_string(c.before) + ":" + std::to_string(c.sig)});
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report(r.out),
              found("2049") + parts("GPT", "51200") + warn(1) + cut("26,231,296", "40,877,568") + table("51200"));
    EXPECT_EQ(read_file(res), "");
    EXPECT_TRUE(read_file(image) == read_file(whole)) << "the image differs from one cut without a stop request";
}

INSTANTIATE_TEST_SUITE_P(cut, HeldStops,
                         testing::Values(HeldStop{SIGINT, 1}, HeldStop{SIGTERM, 3}, HeldStop{SIGHUP, 4},
                                         HeldStop{SIGHUP, 6}, HeldStop{SIGINT, 7}),
                         [](const testing::TestParamInfo<HeldStop>& info) {
                             const int sig = info.param.sig;
                             return std::string(sig == SIGINT ? "sigint" : sig == SIGTERM ? "sigterm" : "sighup") +
                                    "_before_" + WRITE_CALLS[info.param.before - 1];
                         });

// A kept backup table is not written again: a cut that only changes the length writes nothing,
// and so a write that would fail leaves it as it is without the fault.
TEST(KeptTable, IsNotWrittenAgain)
{
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(32 * MiB, "-n 1:2048:+8M -n 2:0:0", IN_FIRST, 64 * MiB)(image);
    const std::string before = read_file(image);
    RunOptions options;
    options.env = fault_env({"FAULT_WRITE_FAIL=1"});
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(report(r.out),
              found("2049") + parts("GPT", "65503") + warn(1) + cut("33,554,432", "33,554,432") + kept("65503"));
    EXPECT_EQ(read_file(res), "2049");
    EXPECT_TRUE(read_file(image) == before.substr(0, 32 * MiB)) << "the image is not its first 32 MiB";
}

// An image changed in place after the scan, just before the cut opens it for writing, is not
// cut, and the message says what happened to it.
TEST(ChangedImage, IsNotCut)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: the fault shim is a Linux library";
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    plain(4 * MiB, {{1000, 0x01}})(image);
    const std::string before = read_file(image);
    RunOptions options;
    options.env = fault_env({"FAULT_TOUCH_ON_WRITE_OPEN=2"});  // the first is the check before the scan
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(report(r.out), found("2"));
    EXPECT_EQ(r.err, "Error cutting image: the image changed since it was scanned\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(res), "");
    EXPECT_TRUE(read_file(image) == before) << "the changed image was cut";
}

// An image whose path names another file by the time of the cut (a copy with the same size and
// time, moved over it during the scan) is not cut, nor is the file that took its place.
TEST(SwappedImage, IsNotCut)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: the fault shim is a Linux library";
    TempDir dir;
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img"), res = dir.path("res.txt");
    // Written out, so that each of its 8 blocks is read (slowly): the copy comes mid-scan.
    make_image(image, 4 * MiB, {{1000, 0x01}}, true);
    const std::string before = read_file(image);
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=60"});
    options.feeder = [&](pid_t, int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(shell("cp -p '" + image + "' '" + copy + "' && mv '" + copy + "' '" + image + "'"), 0);
        close(fd);
    };
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(report(r.out), found("2"));
    EXPECT_EQ(r.err, "Error cutting image: the path no longer names the image that was scanned\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(res), "");
    EXPECT_TRUE(read_file(image) == before) << "the file in the image's place changed";
}

// A change that comes after the scan's last read, just before one of the checks of the image's
// descriptor (its fstat calls: 1 at its open, 2 the check after the scan, 3 the check before the
// cut): the file changed in place, another file moved over its path, or both. The image is not
// cut, the message names the first thing found (a change of the scanned file before a path that
// names another file), and neither the scanned file nor the one in its place changes.
struct LateChange {
    const char* name;
    int touched;         // the fstat before which the scanned file changes in place (0: none)
    int moved;           // the fstat before which another file moves over its path (0: none)
    std::string report;  // the lines after "Time taken"; with no report, all after the banner
    std::string err;
    int grown = 0;       // the writer's fstat before which the file grows a byte, keeping its time
    int lease_errno = 0;  // placing a lease fails with this errno (0: leases work)
};

std::ostream& operator<<(std::ostream& os, const LateChange& c)
{
    return os << c.name;
}

class LateChanges : public testing::TestWithParam<LateChange> {};

TEST_P(LateChanges, LeaveBothFilesUntouched)
{
    const LateChange& c = GetParam();
    if (std::string why = cannot_run("the fault shim is a Linux library", false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), other = dir.path("other.img"), scanned = dir.path("scanned.img");
    const std::string res = dir.path("res.txt");
    plain(4 * MiB, {{1000, 0x01}})(image);
    plain(4 * MiB, {{1000, 0x01}, {3000, 0x02}})(other);
    ASSERT_EQ(link(image.c_str(), scanned.c_str()), 0);  // the scanned file, whatever its path names
    const std::string before = read_file(image), other_before = read_file(other);
    std::vector<std::string> faults;
    if (c.touched != 0)
        faults.push_back("FAULT_TOUCH_BEFORE_FSTAT=" + std::to_string(c.touched));
    if (c.moved != 0)
        faults.push_back("FAULT_MOVE_BEFORE_FSTAT=" + std::to_string(c.moved) + ":" + other);
    if (c.grown != 0)
        faults.push_back("FAULT_GROW_BEFORE_FSTAT=" + std::to_string(c.grown));
    if (c.lease_errno != 0)
        faults.push_back("FAULT_LEASE=" + std::to_string(c.lease_errno));
    RunOptions options;
    options.env = fault_env(faults);
    RunResult r = run_cut(image, res, {}, options);
    EXPECT_EQ(r.out.find("Time taken : ") == std::string::npos ? after_banner(r.out) : report(r.out), c.report);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(res), "");
    const std::string grown = c.grown != 0 ? std::string(1, '\0') : "";
    EXPECT_TRUE(read_file(scanned) == before + grown) << "the scanned file changed";
    EXPECT_TRUE(read_file(image) == (c.moved != 0 ? other_before : before + grown))
        << "the file at the image's path changed";
}

const std::string CHANGED = "Error cutting image: the image changed since it was scanned\n";

INSTANTIATE_TEST_SUITE_P(
    cut, LateChanges,
    testing::Values(LateChange{"changed_before_the_check_after_the_scan", 2, 0,
                               "Using default sector size of 512\nSectors: 0 --> End\n",
                               "Error reading source image: the image changed during the scan\n"},
                    LateChange{"changed_before_the_check_before_the_cut", 3, 0, found("2"), CHANGED},
                    LateChange{"moved_over_before_the_check_before_the_cut", 0, 3, found("2"),
                               "Error cutting image: the path no longer names the image that was scanned\n"},
                    LateChange{"changed_and_moved_over_before_the_check_before_the_cut", 3, 3, found("2"), CHANGED},
                    // Longer once open for writing, with the time it had: the size tells.
                    LateChange{"grown_in_its_time_before_the_writers_check", 0, 0, found("2"), CHANGED, 2},
                    // With no lease and no head edits, the look right before the length is set
                    // (the writer's 4th fstat) is the one that sees it.
                    LateChange{"grown_right_before_the_length_is_set_without_lease", 0, 0, found("2"),
                               "Error cutting image: the image changed while it was cut\n", 4, EINVAL}),
    by_name<LateChange>);

// A way to make a file that can't be opened for writing, and the reason the tool then gives,
// before the scan reads a byte of it.
struct Lock {
    const char* name;
    const char* reason;
};

std::ostream& operator<<(std::ostream& os, const Lock& c)
{
    return os << c.name;
}

class Unwritable : public testing::TestWithParam<Lock> {};

// The folder of the tool's build: a real file system (ext4 here), where /tmp may be tmpfs.
std::string build_folder()
{
    const std::string bin = SECTRAIL_BIN;
    return bin.substr(0, bin.rfind('/'));
}

TEST_P(Unwritable, FileIsLeftUntouched)
{
    const Lock& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: chattr and bind mounts are Linux tools, and wine gives its own error texts";
    std::string templ = build_folder() + "/cut-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const std::string folder = templ, writable = folder + "/rw", locked = folder + "/ro";
    Undo remove{[&] { shell("rm -rf '" + folder + "'"); }};
    ASSERT_EQ(shell("mkdir '" + writable + "' '" + locked + "'"), 0);
    plain(4 * MiB, {{1000, 0x01}})(writable + "/disk.img");
    std::string image;
    Undo unlock;
    if (std::strcmp(c.name, "immutable") == 0) {
        image = writable + "/disk.img";
        if (shell("chattr +i '" + image + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "chattr +i is not possible here (it needs root and a file system such as ext4)";
        unlock.undo = [&] { shell("chattr -i '" + image + "'"); };
    } else {
        image = locked + "/disk.img";
        unlock.undo = [&] { shell("mountpoint -q '" + locked + "' && umount '" + locked + "'"); };
        if (shell("mount --bind '" + writable + "' '" + locked + "' 2>/dev/null && mount -o remount,bind,ro '" +
                  locked + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "no read-only bind mount can be made here (it needs root and permission to mount)";
    }
    const std::string before = read_file(image);
    TempDir dir;
    RunOptions options;
    options.env = fault_env({"FAULT_FAIL_AFTER=0"});  // a read of the image would fail
    RunResult r = run_cut(image, dir.path("res.txt"), {}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Error cutting image: ") + c.reason + "\n");
    EXPECT_EQ(after_banner(r.out), SET_UP) << "the image was scanned";
    EXPECT_EQ(read_file(dir.path("res.txt")), "");
    EXPECT_EQ(read_file(writable + "/disk.img"), before);
    EXPECT_EQ(before.size(), 4 * MiB);
}

INSTANTIATE_TEST_SUITE_P(cut, Unwritable,
                         testing::Values(Lock{"immutable", "Operation not permitted"},
                                         Lock{"read_only_bind_mount", "Read-only file system"}),
                         by_name<Lock>);

// Where a refused image comes from.
enum class Input { path, redirected_file, pipe, fifo, loop_device, readonly_loop_device };

struct Refusal {
    const char* name;
    Input input;
    std::vector<std::string> args;  // after the image and -result
    std::string out;                // after the banner
    std::string result = "";        // what the result file holds then: made empty as its option
                                    // was read, before the refusal
};

std::ostream& operator<<(std::ostream& os, const Refusal& c)
{
    return os << c.name;
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, LeaveTheImageUntouched)
{
    const Refusal& c = GetParam();
    if (under_wine() && (c.input == Input::fifo || c.input == Input::loop_device || c.input == Input::readonly_loop_device))
        GTEST_SKIP() << "not under wine: Linux FIFOs and loop devices are none of Windows'";
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    plain(MiB, {{1000, 0x01}})(image);
    const std::string before = read_file(image);

    std::string source = image;
    RunOptions options;
    int fifo_end = -1;
    Undo undo;
    if (c.input == Input::redirected_file || c.input == Input::pipe)
        source = "-";
    if (c.input == Input::redirected_file)
        options.stdin_path = image;
    if (c.input == Input::pipe)
        options.feeder = chunked_feeder(before, {65536});
    if (c.input == Input::fifo) {
        // Held open for writing here, so that the tool's open does not wait for a writer.
        source = dir.path("fifo");
        ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
        fifo_end = open(source.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo_end, 0);
        undo.undo = [&] { close(fifo_end); };
    }
    if (c.input == Input::loop_device || c.input == Input::readonly_loop_device) {
        source = attach_loop(image, c.input == Input::loop_device ? "" : "-r");
        if (source.empty())
            GTEST_SKIP() << "no loop device can be set up here (losetup -f needs root)";
        undo.undo = [&] { detach(source); };
    }
    std::vector<std::string> args{source, "-result", res};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(args, options);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(res), c.result);
    EXPECT_EQ(read_file(image), before);
}

const std::string WINDOW = "\n-cut needs the whole image: no -begincrop or -endcrop!\n";
const std::string NO_FILE = "Using default sector size of 512\nSectors: 0 --> End\n\n"
                            "-cut needs an image file, not a device or a stream!\n";

INSTANTIATE_TEST_SUITE_P(
    cut, Refusals,
    testing::Values(Refusal{"begincrop", Input::path, {"-cut", "-begincrop", "1"}, WINDOW},
                    Refusal{"begincrop_before_cut", Input::path, {"-begincrop", "1", "-cut"}, WINDOW},
                    Refusal{"endcrop", Input::path, {"-cut", "-endcrop", "100"}, WINDOW},
                    Refusal{"endcrop_0", Input::path, {"-cut", "-endcrop", "0"}, WINDOW},
                    Refusal{"misspelled_cut", Input::path, {"-crop", "100"}, "\nUnknown option -crop\n"},
                    Refusal{"stray_word_piped", Input::pipe, {"stray", "-cut"}, "\nUnexpected argument stray!\n"},
                    Refusal{"redirected_file", Input::redirected_file, {"-cut"}, NO_FILE},
                    Refusal{"pipe", Input::pipe, {"-cut"}, NO_FILE},
                    Refusal{"fifo", Input::fifo, {"-cut"}, NO_FILE},
                    Refusal{"loop_device", Input::loop_device, {"-cut"}, NO_FILE},
                    // A device first, though it can't be written either.
                    Refusal{"readonly_loop_device", Input::readonly_loop_device, {"-cut"}, NO_FILE}),
    by_name<Refusal>);


// -cut while other programs use the image: on the GPT of the faults' cases, which a cut alone
// makes 26,231,296 bytes long (whole.img after cut_twin). A program that has it open for
// writing makes the cut refuse, before the scan when it has it open then, else at the cut;
// one that writes meanwhile waits for the cut (a lease), or the cut finds its change and rolls
// back; two cuts at once cut it once.

const std::string BEFORE_CUT = found("2049") + parts("GPT", "51200") + warn(1);
const std::string CUT_LINES = cut("26,231,296", "40,877,568") + table("51200");
const std::string OPEN_ELSEWHERE = "Error cutting image: the image is open for writing in another program\n";
const std::string CHANGED_WHILE_CUT = "Error cutting image: the image changed while it was cut\n";
const std::string MARKER = "APPENDED-DATA";
constexpr std::uint64_t PARTS_END = 51200 * 512;  // before it, only the head that a rollback puts back may change

// A program that holds the image open while the cut runs: with flags (-1: none), locked as
// another cut locks it; with leases failing with lease_errno (0: they work).
struct Holder {
    const char* name;
    int flags;
    int lock;  // the flock that the holder takes (LOCK_EX as another cut does, LOCK_SH), or 0
    int lease_errno;
    bool refused;  // the cut refuses, writing nothing; else it cuts as without the holder
    int release_ms = 0;  // the holder closes the image this long after the cut starts (0: after it)
};

std::ostream& operator<<(std::ostream& os, const Holder& c)
{
    return os << c.name;
}

class Holders : public testing::TestWithParam<Holder> {};

TEST_P(Holders, RefuseOrCutAsWithout)
{
    const Holder& c = GetParam();
    if (std::string why = cannot_run("a Linux process holds the image, which wine does not see", true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string whole = dir.path("whole.img"), image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(whole);
    cut_twin(dir, {});
    const std::string before = read_file(image);
    const int held = c.flags < 0 ? -1 : open(image.c_str(), c.flags | O_CLOEXEC);
    ASSERT_TRUE(c.flags < 0 || held >= 0);
    Undo release{[&] {
        if (held >= 0 && c.release_ms == 0)
            close(held);
    }};
    if (c.lock != 0) {
        ASSERT_EQ(flock(held, c.lock | LOCK_NB), 0);
    }
    RunOptions options;
    if (c.lease_errno != 0)
        options.env = fault_env({"FAULT_LEASE=" + std::to_string(c.lease_errno)});
    else if (c.refused)
        options.env = fault_env({"FAULT_FAIL_AFTER=0"});  // a read of the image would fail
    std::thread closer;
    if (c.release_ms != 0)
        closer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.release_ms));
            close(held);
        });
    RunResult r = run_cut(image, res, {}, options);
    if (closer.joinable())
        closer.join();
    if (c.refused) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, OPEN_ELSEWHERE);
        EXPECT_EQ(after_banner(r.out), SET_UP) << "the image was scanned";
        EXPECT_EQ(read_file(res), "");
        EXPECT_TRUE(read_file(image) == before) << "the refused cut wrote the image";
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(report(r.out), BEFORE_CUT + CUT_LINES);
        EXPECT_TRUE(read_file(image) == read_file(whole)) << "the image differs from one cut alone";
    }
}

// A reader writes nothing: the cut goes on, with no lease (a reader keeps one off) but its
// checks. A writer is seen by a read lease, and another cut by its lock, before the scan. Where no lease can be
// had at all (a file of another owner, a file system or kernel without leases), an idle writer
// can't be told, and the cut goes on with its checks.
INSTANTIATE_TEST_SUITE_P(cut, Holders,
                         testing::Values(Holder{"reader", O_RDONLY, 0, 0, false},
                                         Holder{"writer", O_WRONLY, 0, 0, true},
                                         Holder{"reader_and_writer", O_RDWR, 0, 0, true},
                                         Holder{"another_cut", O_RDONLY, LOCK_EX, 0, true},
                                         Holder{"shared_lock", O_RDONLY, LOCK_SH, 0, true},
                                         Holder{"no_lease_for_another_owner", -1, 0, EACCES, false},
                                         Holder{"no_leases_on_the_file_system", -1, 0, EINVAL, false},
                                         Holder{"no_leases_idle_writer", O_WRONLY, 0, ENOSYS, false},
                                         // A writer that lets go at once is waited for.
                                         Holder{"writer_closing_at_once", O_WRONLY, 0, 0, false, 100}),
                         by_name<Holder>);

// A program that opens the image for writing once the scan has begun, past the checks before
// it, is found by the same test at the cut: the report, then the refusal, and nothing written.
TEST(WriterDuringTheScan, IsRefusedAtTheCut)
{
    if (std::string why = cannot_run("a Linux process holds the image, which wine does not see", false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
    make_image(image, 4 * MiB, {{1000, 0x01}}, true);  // written out: each of its 8 blocks is read, slowly
    const std::string before = read_file(image);
    int held = -1;
    Undo release{[&] {
        if (held >= 0)
            close(held);
    }};
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=100"});
    // The progress line comes after the first block: the checks before the scan are done.
    options.on_output = [&](const std::string& out) {
        if (held < 0 && out.find("\rChecked") != std::string::npos)
            held = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    };
    RunResult r = run_tool({image, "-cut", "-result", res}, options);
    ASSERT_GE(held, 0) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, OPEN_ELSEWHERE);
    EXPECT_EQ(report(r.out), found("2"));
    EXPECT_EQ(read_file(res), "");
    EXPECT_TRUE(read_file(image) == before) << "the refused cut wrote the image";
}

// An image that the user may read but not write is refused before the scan, with the error of
// the cut's open, and not a byte of it is read. Root may write anything, so root runs the tool
// as nobody, on an image that nobody may read only.
TEST(UnwritableImage, IsRefusedBeforeTheScan)
{
    if (std::string why = cannot_run("the fault shim is a Linux library", false); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.path("disk.img"), out = dir.path("out"), err = dir.path("err");
    // A large sparse image with data at its end: a scan would read its last block.
    constexpr std::uint64_t SIZE = 16ull << 30;
    make_image(image, SIZE, {{SIZE - 1, 0x01}});
    ASSERT_EQ(shell("chmod 755 '" + dir.path(".") + "' && chmod 644 '" + image + "'"), 0);
    std::string as;
    if (geteuid() == 0) {
        if (!installed("setpriv"))
            GTEST_SKIP() << "running as root, and setpriv is not installed to run the tool as nobody";
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (shell(as + "test -x '" SECTRAIL_BIN "' -a -r '" + image + "' -a ! -w '" + image + "'") != 0)
            GTEST_SKIP() << "the user nobody can't run the built tool or read the image here (a folder above "
                            "it is closed to others)";
    } else if (access(image.c_str(), W_OK) == 0) {
        ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    }
    std::string env;
    for (const std::string& entry : fault_env({"FAULT_FAIL_AFTER=0"}))  // a read of the image would fail
        env += " '" + entry + "'";
    const std::string status = capture(as + "env" + env + " '" SECTRAIL_BIN "' '" + image + "' -cut >'" + out +
                                       "' 2>'" + err + "'; echo $?");
    EXPECT_EQ(status, "1\n");
    EXPECT_EQ(read_file(err), "Error cutting image: Permission denied\n");
    EXPECT_EQ(after_banner(read_file(out)), SET_UP) << "the image was scanned";
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(sb.st_size), SIZE);
}

// What another program does to the image half a second into the cut, while the cut's flushes
// are each held up a second (strace's fault injection): appends to it, or writes a byte into the
// empty space that the cut removes.
enum class Meddle { append, overwrite };
// How the cut ends: cut, and the other program's bytes after it; rolled back, the image as it
// was but for the copy of the table in its empty space, and the bytes; cut with the change
// found after the length was set, which stays (the head points at the new backup table), and
// not reported as a cut.
enum class Ending { cut, rolled_back, cut_unreported };

// A write lease that the kernel takes back during the steps (another program's open waited out
// the lease-break time) is a change: the cut stops before the head is pointed, and the image
// is as it was but for the new table in its empty space. So is one that the kernel broke down to
// a read lease (the other program opened the image to read): it holds no writer off.
TEST(LeaseLost, DuringTheStepsIsAChange)
{
    if (std::string why = cannot_run("the fault shim is a Linux library", true); !why.empty())
        GTEST_SKIP() << why;
    for (const char* fault : {"FAULT_LEASE_LOST=2", "FAULT_LEASE_READ=2"}) {
        SCOPED_TRACE(fault);
        TempDir dir;
        const std::string image = dir.path("disk.img"), res = dir.path("res.txt");
        gpt(64 * MiB, EARLY, IN_FIRST)(image);
        const std::string before = read_file(image);
        RunOptions options;
        options.env = fault_env({fault});
        RunResult r = run_cut(image, res, {}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, CHANGED_WHILE_CUT);
        EXPECT_EQ(report(r.out), BEFORE_CUT);
        EXPECT_EQ(read_file(res), "");
        const std::string after = read_file(image);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(unchanged_before(before, after, PARTS_END, 0)) << "the head was pointed";
        EXPECT_TRUE(sgdisk_verifies(image));
    }
}

struct Meanwhile {
    const char* name;
    int lease_errno;  // placing a lease fails with this errno (0: leases work)
    int slow_flush;   // the one flush held up (0: each of them)
    Meddle meddle;
    Ending ending;
};

std::ostream& operator<<(std::ostream& os, const Meanwhile& c)
{
    return os << c.name;
}

class Meanwhiles : public testing::TestWithParam<Meanwhile> {};

TEST_P(Meanwhiles, LoseNoWriteOfTheOtherProgram)
{
    const Meanwhile& c = GetParam();
    if (std::string why = cannot_run("strace and the fault shim are Linux tools", true); !why.empty())
        GTEST_SKIP() << why;
    if (!installed("strace") || shell("strace -o /dev/null true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace can't trace here (package strace; ptrace must be allowed)";
    TempDir dir;
    const std::string whole = dir.path("whole.img"), image = dir.path("disk.img"), res = dir.path("res.txt");
    gpt(64 * MiB, EARLY, IN_FIRST)(whole);
    cut_twin(dir, {});
    const std::string before = read_file(image), cut_alone = read_file(whole);
    constexpr std::uint64_t IN_EMPTY = 40 * MiB;

    std::vector<std::string> entries;
    if (c.lease_errno != 0)
        entries = fault_env({"FAULT_LEASE=" + std::to_string(c.lease_errno)});
    // LeakSanitizer can't run under ptrace: a sanitizer build is traced without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string no_leaks = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    for (std::string& entry : entries)
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            entry += ":detect_leaks=0", no_leaks.clear();
    if (!no_leaks.empty())
        entries.push_back(no_leaks);
    std::string env;
    for (const std::string& entry : entries)
        env += " -E '" + entry + "'";
    const std::string inject = "fsync:delay_enter=1000000" + (c.slow_flush ? ":when=" + std::to_string(c.slow_flush) : "");
    const std::string meddle = c.meddle == Meddle::append
                                   ? "printf " + MARKER + " >> '" + image + "'"
                                   : "printf X | dd of='" + image + "' bs=1 seek=" + std::to_string(IN_EMPTY) +
                                         " conv=notrunc status=none";
    const std::string out = dir.path("out"), err = dir.path("err"), status = dir.path("status");
    // The other program acts once the cut is in the flush that is held up, told by what the cut
    // has done just before it, looked at without opening the image (which a lease would hold):
    // its first write (a new modification time), its pointed head, or its new length.
    const std::string head = dir.path("head.bin");
    make_image(head, 1024);
    write_at(head, 0, before.substr(0, 1024));
    const std::string ready = c.slow_flush == 0 ? "[ \"$(stat -c %y '" + image + "')\" != \"$m0\" ]"
                              : c.slow_flush == 2 ? "! cmp -s -n 1024 '" + image + "' '" + head + "'"
                                                  : "[ $(stat -c %s '" + image + "') -eq " +
                                                        std::to_string(cut_alone.size()) + " ]";
    ASSERT_EQ(shell("m0=$(stat -c %y '" + image + "'); strace -o /dev/null -e trace=fsync -e inject=" + inject + env +
                    " '" SECTRAIL_BIN "' '" + image + "' -cut -noprogress -result '" + res + "' >'" + out + "' 2>'" +
                    err + "' & t=$!; for i in $(seq 2000); do " + ready + " && break; sleep 0.005; done; " + meddle +
                    "; wait $t; echo $? >'" + status + "'"),
              0);
    const std::string after = read_file(image);
    EXPECT_EQ(read_file(status), c.ending == Ending::cut ? "0\n" : "1\n");
    EXPECT_EQ(read_file(err), c.ending == Ending::cut ? "" : CHANGED_WHILE_CUT);
    EXPECT_EQ(report(read_file(out)), c.ending == Ending::cut ? BEFORE_CUT + CUT_LINES : BEFORE_CUT);
    if (c.ending != Ending::rolled_back) {
        EXPECT_TRUE(after == cut_alone + MARKER) << "the image is not the one cut alone, then the bytes appended";
        return;
    }
    EXPECT_TRUE(unchanged_before(before, after, PARTS_END, 0)) << "the primary header or the MBR was not put back";
    if (c.meddle == Meddle::append) {
        ASSERT_EQ(after.size(), before.size() + MARKER.size());
        EXPECT_EQ(after.substr(before.size()), MARKER);
        ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(before.size())), 0);  // for the judge: whole sectors
    } else {
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[IN_EMPTY], 'X');
    }
    EXPECT_TRUE(sgdisk_verifies(image));
}

// With a lease, the other program's open waits until the cut is done. Without, an append
// changes the length before it is set, a write in place the change time during a flush, both
// found before the length is set; an append during the last flush, after it, is found there.
INSTANTIATE_TEST_SUITE_P(
    cut, Meanwhiles,
    testing::Values(Meanwhile{"append_waits_for_the_lease", 0, 0, Meddle::append, Ending::cut},
                    Meanwhile{"append_without_lease", EINVAL, 0, Meddle::append, Ending::rolled_back},
                    Meanwhile{"write_in_place_without_lease", EINVAL, 0, Meddle::overwrite, Ending::rolled_back},
                    // During the flush of the pointed head: found after it, before the length.
                    Meanwhile{"append_while_the_head_is_flushed_without_lease", EINVAL, 2, Meddle::append,
                              Ending::rolled_back},
                    Meanwhile{"append_after_the_length_without_lease", EINVAL, 3, Meddle::append,
                              Ending::cut_unreported}),
    by_name<Meanwhile>);

// Two cuts of one image, started together: one cuts it, the other refuses (or comes after and
// finds nothing to cut); the image is the one a cut alone leaves, and the judge passes it. The
// heavy loop of this is bench/cut_race.
TEST(TwoCuts, CutTheImageOnce)
{
    if (std::string why = cannot_run(nullptr, true); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string whole = dir.path("whole.img"), image = dir.path("disk.img"), fresh = dir.path("fresh.img");
    gpt(64 * MiB, EARLY, IN_FIRST)(whole);
    cut_twin(dir, {});
    ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + fresh + "'"), 0);
    const std::string cut_alone = read_file(whole);
    const std::vector<std::string> others{
        OPEN_ELSEWHERE, "Error cutting image: the image changed since it was scanned\n",
        "Error reading source image: the image changed during the scan\n"};
    const int rounds = under_wine() ? 3 : 5;  // each run starts wine
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(shell("cp --sparse=always '" + fresh + "' '" + image + "'"), 0);
        RunResult runs[2];
        std::barrier start(2);
        auto one = [&](int i) {
            start.arrive_and_wait();
            runs[i] = run_cut(image, dir.path("res" + std::to_string(i) + ".txt"), {});
        };
        std::thread first(one, 0), second(one, 1);
        first.join();
        second.join();
        int cuts = 0;
        for (const RunResult& r : runs) {
            if (r.out.find(" - Image cut to ") != std::string::npos) {
                ++cuts;
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(report(r.out), BEFORE_CUT + CUT_LINES);
            } else if (r.status == 0) {
                EXPECT_NE(report(r.out).find(NOTHING), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(std::find(others.begin(), others.end(), r.err), others.end()) << r.err;
            }
        }
        EXPECT_EQ(cuts, 1);
        EXPECT_TRUE(sgdisk_verifies(image));
        EXPECT_TRUE(read_file(image) == cut_alone) << "the image differs from one cut alone";
    }
}

}  // namespace

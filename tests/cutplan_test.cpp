// Where -cut cuts, and the GPT it rebuilds, without a file: plan_cut over layouts given field by
// field, and the new backup table, primary header and protective MBR entry checked against
// CRC-32s computed bit by bit; an MBR's chain of EBRs read from bytes, and its extended
// partition's entry shrunk for a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bytes.h"
#include "cut.h"
#include "layout.h"
#include "tables.h"

namespace {

using tables::read_layout;

// Names a case of a parameterised test by its name field.
template <typename Case>
std::string by_name(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t L = 64 * MiB;      // the image's length in the plans below
constexpr std::uint64_t T = 33 * 512;      // a backup table of 128 entries of 128 bytes, 512-byte LBAs

// The layout that plan_cut is given.
struct Table {
    bool absent = false;  // no layout at all: none was read
    TableKind kind = TableKind::none;
    std::uint64_t parts_end = 0;
    std::uint64_t lba = 512;
    std::uint64_t first_usable = 34;
    std::uint64_t array_lba = 2;
    std::uint64_t backup_begin = 0;  // the backup table where the primary header names it
    std::uint64_t backup_end = 0;
    bool backup_valid = false;
};

struct PlanCase {
    const char* name;
    std::uint64_t length;
    std::uint64_t shown;  // the result, in sectors of sector_size
    std::uint64_t sector_size;
    Table table;
    CutPlan want;
};

std::ostream& operator<<(std::ostream& os, const PlanCase& c)
{
    return os << c.name;
}

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, CutAfterDataPartitionsAndTable)
{
    const PlanCase& c = GetParam();
    auto layout = std::make_unique<Layout>();
    layout->kind = c.table.kind;
    layout->parts_end = c.table.parts_end;
    layout->gpt.lba = c.table.lba;
    layout->gpt.first_usable = c.table.first_usable;
    layout->gpt.array_lba = c.table.array_lba;
    layout->gpt.entries = 128;
    layout->gpt.entry_size = 128;
    layout->gpt.backup.begin = c.table.backup_begin;
    layout->gpt.backup.end = c.table.backup_end;
    const CutPlan plan = plan_cut(c.length, c.shown, c.sector_size, c.table.absent ? nullptr : layout.get(),
                                  c.table.backup_valid);
    EXPECT_EQ(plan.length, c.want.length);
    EXPECT_EQ(plan.gpt, c.want.gpt);
    if (c.want.gpt) {
        EXPECT_EQ(plan.table_at, c.want.table_at);
    }
    EXPECT_EQ(plan.kept, c.want.kept);
}

constexpr TableKind MBR = TableKind::mbr, GPT = TableKind::gpt;

// The valid backup table of a 32 MiB GPT disk, in an image grown to 64 MiB.
constexpr std::uint64_t OLD_AT = 65503 * 512, OLD_END = 32 * MiB;

INSTANTIATE_TEST_SUITE_P(
    cut, Plans,
    testing::Values(
        PlanCase{"no_layout", L, 3, 512, {.absent = true}, {1536, false, 0}},
        PlanCase{"no_table", L, 3, 4096, {}, {3 * 4096, false, 0}},
        PlanCase{"no_table_all_empty", L, 0, 512, {}, {0, false, 0}},
        PlanCase{"no_table_no_run", L, NO_RUN, 512, {}, {L, false, 0}},
        PlanCase{"no_table_partial_last_sector", 1000, 1, 512, {}, {512, false, 0}},
        PlanCase{"mbr_data_after_partitions", L, 40961, 512, {.kind = MBR, .parts_end = 30720 * 512},
                 {40961 * 512, false, 0}},
        PlanCase{"mbr_partitions_after_data", L, 22529, 512, {.kind = MBR, .parts_end = 30720 * 512},
                 {30720 * 512, false, 0}},
        PlanCase{"mbr_partitions_after_data_in_1000_byte_sectors", L, 11535, 1000,
                 {.kind = MBR, .parts_end = 30720 * 512}, {30720 * 512, false, 0}},
        PlanCase{"mbr_partitions_past_the_end", L, 3, 512, {.kind = MBR, .parts_end = L + 512}, {L, false, 0}},
        PlanCase{"mbr_no_run", L, NO_RUN, 512, {.kind = MBR, .parts_end = 30720 * 512}, {L, false, 0}},
        PlanCase{"gpt_data_after_partitions", L, 81921, 512, {.kind = GPT, .parts_end = 51200 * 512},
                 {81921 * 512 + T, true, 81921 * 512}},
        PlanCase{"gpt_data_end_rounded_up_to_an_lba", L, 41943118, 1, {.kind = GPT, .parts_end = 51200 * 512},
                 {81921 * 512 + T, true, 81921 * 512}},
        PlanCase{"gpt_partitions_after_data", L, 2049, 512, {.kind = GPT, .parts_end = 51200 * 512},
                 {51200 * 512 + T, true, 51200 * 512}},
        PlanCase{"gpt_first_usable_lba_floor", L, 3, 512, {.kind = GPT}, {34 * 512 + T, true, 34 * 512}},
        // A first usable LBA past the primary array (the usual 34 is where the array ends).
        PlanCase{"gpt_first_usable_lba_past_the_array", L, 3, 512, {.kind = GPT, .first_usable = 2048},
                 {2048 * 512 + T, true, 2048 * 512}},
        PlanCase{"gpt_primary_array_floor", L, 3, 512, {.kind = GPT, .array_lba = 2000},
                 {2032 * 512 + T, true, 2032 * 512}},
        PlanCase{"gpt_4096_byte_lbas", L, 2049, 512, {.kind = GPT, .parts_end = 6400 * 4096, .lba = 4096},
                 {6405 * 4096, true, 6400 * 4096}},
        PlanCase{"gpt_4096_byte_lbas_data_end_rounded_up", L, 51201, 512,
                 {.kind = GPT, .parts_end = 6400 * 4096, .lba = 4096}, {6406 * 4096, true, 6401 * 4096}},
        // The new table would reach into the valid old one: the old one stays, the cut follows it.
        PlanCase{"gpt_new_table_over_a_valid_old_one", L, 2049, 512,
                 {.kind = GPT, .parts_end = 65500 * 512, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {OLD_END, true, OLD_AT, true}},
        PlanCase{"gpt_new_table_one_lba_into_a_valid_old_one", L, 2049, 512,
                 {.kind = GPT, .parts_end = OLD_AT - T + 512, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {OLD_END, true, OLD_AT, true}},
        // Partitions that reach into a valid backup table: a wrong table, not cut.
        PlanCase{"gpt_partitions_into_a_valid_old_table", L, 2049, 512,
                 {.kind = GPT, .parts_end = OLD_AT + 512, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {L, false, 0}},
        PlanCase{"gpt_new_table_at_a_valid_old_ones_end", L, 2049, 512,
                 {.kind = GPT, .parts_end = OLD_END, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {OLD_END + T, true, OLD_END}},
        PlanCase{"gpt_new_table_over_an_invalid_old_one", L, 2049, 512,
                 {.kind = GPT, .parts_end = 65500 * 512, .backup_begin = OLD_AT, .backup_end = OLD_END},
                 {65500 * 512 + T, true, 65500 * 512}},
        PlanCase{"gpt_new_table_exactly_where_a_valid_old_one_is", L, 2049, 512,
                 {.kind = GPT, .parts_end = OLD_AT, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {OLD_END, true, OLD_AT, true}},
        PlanCase{"gpt_new_table_just_before_a_valid_old_one", L, 2049, 512,
                 {.kind = GPT, .parts_end = OLD_AT - T, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {OLD_AT, true, OLD_AT - T}},
        PlanCase{"gpt_new_table_after_a_valid_old_one", L, 40 * MiB / 512, 512,
                 {.kind = GPT, .parts_end = OLD_AT, .backup_begin = OLD_AT, .backup_end = OLD_END,
                  .backup_valid = true},
                 {40 * MiB + T, true, 40 * MiB}},
        PlanCase{"gpt_partitions_past_the_end", L, 3, 512, {.kind = GPT, .parts_end = L + 512}, {L, false, 0}},
        PlanCase{"gpt_no_run", L, NO_RUN, 512, {.kind = GPT, .parts_end = 51200 * 512}, {L, false, 0}},
        PlanCase{"gpt_cut_already", 51200 * 512 + T, 2049, 512,
                 {.kind = GPT, .parts_end = 51200 * 512, .backup_begin = 51200 * 512, .backup_end = 51200 * 512 + T,
                  .backup_valid = true},
                 {51200 * 512 + T, false, 0}},
        // Cut by hand to just the room of the backup table: it is written there, the length stays.
        PlanCase{"gpt_missing_table_fits_exactly", 51200 * 512 + T, 2049, 512, {.kind = GPT, .parts_end = 51200 * 512},
                 {51200 * 512 + T, true, 51200 * 512}},
        PlanCase{"gpt_missing_table_fits_exactly_4096_byte_lbas", 6405 * 4096, 2049, 512,
                 {.kind = GPT, .parts_end = 6400 * 4096, .lba = 4096}, {6405 * 4096, true, 6400 * 4096}},
        PlanCase{"gpt_missing_table_one_lba_short", 51200 * 512 + T - 512, 2049, 512,
                 {.kind = GPT, .parts_end = 51200 * 512}, {51200 * 512 + T - 512, false, 0}},
        // A damaged table there counts as data: the new one would come after it, past the end.
        PlanCase{"gpt_damaged_table_fills_the_end", 51200 * 512 + T, (51200 * 512 + T) / 512, 512,
                 {.kind = GPT, .parts_end = 51200 * 512, .backup_begin = 51200 * 512, .backup_end = 51200 * 512 + T},
                 {51200 * 512 + T, false, 0}}),
    by_name<PlanCase>);

// The copy of a window: its layout's floor (a file system at its start, or the partitions of a
// window at the image's start), capped at the window's end.
struct WindowPlan {
    const char* name;
    std::uint64_t length;  // the window's bytes
    std::uint64_t shown;   // the result, in sectors of 512 bytes
    bool absent;           // no layout read
    std::uint64_t parts_end;
    std::uint64_t bare;    // bytes of a file system at the window's start
    std::uint64_t want;
    bool short_window;
};

std::ostream& operator<<(std::ostream& os, const WindowPlan& c)
{
    return os << c.name;
}

class WindowPlans : public testing::TestWithParam<WindowPlan> {};

TEST_P(WindowPlans, KeepTheFileSystemOrPartitionsUpToTheWindowsEnd)
{
    const WindowPlan& c = GetParam();
    auto layout = std::make_unique<Layout>();
    layout_start(*layout);
    layout->kind = c.parts_end != 0 ? TableKind::mbr : TableKind::none;
    layout->parts_end = c.parts_end;
    layout->found.bare = FileSystem{c.bare != 0 ? FsKind::ext4 : FsKind::none, c.bare};
    const CutPlan plan = plan_window(c.length, c.shown, 512, c.absent ? nullptr : layout.get());
    EXPECT_EQ(plan.length, c.want);
    EXPECT_EQ(plan.short_window, c.short_window);
    EXPECT_FALSE(plan.gpt);
}

INSTANTIATE_TEST_SUITE_P(
    out, WindowPlans,
    testing::Values(WindowPlan{"no_layout", L, 3, true, 0, 0, 1536, false},
                    WindowPlan{"file_system_past_the_data", L, 3, false, 0, 40 * MiB, 40 * MiB, false},
                    WindowPlan{"file_system_fills_the_window", L, 3, false, 0, L, L, false},
                    WindowPlan{"data_past_the_file_system", L, 50 * MiB / 512, false, 0, 40 * MiB, 50 * MiB, false},
                    WindowPlan{"window_ends_inside_the_file_system", L, 3, false, 0, L + 512, L, true},
                    WindowPlan{"partitions_past_the_data", L, 3, false, 30 * MiB, 0, 30 * MiB, false},
                    WindowPlan{"window_ends_inside_the_partitions", L, 3, false, L + 4096, 0, L, true},
                    // A GPT that can't be read may end anywhere: the whole window, no warning.
                    WindowPlan{"unreadable_gpt", L, 3, false, UINT64_MAX, 0, L, false},
                    WindowPlan{"no_run", L, NO_RUN, false, 0, 40 * MiB, L, false},
                    WindowPlan{"partial_last_sector", 1000, 1, false, 0, 0, 512, false}),
    by_name<WindowPlan>);

std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p)
{
    return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// True when the GPT header h of 92 bytes has a valid CRC-32, computed bit by bit.
bool header_crc_valid(const unsigned char* h)
{
    unsigned char copy[92];
    std::memcpy(copy, h, 92);
    std::memset(copy + 16, 0, 4);
    return tables::bitwise_crc32(copy, 92) == le32(h + 16);
}

// A 64-bit field is written whole over stale bytes, so that an LBA past 2^32 (a disk past 2 TiB
// of 512-byte sectors) gets its high half, and the bytes around the field stay.
TEST(Fields, Put64WritesBothHalves)
{
    unsigned char field[10];
    std::memset(field, 0xAA, sizeof field);
    put64(field + 1, 0x0000000123456789ull);
    const unsigned char want[10] = {0xAA, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0xAA};
    EXPECT_EQ(std::memcmp(field, want, sizeof want), 0);
}

// A GPT disk of total LBAs of lba bytes, as tables.h writes it, with two partitions that end at
// LBA parts_end, and the cut image with its table rebuilt at parts_end.
struct Rebuild {
    std::uint64_t lba;
    std::uint64_t total;
    std::vector<tables::Part> parts;
    std::uint64_t parts_end;
    std::uint32_t entries = 128;  // of 128 bytes; too few to fill their last LBA leave padding
};

std::ostream& operator<<(std::ostream& os, const Rebuild& c)
{
    return os << c.lba << "-byte LBAs, " << c.entries << " entries";
}

class GptRebuild : public testing::TestWithParam<Rebuild> {};

TEST_P(GptRebuild, BackupTableAndPrimaryHeaderPointAtEachOther)
{
    const Rebuild& c = GetParam();
    const std::uint64_t lba = c.lba, array_lbas = (c.entries * 128 + lba - 1) / lba, at = c.parts_end * lba;
    std::string image(c.total * lba, '\0');
    tables::GptFaults shape;
    shape.entries = c.entries;
    tables::write_gpt(tables::into_string(image), lba, c.total, c.parts, shape);
    const std::string array = tables::gpt_array(c.parts, 0, c.entries);
    const auto* array_bytes = reinterpret_cast<const unsigned char*>(array.data());
    const auto* primary = reinterpret_cast<const unsigned char*>(image.data()) + lba;
    auto layout = read_layout(image);
    ASSERT_EQ(layout->kind, TableKind::gpt);
    ASSERT_EQ(layout->parts_end, at);
    ASSERT_TRUE(layout_backup_valid(*layout));

    // The backup table: the array, then the header in the LBA after it; stale bytes in the
    // buffer never reach the image.
    ASSERT_EQ(gpt_table_bytes(*layout), (array_lbas + 1) * lba);
    std::vector<unsigned char> table(gpt_table_bytes(*layout), 0xAA);
    tables::put_backup_table(*layout, at, table.data());
    EXPECT_EQ(std::memcmp(table.data(), array.data(), array.size()), 0);
    for (std::uint64_t i = array.size(); i < array_lbas * lba; ++i)
        ASSERT_EQ(table[i], 0) << "byte " << i << " of the array's padding";
    const unsigned char* h = table.data() + array_lbas * lba;
    EXPECT_EQ(std::memcmp(h, "EFI PART", 8), 0);
    EXPECT_EQ(le32(h + 12), 92u);
    EXPECT_EQ(le64(h + 24), at / lba + array_lbas) << "MyLBA: the new last LBA";
    EXPECT_EQ(le64(h + 32), 1u) << "AlternateLBA";
    EXPECT_EQ(le64(h + 40), 34u) << "FirstUsableLBA";
    EXPECT_EQ(le64(h + 48), at / lba - 1) << "LastUsableLBA";
    EXPECT_EQ(std::memcmp(h + 56, primary + 56, 16), 0) << "disk GUID";
    EXPECT_EQ(le64(h + 72), at / lba) << "PartitionEntryLBA";
    EXPECT_EQ(le32(h + 80), c.entries);
    EXPECT_EQ(le32(h + 84), 128u);
    EXPECT_EQ(le32(h + 88), tables::bitwise_crc32(array_bytes, array.size())) << "array CRC";
    EXPECT_TRUE(header_crc_valid(h));
    for (std::uint64_t i = 92; i < lba; ++i)
        ASSERT_EQ(h[i], 0) << "byte " << i << " of the backup header's LBA";

    // The primary header: the same but for AlternateLBA, LastUsableLBA and its CRC.
    unsigned char header[4096];
    ASSERT_EQ(gpt_primary_header(*layout, at, header), 92u);
    EXPECT_EQ(le64(header + 24), 1u) << "MyLBA";
    EXPECT_EQ(le64(header + 32), at / lba + array_lbas) << "AlternateLBA";
    EXPECT_EQ(le64(header + 48), at / lba - 1) << "LastUsableLBA";
    EXPECT_EQ(le64(header + 72), 2u) << "PartitionEntryLBA";
    EXPECT_TRUE(header_crc_valid(header));
    for (std::size_t i = 0; i < 92; ++i) {
        const bool rewritten = (i >= 16 && i < 20) || (i >= 32 && i < 40) || (i >= 48 && i < 56);
        if (!rewritten) {
            EXPECT_EQ(header[i], primary[i]) << "byte " << i << " of the primary header";
        }
    }

    // The writes to the head: that header, then the MBR entries, with the protective one shrunk
    // to the cut disk, which ends after the table.
    const std::uint64_t new_length = at + table.size();
    HeadEdit edits[HEAD_EDITS];
    ASSERT_EQ(gpt_head_edits(*layout, at, new_length, edits), 2);
    EXPECT_EQ(edits[0].at, lba);
    ASSERT_EQ(edits[0].size, 92u);
    EXPECT_EQ(std::memcmp(edits[0].bytes, header, 92), 0);
    EXPECT_EQ(edits[1].at, 446u);
    ASSERT_EQ(edits[1].size, 64u);
    EXPECT_EQ(le32(edits[1].bytes + 12), new_length / lba - 1);

    // Put together, they make a disk whose backup table is valid where the primary names it.
    std::string cut = image.substr(0, at);
    for (const HeadEdit& edit : edits)
        cut.replace(edit.at, edit.size, reinterpret_cast<const char*>(edit.bytes), edit.size);
    cut.append(reinterpret_cast<const char*>(table.data()), table.size());
    auto reread = read_layout(cut);
    ASSERT_EQ(reread->kind, TableKind::gpt);
    EXPECT_EQ(reread->parts_end, at);
    EXPECT_EQ(reread->gpt.alternate, new_length / lba - 1);
    EXPECT_EQ(reread->gpt.last_usable, at / lba - 1);
    EXPECT_TRUE(layout_backup_valid(*reread));
    EXPECT_EQ(gpt_head_edits(*reread, at, new_length, edits), 0) << "the head names the table and fits the disk";
}

INSTANTIATE_TEST_SUITE_P(cut, GptRebuild,
                         testing::Values(Rebuild{512, 16384, {{2048, 4095}, {4096, 10239}}, 10240},
                                         Rebuild{4096, 2048, {{256, 511}, {512, 1279}}, 1280},
                                         Rebuild{512, 16384, {{2048, 4095}, {4096, 10239}}, 10240, 5}),
                         [](const testing::TestParamInfo<Rebuild>& info) {
                             const Rebuild& c = info.param;
                             std::string name = "lba_" + std::to_string(c.lba);
                             if (c.entries != 128)
                                 name.append("_").append(std::to_string(c.entries)).append("_entries");
                             return name;
                         });

// A GPT disk cut by hand to 4 MiB, with no backup table: a cut rebuilds it after the partitions,
// unless the GPT behind the protective MBR can't be read; then where its partitions end is
// unknown, and nothing is cut.
struct Unreadable {
    const char* name;
    tables::GptFaults faults;
    bool cut;
};

std::ostream& operator<<(std::ostream& os, const Unreadable& c)
{
    return os << c.name;
}

class UnreadableGpt : public testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableGpt, IsNeverCut)
{
    const Unreadable& c = GetParam();
    std::string image(8 * MiB, '\0');
    tables::write_gpt(tables::into_string(image), 512, 16384, {{2048, 6143}}, c.faults);
    image[2048 * 512 + 5] = 1;
    image.resize(4 * MiB);
    auto layout = read_layout(image);
    ASSERT_EQ(layout->kind, c.cut ? TableKind::gpt : TableKind::none);
    const CutPlan plan = plan_cut(image.size(), 2049, 512, layout.get(), false);
    EXPECT_EQ(plan.length, c.cut ? 6144 * 512 + T : 4 * MiB);
    EXPECT_EQ(plan.gpt, c.cut);
}

INSTANTIATE_TEST_SUITE_P(cut, UnreadableGpt,
                         testing::Values(Unreadable{"valid", {}, true},
                                         Unreadable{"header_crc", {.header_crc = true}, false},
                                         Unreadable{"array_crc", {.array_crc = true}, false}),
                         by_name<Unreadable>);

// The MBR entries rewritten for the cut disk: every 0xEE entry that reaches past it ends at its
// last LBA (size min(LBAs - start, 0xFFFFFFFF), CHS end as sgdisk writes it: 255 heads, 63
// sectors, FF FF FF past cylinder 1023); other entries and those that fit stay as they were.
struct Entry {
    unsigned char type;
    std::uint32_t start, count;
    unsigned char chs_end[3];
};

struct Protective {
    const char* name;
    std::uint64_t lba;
    std::vector<std::pair<int, Entry>> entries;  // slot and entry
    std::uint64_t new_length;
    std::vector<std::pair<int, Entry>> want;     // the entries rewritten; none: no write
};

std::ostream& operator<<(std::ostream& os, const Protective& c)
{
    return os << c.name;
}

class ProtectiveSize : public testing::TestWithParam<Protective> {};

TEST_P(ProtectiveSize, FitsTheCutDisk)
{
    const Protective& c = GetParam();
    auto layout = std::make_unique<Layout>();
    layout->gpt.lba = c.lba;
    layout->gpt.entries = layout->gpt.entry_size = 128;
    // A primary header that names the table already: only the MBR may need a write.
    const std::uint64_t at = c.new_length / c.lba * c.lba - 33 * c.lba;
    tables::put32(layout->head + c.lba + 80, 128);
    tables::put32(layout->head + c.lba + 84, 128);
    tables::put64(layout->head + c.lba + 32, at / c.lba + 128 * 128 / c.lba);
    for (const auto& [slot, e] : c.entries) {
        unsigned char* p = layout->head + 446 + 16 * slot;
        p[4] = e.type;
        std::memcpy(p + 5, e.chs_end, 3);
        tables::put32(p + 8, e.start);
        tables::put32(p + 12, e.count);
    }
    HeadEdit edits[HEAD_EDITS];
    const int n = gpt_head_edits(*layout, at, c.new_length, edits);
    ASSERT_EQ(n, c.want.empty() ? 0 : 1);
    if (n == 0)
        return;
    ASSERT_EQ(edits[0].at, 446u);
    ASSERT_EQ(edits[0].size, 64u);
    unsigned char want[64];
    std::memcpy(want, layout->head + 446, 64);
    for (const auto& [slot, e] : c.want) {
        unsigned char* p = want + 16 * slot;
        p[4] = e.type;
        std::memcpy(p + 5, e.chs_end, 3);
        tables::put32(p + 8, e.start);
        tables::put32(p + 12, e.count);
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(edits[0].bytes[i], want[i]) << "byte " << i % 16 << " of entry " << i / 16;
}

constexpr std::uint64_t G = 1ull << 32;

INSTANTIATE_TEST_SUITE_P(
    cut, ProtectiveSize,
    testing::Values(
        Protective{"whole_old_disk", 512, {{0, {0xEE, 1, 131071, {0x28, 0x20, 0x08}}}}, 10273 * 512,
                   {{0, {0xEE, 1, 10272, {0xA3, 0x04, 0x00}}}}},
        Protective{"partial_last_lba", 512, {{0, {0xEE, 1, 131071, {0x28, 0x20, 0x08}}}}, 10273 * 512 + 100,
                   {{0, {0xEE, 1, 10272, {0xA3, 0x04, 0x00}}}}},
        Protective{"fits_exactly", 512, {{0, {0xEE, 1, 16383, {0xFE, 0xFF, 0xFF}}}}, 16384 * 512, {}},
        Protective{"in_the_third_slot", 512, {{2, {0xEE, 1, 131071, {0x28, 0x20, 0x08}}}}, 10273 * 512,
                   {{2, {0xEE, 1, 10272, {0xA3, 0x04, 0x00}}}}},
        Protective{"lbas_of_4096_bytes", 4096, {{0, {0xEE, 1, 2047, {0x20, 0x20, 0x00}}}}, 1285 * 4096,
                   {{0, {0xEE, 1, 1284, {0x14, 0x19, 0x00}}}}},
        Protective{"not_protective", 512, {{0, {0x83, 1, 131071, {0x28, 0x20, 0x08}}}}, 10273 * 512, {}},
        // gdisk's hybrid MBR: a Linux entry, the 0xEE entry before it, and a second 0xEE entry
        // after it up to the old end. Only the second reaches past the cut disk.
        Protective{"hybrid_second_entry",
                   512,
                   {{0, {0x83, 2048, 40960, {0xAC, 0x2A, 0x02}}},
                    {1, {0xEE, 1, 2047, {0x20, 0x20, 0x00}}},
                    {3, {0xEE, 43008, 88064, {0x28, 0x20, 0x08}}}},
                   59425 * 512,
                   {{3, {0xEE, 43008, 16417, {0xB2, 0x10, 0x03}}}}},
        Protective{"hybrid_entry_past_the_new_end", 512,
                   {{1, {0xEE, 1, 2047, {0x20, 0x20, 0x00}}}, {3, {0xEE, 43008, 88064, {0x28, 0x20, 0x08}}}},
                   40000 * 512, {{3, {0, 0, 0, {0, 0, 0}}}}},
        // The largest CHS address sgdisk writes as such, and the first past it.
        Protective{"last_cylinder", 512, {{0, {0xEE, 1, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}}, 16450560ull * 512,
                   {{0, {0xEE, 1, 16450559, {0xFE, 0xFF, 0xFF}}}}},
        Protective{"first_lba_past_cylinder_1023", 512, {{0, {0xEE, 1, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}},
                   16450561ull * 512, {{0, {0xEE, 1, 16450560, {0xFF, 0xFF, 0xFF}}}}},
        Protective{"largest_entry_fits", 512, {{0, {0xEE, 1, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}}, G * 512, {}},
        Protective{"largest_entry_one_lba_over", 512, {{0, {0xEE, 1, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}},
                   (G - 1) * 512, {{0, {0xEE, 1, 0xFFFFFFFE, {0xFF, 0xFF, 0xFF}}}}},
        Protective{"size_beyond_32_bits", 512, {{0, {0xEE, 256, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}}, (G + 2) * 512,
                   {{0, {0xEE, 256, 0xFFFFFF02, {0xFF, 0xFF, 0xFF}}}}},
        Protective{"size_capped", 512, {{0, {0xEE, 1, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF}}}}, (G + 3) * 512, {}}),
    by_name<Protective>);


// What tells the cut that another program changed the image since its last look: the size, a
// lease lost, the change time unless the cut's own writes came between. A lease that was
// never held is no sign.
struct Look {
    const char* name;
    WriterState seen, now;
    bool own_change;
    bool changed;
};

std::ostream& operator<<(std::ostream& os, const Look& c)
{
    return os << c.name;
}

class Looks : public testing::TestWithParam<Look> {};

TEST_P(Looks, TellAnotherProgramsChange)
{
    const Look& c = GetParam();
    EXPECT_EQ(changed_meanwhile(c.seen, c.now, L, c.own_change), c.changed);
}

INSTANTIATE_TEST_SUITE_P(
    cut, Looks,
    testing::Values(Look{"as_seen", {L, 5, true}, {L, 5, true}, false, false},
                    Look{"as_seen_without_lease", {L, 5, false}, {L, 5, false}, false, false},
                    Look{"longer", {L, 5, true}, {L + 1, 5, true}, false, true},
                    Look{"shorter_after_own_writes", {L, 5, false}, {L - 512, 9, false}, true, true},
                    Look{"other_change_time", {L, 5, false}, {L, 6, false}, false, true},
                    Look{"own_change_time", {L, 5, false}, {L, 6, false}, true, false},
                    Look{"lease_lost", {L, 5, true}, {L, 5, false}, false, true},
                    Look{"lease_lost_after_own_writes", {L, 5, true}, {L, 9, false}, true, true}),
    by_name<Look>);

// Where a byte lies among the partitions, and the file system at the start of the one that
// holds it, read in the table's unit: two partitions with an ext4 superblock at the second's
// start, in an MBR (read in 512- or 4096-byte sectors) or a GPT (of 512- or 4096-byte LBAs).
struct Where {
    const char* name;
    TableKind kind;
    std::uint64_t unit;  // bytes per sector of the table
    std::uint64_t at;    // the byte looked up, in the table's sectors
    PartitionAt want;
};

std::ostream& operator<<(std::ostream& os, const Where& c)
{
    return os << c.name;
}

class PartitionsAt : public testing::TestWithParam<Where> {};

TEST_P(PartitionsAt, NameThePartitionAndItsFileSystem)
{
    const Where& c = GetParam();
    const std::uint64_t u = c.unit, total = 16384;
    const std::vector<tables::Part> parts{{2048, 4095}, {6144, 10239}};
    std::string image(total * u, '\0');
    if (c.kind == TableKind::gpt)
        tables::write_gpt(tables::into_string(image), u, total, parts, {});
    else
        tables::write_mbr(tables::into_string(image), parts);
    // An ext4 superblock of 1024 blocks of 4096 bytes at partition 2's start, as this unit reads it.
    auto* sb = reinterpret_cast<unsigned char*>(image.data()) + 6144 * u + 1024;
    tables::put32(sb + 4, 1024);
    tables::put32(sb + 24, 2);
    sb[56] = 0x53;
    sb[57] = 0xEF;
    tables::put32(sb + 0x60, 0x40);
    auto layout = read_layout(image);
    ASSERT_EQ(layout->kind, c.kind);
    const PartitionAt got = layout_partition_at(*layout, c.at);
    EXPECT_EQ(got.number, c.want.number);
    EXPECT_EQ(got.inside, c.want.inside);
    EXPECT_EQ(got.kind, c.want.kind);
}

constexpr FsKind EXT4 = FsKind::ext4, NO_FS = FsKind::none;

INSTANTIATE_TEST_SUITE_P(
    Table, PartitionsAt,
    testing::Values(Where{"mbr_in_partition_1_without_a_file_system", MBR, 512, 2048 * 512 + 5, {1, true, NO_FS}},
                    Where{"mbr_in_partition_2_with_ext4", MBR, 512, 6144 * 512 + 100, {2, true, EXT4}},
                    Where{"mbr_at_partition_2s_first_byte", MBR, 512, 6144 * 512, {2, true, EXT4}},
                    Where{"mbr_at_partition_2s_last_byte", MBR, 512, 10240 * 512 - 1, {2, true, EXT4}},
                    Where{"mbr_at_partition_1s_end_before_2", MBR, 512, 4096 * 512, {2, false, NO_FS}},
                    Where{"mbr_before_partition_1", MBR, 512, 1000, {1, false, NO_FS}},
                    Where{"mbr_past_the_partitions", MBR, 512, 10240 * 512, {0, false, NO_FS}},
                    Where{"mbr_in_4096_byte_sectors", MBR, 4096, 6144 * 4096 + 100, {2, true, EXT4}},
                    Where{"gpt_in_partition_1", GPT, 512, 2048 * 512 + 5, {1, true, NO_FS}},
                    Where{"gpt_in_partition_2_with_ext4", GPT, 512, 8000 * 512, {2, true, EXT4}},
                    Where{"gpt_between_the_partitions", GPT, 512, 5000 * 512, {2, false, NO_FS}},
                    Where{"gpt_in_partition_2s_last_lba", GPT, 512, 10239 * 512 + 7, {2, true, EXT4}},
                    Where{"gpt_4096_at_partition_1s_last_byte", GPT, 4096, 4096 * 4096 - 1, {1, true, NO_FS}},
                    Where{"gpt_4096_in_partition_2_with_ext4", GPT, 4096, 6144 * 4096 + 100, {2, true, EXT4}},
                    Where{"gpt_4096_past_the_partitions", GPT, 4096, 10240 * 4096, {0, false, NO_FS}}),
    [](const testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });


// An MBR disk in memory, as sectors of unit bytes that hold something: sector 0 with its four
// entries, and the EBRs of its extended partition's chain; every other byte is zero.
struct Slot {
    unsigned char type;
    std::uint32_t start, count;
};

struct Ebr {
    std::uint64_t at;          // its sector
    Slot part;                 // the logical partition, relative to the EBR
    Slot link;                 // the next EBR, relative to the extended partition's start
    bool signature = true;
};

struct Disk {
    std::uint64_t unit = 512;
    std::uint64_t sectors = 8192;  // the disk's length
    std::vector<std::pair<int, Slot>> entries;
    std::vector<Ebr> ebrs;
};

void put_slot(unsigned char* e, const Slot& s)
{
    e[4] = s.type;
    tables::put32(e + 8, s.start);
    tables::put32(e + 12, s.count);
}

// The disk's sectors that hold something, by byte offset.
std::vector<std::pair<std::uint64_t, std::string>> disk_sectors(const Disk& d)
{
    std::vector<std::pair<std::uint64_t, std::string>> sectors;
    std::string mbr(512, '\0');
    auto* b = reinterpret_cast<unsigned char*>(mbr.data());
    for (const auto& [i, slot] : d.entries)
        put_slot(b + 446 + 16 * i, slot);
    b[510] = 0x55;
    b[511] = 0xAA;
    sectors.push_back({0, mbr});
    for (const Ebr& e : d.ebrs) {
        std::string s(512, '\0');
        auto* p = reinterpret_cast<unsigned char*>(s.data());
        put_slot(p + 446, e.part);
        put_slot(p + 462, e.link);
        if (e.signature) {
            p[510] = 0x55;
            p[511] = 0xAA;
        }
        sectors.push_back({e.at * d.unit, s});
    }
    std::sort(sectors.begin(), sectors.end());
    return sectors;
}

// How the bytes reach the layout: all in order, in chunks of a few bytes (an EBR split between
// them), or as a scan from the end reads them: the head, then each EBR that the chain awaits.
enum class Feed { whole, chunks, awaited };

// Reads the disk into a new layout, the zeros between its sectors as holes.
std::unique_ptr<Layout> read_disk(const Disk& d, Feed how)
{
    auto layout = std::make_unique<Layout>();
    layout_start(*layout);
    const std::uint64_t length = d.sectors * d.unit;
    const auto sectors = disk_sectors(d);
    auto bytes_at = [&](std::uint64_t from, std::uint64_t to, std::string* out) {
        out->assign(to - from, '\0');
        for (const auto& [at, s] : sectors)
            for (std::uint64_t i = 0; i < s.size(); ++i)
                if (at + i >= from && at + i < to)
                    (*out)[at + i - from] = s[i];
    };
    auto feed = [&](std::uint64_t from, std::uint64_t to) {
        std::string piece;
        bytes_at(from, to, &piece);
        layout_feed(*layout, from, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    };
    if (how == Feed::awaited) {
        feed(0, HEAD_BYTES);
        std::uint64_t from = 0, to = 0;
        for (int i = 0; i < 1000 && layout_ebr_wanted(*layout, &from, &to) && from < length; ++i)
            feed(from, to);
    } else {
        std::uint64_t at = 0;
        for (const auto& [off, s] : sectors) {
            if (off >= at + 4096) {
                feed(at, at + 4096);  // the zeros just before it as bytes, the rest as a hole
                layout_feed(*layout, at + 4096, nullptr, off - at - 4096);
                at = off;
            }
            const std::uint64_t step = how == Feed::chunks ? 300 : s.size();
            for (std::uint64_t end = off + s.size(); at < end; at = std::min(at + step, end))
                feed(at, std::min(at + step, end));
        }
        if (at < length)
            layout_feed(*layout, at, nullptr, length - at);
    }
    layout_finish(*layout, length, 512);
    return layout;
}

// A disk of 8192 sectors: partition 1 at 2048 + 1024, the extended partition from 4096 to the
// end, and three logical partitions in a chain of EBRs at 4096, 5120 and 5632.
Disk three_logicals(unsigned char extended_type = 0x05)
{
    Disk d;
    d.entries = {{0, {0x83, 2048, 1024}}, {1, {extended_type, 4096, 4096}}};
    d.ebrs = {{4096, {0x83, 64, 512}, {0x05, 1024, 612}},
              {5120, {0x0C, 64, 256}, {0x05, 1536, 102}},
              {5632, {0x83, 2, 100}, {0, 0, 0}}};
    return d;
}

// The same with one EBR's link or logical partition changed.
Disk three_logicals_with(int ebr, Slot part, Slot link)
{
    Disk d = three_logicals();
    d.ebrs[ebr].part = part;
    d.ebrs[ebr].link = link;
    return d;
}

// A chain of n EBRs, each with a logical partition of 2 sectors right after it.
Disk long_chain(int n)
{
    Disk d;
    d.entries = {{0, {0x05, 2048, 4096}}};
    for (int i = 0; i < n; ++i) {
        const unsigned char link = i + 1 < n ? 0x05 : 0x00;
        const std::uint32_t k = static_cast<std::uint32_t>(i);
        d.ebrs.push_back({2048 + 4u * k, {0x83, 1, 2}, {link, 4 * (k + 1), 3}});
    }
    return d;
}

struct ChainCase {
    const char* name;
    Disk disk;
    std::uint64_t parts_end;                           // in sectors of the disk's unit
    bool logical;                                      // the logical partitions count
    std::vector<std::pair<std::uint64_t, int>> inside; // a sector, and the partition that holds it
                                                       //   (-n: it lies before partition n)
};

std::ostream& operator<<(std::ostream& os, const ChainCase& c)
{
    return os << c.name;
}

class EbrChains : public testing::TestWithParam<std::tuple<ChainCase, Feed>> {};

// The chain is read however its bytes come; a chain that can't be read leaves the extended
// partition counting whole, as partition 2.
TEST_P(EbrChains, EndThePartitionsAtTheLastLogicalOne)
{
    const auto& [c, how] = GetParam();
    const auto layout = read_disk(c.disk, how);
    ASSERT_EQ(layout->kind, TableKind::mbr);
    EXPECT_EQ(layout->mbr.unit, c.disk.unit);
    EXPECT_EQ(layout->mbr.logical, c.logical);
    EXPECT_EQ(layout->parts_end, c.parts_end * c.disk.unit);
    for (const auto& [sector, number] : c.inside) {
        const PartitionAt at = layout_partition_at(*layout, sector * c.disk.unit);
        EXPECT_EQ(at.number, number < 0 ? -number : number) << "sector " << sector;
        EXPECT_EQ(at.inside, number > 0) << "sector " << sector;
    }
}

const std::vector<std::pair<std::uint64_t, int>> THREE = {{2048, 1}, {4160, 5}, {4671, 5}, {5184, 6}, {5733, 7}};
const std::vector<std::pair<std::uint64_t, int>> WHOLE = {{2048, 1}, {4160, 2}, {8191, 2}};

INSTANTIATE_TEST_SUITE_P(
    Table, EbrChains,
    testing::Combine(
        testing::Values(
            ChainCase{"three_logicals", three_logicals(), 5734, true, THREE},
            ChainCase{"type_0f", three_logicals(0x0F), 5734, true, THREE},
            ChainCase{"type_85", three_logicals(0x85), 5734, true, THREE},
            // The sector between two logical partitions is in none: the next one is named.
            ChainCase{"gap_before_the_next", three_logicals(), 5734, true, {{4096, -5}, {5120, -6}, {5734, 0}}},
            // A last EBR without a logical partition still counts.
            ChainCase{"last_ebr_empty", three_logicals_with(2, {0, 0, 0}, {0, 0, 0}), 5633, true,
                      {{4160, 5}, {5184, 6}}},
            ChainCase{"first_ebr_in_the_head",
                      Disk{512, 8192, {{0, {0x05, 64, 8128}}}, {{64, {0x83, 63, 100}, {0x05, 200, 50}}, {264, {0x83, 2, 40}, {0, 0, 0}}}},
                      306, true, {{127, 5}, {266, 6}}},
            ChainCase{"chain_of_128", long_chain(128), 2048 + 4 * 127 + 3, true, {{2049, 5}, {2048 + 4 * 127 + 2, 132}}},
            ChainCase{"chain_of_129", long_chain(129), 6144, false, {{2049, 1}}},
            ChainCase{"link_to_itself", three_logicals_with(1, {0x0C, 64, 256}, {0x05, 1024, 102}), 8192, false, WHOLE},
            ChainCase{"link_backwards", three_logicals_with(2, {0x83, 2, 100}, {0x05, 0, 612}), 8192, false, WHOLE},
            ChainCase{"link_past_the_end", three_logicals_with(1, {0x0C, 64, 256}, {0x05, 4096, 1}), 8192, false, WHOLE},
            ChainCase{"link_reaches_past_the_end", three_logicals_with(1, {0x0C, 64, 256}, {0x05, 4000, 97}), 8192, false,
                      WHOLE},
            ChainCase{"logical_past_the_end", three_logicals_with(2, {0x83, 2, 2559}, {0, 0, 0}), 8192, false, WHOLE},
            ChainCase{"logical_of_extended_type", three_logicals_with(2, {0x05, 2, 100}, {0, 0, 0}), 8192, false, WHOLE},
            ChainCase{"link_of_another_type", three_logicals_with(1, {0x0C, 64, 256}, {0x83, 1536, 102}), 8192, false,
                      WHOLE},
            ChainCase{"ebr_without_signature",
                      [] {
                          Disk d = three_logicals();
                          d.ebrs[1].signature = false;
                          return d;
                      }(),
                      8192, false, WHOLE},
            ChainCase{"no_ebr_at_all", Disk{512, 8192, {{0, {0x83, 2048, 1024}}, {1, {0x05, 4096, 4096}}}, {}}, 8192, false,
                      WHOLE},
            ChainCase{"two_extended_partitions",
                      [] {
                          Disk d = three_logicals();
                          d.entries = {{0, {0x05, 2048, 1024}}, {1, {0x05, 4096, 4096}}};
                          return d;
                      }(),
                      8192, false, {}},
            // Entries in 4096-byte sectors: the chain is read in that unit.
            ChainCase{"unit_4096",
                      Disk{4096, 1024, {{0, {0x83, 256, 256}}, {1, {0x05, 512, 512}}},
                           {{512, {0x83, 8, 100}, {0x05, 200, 50}}, {712, {0x83, 8, 40}, {0, 0, 0}}}},
                      760, true, {{256, 1}, {520, 5}, {720, 6}}}),
        testing::Values(Feed::whole, Feed::chunks, Feed::awaited)),
    [](const testing::TestParamInfo<std::tuple<ChainCase, Feed>>& info) {
        const Feed how = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (how == Feed::whole ? "" : how == Feed::chunks ? "_in_chunks" : "_as_awaited");
    });

// The extended partition's entry rewritten for a cut disk: its size ends at its last logical
// partition, its CHS end is the one sfdisk writes (255 heads, 63 sectors; FE FF FF past
// cylinder 1023), its other bytes stay; nothing is written for a disk that holds it whole.
struct Shrink {
    const char* name;
    Disk disk;
    std::uint64_t new_length;
    std::uint32_t count;           // the new size; 0: no write
    unsigned char chs_end[3];
};

std::ostream& operator<<(std::ostream& os, const Shrink& c)
{
    return os << c.name;
}

class ExtendedShrink : public testing::TestWithParam<Shrink> {};

TEST_P(ExtendedShrink, EndsAtTheLastLogicalPartition)
{
    const Shrink& c = GetParam();
    const auto layout = read_disk(c.disk, Feed::whole);
    HeadEdit edits[HEAD_EDITS];
    const int n = layout_head_edits(*layout, 0, c.new_length, edits);
    const CutPlan plan = plan_cut(c.disk.sectors * c.disk.unit, 1, 512, layout.get(), false);
    ASSERT_EQ(n, c.count == 0 ? 0 : 1);
    if (n == 0)
        return;
    EXPECT_TRUE(plan.extended);
    EXPECT_EQ(plan.length, layout->parts_end);
    ASSERT_EQ(edits[0].at, 446u + 16 * c.disk.entries[1].first);
    ASSERT_EQ(edits[0].size, 16u);
    unsigned char want[16];
    std::memcpy(want, layout->head + edits[0].at, 16);
    std::memcpy(want + 5, c.chs_end, 3);
    tables::put32(want + 12, c.count);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(edits[0].bytes[i], want[i]) << "byte " << i;
}

// A disk of 16 GiB whose extended partition from sector 206848 runs to its end, with its last
// logical partition ending at sector end.
Disk big_disk(std::uint32_t end)
{
    Disk d{512, 1ull << 25, {{0, {0x83, 2048, 204800}}, {1, {0x05, 206848, (1u << 25) - 206848}}}, {}};
    d.ebrs = {{206848, {0x83, 2048, end - 206848 - 2048}, {0, 0, 0}}};
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    cut, ExtendedShrink,
    testing::Values(
        // The CHS end that sfdisk writes for an extended partition from 206848 to 1032192.
        Shrink{"below_cylinder_1024", big_disk(1032192), 1032192 * 512, 1032192 - 206848, {0x3F, 0x3F, 0x40}},
        Shrink{"at_the_last_chs_sector", big_disk(1024 * 16065), 1024 * 16065 * 512ull, 1024 * 16065 - 206848,
               {0xFE, 0xFF, 0xFF}},
        Shrink{"past_cylinder_1023", big_disk(20000000), 20000000 * 512ull, 20000000 - 206848, {0xFE, 0xFF, 0xFF}},
        Shrink{"disk_holds_it_whole", big_disk(1032192), 1ull << 34, 0, {}},
        Shrink{"chain_unreadable", [] {
                   Disk d = big_disk(1032192);
                   d.ebrs[0].signature = false;
                   return d;
               }(), 1032192 * 512, 0, {}}),
    by_name<Shrink>);

}  // namespace

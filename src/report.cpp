// The report: the result line, the partition-table lines with the GPT backup table's, and the
// result file.
#include "report.h"

#include <cinttypes>
#include <cstdio>

#include "errors.h"
#include "platform.h"

// Prints the result line of a scan.
static void print_result(const Settings& settings, std::uint64_t empty_start)
{
    if (empty_start == NO_RUN)
        std::puts(" - No Empty space found at the end of the file!");
    else if (settings.cropstart != 0)
        std::printf(" - Empty space found at sector %" PRId64 " + %" PRIu64 "\n", settings.cropstart, empty_start);
    else
        std::printf(" - Empty space found at sector %" PRIu64 "\n", empty_start);
}

// Sectors of size bytes needed to hold bytes bytes.
static unsigned long long sectors_for(std::uint64_t bytes, std::uint64_t size)
{
    return bytes / size + (bytes % size != 0);
}

// The partition table to report on: none with a pad byte other than 0, whose empty space the
// table's sectors don't share, nor in a window, whose layout only keeps its copy whole.
static const Layout* reported_layout(const Settings& settings, const ScanResult& result)
{
    return settings.pad == 0 && !windowed(settings) ? result.layout : nullptr;
}

// True when a valid GPT backup table holds the only data after the trailing empty space.
static bool backup_at_end(const Settings& settings, const ScanResult& result)
{
    const Layout* layout = reported_layout(settings, result);
    return layout != nullptr && layout_backup_valid(*layout) && result.aside_start != result.empty_start;
}

// Prints the warning that the empty space begins inside a partition; with -cut or -out, that the
// cut keeps the partition whole.
static void warn_inside_partition(const Settings& settings)
{
    if (cutting(settings))
        std::puts(" - Warning: the empty space starts inside a partition; the cut keeps the partition whole, and "
                  "shrinking its file system first would let it cut more");
    else
        std::puts(" - Warning: the empty space starts inside a partition; its file system may need shrinking "
                  "before a cut image is used as a file");
}

// Prints what is known of an image without a partition table: a file system at its start and
// where it ends, or that a protective MBR names a GPT that can't be read.
static void print_no_table(const Layout& layout, std::uint64_t length, std::uint64_t size)
{
    if (layout.parts_end == UINT64_MAX) {
        std::puts(" - GPT partition table unreadable: its partitions may end anywhere, so -cut cuts nothing");
    } else if (layout.bare.kind != FsKind::none) {
        std::printf(" - %s file system: it ends at sector %llu\n", fs_name(layout.bare.kind),
                    sectors_for(layout.bare.bytes, size));
        if (layout.bare.bytes > length)
            std::puts(" - Warning: the file system reaches past the image's end; the image was cut before, or its "
                      "size is wrong");
    }
}

// Prints what the partition table says, after the result line: where the partitions end, and
// where a GPT backup table is or should be. shown is the result as printed. With -cut and -out
// the lines that advise -gpt or a cut by hand are left out.
static void print_layout(const Settings& settings, const ScanResult& result, std::uint64_t shown)
{
    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    if (reported_layout(settings, result) == nullptr)
        return;
    const Layout& layout = *result.layout;
    if (layout.kind == TableKind::none)
        return print_no_table(layout, result.length, size);
    const unsigned long long parts = sectors_for(layout.parts_end, size);
    if (layout.kind == TableKind::gpt)
        std::printf(" - GPT partition table: partitions end at sector %llu\n", parts);
    else if (layout.unit != 512)
        std::printf(" - MBR partition table in %llu-byte sectors: partitions end at sector %llu\n",
                    static_cast<unsigned long long>(layout.unit), parts);
    else
        std::printf(" - MBR partition table: partitions end at sector %llu\n", parts);
    if (layout.parts_end > result.length)
        std::puts(" - Warning: the partition table reaches past the image's end; the image was cut before, or the "
                  "table is wrong");
    if (layout.past_number != 0)
        std::printf(" - Warning: the %s file system in partition %d reaches past the partition's end, to sector %llu; "
                    "the partition table may be wrong\n",
                    fs_name(layout.past.kind), layout.past_number,
                    sectors_for(layout.past_end, size));
    const bool inside = shown != NO_RUN && shown < parts;
    if (inside)
        warn_inside_partition(settings);
    if (layout.kind != TableKind::gpt)
        return;
    const unsigned long long table = layout.backup_begin / size;
    if ((layout.alternate + 1) * layout.lba > result.length)
        std::printf(" - GPT backup table missing: expected at sector %llu\n",
                    static_cast<unsigned long long>(layout.alternate * layout.lba / size));
    else if (cutting(settings) && !layout_backup_valid(layout))
        std::printf(" - GPT backup table at sector %llu is damaged: it counts as data, and the cut keeps it\n",
                    layout.backup_end > layout.backup_begin
                        ? table
                        : static_cast<unsigned long long>(layout.alternate * layout.lba / size));
    else if (!backup_at_end(settings, result) || cutting(settings))
        return;
    else if (settings.gpt && inside)
        std::printf(" - GPT backup table at sector %llu left out; a partition reaches past this sector, so a cut here "
                    "can't keep a valid table: -cut cuts after the partitions instead\n",
                    table);
    else if (settings.gpt)
        std::printf(" - GPT backup table at sector %llu left out; after cutting, rebuild it at the new end\n", table);
    else {
        std::printf(" - GPT backup table at sector %llu; before it the empty space starts at sector %llu (option -gpt)\n",
                    table, static_cast<unsigned long long>(result.aside_start));
        if (result.aside_start != NO_RUN && result.aside_start < parts && !inside)
            warn_inside_partition(settings);
    }
}

// Writes the result into the result file and closes it; false, with *err set, if that fails.
static bool write_result(std::FILE* file, std::uint64_t empty_start, int* err)
{
    int written = empty_start == NO_RUN ? std::fputs("-1", file) : std::fprintf(file, "%" PRIu64, empty_start);
    bool ok = written >= 0 && std::fflush(file) == 0;
    *err = last_errno();
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        *err = last_errno();
    }
    return ok;
}

std::uint64_t shown_result(const Settings& settings, const ScanResult& result)
{
    return settings.gpt && backup_at_end(settings, result) ? result.aside_start : result.empty_start;
}

void print_report(const Settings& settings, const ScanResult& result)
{
    const std::uint64_t shown = shown_result(settings, result);
    print_result(settings, shown);
    print_layout(settings, result, shown);
    if (settings.gpt && !cutting(settings) && !backup_at_end(settings, result))
        std::puts(" - Option -gpt: no GPT backup table found at the end");
}

int save_result(const Settings& settings, std::uint64_t shown)
{
    if (settings.resultfile == nullptr)
        return EXIT_OK;
    int err = 0;
    if (!write_result(settings.resultfile, shown, &err)) {
        report_error("Error writing result file", err);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

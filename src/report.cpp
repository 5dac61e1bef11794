// The report: the result line, the partition-table lines with the GPT backup table's, and the
// result file.
#include "report.h"

#include <cinttypes>
#include <cstdio>

#include "errors.h"
#include "format.h"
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

// Prints the warning that the empty space, from byte at on, begins inside a partition of layout
// or before one: which, and where it holds a file system of a known kind, that shrinking it
// could help; with -cut or -out, that the cut keeps the partition whole.
static void warn_inside_partition(const Settings& settings, const Layout& layout, std::uint64_t at)
{
    const PartitionAt part = layout_partition_at(layout, at);
    std::printf(" - Warning: the empty space starts %s partition %d", part.inside ? "inside" : "before", part.number);
    const bool cut = cutting(settings);
    if (cut)
        std::fputs("; the cut keeps it whole", stdout);
    if (part.inside && part.kind != FsKind::none)
        std::printf(cut ? ", and shrinking partition %d's %s file system first would let it cut more"
                        : "; partition %d's %s file system may need shrinking before a cut image is used as a file",
                    part.number, fs_name(part.kind));
    std::putchar('\n');
}

// The first byte past the partitions and the table's own sectors.
static std::uint64_t partitions_floor(const Layout& layout)
{
    return layout.kind == TableKind::gpt ? gpt_table_floor(layout) : layout.parts_end;
}

// Prints the warning that data lies past the partitions' end, with the bytes from there to the
// data's end (a valid GPT backup table left out), in whole sectors of size bytes.
static void warn_data_past_partitions(const Layout& layout, const ScanResult& result, std::uint64_t size)
{
    const std::uint64_t floor = partitions_floor(layout);
    const std::uint64_t data_end = result.aside_start == NO_RUN ? result.length : result.aside_start * size;
    if (result.aside_start != NO_RUN && result.aside_start <= sectors_for(floor, size))
        return;
    if (data_end <= floor)
        return;
    char bytes[64];
    format_commas(bytes, sizeof bytes, static_cast<double>(data_end - floor));
    std::printf(" - Warning: %s bytes of data lie past the partitions' end; -cut and -out keep them\n", bytes);
}

// Prints what is known of an image without a partition table: a file system at its start and
// where it ends, or that a protective MBR names a GPT that can't be read.
static void print_no_table(const Layout& layout, std::uint64_t length, std::uint64_t size)
{
    if (layout.parts_end == UINT64_MAX) {
        std::puts(" - GPT partition table unreadable: its partitions may end anywhere, so -cut cuts nothing");
    } else if (layout.found.bare.kind != FsKind::none) {
        std::printf(" - %s file system: it ends at sector %llu\n", fs_name(layout.found.bare.kind),
                    sectors_for(layout.found.bare.bytes, size));
        if (layout.found.bare.bytes > length)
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
    const char* kind = layout.kind == TableKind::gpt ? "GPT" : "MBR";
    const std::uint64_t unit = layout.kind == TableKind::gpt ? layout.gpt.lba : layout.mbr.unit;
    if (unit != 512)
        std::printf(" - %s partition table in %llu-byte sectors: partitions end at sector %llu\n", kind,
                    static_cast<unsigned long long>(unit), parts);
    else
        std::printf(" - %s partition table: partitions end at sector %llu\n", kind, parts);
    if (layout.parts_end > result.length)
        std::puts(" - Warning: the partition table reaches past the image's end; the image was cut before, or the "
                  "table is wrong");
    if (layout.found.past_number != 0)
        std::printf(" - Warning: the %s file system in partition %d reaches past the partition's end, to sector %llu; "
                    "the partition table may be wrong\n",
                    fs_name(layout.found.past.kind), layout.found.past_number,
                    sectors_for(layout.found.past_end, size));
    warn_data_past_partitions(layout, result, size);
    const bool inside = shown != NO_RUN && shown < parts;
    if (inside)
        warn_inside_partition(settings, layout, shown * size);
    if (layout.kind != TableKind::gpt)
        return;
    const unsigned long long table = layout.gpt.backup.begin / size;
    if ((layout.gpt.alternate + 1) * layout.gpt.lba > result.length)
        std::printf(" - GPT backup table missing: expected at sector %llu\n",
                    static_cast<unsigned long long>(layout.gpt.alternate * layout.gpt.lba / size));
    else if (cutting(settings) && !layout_backup_valid(layout)) {
        // Where it is, or where the primary header names it; only zeros from there on are no data.
        const std::uint64_t at = layout.gpt.backup.end > layout.gpt.backup.begin ? layout.gpt.backup.begin
                                                                         : layout.gpt.alternate * layout.gpt.lba;
        const bool zeros = result.empty_start != NO_RUN && result.empty_start * size <= at;
        std::printf(zeros ? " - GPT backup table at sector %llu is damaged: it holds only zeros, so it counts as empty "
                            "space\n"
                          : " - GPT backup table at sector %llu is damaged: it counts as data, and the cut keeps it\n",
                    static_cast<unsigned long long>(at / size));
    }
    else if (!backup_at_end(settings, result) || cutting(settings))
        return;
    else if (settings.gpt && inside)
        std::printf(" - GPT backup table at sector %llu left out; a partition reaches past sector %llu, where the "
                    "empty space starts, so a cut there can't keep a valid table: -cut cuts after the partitions "
                    "instead\n",
                    table, static_cast<unsigned long long>(shown));
    else if (settings.gpt)
        std::printf(" - GPT backup table at sector %llu left out; after cutting, rebuild it at the new end\n", table);
    else {
        std::printf(" - GPT backup table at sector %llu; before it the empty space starts at sector %llu (option -gpt)\n",
                    table, static_cast<unsigned long long>(result.aside_start));
        if (result.aside_start != NO_RUN && result.aside_start < parts && !inside)
            warn_inside_partition(settings, layout, result.aside_start * size);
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

Exit save_result(const Settings& settings, std::uint64_t shown)
{
    if (settings.resultfile == nullptr)
        return Exit::ok;
    int err = 0;
    if (!write_result(settings.resultfile, shown, &err)) {
        report_error("Error writing result file", err);
        return Exit::failed;
    }
    return Exit::ok;
}

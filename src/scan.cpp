// The forward scan: reaching the window and reading it from the start in blocks, skipping the
// holes that the file system reports, and what the window's bytes say once it has ended.
#include "scan.h"

#include "aside.h"
#include "backward.h"
#include "errors.h"
#include "reader.h"

static_assert(PIPE_BYTES == BLOCK_BYTES, "a pipe that is the image holds one block of the scan's reads");

// Status of a scan that failed: stopped by a signal, or an error already reported.
static Exit failed_status()
{
    return stopped_or(Exit::failed);
}

// Counts n window bytes as checked and moves past them.
static void advance(Scan& scan, std::uint64_t n)
{
    scan.pos += n;
    scan.left -= n;
    meter_update(scan.meter, n, clock_ms(), scan.out);
}

// Reads up to len bytes of the window in blocks and feeds them to the zero run.
static Read read_plain(Scan& scan, std::uint64_t len)
{
    while (len > 0) {
        if (stop_signal)
            return Read::failed;
        std::size_t want = len < BLOCK_BYTES ? static_cast<std::size_t>(len) : BLOCK_BYTES;
        const unsigned char* data = buffer;
        bool at_end = false;
        int err = 0;
        std::int64_t got = read_block(scan, want, &data, &at_end, &err);
        if (got < 0) {
            report_read_error(scan, err);
            return Read::failed;
        }
        if (got > 0) {
            if (!feed(scan, scan.run.length, data, static_cast<std::uint64_t>(got)))
                return Read::failed;
            advance(scan, static_cast<std::uint64_t>(got));
        }
        if (at_end)
            return Read::end;
        len -= static_cast<std::uint64_t>(got);
    }
    return Read::more;
}

// Counts up to len bytes of a reported hole as zero bytes, without reading them.
static void skip_hole(Scan& scan, std::uint64_t len)
{
    std::uint64_t n = len < scan.left ? len : scan.left;
    if (n == 0)
        return;
    feed(scan, scan.run.length, nullptr, n);
    advance(scan, n);
}

// Reads the rest of the window of a sparse file, skipping the holes that the file system
// reports. Each answer moves the scan forward, so a file that changes under it cannot make it
// loop; anything but a reported hole is read. Falls back to plain reading where the file
// system cannot tell.
static Read read_sparse(Scan& scan)
{
    while (scan.left > 0) {
        if (stop_signal)
            return Read::failed;
        std::uint64_t begin = 0, end = 0;
        DataMap map = image_find_data(scan.image, scan.pos, &begin, &end);
        if (map == DataMap::unknown)
            return read_plain(scan, scan.left);
        if (map == DataMap::none) {
            // No data from here on: what is left up to the end of the file is a hole.
            skip_hole(scan, end - scan.pos);
            return Read::end;
        }
        skip_hole(scan, begin - scan.pos);
        if (scan.left == 0)
            break;
        std::uint64_t extent = end - begin;
        Read r = read_plain(scan, extent < scan.left ? extent : scan.left);
        if (r != Read::more)
            return r;
    }
    return Read::more;
}
// Ends the partition-table reading once the window has ended, with the tool's sector size as
// the hint for an MBR's unit. An image shorter than HEAD_BYTES gets its table read now; all its
// bytes are in the head, so the backup table can still be kept and set aside.
static void finish_layout(Layout& layout, ZeroRun& run)
{
    if (!layout.parsed) {
        layout_parse(layout);
        if (run.length <= layout.head_len) {
            layout_feed(layout, 0, layout.head, run.length);
            set_backup_aside(run, layout, run.length);
        }
    }
    layout_finish(layout, run.length, run.sector_size);
}

// The data end of what run was fed, leaving out the ranges set aside that hold a valid GPT
// backup table: where layout names it, or a copy a stopped cut left past the partitions.
static std::uint64_t aside_data_end(const ZeroRun& run, const Layout* layout)
{
    std::uint64_t end = run.aside_data_end;
    for (int i = 0; i < ASIDE_RANGES; ++i) {
        const bool valid = layout != nullptr && (i == 0 ? layout_backup_valid(*layout) : layout_copy_valid(*layout, i - 1));
        if (!valid && run.aside[i].data_end > end)
            end = run.aside[i].data_end;
    }
    return end;
}

// Bytes of a table copy read back after the scan; touched only when one is looked for.
static unsigned char copy_bytes[TAIL_BYTES];

// The data end before a copy of the GPT backup table that a stopped cut left right after data
// past the partitions, at the whole LBA after it, when the data that the scan found, but for the
// tables set aside, ends with such a copy; else data_end as it is. The copy and the LBA before
// it are read back from the regular file image: nothing else shows where the data before it
// ends, and a copy there with no data just before it is not where a cut puts one.
static std::uint64_t before_stopped_copy(ImageFile& image, const Layout& layout, std::uint64_t data_end, unsigned char pad)
{
    if (image.kind != InputKind::regular || layout.kind != TableKind::gpt || pad != 0)
        return data_end;
    const std::uint64_t lba = layout.gpt.lba, bytes = gpt_table_bytes(layout);
    const std::uint64_t end = (data_end + lba - 1) / lba * lba;
    if (bytes > TAIL_BYTES || end < bytes + lba || end - bytes <= gpt_table_floor(layout) || end > image.size)
        return data_end;
    const std::uint64_t begin = end - bytes;
    int err = 0;
    if (image_read(image, copy_bytes, static_cast<std::size_t>(bytes), begin, &err) != static_cast<std::int64_t>(bytes) ||
        !layout_table_valid(layout, copy_bytes, begin, end) ||
        image_read(image, copy_bytes, static_cast<std::size_t>(lba), begin - lba, &err) != static_cast<std::int64_t>(lba))
        return data_end;
    const std::size_t last = last_data(copy_bytes, static_cast<std::size_t>(lba), pad);
    return last != 0 ? begin - lba + last : data_end;
}

// Reports a window that starts at or past the image's end.
static Exit window_too_late()
{
    report_line("Error - Filesize is smaller then crop begin!");
    return Exit::failed;
}

// Moves to the window's first byte, begin. Files and devices are read at offsets from there
// on (past the end, they read nothing); streams are read and the bytes dropped.
static Exit reach_window(Scan& scan, std::int64_t begin)
{
    if (begin < 0) {
        report_line("Error - Fileseek for Begin Crop!");
        return Exit::failed;
    }
    if (scan.image.kind != InputKind::stream) {
        scan.pos = static_cast<std::uint64_t>(begin);
        return Exit::ok;
    }
    std::uint64_t skip = static_cast<std::uint64_t>(begin);
    while (skip > 0) {
        std::size_t want = skip < BLOCK_BYTES ? static_cast<std::size_t>(skip) : BLOCK_BYTES;
        int err = 0;
        std::int64_t got = image_read(scan.image, buffer, want, 0, &err);
        if (got < 0) {
            report_read_error(scan, err);
            return failed_status();
        }
        if (static_cast<std::size_t>(got) < want)
            return window_too_late();
        skip -= want;
    }
    return Exit::ok;
}

ScanResult scan_image(ImageFile& image, const Settings& settings, Layout& layout, CopySink copy, Meter& meter,
                      std::FILE* out)
{
    ScanResult result;
    if (settings.tailfirst && copy.feed != nullptr)
        std::puts("Warning: -out writes as it reads; reading from the start");
    else if (settings.tailfirst && image.kind == InputKind::stream)
        std::puts("Warning: -tailfirst needs a file or a device; reading from the start");
    const bool tailfirst = settings.tailfirst && copy.feed == nullptr && image.kind != InputKind::stream;
    const bool whole = !windowed(settings);
    Scan scan{image, 0, UINT64_MAX, ZeroRun{static_cast<std::uint64_t>(settings.sector_size)}, meter, out,
              whole || copy.feed != nullptr ? &layout : nullptr, copy};
    scan.run.pad = settings.pad;
    layout_start(layout);
    layout.bare_only = settings.cropstart != 0;
    if (image.kind != InputKind::stream)
        layout.image_length = image.size;
    meter.start_ms = clock_ms();

    // The window in bytes, and what the meter can expect to read.
    const std::int64_t size = settings.sector_size;
    const std::int64_t begin = settings.cropstart * size;
    double window_end = image.kind == InputKind::stream ? -1.0 : static_cast<double>(image.size);
    if (settings.cropend != 0) {
        std::int64_t end = settings.cropend * size;
        window_end = static_cast<double>(end);
        scan.left = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
    }
    if (settings.cropstart != 0) {
        // A window that would start exactly at the end is too late.
        if (window_end >= 0.0 && static_cast<double>(begin) >= window_end)
            result.status = window_too_late();
        else
            result.status = reach_window(scan, begin);
        if (result.status != Exit::ok)
            return result;
    }
    meter.expected = window_end < 0.0 ? -1.0 : window_end - static_cast<double>(begin);

    const bool holes = !settings.fullscan && image.sparse;
    Read r = Read::end;
    if (tailfirst) {
        r = read_tail_first(scan, holes);
    } else {
        image_advise(image, Advice::sequential, 0, 0);
        r = holes ? read_sparse(scan) : read_plain(scan, scan.left);
    }

    if (r == Read::failed) {
        meter_break(meter, out);
        result.status = failed_status();
    } else if (image.kind == InputKind::stream && settings.cropstart != 0 && settings.cropend == 0 &&
               meter.bytes_done == 0) {
        // A stream that ends exactly at the window's start is too short, as a file of that size is.
        result.status = window_too_late();
    } else {
        if (scan.layout != nullptr)
            finish_layout(layout, scan.run);
        result.empty_start = zerorun_finish(scan.run);
        std::uint64_t data_end = aside_data_end(scan.run, scan.layout);
        if (whole)
            data_end = before_stopped_copy(image, layout, data_end, settings.pad);
        result.aside_start = zerorun_result(scan.run, data_end);
        result.length = scan.run.length;
        result.layout = scan.layout;
    }
    return result;
}

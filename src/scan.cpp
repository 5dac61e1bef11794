#include "scan.h"

#include <cinttypes>
#include <cstring>

#include "format.h"
#include "layout.h"
#include "platform.h"
#include "zerorun.h"

alignas(4096) unsigned char buffer[BLOCK_BYTES];

// The partition-table reader and the bytes it keeps, for the whole run.
static Layout layout;

// ---------------------------------------------------------------------------------------------
// Progress meter

// True when the meter knows how many bytes to expect, and they have not been overrun.
static bool size_known(const Meter& meter)
{
    return meter.expected >= 0.0 && static_cast<double>(meter.bytes_done) <= meter.expected;
}

// Percentage of the expected bytes done, truncated; 100 when nothing was expected or the answer
// is known.
static int percent_done(const Meter& meter)
{
    if (meter.expected == 0.0 || meter.complete)
        return 100;
    return static_cast<int>(static_cast<double>(meter.bytes_done) / meter.expected * 100.0);
}

// Blanks after a progress line's text of length chars: five, or on a terminal as many of them
// as fit its width, but always enough to cover the text of the line before.
static int padding(const Meter& meter, int length)
{
    if (meter.width <= 0)
        return 5;
    int fit = meter.width - 1 - length;
    int pad = fit < 5 ? fit : 5;
    int before = meter.shown_length < meter.width - 1 ? meter.shown_length : meter.width - 1;
    if (before - length > pad)
        pad = before - length;
    return pad > 0 ? pad : 0;
}

// Recomputes the time left and the speed and, unless quiet, prints the progress line.
static void refresh(Meter& meter, double elapsed, std::FILE* out)
{
    const double done = static_cast<double>(meter.bytes_done);
    const bool known = size_known(meter);
    // Before the first whole millisecond the rate is unknown: no time left, no speed.
    if (known) {
        double left = elapsed > 0.0 && !meter.complete ? (meter.expected - done) / (done / elapsed) : 0.0;
        print_time(left, meter.eta_text, sizeof meter.eta_text);
    }
    meter.speed = elapsed > 0.0 ? static_cast<double>(meter.bytes_done >> 20) / elapsed : 0.0;
    meter.last_update = elapsed;
    meter.shown_bytes = meter.bytes_done;
    meter.shown_complete = meter.complete;
    if (meter.quiet)
        return;
    char text[1024];
    int length = known ? std::snprintf(text, sizeof text, "Checked %s bytes - %d%% completed. ETA: %s (%.2f MB/s)",
                                       meter.count_text, percent_done(meter), meter.eta_text, meter.speed)
                       : std::snprintf(text, sizeof text, "Checked %s bytes - size unknown (%.2f MB/s)",
                                       meter.count_text, meter.speed);
    std::fprintf(out, "\r%s%*s", text, padding(meter, length), "");
    std::fflush(out);
    meter.shown_length = length;
    meter.line_open = true;
}

static double seconds_since(const Meter& meter, std::int64_t now_ms)
{
    return static_cast<double>(now_ms - meter.start_ms) / 1000.0;
}

void meter_update(Meter& meter, std::uint64_t n, std::int64_t now_ms, std::FILE* out)
{
    meter.bytes_done += n;
    const double elapsed = seconds_since(meter, now_ms);
    const double done = static_cast<double>(meter.bytes_done);
    format_commas(meter.count_text, sizeof meter.count_text, done);
    if (elapsed - meter.last_update > 1.0 || done == static_cast<double>(BLOCK_BYTES) ||
        (size_known(meter) && done == meter.expected))
        refresh(meter, elapsed, out);
}

void meter_close(Meter& meter, std::int64_t now_ms, std::FILE* out)
{
    const bool known = size_known(meter);
    if ((!meter.quiet && !known && meter.bytes_done != meter.shown_bytes) || meter.complete != meter.shown_complete)
        refresh(meter, seconds_since(meter, now_ms), out);
    if (!meter.quiet)
        std::fputc('\n', out);
    else if (known)
        std::fprintf(out, "\rChecked %s bytes - %d%% completed. (%.2f MB/s)\n", meter.count_text,
                     percent_done(meter), meter.speed);
    else
        std::fprintf(out, "\rChecked %s bytes - size unknown. (%.2f MB/s)\n", meter.count_text, meter.speed);
    meter.line_open = false;
}

void meter_break(Meter& meter, std::FILE* out)
{
    if (meter.line_open) {
        std::fputc('\n', out);
        std::fflush(out);
        meter.line_open = false;
    }
}

void report_error(const char* msg, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", msg, error_text(err));
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// State of one scan.
struct Scan {
    ImageFile& image;    // the image, open for reading
    std::uint64_t pos;   // offset in the image of the next byte to be read (not for streams)
    std::uint64_t left;  // bytes of the window still to be read; UINT64_MAX without a window end
    ZeroRun run;         // what the window's bytes so far say
    Meter& meter;        // the progress meter
    std::FILE* out;      // where the meter prints
    bool layout;         // the window is the whole image: its partition table is read too
};

// Outcome of reading part of the window.
enum class Read { more, end, failed };

// What a scan of the window found.
struct ScanResult {
    int status = EXIT_OK;                // EXIT_OK, EXIT_FAILED, or 128 + the stopping signal
    std::uint64_t empty_start = NO_RUN;  // the result, when status is EXIT_OK
    std::uint64_t aside_start = NO_RUN;  // the result with a GPT backup table counted as empty
    std::uint64_t length = 0;            // bytes in the window
    bool layout = false;                 // the partition table was read (see layout)
};

}  // namespace

// Status of a scan that failed: stopped by a signal, or an error already reported.
static int failed_status()
{
    return stop_signal ? 128 + stop_signal : EXIT_FAILED;
}

// Reports the read error err, after ending the progress line; nothing when a stop request
// interrupted the read.
static void report_read_error(Scan& scan, int err)
{
    if (stop_signal)
        return;
    meter_break(scan.meter, scan.out);
    report_error("Error reading source image", err);
}

// Sets the GPT backup table's bytes aside in run, once the partition table says where it is.
static void set_backup_aside(ZeroRun& run)
{
    if (layout.backup_end > layout.backup_begin) {
        run.aside_begin = layout.backup_begin;
        run.aside_end = layout.backup_end;
    }
}

// Passes n bytes at offset off of the window (p == nullptr: a hole) to the layout reader and the
// zero run. Once the partition table is known, a GPT backup table still to come is set aside.
static void feed(Scan& scan, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (scan.layout && layout_feed(layout, off, p, n) && layout.backup_begin >= scan.run.length)
        set_backup_aside(scan.run);
    if (p != nullptr)
        zerorun_feed_at(scan.run, off, p, static_cast<std::size_t>(n));
    else
        zerorun_feed_zeros_at(scan.run, off, n);
}

// Counts n window bytes as checked and moves past them.
static void advance(Scan& scan, std::uint64_t n)
{
    scan.pos += n;
    scan.left -= n;
    meter_update(scan.meter, n, clock_ms(), scan.out);
}

AlignedRead plan_aligned_read(std::uint64_t pos, std::uint64_t want, std::uint64_t align)
{
    if (align <= 1 || BLOCK_BYTES % align != 0)
        return {pos, 0, want};
    const std::uint64_t skip = pos % align;
    std::uint64_t len = (skip + want + align - 1) / align * align;
    return {pos - skip, skip, len < BLOCK_BYTES ? len : BLOCK_BYTES};
}

// Reads up to want bytes of the image at scan.pos into the block buffer; *data gets where they
// start in it and *at_end whether the input ended before them. Where reads must be aligned
// (raw disks), whole aligned sectors are read and the bytes wanted taken out of them.
static std::int64_t read_block(Scan& scan, std::size_t want, const unsigned char** data, bool* at_end, int* err)
{
    const std::uint64_t align = scan.image.kind == InputKind::stream ? 1 : scan.image.align;
    const AlignedRead plan = plan_aligned_read(scan.pos, want, align);
    const std::uint64_t skip = plan.skip, len = plan.len;
    std::int64_t got = image_read(scan.image, buffer, static_cast<std::size_t>(len), plan.from, err);
    if (got < 0)
        return -1;
    std::uint64_t usable = static_cast<std::uint64_t>(got) > skip ? static_cast<std::uint64_t>(got) - skip : 0;
    if (usable > want)
        usable = want;
    *data = buffer + skip;
    *at_end = usable < want && static_cast<std::uint64_t>(got) < len;
    return static_cast<std::int64_t>(usable);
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
            feed(scan, scan.run.length, data, static_cast<std::uint64_t>(got));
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

// ---------------------------------------------------------------------------------------------
// Reading from the end

// Bytes asked for ahead of a backward scan, and how close it may come to them before more are.
constexpr std::uint64_t PREFETCH_BYTES = 16 * BLOCK_BYTES;
constexpr std::uint64_t PREFETCH_MARGIN = 8 * BLOCK_BYTES;

// True when the bytes fed so far settle the answer: the last data is found (and, with a GPT
// backup table set aside, the last data before it too).
static bool answer_known(const ZeroRun& run)
{
    return run.data_end > 0 && (run.aside_begin >= run.aside_end || run.aside_data_end > 0);
}

// State of a scan from the end.
struct Backward {
    std::uint64_t begin;  // the window's first byte in the image
    std::uint64_t asked;  // the lowest image offset asked for ahead
    bool cold;            // a block was not in memory: ask ahead from now on
};

// Reads the whole block [at, at + n) of the image into the buffer if the system holds it in
// memory; true then. Asking ahead costs time for blocks in memory, so it starts only once one
// is not.
static bool read_from_memory(Scan& scan, Backward& back, std::uint64_t at, std::uint64_t n)
{
    if (back.cold || scan.image.align > 1)
        return false;
    if (image_read_cached(scan.image, buffer, static_cast<std::size_t>(n), at) == static_cast<std::int64_t>(n))
        return true;
    back.cold = true;
    return false;
}

// Counts the window's bytes [from, to) as a hole, without reading them.
static void hole_down(Scan& scan, std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return;
    feed(scan, from, nullptr, to - from);
    meter_update(scan.meter, to - from, clock_ms(), scan.out);
}

// Reads the window's bytes [from, to) in blocks from the end towards from, each block read
// forwards and ending at a multiple of BLOCK_BYTES of the image (but the first), until the
// answer is known. Asks for the blocks below ahead of time.
static Read read_down(Scan& scan, Backward& back, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t cur = back.begin + to;
    const std::uint64_t low = back.begin + from;
    while (cur > low) {
        if (stop_signal)
            return Read::failed;
        std::uint64_t start = (cur - 1) / BLOCK_BYTES * BLOCK_BYTES;
        if (start < low)
            start = low;
        if (read_from_memory(scan, back, start, cur - start)) {
            feed(scan, start - back.begin, buffer, cur - start);
            meter_update(scan.meter, cur - start, clock_ms(), scan.out);
            if (answer_known(scan.run))
                return Read::end;
            cur = start;
            continue;
        }
        if (start < back.asked + PREFETCH_MARGIN && back.asked > low) {
            std::uint64_t ask = back.asked - low > PREFETCH_BYTES ? back.asked - PREFETCH_BYTES : low;
            image_advise(scan.image, Advice::soon, ask, back.asked - ask);
            back.asked = ask;
        }
        for (std::uint64_t at = start; at < cur;) {
            scan.pos = at;
            const unsigned char* data = buffer;
            bool at_end = false;
            int err = 0;
            std::int64_t got = read_block(scan, static_cast<std::size_t>(cur - at), &data, &at_end, &err);
            if (got < 0) {
                report_read_error(scan, err);
                return Read::failed;
            }
            if (got == 0)
                break;  // the file ended early; it changed, which the end of the scan reports
            feed(scan, at - back.begin, data, static_cast<std::uint64_t>(got));
            meter_update(scan.meter, static_cast<std::uint64_t>(got), clock_ms(), scan.out);
            at += static_cast<std::uint64_t>(got);
        }
        if (answer_known(scan.run))
            return Read::end;
        cur = start;
    }
    return Read::more;
}

// Reads a sparse file's window [0, to) from the end, reading only data extents. The map only
// goes forwards, so the last extent below a point is found by walking it from a little below
// that point, twice as far each time that finds only a hole. Falls back to reading where the
// file system can't tell.
static Read read_sparse_down(Scan& scan, Backward& back, std::uint64_t to)
{
    std::uint64_t cur = to, span = 4 * BLOCK_BYTES;
    while (cur > 0) {
        if (stop_signal)
            return Read::failed;
        const std::uint64_t from = cur > span ? cur - span : 0;
        bool found = false;
        std::uint64_t first = 0, last = 0;
        for (std::uint64_t p = from; p < cur;) {
            std::uint64_t b = 0, e = 0;
            DataMap map = image_find_data(scan.image, back.begin + p, &b, &e);
            if (map == DataMap::unknown)
                return read_down(scan, back, 0, cur);
            if (map == DataMap::none || b >= back.begin + cur)
                break;
            found = true;
            first = b - back.begin;
            last = e - back.begin < cur ? e - back.begin : cur;
            p = last;
        }
        if (!found) {
            hole_down(scan, from, cur);
            if (answer_known(scan.run))
                return Read::end;
            cur = from;
            span = span < (1ull << 62) ? span * 2 : span;
            continue;
        }
        hole_down(scan, last, cur);
        if (answer_known(scan.run))
            return Read::end;
        back.asked = back.begin + last;
        Read r = read_down(scan, back, first, last);
        if (r != Read::more)
            return r;
        cur = first;
        span = 4 * BLOCK_BYTES;
    }
    return Read::more;
}

// Scans a file's or device's window from its end (from scan.pos on, at most scan.left bytes,
// up to the image's end). Reads the partition table from the first sectors first, when the
// window is the whole image.
static Read read_tail_first(Scan& scan, bool holes)
{
    const std::uint64_t begin = scan.pos;
    std::uint64_t end = scan.image.size;
    if (scan.left != UINT64_MAX && begin + scan.left < end)
        end = begin + scan.left;
    const std::uint64_t length = end > begin ? end - begin : 0;
    scan.run.length = length;
    if (length == 0)
        return Read::end;

    if (scan.layout) {
        const unsigned char* data = buffer;
        bool at_end = false;
        int err = 0;
        std::int64_t got = read_block(scan, static_cast<std::size_t>(length < HEAD_BYTES ? length : HEAD_BYTES), &data,
                                      &at_end, &err);
        if (got < 0) {
            report_read_error(scan, err);
            return Read::failed;
        }
        layout_feed(layout, 0, data, static_cast<std::uint64_t>(got));
        layout_parse(layout);
        layout.tail_got = 0;  // the backup table is kept as the scan from the end passes it
        set_backup_aside(scan.run);
    }

    image_advise(scan.image, Advice::backward, 0, 0);
    Backward back{begin, end, false};
    Read r = holes ? read_sparse_down(scan, back, length) : read_down(scan, back, 0, length);
    if (r == Read::end)
        scan.meter.complete = true;
    return r == Read::failed ? r : Read::end;
}

// Reads the partition table of an image shorter than HEAD_BYTES, now that it has ended. All its
// bytes are in the head, so the backup table can still be kept and set aside.
static void finish_layout(ZeroRun& run)
{
    if (layout.parsed)
        return;
    layout_parse(layout);
    if (layout.backup_end <= layout.backup_begin || run.length > layout.head_len)
        return;
    layout_feed(layout, 0, layout.head, run.length);
    ZeroRun aside{run.sector_size};
    set_backup_aside(aside);
    zerorun_feed(aside, layout.head, static_cast<std::size_t>(run.length));
    run.aside_data_end = aside.aside_data_end;
}

// Reports a window that starts at or past the image's end.
static int window_too_late()
{
    std::puts("Error - Filesize is smaller then crop begin!");
    return EXIT_FAILED;
}

// Moves to the window's first byte, begin. Files and devices are read at offsets from there
// on (past the end, they read nothing); streams are read and the bytes dropped.
static int reach_window(Scan& scan, std::int64_t begin)
{
    if (begin < 0) {
        std::puts("Error - Fileseek for Begin Crop!");
        return EXIT_FAILED;
    }
    if (scan.image.kind != InputKind::stream) {
        scan.pos = static_cast<std::uint64_t>(begin);
        return EXIT_OK;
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
    return EXIT_OK;
}

// Reads the window of the open image and finds its trailing zero run. Sets the meter's start
// and expected size and runs its update step, printing on out; failures are reported as they
// happen. Prints no report.
static ScanResult scan_image(ImageFile& image, const Settings& settings, Meter& meter, std::FILE* out)
{
    ScanResult result;
    if (settings.tailfirst && image.kind == InputKind::stream)
        std::puts("Warning: -tailfirst needs a file or a device; reading from the start");
    Scan scan{image, 0, UINT64_MAX, ZeroRun{static_cast<std::uint64_t>(settings.sector_size)}, meter, out,
              settings.cropstart == 0 && settings.cropend == 0 && settings.pad == 0};
    scan.run.pad = settings.pad;
    layout_start(layout);
    meter.start_ms = clock_ms();

    // The window in bytes, and what the meter can expect to read.
    const std::int64_t size = settings.sector_size;
    const std::int64_t begin = settings.cropstart * size;
    double window_end = image.kind == InputKind::stream ? -1.0 : settings.filesize;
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
        if (result.status != EXIT_OK)
            return result;
    }
    meter.expected = window_end < 0.0 ? -1.0 : window_end - static_cast<double>(begin);

    const bool holes = !settings.fullscan && image.sparse;
    Read r = Read::end;
    if (settings.tailfirst && image.kind != InputKind::stream) {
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
        if (scan.layout)
            finish_layout(scan.run);
        result.empty_start = zerorun_finish(scan.run);
        result.aside_start = zerorun_result(scan.run, scan.run.aside_data_end);
        result.length = scan.run.length;
        result.layout = scan.layout;
    }
    return result;
}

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

// True when a valid GPT backup table holds the only data after the trailing empty space.
static bool backup_at_end(const ScanResult& result)
{
    return result.layout && layout_backup_valid(layout) && result.aside_start != result.empty_start;
}

// Prints what the partition table says, after the result line: where the partitions end, and
// where a GPT backup table is or should be. shown is the result as printed.
static void print_layout(const Settings& settings, const ScanResult& result, std::uint64_t shown)
{
    if (!result.layout || layout.kind == TableKind::none)
        return;
    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    const unsigned long long parts = sectors_for(layout.parts_end, size);
    std::printf(" - %s partition table: partitions end at sector %llu\n", layout.kind == TableKind::gpt ? "GPT" : "MBR",
                parts);
    if (shown != NO_RUN && shown < parts)
        std::puts(" - Warning: the empty space starts inside a partition; its file system may need shrinking "
                  "before a cut image is used as a file");
    if (layout.kind != TableKind::gpt)
        return;
    const unsigned long long table = layout.backup_begin / size;
    if ((layout.alternate + 1) * layout.lba > result.length)
        std::printf(" - GPT backup table missing: expected at sector %llu\n",
                    static_cast<unsigned long long>(layout.alternate * layout.lba / size));
    else if (backup_at_end(result) && settings.gpt)
        std::printf(" - GPT backup table at sector %llu left out; after cutting, rebuild it at the new end\n", table);
    else if (backup_at_end(result))
        std::printf(" - GPT backup table at sector %llu; before it the empty space starts at sector %llu (option -gpt)\n",
                    table, static_cast<unsigned long long>(result.aside_start));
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

int check(const char* path, const Settings& settings)
{
    if (stop_signal)
        return 128 + stop_signal;
    ImageFile image;
    if (int err = image_open(path, &image); err != 0) {
        if (stop_signal)
            return 128 + stop_signal;
        report_error("Error opening source image", err);
        return EXIT_FAILED;
    }
    Meter meter;
    meter.quiet = settings.noprogress;
    meter.width = settings.noprogress ? 0 : terminal_width();
    ScanResult result = scan_image(image, settings, meter, stdout);
    const std::int64_t end_ms = clock_ms();
    const bool changed = result.status == EXIT_OK && !image_unchanged(image);
    image_close(image);
    if (result.status != EXIT_OK)
        return result.status;
    if (changed) {
        meter_break(meter, stdout);
        std::fflush(stdout);
        std::fputs("Error reading source image: the image changed during the scan\n", stderr);
        return EXIT_FAILED;
    }

    meter_close(meter, end_ms, stdout);
    char took[64];
    print_time(static_cast<double>(end_ms - meter.start_ms) / 1000.0, took, sizeof took);
    std::printf("Time taken : %s\n", took);
    const bool leave_out = settings.gpt && backup_at_end(result);
    const std::uint64_t shown = leave_out ? result.aside_start : result.empty_start;
    print_result(settings, shown);
    print_layout(settings, result, shown);
    if (settings.gpt && !leave_out)
        std::puts(" - Option -gpt: no GPT backup table found at the end");

    if (settings.resultfile != nullptr) {
        int err = 0;
        if (!write_result(settings.resultfile, shown, &err)) {
            report_error("Error writing result file", err);
            return EXIT_FAILED;
        }
    }
    return EXIT_OK;
}

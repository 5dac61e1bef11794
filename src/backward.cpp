// -tailfirst: blocks read from the window's end towards its start, the system asked ahead for
// the blocks below, and the data extents of a sparse file found from the end.
#include "backward.h"

#include "aside.h"

// Bytes asked for ahead of a backward scan, and how close it may come to them before more are.
constexpr std::uint64_t PREFETCH_BYTES = 16 * BLOCK_BYTES;
constexpr std::uint64_t PREFETCH_MARGIN = 8 * BLOCK_BYTES;

// True when the bytes fed so far settle the answer: the last data is found (and, with a GPT
// backup table set aside, the last data before it too).
static bool answer_known(const ZeroRun& run)
{
    return run.data_end > 0 && (!zerorun_sets_aside(run) || run.aside_data_end > 0);
}

namespace {

// State of a scan from the end.
struct Backward {
    std::uint64_t begin;  // the window's first byte in the image
    std::uint64_t asked;  // the lowest image offset asked for ahead
    bool cold;            // a block was not in memory: ask ahead from now on
};

}  // namespace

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

// Reads the window's bytes [from, to), in blocks, and passes them to the layout reader only,
// up to the end of the window (length bytes) or of the file; false after reporting a read error.
static bool read_for_layout(Scan& scan, std::uint64_t from, std::uint64_t to, std::uint64_t length)
{
    if (to > length)
        to = length;
    while (from < to) {
        const std::uint64_t len = to - from < BLOCK_BYTES ? to - from : BLOCK_BYTES;
        const unsigned char* data = buffer;
        bool at_end = false;
        int err = 0;
        scan.pos = from;
        std::int64_t got = read_block(scan, static_cast<std::size_t>(len), &data, &at_end, &err);
        if (got < 0) {
            report_read_error(scan, err);
            return false;
        }
        if (got == 0)
            break;
        layout_feed(*scan.layout, from, data, static_cast<std::uint64_t>(got));
        from += static_cast<std::uint64_t>(got);
    }
    return true;
}

Read read_tail_first(Scan& scan, bool holes)
{
    const std::uint64_t begin = scan.pos;
    std::uint64_t end = scan.image.size;
    if (scan.left != UINT64_MAX && begin + scan.left < end)
        end = begin + scan.left;
    const std::uint64_t length = end > begin ? end - begin : 0;
    scan.run.length = length;
    if (length == 0)
        return Read::end;

    if (scan.layout != nullptr) {
        // The head, a primary partition array that lies past it, an MBR's chain of EBRs, each
        // one further on, and the partitions' starts, read once for the table.
        Layout& layout = *scan.layout;
        std::uint64_t from = 0, to = 0;
        if (!read_for_layout(scan, 0, HEAD_BYTES, length))
            return Read::failed;
        layout_parse(layout);
        if (layout_array_wanted(layout, &from, &to) && !read_for_layout(scan, from, to, length))
            return Read::failed;
        for (std::uint64_t last = UINT64_MAX; layout_ebr_wanted(layout, &from, &to) && from < length &&
                                              (last == UINT64_MAX || from > last);
             last = from)
            if (!read_for_layout(scan, from, to, length))
                return Read::failed;
        for (int i = 0; i < layout.probes.count; ++i)
            if (!read_for_layout(scan, layout.probes.probe[i].at, layout.probes.probe[i].at + PROBE_BYTES, length))
                return Read::failed;
        // The backup table and its copies are kept as the scan from the end passes them.
        layout.gpt.backup.got = 0;
        for (KeptTable& copy : layout.gpt.copy)
            copy.got = 0;
        set_backup_aside(scan.run, layout, 0);
    }

    image_advise(scan.image, Advice::backward, 0, 0);
    Backward back{begin, end, false};
    Read r = holes ? read_sparse_down(scan, back, length) : read_down(scan, back, 0, length);
    if (r == Read::end)
        scan.meter.complete = true;
    return r == Read::failed ? r : Read::end;
}


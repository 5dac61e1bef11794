// The shared reading steps: one block of the image read, aligned where the image needs it,
// and the bytes read passed on to the layout reader and the zero run.
#include "reader.h"

#include "errors.h"

alignas(4096) unsigned char buffer[BLOCK_BYTES];

void report_read_error(Scan& scan, int err)
{
    if (stop_signal)
        return;
    meter_break(scan.meter, scan.out);
    report_error("Error reading source image", err);
}

// Sets [begin, end) aside in run as range i, unless a range is set there already or the range is
// empty. Bytes of it that were fed already are counted again from the head when it starts among
// them; past the head they are no longer at hand, and it is not set aside.
static void set_range_aside(ZeroRun& run, int i, const Layout& layout, std::uint64_t begin, std::uint64_t end,
                            std::uint64_t fed)
{
    AsideRange& range = run.aside[i];
    if (range.begin < range.end || begin >= end || (begin < fed && fed > layout.head_len))
        return;
    range = AsideRange{begin, end, 0};
    if (begin < fed) {
        ZeroRun again{run.sector_size};
        for (int k = 0; k < ASIDE_RANGES; ++k)
            again.aside[k] = AsideRange{run.aside[k].begin, run.aside[k].end, 0};
        zerorun_feed(again, layout.head, static_cast<std::size_t>(fed));
        run.aside_data_end = again.aside_data_end;
        for (int k = 0; k < ASIDE_RANGES; ++k)
            run.aside[k].data_end = again.aside[k].data_end;
    }
}

static_assert(1 + TABLE_COPIES <= ASIDE_RANGES, "a range for the backup table and each copy");

void set_backup_aside(ZeroRun& run, const Layout& layout, std::uint64_t fed)
{
    if (run.pad != 0)
        return;
    set_range_aside(run, 0, layout, layout.gpt.backup.begin, layout.gpt.backup.end, fed);
    for (int i = 0; i < TABLE_COPIES; ++i)
        set_range_aside(run, 1 + i, layout, layout.gpt.copy[i].begin, layout.gpt.copy[i].end, fed);
}

bool feed(Scan& scan, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (scan.layout != nullptr) {
        layout_feed(*scan.layout, off, p, n);
        set_backup_aside(scan.run, *scan.layout, scan.run.length);
    }
    if (p != nullptr)
        zerorun_feed_at(scan.run, off, p, static_cast<std::size_t>(n));
    else
        zerorun_feed_zeros_at(scan.run, off, n);
    // Bytes that the zero run found all zero (past where its data ends) are no data for the
    // copy either: they stay a hole without being looked at again.
    const std::uint64_t data = scan.run.pad != 0 || scan.run.data_end >= off + n ? n
                               : scan.run.data_end > off                         ? scan.run.data_end - off
                                                                                 : 0;
    if (scan.copy != nullptr && p != nullptr && data > 0) {
        if (int err = copy_feed(*scan.copy, scan.run.aside, scan.layout, off, p, data); err != 0) {
            meter_break(scan.meter, scan.out);
            report_error("Error writing output file", err);
            return false;
        }
    }
    return true;
}

AlignedRead plan_aligned_read(std::uint64_t pos, std::uint64_t want, std::uint64_t align)
{
    if (align <= 1 || BLOCK_BYTES % align != 0)
        return {pos, 0, want};
    const std::uint64_t skip = pos % align;
    std::uint64_t len = (skip + want + align - 1) / align * align;
    return {pos - skip, skip, len < BLOCK_BYTES ? len : BLOCK_BYTES};
}

std::int64_t read_block(Scan& scan, std::size_t want, const unsigned char** data, bool* at_end, int* err)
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

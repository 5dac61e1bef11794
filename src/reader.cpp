// The shared reading steps: one block of the image read, aligned where the image needs it,
// and the bytes read passed on to the layout reader and the zero run.
#include "reader.h"

#include "aside.h"
#include "errors.h"

alignas(4096) unsigned char buffer[BLOCK_BYTES];

void report_read_error(Scan& scan, int err)
{
    if (stop_signal)
        return;
    meter_break(scan.meter, scan.out);
    report_error("Error reading source image", err);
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
    if (scan.copy.feed != nullptr && p != nullptr && data > 0) {
        if (int err = scan.copy.feed(scan.copy.context, scan.run.aside, scan.layout, off, p, data); err != 0) {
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

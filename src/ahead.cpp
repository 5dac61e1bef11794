// Reading a file or device ahead of the scan: a piece of it into the block buffer, and its
// partition table as the scan would read it, but only the bytes the table needs.
#include "ahead.h"

std::int64_t read_ahead(ImageFile& image, std::uint64_t off, std::uint64_t n, const unsigned char** p, int* err)
{
    const AlignedRead plan = plan_aligned_read(off, n, image.align);
    const std::int64_t got = image_read(image, buffer, static_cast<std::size_t>(plan.len), plan.from, err);
    if (got < 0)
        return -1;
    *p = buffer + plan.skip;
    const std::uint64_t usable = static_cast<std::uint64_t>(got) > plan.skip ? static_cast<std::uint64_t>(got) - plan.skip : 0;
    return static_cast<std::int64_t>(usable < n ? usable : n);
}

// The next bytes of an image of length bytes that the layout still awaits, ahead of the scan: a
// GPT's partition array, an EBR, a partition's start looked at. False when it awaits none.
static bool next_wanted(const Layout& layout, std::uint64_t length, std::uint64_t* begin, std::uint64_t* end)
{
    if (layout_array_wanted(layout, begin, end) || layout_ebr_wanted(layout, begin, end))
        return *begin < length;
    for (int i = 0; i < layout.probes.count; ++i) {
        const Probe& probe = layout.probes.probe[i];
        if (probe.got < PROBE_BYTES && probe.at + probe.got < length) {
            *begin = probe.at + probe.got;
            *end = probe.at + PROBE_BYTES;
            return true;
        }
    }
    return false;
}

int read_layout_ahead(ImageFile& image, const Settings& settings, Layout& layout)
{
    layout_start(layout);
    layout.image_length = image.size;
    std::uint64_t begin = 0, end = HEAD_BYTES;
    // Each read brings the bytes awaited on; a bound in case one never comes whole.
    for (int reads = 0; reads < 4 * EBRS + 4 * PROBES + 64; ++reads) {
        const unsigned char* p = nullptr;
        int err = 0;
        const std::uint64_t want = end - begin < BLOCK_BYTES / 2 ? end - begin : BLOCK_BYTES / 2;
        const std::int64_t got = read_ahead(image, begin, want, &p, &err);
        if (got < 0)
            return err;
        layout_feed(layout, begin, p, static_cast<std::uint64_t>(got));
        if (!layout.parsed) {
            // An image shorter than the head.
            layout_parse(layout);
            layout_feed(layout, 0, layout.head, layout.head_len);
        }
        const std::uint64_t last = begin;
        if (got == 0 || !next_wanted(layout, image.size, &begin, &end) || begin == last)
            break;
    }
    layout_finish(layout, image.size, static_cast<std::uint64_t>(settings.sector_size));
    return 0;
}


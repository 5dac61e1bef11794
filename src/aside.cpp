// The GPT backup table's ranges set aside in a zero run, as the layout names them.
#include "aside.h"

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

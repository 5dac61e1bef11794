// Which parts of the image the scan brought into memory: the chunks looked at ahead of the scan,
// remembered until it has passed them. Free of system calls.
#include "pagekeep.h"

void keep_setup(PageKeep& k, KeepMode mode, std::uint64_t size, std::uint64_t readahead)
{
    k = PageKeep{};
    k.mode = mode;
    k.end = size;
    // Read-ahead after sequential reads fills up to four times the device's setting ahead (twice
    // the window, doubled for sequential files); what lies within it may be the kernel's doing.
    const std::uint64_t reach = 4 * (readahead < (1ull << 30) ? readahead : (1ull << 30)) + (8ull << 20);
    if (reach > k.lead)
        k.lead = reach;
    while ((k.lead + k.lag) / k.chunk + 4 > KEEP_SLOTS / 2)
        k.chunk *= 2;
}

void keep_wanted(const PageKeep& k, std::uint64_t at, std::uint64_t n, std::uint64_t* first, std::uint64_t* last)
{
    std::uint64_t from = at, to = at + n;
    if (k.backward)
        from = at > k.lead ? at - k.lead : 0;
    else
        to = to + k.lead;
    if (to > k.end)
        to = k.end;
    *first = *last = 0;
    if (from < to) {
        *first = from / k.chunk;
        *last = (to - 1) / k.chunk + 1;
    }
}

bool keep_known(const PageKeep& k, std::uint64_t index)
{
    for (const KeptChunk& c : k.slots)
        if (c.used && c.index == index)
            return true;
    return false;
}

void keep_add(PageKeep& k, std::uint64_t index, std::uint64_t ours, std::uint64_t at, KeptChunk* evicted)
{
    evicted->used = false;
    int slot = -1;
    std::uint64_t farthest = 0;
    for (int i = 0; i < KEEP_SLOTS; ++i) {
        const KeptChunk& c = k.slots[i];
        if (!c.used) {
            slot = i;
            break;
        }
        const std::uint64_t start = c.index * k.chunk;
        const std::uint64_t distance = start > at ? start - at : at - start;
        if (slot < 0 || distance > farthest) {
            slot = i;
            farthest = distance;
        }
    }
    if (k.slots[slot].used)
        *evicted = k.slots[slot];
    k.slots[slot] = KeptChunk{index, ours, true};
}

bool keep_take_passed(PageKeep& k, std::uint64_t at, std::uint64_t n, bool every_chunk, KeptChunk* passed)
{
    for (KeptChunk& c : k.slots) {
        if (!c.used)
            continue;
        const bool behind = k.backward ? c.index * k.chunk >= at + k.lag : (c.index + 1) * k.chunk + k.lag <= at + n;
        if (every_chunk || behind) {
            *passed = c;
            c.used = false;
            return true;
        }
    }
    return false;
}

bool keep_next_run(const PageKeep& k, const KeptChunk& c, int* g, std::uint64_t* off, std::uint64_t* len)
{
    int from = *g;
    while (from < KEEP_GRANULES && (c.ours >> from & 1) == 0)
        ++from;
    int to = from;
    while (to < KEEP_GRANULES && (c.ours >> to & 1) != 0)
        ++to;
    *g = to;
    const std::uint64_t granule = k.chunk / KEEP_GRANULES;
    *off = c.index * k.chunk + static_cast<std::uint64_t>(from) * granule;
    *len = static_cast<std::uint64_t>(to - from) * granule;
    return from < to && *off < k.end;
}

namespace {

// One question about a chunk: its granules [g0, g1) from its first byte base, up to limit.
struct ChunkQuestion {
    std::uint64_t base, limit, granule, page;
    CachedPages count;
    void* context;
};

}  // namespace

// Sets in *ours the bits of the granules [g0, g1) that are not in memory at all, halving the
// range where part of it is; false when the count fails.
static bool ask_granules(const ChunkQuestion& q, int g0, int g1, std::uint64_t* ours)
{
    const std::uint64_t off = q.base + static_cast<std::uint64_t>(g0) * q.granule;
    std::uint64_t end = q.base + static_cast<std::uint64_t>(g1) * q.granule;
    if (end > q.limit)
        end = q.limit;
    const std::int64_t cached = q.count(q.context, off, end - off);
    if (cached < 0)
        return false;
    const std::uint64_t pages = (end + q.page - 1) / q.page - off / q.page;
    if (cached == 0) {
        for (int g = g0; g < g1; ++g)
            *ours |= 1ull << g;
        return true;
    }
    if (static_cast<std::uint64_t>(cached) >= pages || g1 - g0 == 1)
        return true;
    const int mid = g0 + (g1 - g0) / 2;
    return ask_granules(q, g0, mid, ours) && ask_granules(q, mid, g1, ours);
}

bool keep_ask_chunk(const PageKeep& k, std::uint64_t index, std::uint64_t page, CachedPages count, void* context,
                    std::uint64_t* ours)
{
    *ours = 0;
    const std::uint64_t base = index * k.chunk;
    if (base >= k.end)
        return true;
    const std::uint64_t limit = base + k.chunk < k.end ? base + k.chunk : k.end;
    const std::uint64_t granule = k.chunk / KEEP_GRANULES;
    const int granules = static_cast<int>((limit - base + granule - 1) / granule);
    const ChunkQuestion q{base, limit, granule, page, count, context};
    return ask_granules(q, 0, granules, ours);
}

// The byte test (portable and AVX2, chosen at run time) and the zero-run tracker.
#include "zerorun.h"

#include <cstring>

// The byte test: 128 bytes at a time with wide words, from the end towards the start, so that
// a block of data is left at its first chunk from the end and only trailing empty bytes are
// read through. Then the last differing byte is found inside the chunk that held it.
__attribute__((always_inline)) static inline std::size_t last_data_body(const unsigned char* p, std::size_t n,
                                                                       unsigned char pad)
{
    typedef std::uint64_t words __attribute__((vector_size(32)));
    const std::uint64_t w = 0x0101010101010101ull * pad;
    const words pattern = {w, w, w, w};
    std::size_t end = n;
    while (end >= 128) {
        const unsigned char* q = p + end - 128;
        words a, b, c, d;
        std::memcpy(&a, q, 32);
        std::memcpy(&b, q + 32, 32);
        std::memcpy(&c, q + 64, 32);
        std::memcpy(&d, q + 96, 32);
        words x = ((a ^ pattern) | (b ^ pattern)) | ((c ^ pattern) | (d ^ pattern));
        if ((x[0] | x[1] | x[2] | x[3]) != 0)
            break;
        end -= 128;
    }
    while (end > 0 && p[end - 1] == pad)
        --end;
    return end;
}

static std::size_t last_data_portable(const unsigned char* p, std::size_t n, unsigned char pad)
{
    return last_data_body(p, n, pad);
}

// Wide vectors on Windows need a stack aligned to 32 bytes, which MinGW does not promise.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define SECTRAIL_AVX2 1
__attribute__((target("avx2"))) static std::size_t last_data_avx2(const unsigned char* p, std::size_t n,
                                                                   unsigned char pad)
{
    return last_data_body(p, n, pad);
}
#endif

const LastDataVariant* last_data_variants(std::size_t* count)
{
    static LastDataVariant variants[] = {
        {"portable", last_data_portable, true},
#ifdef SECTRAIL_AVX2
        {"avx2", last_data_avx2, false},
#endif
    };
#ifdef SECTRAIL_AVX2
    __builtin_cpu_init();
    variants[1].usable = __builtin_cpu_supports("avx2");
#endif
    *count = sizeof variants / sizeof variants[0];
    return variants;
}

// The fastest build that this processor runs, chosen at the first call.
static std::size_t last_data_pick(const unsigned char* p, std::size_t n, unsigned char pad);
static std::size_t (*last_data_best)(const unsigned char*, std::size_t, unsigned char) = last_data_pick;

static std::size_t last_data_pick(const unsigned char* p, std::size_t n, unsigned char pad)
{
    std::size_t count = 0;
    const LastDataVariant* variants = last_data_variants(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (variants[i].usable)
            last_data_best = variants[i].fn;
    return last_data_best(p, n, pad);
}

std::size_t last_data(const unsigned char* p, std::size_t n, unsigned char pad)
{
    return last_data_best(p, n, pad);
}

static void raise_to(std::uint64_t& value, std::uint64_t to)
{
    if (to > value)
        value = to;
}

// Offset just past the last byte of [from, to) that differs from the pad byte, or 0, for the
// bytes at p that start at offset off; p == nullptr means zero bytes (a hole).
static std::uint64_t part_end(const ZeroRun& run, std::uint64_t off, const unsigned char* p, std::uint64_t from,
                              std::uint64_t to)
{
    if (from >= to)
        return 0;
    if (p == nullptr)
        return run.pad != 0 ? to : 0;
    std::size_t last = last_data(p + (from - off), static_cast<std::size_t>(to - from), run.pad);
    return last != 0 ? from + last : 0;
}

static std::uint64_t min64(std::uint64_t a, std::uint64_t b)
{
    return a < b ? a : b;
}

static std::uint64_t max64(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a : b;
}

bool zerorun_sets_aside(const ZeroRun& run)
{
    for (const AsideRange& r : run.aside)
        if (r.begin < r.end)
            return true;
    return false;
}

// Feeds n bytes at off (p == nullptr: zero bytes). Each byte is looked at once at most, from the
// top down: the part above the highest range set aside, then that range, then the part below
// it, and so on; data outside every range ends the look, as nothing below it can matter.
static void feed(ZeroRun& run, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    const std::uint64_t end = off + n;
    raise_to(run.length, end);
    // The ranges that meet the piece, highest first.
    AsideRange* met[ASIDE_RANGES];
    int count = 0;
    for (AsideRange& r : run.aside) {
        if (r.begin >= r.end || r.end <= off || r.begin >= end)
            continue;
        int at = count++;
        for (; at > 0 && met[at - 1]->begin < r.begin; --at)
            met[at] = met[at - 1];
        met[at] = &r;
    }
    std::uint64_t top = end;
    for (int i = 0; i < count; ++i) {
        AsideRange& r = *met[i];
        if (std::uint64_t hi = part_end(run, off, p, max64(off, r.end), top); hi != 0) {
            raise_to(run.data_end, hi);
            raise_to(run.aside_data_end, hi);
            return;
        }
        const std::uint64_t from = max64(off, r.begin);
        if (std::uint64_t mid = part_end(run, off, p, from, min64(top, r.end)); mid != 0) {
            raise_to(r.data_end, mid);
            raise_to(run.data_end, mid);
        }
        top = from;
    }
    std::uint64_t lo = part_end(run, off, p, off, top);
    raise_to(run.data_end, lo);
    raise_to(run.aside_data_end, lo);
}

void zerorun_feed(ZeroRun& run, const unsigned char* p, std::size_t n)
{
    feed(run, run.length, p, n);
}

void zerorun_feed_at(ZeroRun& run, std::uint64_t off, const unsigned char* p, std::size_t n)
{
    feed(run, off, p, n);
}

void zerorun_feed_zeros_at(ZeroRun& run, std::uint64_t off, std::uint64_t n)
{
    feed(run, off, nullptr, n);
}

std::uint64_t zerorun_result(const ZeroRun& run, std::uint64_t data_end)
{
    const std::uint64_t size = run.sector_size;
    const std::uint64_t sectors = run.length / size + (run.length % size != 0);
    const std::uint64_t k = data_end / size + (data_end % size != 0);
    return k < sectors ? k : NO_RUN;
}

std::uint64_t zerorun_finish(ZeroRun& run)
{
    return zerorun_result(run, run.data_end);
}

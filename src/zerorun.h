// Finding where the trailing run of empty sectors of a window starts, fed the window's bytes.
// Free of I/O: the scan feeds it, and so can a test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

// Offset just past the last of the n bytes at p that differs from pad; 0 when all equal it.
std::size_t last_data(const unsigned char* p, std::size_t n, unsigned char pad);

// One build of the byte test, for tests and benchmarks that run each directly.
struct LastDataVariant {
    const char* name;                                                // "portable", "avx2"
    std::size_t (*fn)(const unsigned char*, std::size_t, unsigned char);
    bool usable;                                                     // this processor runs it
};

// Every build of the byte test in this binary; *count gets their number.
const LastDataVariant* last_data_variants(std::size_t* count);

// Byte ranges that the zero run can set aside: a GPT backup table and copies of it.
constexpr int ASIDE_RANGES = 3;

// Bytes [begin, end) set aside, and what they held; none when begin == end.
struct AsideRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t data_end = 0;  // just past the last byte fed in the range that differs from pad
};

// What the window's bytes fed so far say. Sector k covers the window's bytes
// [k * sector_size, (k + 1) * sector_size); a partial last sector counts as a sector. A sector
// is empty when all its bytes equal pad. The trailing run of empty sectors starts at the sector
// just past the last byte that differs from pad, unless that is past the last sector.
struct ZeroRun {
    std::uint64_t sector_size;         // bytes per sector, positive
    unsigned char pad = 0;             // value of the bytes of empty space
    std::uint64_t length = 0;          // bytes of the window fed: the furthest end of anything fed
    std::uint64_t data_end = 0;        // just past the last byte that differs from pad; 0 if none
    AsideRange aside[ASIDE_RANGES] = {};  // ranges set aside, apart from each other (see above)
    std::uint64_t aside_data_end = 0;  // data_end leaving out the bytes of every range set aside
};

// True when run sets a range aside.
bool zerorun_sets_aside(const ZeroRun& run);

// Feeds the next n bytes of the window, in order.
void zerorun_feed(ZeroRun& run, const unsigned char* p, std::size_t n);

// Feeds the n bytes of the window at offset off; pieces may come in any order.
void zerorun_feed_at(ZeroRun& run, std::uint64_t off, const unsigned char* p, std::size_t n);

// Feeds n zero bytes at offset off (a hole), in any order.
void zerorun_feed_zeros_at(ZeroRun& run, std::uint64_t off, std::uint64_t n);

// First sector of the trailing empty run of a window of run.length bytes whose data ends at
// data_end, or NO_RUN.
std::uint64_t zerorun_result(const ZeroRun& run, std::uint64_t data_end);

// The first sector of the trailing empty run of what was fed, or NO_RUN.
std::uint64_t zerorun_finish(ZeroRun& run);

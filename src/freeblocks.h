// The free space of the copy's file systems, whatever their kind: the places of the file systems
// of a layout walked, each one's kind found by its first bytes and asked for its free runs
// (src/fs/), what each listing came to kept for the lines, and the runs punched as holes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/kind.h"
#include "layout.h"
#include "platform.h"

// Bytes read from a file system's start to know its kind (a swap area's first page may be
// 64 KiB).
constexpr std::size_t FS_HEAD_BYTES = 65536;

// No partition, for the checked and skip arguments of punch_free_blocks.
constexpr int NO_PARTITION = -1;

// What listing one file system's free runs came to.
struct FreeOutcome {
    int number = 0;               // its partition (0: the file system without a table)
    FsKind kind = FsKind::none;   // its kind, as the report names it
    FreeListing listing;          // how it ended; listing.bytes: the bytes left out
};

// The outcomes of the file systems of one copy, in the order of their partitions (bounded: past
// FREE_OUTCOMES, the file systems are still listed but not told of).
constexpr int FREE_OUTCOMES = 256;
struct FreeOutcomes {
    int count = 0;
    FreeOutcome fs[FREE_OUTCOMES];
};

// Adds outcome to outcomes, where there is room.
void add_outcome(FreeOutcomes& outcomes, const FreeOutcome& outcome);

// Calls visit(context, number, begin, limit) for the place of each file system that layout (as
// finished) gives in an image of length bytes: each partition's start, of the partitions that
// end within length, with its bytes as limit, or without a table the one at byte 0 (number 0),
// with length as limit; partition number skip (0: the one without a table; NO_PARTITION: none)
// is left out. Stops when visit returns false.
using PlaceVisit = bool (*)(void* context, int number, std::uint64_t begin, std::uint64_t limit);
void walk_places(const Layout& layout, std::uint64_t length, int skip, PlaceVisit visit, void* context);

// Lists to sink the free runs of the file system whose bytes source gives, of the first kind in
// the table that lists free runs and knows its first bytes (read through source.bytes); *kind
// gets that kind (none: no such kind there, and nothing is listed: not_kind).
FreeListing list_free_runs(const FsSource& source, FreeRunSink sink, void* context, FsKind* kind);

// What punching came to.
struct Punched {
    std::uint64_t bytes = 0;  // bytes of free runs punched
    int error = 0;            // 0, or the error code that stopped it
    int filesystems = 0;      // file systems whose free runs were punched
    int not_clean = 0;        // file systems left as they are: not clean, or damaged
};

// Punches the free runs of every file system of the copy open as writer whose kind lists them
// (src/fs/), whose bytes path names too (for the kinds read through a library; /proc/self/fd/N
// for a copy without a name), of length bytes with this finished layout, at the places
// walk_places gives. Partition number checked (0: the one without a table) has just been checked
// by e2fsck; skip is left out (both may be NO_PARTITION). Each listing's outcome is added to
// outcomes (nullptr: not kept). Stops at the first error; EOPNOTSUPP from punch_hole writes zeros
// over the run with zero_fill, else punches nothing and is no error.
Punched punch_free_blocks(ImageWriter& writer, const char* path, const Layout& layout, std::uint64_t length,
                          int checked, int skip, FreeOutcomes* outcomes = nullptr, bool zero_fill = false);

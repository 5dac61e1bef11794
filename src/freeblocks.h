// The free space of the copy's file systems punched as holes: kind-independent, it walks the
// copy's partitions and asks each one's kind (src/fs/) for its free runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"
#include "platform.h"

// Bytes read from a file system's start to know its kind.
constexpr std::size_t FS_HEAD_BYTES = 4096;

// No partition, for the checked and skip arguments of punch_free_blocks.
constexpr int NO_PARTITION = -1;

// What punching came to.
struct Punched {
    std::uint64_t bytes = 0;  // bytes of free runs punched
    int error = 0;            // 0, or the error code that stopped it
    int filesystems = 0;      // file systems whose free runs were punched
    int not_clean = 0;        // file systems left as they are: not clean, or damaged
};

// Punches the free runs of every file system of the copy open as writer whose kind lists them
// (src/fs/), whose bytes path names too (for the kinds read through a library; /proc/self/fd/N
// for a copy without a name), of length bytes with this finished layout: each one that starts at a partition's start and fits in it, of the
// partitions that end within length, or without a table the one at byte 0. Partition number
// checked (0: the one without a table) has just been checked by e2fsck; skip is left out (both
// may be NO_PARTITION). Stops at the first error; EOPNOTSUPP from punch_hole punches nothing
// and is no error.
Punched punch_free_blocks(ImageWriter& writer, const char* path, const Layout& layout, std::uint64_t length,
                          int checked, int skip);

// A file system's free space as runs of bytes: where the bytes of a file system are read from,
// and the runs merged as they come, for the readers of each kind. Free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives one run of free bytes [begin, end), counted from the file system's first byte; runs
// come ascending and merged. Returns 0 to go on, or an error code that stops the listing.
using FreeRunSink = int (*)(void* context, std::uint64_t begin, std::uint64_t end);

// Reads the n bytes at offset off, counted from a file system's first byte, into buf. Returns 0,
// or an error code (EIO when fewer than n bytes are there).
using FsRead = int (*)(void* context, std::uint64_t off, unsigned char* buf, std::size_t n);

// The bytes of one file system, as its reader reads them.
struct FsBytes {
    void* context = nullptr;
    FsRead read = nullptr;
    std::uint64_t size = 0;  // bytes it may take: its partition's, or the image's without a table
};

// Reads the boot sector at fs's first byte into s (512 bytes). Returns 0, an error code, or
// ENOENT when fs is shorter than a sector.
int read_boot_sector(const FsBytes& fs, unsigned char* s);

// The merged runs under way: the one pending, and where they go.
struct RunMerge {
    std::uint64_t begin = 0;   // the pending run [begin, end); none when equal
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;   // bytes given to the sink so far
    FreeRunSink sink = nullptr;
    void* context = nullptr;
};

// Adds the free bytes [begin, end), at or past every run added before: merged with the pending
// run where they touch it, else that one goes to the sink. Returns 0 or the sink's error code.
int run_add(RunMerge& merge, std::uint64_t begin, std::uint64_t end);

// Gives the pending run to the sink. Returns 0 or the sink's error code.
int run_flush(RunMerge& merge);

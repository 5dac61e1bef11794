// Leaving the system's page cache as the scan found it: which parts of the image the scan brought
// into memory, so that the platform layer drops them once the scan has passed them, and keeps
// what was there before. Free of system calls, so that every build tests it; the platform layer
// asks the system and drops.
#pragma once

#include <cstdint>

// Chunks of the image looked at ahead of the scan and remembered until it has passed them.
constexpr int KEEP_SLOTS = 64;
// Granules a chunk is split into, one bit each of a chunk's mask.
constexpr int KEEP_GRANULES = 64;

// How the platform layer tells what was in memory before the scan.
enum class KeepMode {
    off,     // it can't tell: nothing is dropped
    ask,     // it asks how much of a range is in memory before the scan reaches it (cachestat)
    nowait,  // it reads from memory only (RWF_NOWAIT) until a block is not there ...
    cold,    // ... and from then on takes every block read as brought in by the scan
};

// One chunk looked at: which of its granules the scan brings in.
struct KeptChunk {
    std::uint64_t index = 0;  // chunk number: bytes [index * chunk, (index + 1) * chunk)
    std::uint64_t ours = 0;   // bit g: granule g was not in memory before, so it is dropped
    bool used = false;        // the slot holds a chunk
};

// What is known of the image's pages, in offsets of the file or device.
struct PageKeep {
    KeepMode mode = KeepMode::off;
    bool backward = false;              // the scan goes from the end towards the start
    std::uint64_t end = 0;              // the file's or device's size: nothing is looked at past it
    std::uint64_t chunk = 4ull << 20;   // bytes a chunk (KEEP_GRANULES granules)
    std::uint64_t lead = 16ull << 20;   // bytes looked at ahead of a read, beyond the read-ahead
    std::uint64_t lag = 8ull << 20;     // bytes behind a read before its chunks are dropped
    KeptChunk slots[KEEP_SLOTS];
};

// Sets up k for a file or device of size bytes whose system reads ahead up to readahead bytes
// (0 when unknown): the lead passes the read-ahead's reach, and chunks grow so that lead and
// lag fit in the slots.
void keep_setup(PageKeep& k, KeepMode mode, std::uint64_t size, std::uint64_t readahead);

// The chunks [*first, *last) that must be looked at before bytes [at, at + n) are read:
// the read and the lead ahead of it in the scan's direction, within the image.
void keep_wanted(const PageKeep& k, std::uint64_t at, std::uint64_t n, std::uint64_t* first, std::uint64_t* last);

// True when chunk index has been looked at and is remembered.
bool keep_known(const PageKeep& k, std::uint64_t index);

// Remembers chunk index with its mask, near the read at offset at. When every slot is taken, the
// chunk farthest from at makes room: it is returned in *evicted (used true) to be dropped.
void keep_add(PageKeep& k, std::uint64_t index, std::uint64_t ours, std::uint64_t at, KeptChunk* evicted);

// Takes out the next remembered chunk that lies more than the lag behind a read of [at, at + n)
// into *passed; false when there is none. With every_chunk, takes out any chunk (the image is
// closed).
bool keep_take_passed(PageKeep& k, std::uint64_t at, std::uint64_t n, bool every_chunk, KeptChunk* passed);

// The next run of granules set in a chunk's mask at or after granule *g: its bytes
// [*off, *off + *len), clipped to the image's end; false when there are no more. Moves *g past it.
bool keep_next_run(const PageKeep& k, const KeptChunk& c, int* g, std::uint64_t* off, std::uint64_t* len);

// Counts the pages of [off, off + len) that the system holds in memory, or -1 when it can't tell.
using CachedPages = std::int64_t (*)(void* context, std::uint64_t off, std::uint64_t len);

// The mask of granules of chunk index that are not in memory at all, asking count as little as
// it can: a whole chunk in memory, or none of it, takes one question. A granule partly in memory
// is kept. Returns false when count can't tell.
bool keep_ask_chunk(const PageKeep& k, std::uint64_t index, std::uint64_t page, CachedPages count, void* context,
                    std::uint64_t* ours);

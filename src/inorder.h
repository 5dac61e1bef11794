// The compressed copy's bytes in the order of its stream. The copy is fed at ascending offsets,
// with holes between, and some of its bytes are known only at its end (a GPT's new backup table
// and head, the cut), while a stream can't be rewritten. So the first HEAD_FRAME_BYTES are held
// for a frame of their own, written last; a run of empty bytes is held as a count until data
// follows it, or until the end, where it ends at the cut; and the bytes of the ranges that the
// zero run sets aside (a GPT backup table and its copies) are held until data follows them.
// Free of I/O: the bytes go to a sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"
#include "zerorun.h"

// Bytes of the copy's start held for the head frame: the MBR and a GPT header in LBAs of up to
// 4096 bytes, where the end of a cut writes.
constexpr std::size_t HEAD_FRAME_BYTES = 8192;

// Where the bytes past the head frame go, in order: n bytes at p, or n bytes of value.
struct Sink {
    void* context = nullptr;
    int (*write)(void* context, const unsigned char* p, std::size_t n) = nullptr;
    int (*fill)(void* context, unsigned char value, std::uint64_t n) = nullptr;
};

// Bytes of the stream kept as they were passed on, from where late writes may come: a GPT
// backup table and the LBA before it.
constexpr std::size_t RECENT_BYTES = TAIL_BYTES + 4096;

// Most ranges of late writes: a GPT backup table and the writes to the head.
constexpr int LATE_EXTENTS = 1 + HEAD_EDITS;

// The writes of the copy's end: the byte ranges [begin, end) that they touch, and overlay, which
// writes into out the late bytes among [at, at + n) and leaves the others.
struct LateWrites {
    int count = 0;
    std::uint64_t begin[LATE_EXTENTS] = {};
    std::uint64_t end[LATE_EXTENTS] = {};
    const void* context = nullptr;
    void (*overlay)(const void* context, std::uint64_t at, std::size_t n, unsigned char* out) = nullptr;
};

// The state of one copy's ordering.
struct InOrder {
    Sink sink;
    unsigned char pad = 0;                    // value of the bytes of empty space
    unsigned char head[HEAD_BYTES];           // the copy's bytes [0, HEAD_BYTES) as fed (holes 0)
    std::uint64_t head_end = 0;               // just past the last of them fed
    bool released = false;                    // those past the head frame went on, once the
                                              //   ranges set aside among them were known
    std::uint64_t sent = HEAD_FRAME_BYTES;    // the sink has the bytes [HEAD_FRAME_BYTES, sent)
    std::uint64_t pad_end = HEAD_FRAME_BYTES; // held bytes [sent, pad_end) are pad bytes, those
                                              //   after them zero (holes), but for the ranges
    AsideRange aside[ASIDE_RANGES] = {};      // the ranges set aside, as last fed
    unsigned char held[ASIDE_RANGES][TAIL_BYTES];  // the bytes fed in each range, from its begin
    std::uint64_t held_end[ASIDE_RANGES] = {};     // of them, bytes up to the last one fed
    std::uint64_t keep_from = UINT64_MAX;     // the bytes passed on from here on are kept:
    unsigned char recent[RECENT_BYTES];       //   byte at in recent[at % RECENT_BYTES],
    std::uint64_t recent_from = 0;            //   for those of [recent_from, recent_end)
    std::uint64_t recent_end = 0;
};

// Starts the ordering of a new copy whose empty space is bytes of pad.
void inorder_start(InOrder& order, const Sink& sink, unsigned char pad);

// Keeps the last RECENT_BYTES passed on from offset at on (UINT64_MAX: none): where a late
// write may lie over bytes that were data during the scan (a copy of the GPT backup table that a
// stopped cut left right after the data, found only at the end), which it must leave as they are.
void inorder_keep_from(InOrder& order, std::uint64_t at);

// Feeds the n bytes at p at offset off of the copy; offsets ascend from one call to the next.
// aside: the zero run's ranges set aside as they stand. Returns 0 or the sink's error code.
int inorder_feed(InOrder& order, const AsideRange* aside, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Ends the copy at length bytes, with the late writes late: passes on the bytes held, the late
// ones among them, and up to length, then writes into head its first min(length,
// HEAD_FRAME_BYTES) bytes and their number into *head_n. aside: the ranges set aside in the end.
// Returns 0, the sink's error code, or EIO when data lies past length, or a late write among
// bytes already passed on would change them (or they were not kept), which the cut never makes.
int inorder_finish(InOrder& order, const AsideRange* aside, std::uint64_t length, const LateWrites& late,
                   unsigned char* head, std::size_t* head_n);

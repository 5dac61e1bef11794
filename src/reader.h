// The reading steps that the forward scan (scan.h) and the backward one (backward.h) share:
// the state of a scan, reading one block of the image, and passing the bytes read on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "layout.h"
#include "meter.h"
#include "platform.h"
#include "settings.h"
#include "zerorun.h"

// A read that must start and end at multiples of an alignment (raw disks on Windows).
struct AlignedRead {
    std::uint64_t from;  // offset to read at, a multiple of the alignment
    std::uint64_t skip;  // bytes read before the ones wanted
    std::uint64_t len;   // bytes to read: a multiple of the alignment, at most BLOCK_BYTES
};

// How to read want bytes at pos where reads must be aligned to align bytes (1: no alignment).
AlignedRead plan_aligned_read(std::uint64_t pos, std::uint64_t want, std::uint64_t align);

// Where -out's bytes go as the scan reads them: feed(context, aside, layout, off, p, n) gets the
// n bytes at p, at offset off of the window, that may hold data, with the zero run's ranges set
// aside and the partition table as read so far (nullptr: none). It returns 0 or an error code.
struct CopySink {
    void* context = nullptr;
    int (*feed)(void* context, const AsideRange* aside, const Layout* layout, std::uint64_t off,
                const unsigned char* p, std::uint64_t n) = nullptr;  // nullptr: no copy
};

// State of one scan, forwards or backwards.
struct Scan {
    ImageFile& image;    // the image, open for reading
    std::uint64_t pos;   // offset in the image of the next byte to be read (not for streams)
    std::uint64_t left;  // bytes of the window still to be read; UINT64_MAX without a window end
    ZeroRun run;         // what the window's bytes so far say
    Meter& meter;        // the progress meter
    std::FILE* out;      // where the meter prints
    Layout* layout;      // the partition-table reader when the window is the whole image, or none
    CopySink copy;       // -out: where the window's bytes go, or none
};

// Outcome of reading part of the window.
enum class Read { more, end, failed };

// Reports the read error err, after ending the progress line; nothing when a stop request
// interrupted the read.
void report_read_error(Scan& scan, int err);

// Passes n bytes at offset off of the window (p == nullptr: a hole) to the layout reader, the
// zero run and the copy's sink. Once the partition table is known, a GPT backup table still to come is
// set aside. False after reporting that the copy's write failed.
bool feed(Scan& scan, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Reads up to want bytes of the image at scan.pos into the block buffer; *data gets where they
// start in it and *at_end whether the input ended before them. Where reads must be aligned
// (raw disks), whole aligned sectors are read and the bytes wanted taken out of them.
std::int64_t read_block(Scan& scan, std::size_t want, const unsigned char** data, bool* at_end, int* err);

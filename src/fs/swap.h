// The contents of Linux swap areas, free as a whole but for their first page, as a run of
// bytes; and the hibernation images that make them not free. Reads only through FsBytes.
#pragma once

#include "fs/free.h"
#include "fs/listing.h"

// "swap" when a swap area's signature ("SWAPSPACE2") or a hibernation image's is at the end of
// fs's first page (of 4096 to 65536 bytes), else nullptr.
const char* swap_recognise(const FsBytes& fs);

// Gives sink the swap area at fs's first byte past its first page, up to its last page's end,
// as one run. Nothing is given unless the first page ends in "SWAPSPACE2" (a hibernation image's
// signature there: hibernated; none: not_kind), its header is sound (version 1, at least one
// page past the first, a count of bad pages that fits: else bad_map), and its pages fit in
// fs.size (else too_big).
FreeListing swap_free_runs(const FsBytes& fs, FreeRunSink sink, void* context);

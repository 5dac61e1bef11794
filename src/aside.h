// The GPT backup table's bytes, and the copies of it that a stopped cut may leave, set aside in a
// zero run: the scan counts them apart, and a compressed copy holds them until its end.
#pragma once

#include <cstdint>

#include "layout.h"
#include "zerorun.h"

// Sets aside in run, whose first fed bytes have been fed already, the bytes of the GPT backup
// table that layout names and of the places where a stopped cut may have left a copy of it
// (range 0 and the ranges after it), those not set aside yet. Bytes fed already are counted
// again from the head when a range starts among them; past the head they are no longer at
// hand, and that range is not set aside.
void set_backup_aside(ZeroRun& run, const Layout& layout, std::uint64_t fed);

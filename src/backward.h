// -tailfirst: reading a file's or device's window from its end, stopping at the last data.
#pragma once

#include "reader.h"

// Scans a file's or device's window from its end (from scan.pos on, at most scan.left bytes,
// up to the image's end), skipping the holes of a sparse file when holes is true. Reads the
// partition table from the first sectors first, when the scan reads one.
Read read_tail_first(Scan& scan, bool holes);

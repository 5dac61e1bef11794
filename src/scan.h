// The forward scan: reaching the window of the open image and reading it from the start, plain
// or skipping the holes of a sparse file. Reading from the end is in backward.h, the reading
// steps both share in reader.h; the run that opens the image and reports is in run.h.
#pragma once

#include <cstdio>

#include "layout.h"
#include "meter.h"
#include "platform.h"
#include "reader.h"
#include "report.h"
#include "settings.h"

// Reads the window of the open image and finds its trailing zero run; when the window is the
// whole image, layout reads its partition table too, whatever the pad byte, and with -out copy
// (its feed nullptr: none) gets the window's bytes. The copy of a window needs its layout as well: the
// image's table for a window at the image's start, else only a file system at the window's
// first byte. Reads from the end with -tailfirst, where it can. Sets the meter's start and
// expected size and runs its update step, printing on out; failures are reported as they happen,
// and the result's status says so. Prints no report.
ScanResult scan_image(ImageFile& image, const Settings& settings, Layout& layout, CopySink copy, Meter& meter,
                      std::FILE* out);

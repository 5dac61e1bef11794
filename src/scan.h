// The image scan: opening the image, its window, and reading it from the start, plain or
// skipping the holes of a sparse file. Reading from the end is in backward.h, the reading
// steps both share in reader.h, the report in report.h.
#pragma once

#include "errors.h"
#include "settings.h"

// Scans the image at path ("-" is the standard input), prints the report and writes the
// result file. Returns an exit status: EXIT_OK, EXIT_FAILED, or 128 + the stopping signal.
int check(const char* path, const Settings& settings);

// One run of the tool on an image: open, scan, report, then the cut or the copy's end, then
// the result file, each a step in a file of its own below this one.
#pragma once

#include "errors.h"
#include "settings.h"

// Scans the image at path ("-" is the standard input), prints the report, cuts the image with
// -cut or finishes the copy with -out, and writes the result file. Returns an exit status:
// Exit::ok, Exit::usage (a refused -cut or -out), Exit::failed, or Exit::stopped.
Exit check(const char* path, const Settings& settings);

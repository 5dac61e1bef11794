// -zerofree: the free space of the copy's file systems left out of it. For a file or a device,
// their maps are read ahead of the scan into a bounded list of the image's byte ranges, which the
// router of the scan's bytes never passes on (a hole in a plain copy, zeros in a compressed one);
// for a stream, the plain copy is punched after the scan from its own bytes. Then one line for
// each file system whose free space was left out, or a warning for one copied as it is.
#pragma once

#include <cstdint>

#include "errors.h"
#include "freeblocks.h"
#include "layout.h"
#include "out.h"
#include "platform.h"
#include "reader.h"
#include "settings.h"

// Ranges of the image at most in the list that the maps read ahead go into (16 bytes each). A
// file system whose runs don't all fit has the ones past the list copied as they are.
constexpr int FREE_RANGES = 65536;

// One run's free space under way.
struct ZeroFree {
    bool ahead = false;       // the maps were read ahead: the router leaves their ranges out
    CopySink inner;           // where the router passes the bytes it does not leave out
    FreeOutcomes outcomes;    // what listing each file system came to, for the lines
};

// Before the scan of a file or device (nothing for a stream): reads the image's table into layout
// (which the scan reads again from its start), then the free runs of each file system of it but
// partition skip (0: the one without a table; NO_PARTITION: none) from the image at path, into
// the list of ranges. Returns Exit::ok, or Exit::failed (or Exit::stopped) after reporting
// why: a read of the image failed.
Exit zerofree_ahead(ZeroFree& free, ImageFile& image, const char* path, const Settings& settings, Layout& layout,
                   int skip);

// The router of the scan's bytes: those of the ranges read ahead are left out, the rest go to
// inner.
CopySink zerofree_sink(ZeroFree& free, CopySink inner);

// After the copy is cut to length bytes with layout (nullptr: none): for a stream, the free runs
// of the file systems of the plain copy (out.file; nothing without one) punched (zeros written
// where its file system can't punch holes), but partition skip's, after a line that names the step (with the progress line on; failures then start with
// failed); then, with the outcome shrunk of the file system that -minimize shrank (kind none:
// none), prints the lines and warnings in the order of the partitions. Returns Exit::ok, or
// Exit::failed (or Exit::stopped) after reporting why.
Exit zerofree_finish(ZeroFree& free, const Settings& settings, CopyOut& out, const Layout* layout,
                    std::uint64_t length, int skip, const FreeOutcome& shrunk, const char* failed);

// The lines and warnings of outcomes, in the order of their partitions, on stdout (free of other
// I/O, for the tests).
void print_free_lines(const FreeOutcomes& outcomes);

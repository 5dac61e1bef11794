// -out: the copy of the window into a new file, fed the bytes that the scan reads, then cut
// where -cut would cut, with a GPT's rebuilt backup table, and named once it is complete. A name
// ending in .gz, .xz or .zst gets the same bytes as a compressed stream (compress.h); the form
// of its output is chosen once, when it is opened (out.h).
#pragma once

#include <cstdint>

#include "cut.h"
#include "out.h"
#include "reader.h"
#include "report.h"
#include "settings.h"

// A copy under way.
struct Copy {
    CopyOut out;                 // its output: the new file, plain or compressed
    const char* path = nullptr;  // its final name
};

// Creates the new file for settings.out, before the image is opened; for a compressed name, at
// the level that settings give. With edited, the copy stays a plain file that the steps after
// the scan may edit in place (copy.out.file) and is compressed only once it is finished. Prints
// why it can't be and returns Exit::usage (its temporary name is taken) or Exit::failed, or Exit::ok.
Exit copy_open(Copy& copy, const Settings& settings, bool edited);

// Where the scan's bytes go for the copy itself: into its output.
CopySink copy_sink(Copy& copy);

// Where the copy of the window that the scan found result of is cut, as plan_for says, but after
// the empty space's start shown (in sectors; NO_RUN: none), which a shrink may have moved from the
// one shown_result gives. Prints the warning of a window that ends inside what it holds.
CutPlan copy_plan(const Settings& settings, const ScanResult& result, std::uint64_t shown);

// Cuts the copy for plan: the length it keeps and a GPT's rebuilt backup table (layout: the
// table as scanned, nullptr for none). Returns Exit::ok, or Exit::failed after reporting why.
Exit copy_cut(Copy& copy, const Layout* layout, const CutPlan& plan);

// Flushes the cut copy, compresses it where its name asks for that and it is not yet, names it
// and prints what it did: its length after plan, of a window of length bytes. Returns Exit::ok,
// or Exit::failed (or Exit::stopped) after reporting why; the copy has no name then.
Exit copy_publish(Copy& copy, const Settings& settings, std::uint64_t length, const CutPlan& plan);

// Closes the copy and its compressed stream's threads; removes the copy unless it has its final
// name.
void copy_close(Copy& copy);

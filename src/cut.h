// -cut: where the image is cut, and the cut itself, done so that the image is a valid disk after
// every step.
#pragma once

#include <cstdint>

#include "errors.h"
#include "layout.h"
#include "platform.h"
#include "report.h"
#include "settings.h"

// Where an image is cut.
struct CutPlan {
    std::uint64_t length = 0;    // the image's new length in bytes; its old one when nothing is cut
    bool gpt = false;            // a GPT backup table is rebuilt, at table_at, before the cut
    std::uint64_t table_at = 0;  // the new backup array's first byte
    bool kept = false;           // gpt: the valid backup table at table_at stays as it is
    bool extended = false;       // an MBR's extended partition is shrunk to end at its last
                                 //   logical partition before the cut (mbr_head_edits)
    bool short_window = false;   // a window's copy: the window ends inside the file system or
                                 //   partitions that it holds
};

// Before the scan, whether -cut could cut the image opened from path as image, so that a cut
// that can't be made is refused before any byte is read. In the order the cut checks them: a
// regular file opened by its path, never a device, a stream or "-" (else prints the usage
// refusal: Exit::usage); no other program has it open for writing (the read lease of
// image_other_writers) nor locked; this user may open it for writing (opened and closed again,
// so that nothing of the tool holds it open for writing during the scan). Returns Exit::ok, or
// Exit::usage or Exit::failed after reporting why. The cut checks all again after the scan.
Exit cut_check(const char* path, ImageFile& image);

// Where to cut an image of length bytes whose empty space starts at sector shown (NO_RUN: none)
// of sector_size bytes: after the data, never inside a partition of layout (nullptr: none read;
// nothing is cut by a protective MBR whose GPT can't be read) nor inside a file system at the
// image's start that has no table, whatever the pad byte, and for a GPT after room for its
// backup table. An MBR's extended partition whose logical partitions are known counts up to its
// last one, and is shrunk to end there when the cut comes before its end. backup_valid says that a valid backup table lies where the primary header names
// it: it is never partly overwritten, and where the new one would start at or before it and
// reach into it, that one is kept and the cut comes right after it. A missing table that fits
// just into the image's end is written there, and the length stays. Free of I/O.
CutPlan plan_cut(std::uint64_t length, std::uint64_t shown, std::uint64_t sector_size, const Layout* layout,
                 bool backup_valid);

// Where the copy of a window of length bytes whose empty space starts at sector shown (NO_RUN:
// none) of sector_size bytes is cut: after the data, and never before the end of a file system
// at the window's first byte nor, for a window at the image's start, of its partitions' entries
// (an MBR's extended partition whole), as layout (nullptr: none read) gives them; each capped at the window's end, where short_window
// says that one reaches past it. No partition table is rewritten. Free of I/O.
CutPlan plan_window(std::uint64_t length, std::uint64_t shown, std::uint64_t sector_size, const Layout* layout);

// Where -cut cuts (and -out cuts its copy, of the window) after the scan that found result.
CutPlan plan_for(const Settings& settings, const ScanResult& result);

// Writes the new GPT backup table for plan (step 3; not where plan keeps the old one) and makes
// the writes of layout_head_edits (step 4): the primary header and the protective MBR entries
// pointed at it, or an MBR's extended partition shrunk, each flushed. Returns 0 or an error code.
int write_table_pieces(ImageWriter& writer, const Layout& layout, const CutPlan& plan);

// Prints where the new GPT backup table of plan was written, if one was.
void print_backup_written(const Settings& settings, const CutPlan& plan);

// True when the state now of the image being cut shows another program's change since the
// state seen at the cut's last look: a size other than size, a lease that held other programs
// off and no longer does, or, unless own_change (the cut's own writes came between), another
// change time. Free of I/O.
bool changed_meanwhile(const WriterState& seen, const WriterState& now, std::uint64_t size, bool own_change);

// Cuts the image at path, scanned as image and still open, after the report of result, and
// prints what it did. The image is closed before its writer opens (a lease needs it closed).
// Refuses, writing nothing, when another program has the image open for writing, or another
// cut of this tool holds it; rolls back when another program changes it before the length is
// set. Returns Exit::ok, or Exit::failed after reporting why.
Exit cut_image(const char* path, ImageFile& image, const Settings& settings, const ScanResult& result);

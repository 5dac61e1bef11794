// -minimize, the shrink job: the last partition's file system found ahead of the copy, its
// bytes routed into a scratch file of their own, shrunk there by its kind's tools (src/fs/), put
// back into the copy without its free runs and the partition table ended with it (the free space
// of the copy's other file systems is zerofree.h's). The deciding part is in shrink.h; these steps call the system
// only through platform.h, and write the copy only through its output (out.h).
#pragma once

#include <cstdint>

#include "layout.h"
#include "out.h"
#include "platform.h"
#include "reader.h"
#include "report.h"
#include "settings.h"
#include "shrink.h"

// One shrink of a copy, from before the scan to the copy's free space.
struct ShrinkJob {
    CopyOut* out = nullptr;           // the copy's output, a plain file (out->file), that gets the
                                      //   window's other bytes
    const char* out_path = nullptr;   // the copy's name, beside which the scratch file is made
    ShrinkTarget target;              // the file system to shrink as found ahead (why not ok:
                                      //   none found, or a stream: found after the scan)
    ImageWriter scratch;              // the scratch file that holds the file system alone
    char scratch_name[PATH_BYTES] = {};  // its name while it has one (a kind whose tools look
                                         //   its path up: NTFS), "" none
    std::uint64_t part_begin = 0;     // the window's bytes [part_begin, part_end) go into the
    std::uint64_t part_end = 0;       //   scratch file, from its first byte; none while equal
    int shrunk = -1;                  // the partition whose file system was shrunk (0: the image
                                      //   without a table), whose free blocks are holes already
    FsKind shrunk_kind = FsKind::none;  // its kind
    std::uint64_t shrunk_free = 0;    // the bytes of its free runs left out when it was put back
};

// True when the tools of a kind that -minimize shrinks are found (find_program): e2fsck and
// resize2fs, or ntfsresize; never on Windows. Which kind needs which is known once the file
// system is found (shrink_find, shrink_run).
bool shrink_tools_found();

// Before the scan of a file or device (nothing for a stream): reads the image's partition table,
// its EBR chain and the start of its last partition into layout (which the scan reads again from
// its start), and finds the file system to shrink into job.target. When there is one, the
// scratch file is made beside the copy of job.out_path and gets that file system's bytes.
// Returns Exit::ok, or Exit::failed (or Exit::stopped) after reporting why: no ext2/3/4 or NTFS
// file system to shrink, the image cut short inside it, its kind's tools missing, or the image
// can't be read.
Exit shrink_find(ShrinkJob& job, ImageFile& image, const Settings& settings, Layout& layout);

// Where the scan's bytes go during the job: those of [part_begin, part_end) into the scratch
// file, the rest into the copy's output.
CopySink shrink_sink(ShrinkJob& job);

// After the scan that found result and its report: the file system to shrink (found now, from
// layout as scanned and the copy's bytes; the one found ahead must be the same) in the scratch
// file, checked and shrunk, put back into the copy, its partition's table entries ended with it
// in the copy and in layout; prints what it did. *empty_start gets where the copy's empty space
// starts now, in sectors (NO_RUN: none), for its cut. Returns Exit::ok, or Exit::failed (or
// Exit::stopped) after reporting why.
Exit shrink_run(ShrinkJob& job, const Settings& settings, Layout& layout, const ScanResult& result,
               std::uint64_t* empty_start);

// Closes the scratch file and removes its name, whatever happened before.
void shrink_close(ShrinkJob& job);

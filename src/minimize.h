// -minimize, the steps: the last partition's ext2/3/4 file system found ahead of the copy, its
// bytes routed into a scratch file of their own, e2fsck and resize2fs run on that file, the
// result put back into the copy and the partition table ended with it. The deciding part is in
// shrink.h; these steps call the system only through platform.h.
#pragma once

#include "copy.h"
#include "layout.h"
#include "platform.h"
#include "report.h"
#include "settings.h"
#include "shrink.h"

// True when e2fsck and resize2fs are found (find_program); never on Windows.
bool shrink_tools_found();

// Before the scan of a file or device (nothing for a stream): reads the image's partition table,
// its EBR chain and the start of its last partition into layout (which the scan reads again from
// its start), and finds the file system to shrink into *target. When there is one, the copy's
// scratch file is made beside it and gets that file system's bytes. Returns EXIT_OK, or
// EXIT_FAILED (or 128 + a stop signal) after reporting why: no ext2/3/4 file system to shrink, or
// the image can't be read.
int shrink_prepare(ImageFile& image, const Settings& settings, Layout& layout, Copy& copy, ShrinkTarget* target);

// After the scan that found result and its report: the file system of target (why not ok: found
// now, from layout as scanned and the copy's bytes) in the scratch file, checked with e2fsck,
// shrunk with resize2fs, put back into the copy, its partition's table entries ended with it in
// the copy and in layout; prints what it did. *shrunk is then result with its data end moved to
// the new end of the partition, for the cut. Returns EXIT_OK, or EXIT_FAILED (or 128 + a stop
// signal) after reporting why.
int shrink_copy(Copy& copy, const Settings& settings, Layout& layout, ShrinkTarget target, const ScanResult& result,
                ScanResult* shrunk);

// The free blocks of the copy's clean ext2/3/4 file systems, but the one shrunk (put back without
// them), made holes once the copy, with this layout (nullptr: none), is cut to length bytes.
// Returns EXIT_OK, or EXIT_FAILED (or 128 + a stop signal) after reporting why.
int punch_copy_free_blocks(Copy& copy, const Settings& settings, const Layout* layout, std::uint64_t length);

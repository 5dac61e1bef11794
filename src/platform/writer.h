// The image opened for writing, to cut it: the checks that it is still the file scanned, the
// lock and the lease that hold other programs off, and its writes, flush and length.
// writer_posix.cpp and writer_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/image.h"

// An image file opened for writing, to cut it.
struct ImageWriter {
    std::intptr_t handle = -1;    // descriptor or HANDLE
    bool held = false;            // other programs' opens of the file wait (Linux: a write lease)
                                  // or fail (Windows: opened without sharing writes)
    std::int64_t sure_until = 0;  // Linux: clock_ms() until which the lease holds them off even
                                  // when broken (the kernel removes it lease-break-time after)
};

// What the path to be written names, compared with the image that was scanned.
enum class WriterFile {
    same,     // the scanned file, with the size and time it had
    changed,  // the scanned file, but its size or time changed since
    other,    // another file, or no regular file
    busy,     // the scanned file, in use: open for writing in another program (Windows), or
              // locked by another cut of this tool
};

// Opens the image at path for reading and writing, without creating or emptying it, and checks
// that it is still the regular file scanned as image, with the same size and time. On Linux it
// takes an exclusive lock of the file (flock), then a write lease where the system grants one
// (none when any other descriptor of the file is open, the image's own included: close it first);
// on Windows it shares reading only. The size and time are checked once the lock and the lease
// are taken. Returns 0 or an error code; *found says what the path names, and nothing is left
// open unless it is the same.
int writer_open(const char* path, const ImageFile& image, ImageWriter* writer, WriterFile* found);

// Whether writer_open would let the image at path be cut, asked before the scan: opens it for
// reading and writing as writer_open does (never creating or emptying it), takes the lock that
// writer_open takes (Linux: flock; Windows: the open itself, which shares reading only), and
// closes it again at once, so that nothing of the tool stays open for writing. Returns 0 or an
// error code (no permission, a read-only file system); *busy says that another program has
// the file open for writing (Windows) or holds a lock of it (Linux).
int writer_probe(const char* path, bool* busy);

// The state of the file that a writer has open, to tell whether another program changed it.
struct WriterState {
    std::uint64_t size = 0;      // bytes
    std::int64_t change_ns = 0;  // status change time (ctime; Windows: ChangeTime), nanoseconds
    bool held = false;           // the writer holds other programs off as it did when opened
                                 // (Linux: its lease is not lost), so none can have written
};

// Looks at the file that writer has open: fstat, and whether its lease still holds. Returns 0
// or an error code.
int writer_state(ImageWriter& writer, WriterState* state);

// Writes the n bytes at p at offset off. Returns 0 or an error code.
int writer_write(ImageWriter& writer, const unsigned char* p, std::size_t n, std::uint64_t off);

// Reads up to n bytes at offset off of the file that writer has open into buf, going on after
// short reads, so that fewer than n bytes come back only at its end. Returns the bytes read, or
// -1 with *err set.
std::int64_t writer_read(ImageWriter& writer, unsigned char* buf, std::size_t n, std::uint64_t off, int* err);

// Flushes what was written to the disk. Returns 0 or an error code.
int writer_flush(ImageWriter& writer);

// Sets the file's length. Returns 0 or an error code.
int writer_set_length(ImageWriter& writer, std::uint64_t length);

// Closes the writer, releasing its lock and lease.
void writer_close(ImageWriter& writer);

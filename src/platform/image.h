// The image, read: opening it, its size, reading it (with the page cache left as the scan found
// it), its holes, read-ahead, and whether it changed or other programs may write it.
// image_posix.cpp and image_win.cpp; image.cpp holds the size rule that both use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pagekeep.h"

// How an image can be read.
enum class InputKind {
    regular,  // a regular file: read at offsets; holes may be looked up
    device,   // a disk or volume: read at offsets
    stream,   // anything else (pipe, FIFO, terminal): read in order only
};

// Size and modification time of a regular file, to tell whether it changed.
struct FileStamp {
    std::uint64_t size = 0;     // bytes
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds from the system's epoch
};

// Which file an open regular file is, whatever path reached it: device and inode on POSIX,
// volume serial number and file index on Windows.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// An open image.
struct ImageFile {
    std::intptr_t handle = -1;       // descriptor or HANDLE
    bool owned = false;              // opened here, so closed by image_close (not the standard input)
    InputKind kind = InputKind::stream;
    std::uint64_t base = 0;          // offset in the file of the image's first byte
    std::uint64_t size = 0;          // bytes from base to the end (files and devices)
    std::uint64_t align = 1;         // reads must start and end at multiples of this many bytes
    bool sparse = false;             // a regular file with fewer bytes allocated than its size
    FileStamp stamp;                 // regular files: as found when opened
    FileId id;                       // regular files: which file it is
    PageKeep keep;                   // files and devices on POSIX: what the reads brought into
                                     // the page cache, dropped once the scan has passed it
};

// Bytes that a pipe which is the image is asked to hold: one block of the scan's reads, so that
// the writer and the scan take fewer turns.
constexpr std::size_t PIPE_BYTES = 524288;

// What a path names as an image, as the system tells it.
struct ImageLook {
    InputKind kind = InputKind::stream;
    std::uint64_t whole = 0;  // a file's length or a device's capacity, in bytes
    std::uint64_t at = 0;     // the standard input, a file or device: the offset where it stands
};

// The image's size by the one rule: a file's length or a device's capacity, less the bytes
// before where the standard input stands; 0 for a stream.
std::uint64_t image_size(const ImageLook& look);

// Looks at the image at path ("-" is the standard input) without reading it. False when it
// can't (nothing there, no access).
bool image_look(const char* path, ImageLook* look);

// The size of the image at path by image_size, looked up before it is opened; 0 when the look-up
// fails, and for a directory or a stream.
std::uint64_t image_size_at(const char* path);

// Opens the image at path for reading ("-" is the standard input). Returns 0 or an error code:
// ERROR_INPUT_IS_TERMINAL for a standard input that is a terminal or console.
int image_open(const char* path, ImageFile* image);

// Closes an image that image_open opened (the standard input stays open), after dropping from the
// page cache what its reads brought in and the scan has not passed yet.
void image_close(ImageFile& image);

// Reads up to n bytes into buf, at offset off from the image's first byte (streams: in order,
// off unused). Retries interrupted reads and goes on after short ones, so fewer than n bytes
// come back only at the end. Returns -1 with *err set on an error or a stop request.
// Pages of a file or device that were in memory before stay there; those that the reads bring
// in are dropped a few MiB behind the scan (see image_advise for its direction).
std::int64_t image_read(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t off, int* err);

// Reads up to n bytes at offset off like image_read, but only what the system holds in memory,
// never waiting for the disk. Returns the bytes got (fewer than n where the rest is not in
// memory), or -1 when the system can't tell or fails: then image_read is the way.
std::int64_t image_read_cached(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t off);

// What the file system says of the bytes from an offset on.
enum class DataMap {
    data,     // data from *begin (at or after the offset) up to *end; before *begin a hole
    none,     // no data from the offset up to *end, the file's end: a hole
    unknown,  // the file system can't tell
};

// Looks up the first data extent of a sparse regular file at or after offset off.
DataMap image_find_data(ImageFile& image, std::uint64_t off, std::uint64_t* begin, std::uint64_t* end);

// How the image is read next, for the system's read-ahead.
enum class Advice {
    sequential,  // in order from the start
    backward,    // in blocks from the end towards the start: no read-ahead of its own
    soon,        // the bytes [off, off + len) are wanted soon
};

// Tells the system how the image is read next; sequential and backward also set the direction
// in which the pages that the reads bring in are dropped behind them.
void image_advise(ImageFile& image, Advice advice, std::uint64_t off, std::uint64_t len);

// True when a regular file still has the size and modification time it had when opened.
bool image_unchanged(ImageFile& image);

// Whether other programs have a file open for writing.
enum class OtherWriters {
    none,     // no descriptor of the file is open for writing anywhere
    some,     // one is: another program may write the file at any time
    unknown,  // the system can't tell (Linux without leases for this file; Windows)
};

// Tells whether a descriptor of the regular file open as image is open for writing anywhere,
// waiting half a second at most for one that closes. Linux: a read lease, placed on the image's
// read-only descriptor and released at once; the tool itself must have no descriptor of the
// file open for writing.
OtherWriters image_other_writers(ImageFile& image);

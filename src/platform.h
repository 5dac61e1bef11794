// Everything that asks the operating system: the image, the result file, the clock, stop
// requests, the console and error texts. One implementation a platform: platform_posix.cpp and
// platform_win.cpp; the rest of the tool calls nothing else of the system.
//
// Error codes are ints: an errno value, or on Windows a system error code stored negated.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "outtail.h"
#include "pagekeep.h"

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

// Opens the image at path for reading ("-" is the standard input). Returns 0 or an error code.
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

// Deallocates the bytes [off, off + len) of the regular file that writer has open, so that they
// read as zeros and take no space; the file's size stays. Returns 0 or an error code:
// EOPNOTSUPP where the file system can't (Windows: a file that is not sparse).
int punch_hole(ImageWriter& writer, std::uint64_t off, std::uint64_t len);

// Numbers of the partitions of the disk that the block device at image_path is, that are
// mounted (Linux: the partitions' device numbers in /proc/self/mountinfo), ascending, into
// numbers (at most max); 0 stands for the device itself, mounted whole. Returns how many; 0 for
// anything but a block device, when the system can't tell, and on Windows.
int mounted_partitions(const char* image_path, int* numbers, int max);

// The new file that -out writes: built without a name (or under a temporary one beside the
// final name) and given its final name only once it is complete and flushed.
// Bytes of the longest path that the tool builds, its terminating NUL included: PATH_MAX on
// Linux; on Windows the UTF-8 of the longest path the system takes (32767 UTF-16 units).
#ifdef _WIN32
constexpr std::size_t PATH_BYTES = 3 * 32768;
#else
constexpr std::size_t PATH_BYTES = 4096;
#endif

struct OutputFile {
    ImageWriter writer;     // the new file, open for writing
    char temp[PATH_BYTES];  // its temporary name; empty ("") while it has none (Linux's O_TMPFILE)
};

// True when something of any type is at path: a file, a directory, a device, a symbolic link
// (a dangling one too). False for a path too long to name anything.
bool path_exists(const char* path);

// True when the paths a and b name the same place, whether something is there or not: the
// same name in the same folder.
bool same_path(const char* a, const char* b);

// True when the folder of path lies on a file system of the disk or volume that image_path
// ("-": the standard input) names, or of one of its partitions. False when the image is no disk.
bool path_on_image_disk(const char* path, const char* image_path);

// Creates the new file for path in path's folder, without a name where the file system allows
// it, else as path + ".part". Returns 0 or an error code: ENAMETOOLONG (on Windows its system
// code) when the temporary name or the folder's is longer than PATH_BYTES; EEXIST when that
// temporary name is taken (out->temp names it then).
int output_create(const char* path, OutputFile* out);

// Writes the n bytes at p at offset off of the new file: the copy's writes, in ascending
// offsets. Each few MiB written are sent to the disk at once, and those a few steps behind are
// waited for and dropped from the page cache, so that the unwritten pages stay few and the final
// flush is short. Returns 0 or an error code, also that of a writeback that failed.
int output_write(OutputFile& out, const unsigned char* p, std::size_t n, std::uint64_t off);

// Gives the new file, flushed, its final name path, never replacing anything there; then
// flushes the folder and closes the file. Its pages are dropped from the page cache. Returns 0 or an error code; the file has no name then.
int output_publish(OutputFile& out, const char* path);

// Closes the new file, removing it unless it has its final name.
void output_discard(OutputFile& out);

// A scratch file for a step of -out: an unnamed file in the folder of path (where the file system
// has none: path + ".fs.part", created and removed at once), open for reading and writing in
// *out. Closing it (writer_close) frees it. Returns 0 or an error code.
int scratch_create(const char* path, ImageWriter* out);

// Writes into out (size bytes) a path by which a child process opens the file that writer has
// open, unnamed or not: /proc/<this process>/fd/<its descriptor>. False when that does not fit;
// Windows: false.
bool writer_child_path(const ImageWriter& writer, char* out, std::size_t size);

// Size in bytes of the image at path ("-" is the standard input, from where it stands): a
// device's capacity, 0 for a directory or when the look-up fails.
double dblFileSize(const char* path);

// What opening the result file found.
enum class ResultOpen {
    ok,           // *file is open, empty, for writing
    failed,       // it can't be opened: "\nCould not open file %s for writing!\n"
    is_image,     // it is the image itself
    is_device,    // it is a disk or volume
    holds_other,  // it exists and holds something other than a result
    is_stdout,    // it is the regular file that the standard output writes
    is_stderr,    // it is the regular file that the standard error writes
};

// Opens the result file at path for the image at image_path, after checking that writing it
// harms nothing: it is created, or emptied when empty or holding a result; anything else (the
// image, a disk, the file behind the standard output or error, whatever path names it) is left
// untouched.
ResultOpen result_open(const char* path, const char* image_path, std::FILE** file);

// Which of the standard output and error are the image at image_path itself: the same regular
// file by any path ("-" is the standard input's file). A terminal, a device or a pipe is never.
struct StreamsOnImage {
    bool out = false;  // the standard output writes into the image
    bool err = false;  // the standard error writes into the image
};
StreamsOnImage streams_on_image(const char* image_path);

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens takes one of
// their places; one that was closed stays unusable (reads and writes on it fail).
void guard_standard_streams();

// Prepares the console: text mode for the output, the standard input in binary.
void console_setup();

// Columns of the terminal on the standard output, or 0 when it is no terminal.
int terminal_width();

// Milliseconds of elapsed real time from a fixed point.
std::int64_t clock_ms();

// Number of the signal that asked the tool to stop (SIGINT, SIGTERM, SIGHUP; Ctrl-C and
// Ctrl-Break count as SIGINT), or 0.
extern volatile std::sig_atomic_t stop_signal;

// Lets stop requests set stop_signal, and interrupt a blocking open or read, instead of ending
// the process at once: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C and Ctrl-Break (SIGINT),
// and closing the console, logging off or shutting down (SIGTERM), which end the process once
// the handler returns.
void catch_stop_requests();

// While hold is true, stop requests are held off: one that comes sets stop_signal only once
// they are let through again, and interrupts nothing (on Windows, closing the console or
// logging off waits for that as long as the system lets it).
void hold_stop_requests(bool hold);

// While block is true, the stop requests are blocked in the calling thread, and the threads it
// starts meanwhile keep them blocked for good: worker threads, so that a stop request reaches the
// thread that reads and can interrupt its read; with false the calling thread's signal mask is
// as it was (stop requests held off stay held off). Nothing on Windows, whose stop requests come
// on a thread of their own.
void block_stops_for_workers(bool block);

// Child processes: programs of the system that the tool runs (e2fsprogs), never through a shell.

// Looks for the program name (a bare name, without a slash) in the absolute folders of PATH,
// then in /usr/sbin and /sbin: the first regular file there that may be run. Writes its path into
// out (size bytes); false when there is none or the path is longer. Windows: false.
bool find_program(const char* name, char* out, std::size_t size);

// How a child process ended.
enum class ChildEnd {
    exited,       // it exited: status is its exit status
    signaled,     // a signal ended it: status is the signal's number
    stopped,      // a stop request came before or while it ran: it was ended and waited for
    not_started,  // it could not be started: error says why
    lost,         // it was started, but waiting for it failed: error says why
};

// What a child process did.
struct ChildRun {
    ChildEnd end = ChildEnd::not_started;
    int status = 0;     // the exit status, or the signal's number, as end says
    int error = 0;      // an error code, for not_started and lost
    OutputTail output;  // the end of its standard output and error, together as it wrote them
};

// Runs the program at path with the arguments argv (argv[0] its name, a null pointer after the
// last), as they are, with the standard input from /dev/null and no other descriptor of the tool,
// and waits for it; *run says how it ended and what it printed last. A stop request (stop
// requests must be caught, not held) ends it: SIGTERM, then SIGKILL after CHILD_GRACE_MS.
// Windows: not_started, with the error code of "not supported".
constexpr int CHILD_GRACE_MS = 2000;
void run_program(const char* path, const char* const argv[], ChildRun* run);

// The system's description of an error code.
const char* error_text(int err);

// The error code of the last failed C library call (errno).
int last_errno();

// The command line's arguments in UTF-8 (on Windows, from the wide command line, so that any
// path can be named); argv itself elsewhere.
char** utf8_arguments(int argc, char** argv);

// The new file that -out writes: built without a name (or under a temporary one beside the
// final name) and given its final name only once it is complete and flushed; the scratch file
// of a step of -out, the path by which a child opens it, and holes punched into the copy.
// output_posix.cpp and output_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/writer.h"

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

// A scratch file for a step of -out whose child program needs it named: path + ".fs.part",
// created for reading and writing, never replacing anything there, in *out, its name into name
// (size bytes). It keeps that name until scratch_unname; closing it (writer_close) frees it
// then. Returns 0 or an error code (EEXIST: something has that name). Windows: none.
int scratch_create_named(const char* path, ImageWriter* out, char* name, std::size_t size);

// Removes the name that scratch_create_named gave (nothing for ""), which is then "".
void scratch_unname(char* name);

// Writes into out (size bytes) a path by which a child process opens the file that writer has
// open, unnamed or not: /proc/<this process>/fd/<its descriptor>. False when that does not fit;
// Windows: false.
bool writer_child_path(const ImageWriter& writer, char* out, std::size_t size);

// Deallocates the bytes [off, off + len) of the regular file that writer has open, so that they
// read as zeros and take no space; the file's size stays. Returns 0 or an error code:
// EOPNOTSUPP where the file system can't (Windows: a file that is not sparse).
int punch_hole(ImageWriter& writer, std::uint64_t off, std::uint64_t len);

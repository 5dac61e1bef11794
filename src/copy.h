// -out: the copy of the window into a new file, fed the bytes that the scan reads, then cut
// where -cut would cut, with a GPT's rebuilt backup table, and named once it is complete. A name
// ending in .gz, .xz or .zst gets the same bytes as a compressed stream (compress.h).
#pragma once

#include <cstdint>

#include "compress.h"
#include "inorder.h"
#include "platform.h"
#include "report.h"
#include "settings.h"
#include "zerorun.h"

// Bytes of the copy's pieces: an aligned piece that is all zero is not written, and stays a hole.
constexpr std::uint64_t COPY_PIECE = 4096;

// A copy under way.
struct Copy {
    OutputFile file;             // the new file, without its final name until the end
    const char* path = nullptr;  // its final name
    ImageWriter part;            // -minimize: a scratch file that gets the window's bytes
    std::uint64_t part_begin = 0;  //   [part_begin, part_end) instead of the copy, from its
    std::uint64_t part_end = 0;    //   first byte on; none while they are equal
    int shrunk = -1;             // -minimize: the partition whose file system was shrunk (0: the
                                 //   image without a table), whose free blocks are holes already
    Codec codec = Codec::none;   // the format its name asks for, or none
    Compressed stream;           // compressed as it is read: the stream written into the file
    InOrder* order = nullptr;    // ... and the copy's bytes put in the stream's order; nullptr
                                 //   for a plain copy (with -minimize: compressed once shrunk)
    OutputFile packed;           // -minimize with a compressed name: the compressed file, made of
                                 //   the plain copy (file, under plain_name) once it is shrunk
    char plain_name[PATH_BYTES] = "";
};

// Creates the new file for settings.out, before the image is opened; for a compressed name, at
// the level that settings give. Prints why it can't be and returns EXIT_USAGE (its temporary
// name is taken) or EXIT_FAILED, or EXIT_OK.
int copy_open(Copy& copy, const Settings& settings);

// Writes the n bytes at p, at offset off of the window, into the copy (those of [part_begin,
// part_end) into the scratch file instead), leaving out the pieces of COPY_PIECE bytes, aligned
// in the file written, that are all zero; compressed, into its stream, where aside (the zero
// run's ranges set aside) are held until what follows them is known, and the bytes past a GPT's
// partitions (layout: the table as read so far, or nullptr) kept a while. Returns 0 or an error
// code.
int copy_feed(Copy& copy, const AsideRange* aside, const Layout* layout, std::uint64_t off, const unsigned char* p,
              std::uint64_t n);

// Writes the pieces of the n bytes at p that hold data into the file that writer has open, at
// offset off, as copy_feed does: an aligned piece of COPY_PIECE bytes that is all zero is left
// out. Plain writes, in any order. Returns 0 or an error code.
int write_data_pieces(ImageWriter& writer, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Ends the copy after the report of result: gives it the length that -cut would leave and a
// GPT's rebuilt backup table, with -minimize punches the free blocks of its file systems, then
// compresses it where its name asks for that once it is shrunk, flushes it, names it and prints
// what it did. Returns EXIT_OK, or EXIT_FAILED (or 128 + a stop
// signal) after reporting why; the copy has no name then.
int copy_finish(Copy& copy, const Settings& settings, const ScanResult& result);

// Closes the copy, its scratch file and its compressed stream's threads; removes the copy unless
// it has its final name.
void copy_close(Copy& copy);

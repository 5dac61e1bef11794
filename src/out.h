// The copy's output, one seam for its forms: a plain sparse file, a compressed stream written as
// the copy is read, or a plain file compressed once it is finished. Each form is a table of the
// same few calls, chosen once when the copy is opened (out_plain.cpp, out_stream.cpp).
#pragma once

#include <cstdint>

#include "compress.h"
#include "cut.h"
#include "errors.h"
#include "layout.h"
#include "platform.h"
#include "zerorun.h"

// Bytes of the copy's pieces: an aligned piece that is all zero is not written, and stays a hole.
constexpr std::uint64_t COPY_PIECE = 4096;

struct CopyOut;

// The calls of one form of output.
struct OutOps {
    // Writes the n bytes at p at offset off of the copy, leaving out the aligned pieces of
    // COPY_PIECE bytes that are all zero. A stream holds the ranges of aside (the zero run's
    // ranges set aside) until what follows them is known, and the bytes past a GPT's partitions
    // (layout: the table as read so far, or nullptr) a while. Returns 0 or an error code.
    int (*write)(CopyOut& out, const AsideRange* aside, const Layout* layout, std::uint64_t off,
                 const unsigned char* p, std::uint64_t n);
    // Makes the n bytes at off read as zeros without writing them (a hole). Returns 0, or
    // EOPNOTSUPP where the output can't, or another error code.
    int (*zeros)(CopyOut& out, std::uint64_t off, std::uint64_t n);
    // Gives the copy its length after plan, with the table pieces it writes (layout: the table
    // as scanned, nullptr for none). Returns 0 or an error code.
    int (*length)(CopyOut& out, const Layout* layout, const CutPlan& plan);
    // Flushes the copy of length bytes and names it path; *packed gets its compressed bytes (0 for a
    // plain copy). *stopped says that a stop request came before it got its name (it then has
    // none, and 0 is returned). Returns 0 or an error code.
    int (*publish)(CopyOut& out, const char* path, std::uint64_t length, std::uint64_t* packed, bool* stopped);
    // Ends its threads and removes what has no final name, whatever happened before.
    void (*abandon)(CopyOut& out);
};

// A copy's output under way.
struct CopyOut {
    const OutOps* ops = nullptr;  // its form; nullptr until it is opened
    void* state = nullptr;        // the form's own state
    ImageWriter* file = nullptr;  // the plain file under it, for the steps that edit it in place
                                  //   (the shrink, the free space): nullptr for a stream
};

// Creates the new file for path into file. Prints why it can't be and returns Exit::usage (its
// temporary name is taken) or Exit::failed, or Exit::ok.
Exit out_create(OutputFile& file, const char* path);

// Opens out as a plain sparse file at path; with codec other than none, compressed at level
// once it is finished (publish), so that it can be edited in place until then. Prints why it
// can't be and returns Exit::usage or Exit::failed, or Exit::ok.
Exit out_open_plain(CopyOut& out, const char* path, Codec codec, int level);

// Opens out as a stream of codec at level written as the copy is read, of a window read in
// sectors of sector_size bytes with pad as its empty byte. Prints why it can't be and returns
// Exit::usage or Exit::failed, or Exit::ok.
Exit out_open_stream(CopyOut& out, const char* path, Codec codec, int level, unsigned char pad,
                    std::uint64_t sector_size);

// out's write, as a CopySink's feed (reader.h) whose context is the CopyOut.
int out_feed(void* out, const AsideRange* aside, const Layout* layout, std::uint64_t off, const unsigned char* p,
             std::uint64_t n);

// Writes the pieces of the n bytes at p that hold data into the file that writer has open, at
// offset off: an aligned piece of COPY_PIECE bytes that is all zero is left out. Plain writes,
// in any order. Returns 0 or an error code.
int write_data_pieces(ImageWriter& writer, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// The same into the new file that file has open, through its writes behind (output_write).
int output_data_pieces(OutputFile& file, std::uint64_t off, const unsigned char* p, std::uint64_t n);

// Ends out's threads and removes what has no final name; nothing for an output never opened.
void out_close(CopyOut& out);

// One codec of the compressed copy as compress.cpp sees it: a table of its calls, which each
// compress_*.cpp fills in, the list of the codecs that this build compiled (made by CMake, one
// entry a codec whose library it found), and what the codecs share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

enum class Codec;
struct Compressed;

// A codec's calls. z.body is its encoder, nullptr until start.
struct CodecCalls {
    Codec codec;
    int level_min, level_max, level_fallback;  // the levels it takes, as its own tool counts them
    // Bytes at the file's start kept for the head frame.
    std::size_t (*room)();
    // Starts the body's encoder at z.level, before its first byte, and sets z.body (also on
    // failure, for close). Returns 0 or an error code.
    int (*start)(Compressed& z);
    // Compresses the next n bytes at p (n > 0). Returns 0 or an error code.
    int (*write)(Compressed& z, const unsigned char* p, std::size_t n);
    // Ends the body that follows the head frame of the n bytes at head. Returns 0 or an error code.
    int (*end)(Compressed& z, const unsigned char* head, std::size_t n);
    // Writes into out, z.room bytes, the head frame of the n bytes at head at z.level, padded as
    // the format allows, to be followed by z's body (if z.body) as written. Returns 0 or an
    // error code.
    int (*head)(const Compressed& z, const unsigned char* head, std::size_t n, unsigned char* out);
    // Ends the encoder's threads and frees z.body.
    void (*close)(Compressed& z);
};

extern const CodecCalls GZ_CODEC, XZ_CODEC, ZST_CODEC;

// The codecs that this build writes (compress_list.cpp, made by CMake), gz first.
extern const CodecCalls* const BUILT_CODECS[];
extern const std::size_t BUILT_CODEC_COUNT;

// Writes the n bytes at p into file at *at, and moves *at past them. Returns 0 or an error code.
int codec_put(OutputFile& file, std::uint64_t* at, const unsigned char* p, std::size_t n);

// Worker threads that a stream uses: one a core.
unsigned codec_cores();

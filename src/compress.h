// Compressed -out: the copy written as a .gz, .xz or .zst stream into the new file: first the head
// frame, the copy's first bytes (inorder.h), in room of a fixed size kept at the file's start and
// written last, padded as the format allows; then the rest of the copy. A .gz is one member, whose
// header and first deflate blocks are in the head frame and whose end, after the rest, holds the
// whole copy's CRC and length; a .xz is two streams, a .zst frames, each with its content size
// and checksum, which every decompressor reads as one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "settings.h"

// The formats.
enum class Codec { none, gz, xz, zst };

// The format that the name path asks for: its ending .gz, .xz or .zst, in any case; none else.
Codec codec_of(const char* path);

// The format as a file name ends with it: ".gz", ".xz", ".zst".
const char* codec_name(Codec codec);

// True when this build writes codec (gz everywhere; xz and zst where their library was found).
bool codec_built(Codec codec);

// The levels codec takes and the one it uses when none is given.
struct LevelRange { int min; int max; int fallback; };
LevelRange codec_levels(Codec codec);

// The level that a run compresses at: settings' -level, else the format's default (6, 6, 3).
int compress_level(const Settings& settings, Codec codec);

struct CodecCalls;

// A compressed stream being written into a new file.
struct Compressed {
    OutputFile* file = nullptr;
    Codec codec = Codec::none;
    const CodecCalls* calls = nullptr;  // the codec's own (compress_codec.h)
    int level = 0;
    std::uint64_t room = 0;   // bytes at the file's start kept for the head frame
    std::uint64_t at = 0;     // bytes of the file so far, the room included
    void* body = nullptr;     // the codec's encoder of the stream after the head frame, from its
                              //   first byte on
};

// Starts the compressed stream of codec at level into the new, empty file. Returns 0 or an
// error code.
int compressed_start(Compressed& z, OutputFile& file, Codec codec, int level);

// Compresses the next n bytes at p, or n bytes of value, after the head frame. Returns 0 or an
// error code.
int compressed_write(Compressed& z, const unsigned char* p, std::size_t n);
int compressed_fill(Compressed& z, unsigned char value, std::uint64_t n);

// Ends the stream, then writes the head frame of the n bytes at head (at most HEAD_FRAME_BYTES)
// into the room at the file's start. z.at is then the file's length. Returns 0 or an error
// code; nothing is flushed.
int compressed_end(Compressed& z, const unsigned char* head, std::size_t n);

// Ends the encoder's threads and frees its memory, whatever happened before.
void compressed_close(Compressed& z);

// Compresses a finished copy: the length bytes of plain, open and flushed, into out, a new file
// just created (output_create) for a name of codec, as the compressed -out writes them, then
// discards plain, whatever happened. *written gets the compressed bytes. out is neither flushed
// nor named (output_publish does both). *stopped says that a stop request ended it (0 is
// returned then). Returns 0 or an error code.
int compress_finished(OutputFile& plain, std::uint64_t length, OutputFile& out, Codec codec, int level,
                      std::uint64_t* written, bool* stopped);

// A compressed copy's body made of pieces of a fixed size, compressed on workers of their own and
// written in order: the ring of pieces in flight and the threads. The codec says how a worker
// compresses a piece (gzip: deflate blocks that join into one stream; zstd: a frame each).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

enum class PieceState { filling, queued, done };

// One piece of the body.
struct Piece {
    std::vector<unsigned char> in;          // its bytes
    std::size_t in_n = 0;
    const unsigned char* before = nullptr;  // the end of the piece before it, or none
    std::size_t before_n = 0;
    std::vector<unsigned char> out;         // its compressed bytes
    std::size_t out_n = 0;
    std::uint32_t crc = 0;                  // the codec's (gzip: the CRC-32 of its bytes)
    int err = 0;                            // its compression's: 0 or an error code
    PieceState state = PieceState::filling;
};

// How a codec makes its pieces.
struct PieceCodec {
    std::size_t piece_bytes;   // bytes of the copy a piece
    std::size_t out_bytes;     // room for a piece's compressed bytes
    std::size_t before_bytes;  // bytes of the piece before it that a piece is given (0: none)
    // Compresses piece with a worker's state: sets its out_n, crc and err.
    void (*compress)(void* state, Piece& piece);
    // Told of each piece once it is written into the file, in order (may be nullptr).
    void (*written)(void* owner, const Piece& piece);
};

// The pieces in flight, in a ring, and the workers that compress them in order.
struct Pieces {
    PieceCodec codec{};
    void* owner = nullptr;
    std::mutex lock;
    std::condition_variable queued, done;
    std::vector<Piece> ring;
    std::vector<std::thread> workers;
    std::uint64_t filled = 0;   // pieces handed to the workers
    std::uint64_t taken = 0;    // of them, taken by a worker
    std::uint64_t written = 0;  // of them, written into the file
    std::size_t filling = 0;    // bytes of the piece being filled, the next to be handed over
    bool quit = false;
};

// Starts a worker for each of states (the caller's, kept until pieces_close), with room for two
// pieces in flight a worker. owner is passed to codec.written.
void pieces_start(Pieces& pieces, const PieceCodec& codec, void* owner, const std::vector<void*>& states);

// Takes the next n bytes at p, writing the pieces done into file at *at (moved past them) as
// their room is needed. Returns 0 or an error code.
int pieces_write(Pieces& pieces, OutputFile& file, std::uint64_t* at, const unsigned char* p, std::size_t n);

// Hands over the piece being filled and writes every piece in flight. Returns 0 or an error code.
int pieces_end(Pieces& pieces, OutputFile& file, std::uint64_t* at);

// Ends the workers, whatever happened before.
void pieces_close(Pieces& pieces);

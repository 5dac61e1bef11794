// A compressed body in pieces on workers of their own: the ring of pieces, handing them over,
// the workers taking them in order, and writing them into the file in order.
#include "compress_pieces.h"

#include <cstring>

#include "compress_codec.h"

// A worker: takes the pieces in order, compressing them with state, until the pieces quit.
static void work(Pieces* pieces, void* state)
{
    std::unique_lock<std::mutex> hold(pieces->lock);
    for (;;) {
        pieces->queued.wait(hold, [&] { return pieces->quit || pieces->taken < pieces->filled; });
        if (pieces->quit)
            return;
        Piece& piece = pieces->ring[pieces->taken++ % pieces->ring.size()];
        hold.unlock();
        pieces->codec.compress(state, piece);
        hold.lock();
        piece.state = PieceState::done;
        pieces->done.notify_all();
    }
}

void pieces_start(Pieces& pieces, const PieceCodec& codec, void* owner, const std::vector<void*>& states)
{
    pieces.codec = codec;
    pieces.owner = owner;
    pieces.ring.resize(states.size() + 2);
    for (Piece& piece : pieces.ring) {
        piece.in.resize(codec.piece_bytes);
        piece.out.resize(codec.out_bytes);
    }
    block_stops_for_workers(true);
    for (void* state : states)
        pieces.workers.emplace_back(work, &pieces, state);
    block_stops_for_workers(false);
}

// Writes the oldest piece in flight into the file once it is done.
static int write_oldest(Pieces& pieces, OutputFile& file, std::uint64_t* at)
{
    Piece& piece = pieces.ring[pieces.written % pieces.ring.size()];
    {
        std::unique_lock<std::mutex> hold(pieces.lock);
        pieces.done.wait(hold, [&] { return piece.state == PieceState::done; });
    }
    if (piece.err != 0)
        return piece.err;
    if (pieces.codec.written != nullptr)
        pieces.codec.written(pieces.owner, piece);
    ++pieces.written;
    piece.state = PieceState::filling;
    return codec_put(file, at, piece.out.data(), piece.out_n);
}

// Hands the piece being filled to the workers, with the end of the one before it.
static void hand_over(Pieces& pieces)
{
    Piece& piece = pieces.ring[pieces.filled % pieces.ring.size()];
    piece.in_n = pieces.filling;
    pieces.filling = 0;
    piece.before = nullptr;
    piece.before_n = 0;
    if (pieces.filled > 0 && pieces.codec.before_bytes > 0) {
        const Piece& before = pieces.ring[(pieces.filled - 1) % pieces.ring.size()];
        piece.before_n = before.in_n < pieces.codec.before_bytes ? before.in_n : pieces.codec.before_bytes;
        piece.before = before.in.data() + before.in_n - piece.before_n;
    }
    std::lock_guard<std::mutex> hold(pieces.lock);
    piece.state = PieceState::queued;
    ++pieces.filled;
    pieces.queued.notify_one();
}

int pieces_write(Pieces& pieces, OutputFile& file, std::uint64_t* at, const unsigned char* p, std::size_t n)
{
    const std::size_t size = pieces.codec.piece_bytes;
    while (n > 0) {
        // A new piece's slot is free once its last piece is written, and the piece after that,
        // which may be given its end.
        while (pieces.written + pieces.ring.size() < pieces.filled + 2)
            if (int err = write_oldest(pieces, file, at); err != 0)
                return err;
        Piece& piece = pieces.ring[pieces.filled % pieces.ring.size()];
        const std::size_t k = n < size - pieces.filling ? n : size - pieces.filling;
        std::memcpy(piece.in.data() + pieces.filling, p, k);
        pieces.filling += k;
        p += k;
        n -= k;
        if (pieces.filling == size)
            hand_over(pieces);
    }
    return 0;
}

int pieces_end(Pieces& pieces, OutputFile& file, std::uint64_t* at)
{
    if (pieces.filling > 0)
        hand_over(pieces);
    while (pieces.written < pieces.filled)
        if (int err = write_oldest(pieces, file, at); err != 0)
            return err;
    return 0;
}

void pieces_close(Pieces& pieces)
{
    {
        std::lock_guard<std::mutex> hold(pieces.lock);
        pieces.quit = true;
        pieces.queued.notify_all();
    }
    for (std::thread& t : pieces.workers)
        t.join();
    pieces.workers.clear();
}

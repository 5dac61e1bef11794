// The gzip codec of the compressed copy: one member, whose head frame holds its header and the
// head's deflate blocks, and whose body goes on with pieces that zlib compresses on workers of
// its own; its end holds the CRC and the length of the whole copy.
#include <cerrno>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "bytes.h"
#include "compress.h"
#include "compress_codec.h"
#include "compress_pieces.h"
#include "inorder.h"

// The body goes on with the head frame's deflate stream, in pieces of GZ_PIECE bytes, each
// compressed on a worker with the piece before it as its dictionary (the first with none) and
// ended on a byte boundary (a sync flush), so that the pieces join into one stream.

constexpr std::size_t GZ_PIECE = 128 * 1024;
constexpr std::size_t GZ_WINDOW = 32768;
// Workers at most: each holds a deflate state of 256 KiB and two pieces' buffers are in flight
// for it, which keeps the memory within a few MiB of gzip's own.
constexpr unsigned GZ_WORKERS = 8;

// The body: its pieces, a deflate state a worker, and the CRC and count of the bytes written.
struct GzBody {
    Pieces pieces;
    std::vector<z_stream> streams;
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
};

// Compresses piece with the deflate state stream, the end of the piece before it as its
// dictionary.
static void gz_compress(void* state, Piece& piece)
{
    z_stream& stream = *static_cast<z_stream*>(state);
    int rc = deflateReset(&stream);
    if (rc == Z_OK && piece.before_n > 0)
        rc = deflateSetDictionary(&stream, piece.before, static_cast<uInt>(piece.before_n));
    stream.next_in = piece.in.data();
    stream.avail_in = static_cast<uInt>(piece.in_n);
    stream.next_out = piece.out.data();
    stream.avail_out = static_cast<uInt>(piece.out.size());
    if (rc == Z_OK)
        rc = deflate(&stream, Z_SYNC_FLUSH);
    piece.err = rc == Z_OK && stream.avail_in == 0 && stream.avail_out > 0 ? 0 : rc == Z_MEM_ERROR ? ENOMEM : EIO;
    piece.out_n = piece.out.size() - stream.avail_out;
    piece.crc = static_cast<std::uint32_t>(crc32(0, piece.in.data(), static_cast<uInt>(piece.in_n)));
}

// Counts a piece written into the body's CRC and length.
static void gz_written(void* owner, const Piece& piece)
{
    GzBody& body = *static_cast<GzBody*>(owner);
    body.crc = static_cast<std::uint32_t>(crc32_combine(body.crc, piece.crc, static_cast<z_off_t>(piece.in_n)));
    body.total += piece.in_n;
}

// The member's header, in the head frame: no name, no time, an unknown system, an extra field.
static const unsigned char GZ_HEADER[10] = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF};

// Writes the pieces still in flight, then the member's end: a last empty block, the CRC of the
// copy's bytes (the head's n bytes, then the body's) and their count.
static int gz_end(Compressed& z, const unsigned char* head, std::size_t n)
{
    GzBody& body = *static_cast<GzBody*>(z.body);
    if (int err = pieces_end(body.pieces, *z.file, &z.at); err != 0)
        return err;
    const uLong head_crc = crc32(0, head, static_cast<uInt>(n));
    unsigned char tail[10] = {0x03, 0x00};  // a last empty block with fixed codes
    put32(tail + 2, static_cast<std::uint32_t>(crc32_combine(head_crc, body.crc, static_cast<z_off_t>(body.total))));
    put32(tail + 6, static_cast<std::uint32_t>(n + body.total));
    return codec_put(*z.file, &z.at, tail, sizeof tail);
}

// The head frame's room: the member's header with an extra field of padding, the head's deflate
// blocks, and the member's end when no body follows (else the body ends it).
static std::size_t gz_room()
{
    return 10 + 2 + 4 + compressBound(HEAD_FRAME_BYTES) + 8;
}

static int gz_head(const Compressed& z, const unsigned char* head, std::size_t n, unsigned char* out)
{
    const bool last = z.body == nullptr;
    std::vector<unsigned char> deflated(compressBound(HEAD_FRAME_BYTES) + 8);
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (deflateInit2(&s, z.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return ENOMEM;
    s.next_in = const_cast<unsigned char*>(head);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = deflated.data();
    s.avail_out = static_cast<uInt>(deflated.size());
    // Before a body, the blocks end on a byte boundary and the body's blocks go on after them.
    const int rc = deflate(&s, last ? Z_FINISH : Z_SYNC_FLUSH);
    const std::size_t d = deflated.size() - s.avail_out;
    deflateEnd(&s);
    const std::size_t room = static_cast<std::size_t>(z.room), end = last ? 8 : 0;
    if (rc != (last ? Z_STREAM_END : Z_OK) || s.avail_in != 0 || 12 + 4 + d + end > room)
        return EIO;
    const std::size_t extra = room - 12 - d - end;
    std::memcpy(out, GZ_HEADER, 10);
    put16(out + 10, static_cast<std::uint32_t>(extra));
    std::memset(out + 12, 0, extra);
    out[12] = 'S';
    out[13] = 't';
    put16(out + 14, static_cast<std::uint32_t>(extra - 4));
    std::memcpy(out + 12 + extra, deflated.data(), d);
    if (last) {
        put32(out + 12 + extra + d, static_cast<std::uint32_t>(crc32(0, head, static_cast<uInt>(n))));
        put32(out + 16 + extra + d, static_cast<std::uint32_t>(n));
    }
    return 0;
}

static int gz_start(Compressed& z)
{
    GzBody* body = new GzBody;
    z.body = body;
    const unsigned workers = codec_cores() < GZ_WORKERS ? codec_cores() : GZ_WORKERS;
    body->streams.resize(workers);
    std::vector<void*> states;
    for (z_stream& s : body->streams) {
        std::memset(&s, 0, sizeof s);
        if (deflateInit2(&s, z.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            s.state = nullptr;
            return ENOMEM;
        }
        states.push_back(&s);
    }
    const PieceCodec codec{GZ_PIECE, deflateBound(nullptr, GZ_PIECE) + 64, GZ_WINDOW, gz_compress, gz_written};
    pieces_start(body->pieces, codec, body, states);
    return 0;
}

static int gz_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    return pieces_write(static_cast<GzBody*>(z.body)->pieces, *z.file, &z.at, p, n);
}

static void gz_close(Compressed& z)
{
    GzBody* body = static_cast<GzBody*>(z.body);
    pieces_close(body->pieces);
    for (z_stream& s : body->streams)
        if (s.state != nullptr)
            deflateEnd(&s);
    delete body;
}

extern const CodecCalls GZ_CODEC = {Codec::gz, 1, 9, 6, gz_room, gz_start, gz_write, gz_end, gz_head, gz_close};

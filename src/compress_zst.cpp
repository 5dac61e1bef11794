// The zstd codec of the compressed copy: the body in frames that libzstd compresses on workers of
// their own, and the head frame a frame of its own, padded with a skippable frame.
#include <cerrno>
#include <cstring>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "bytes.h"
#include "compress.h"
#include "compress_codec.h"
#include "compress_pieces.h"
#include "inorder.h"

// zstd: the body is a series of frames, a piece of the copy each, compressed on workers of their
// own; each frame holds its content size and a checksum, as the zstd tool writes them, so that
// `zstd -l` adds up the copy's length.

// The window of each level, as zstd chooses it for an input of unknown size: a frame's bytes.
static const int ZST_WINDOW_LOG[20] = {21, 19, 20, 21, 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 22, 23, 23, 23};

// Workers at most: each holds a context and two frames' buffers are in flight for it, which keeps
// the memory near the zstd tool's own on every core.
constexpr unsigned ZST_WORKERS = 8;

// A context of level that writes a frame's content size and checksum.
static ZSTD_CCtx* zst_context(int level)
{
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr)
        return nullptr;
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    return c;
}

static int zst_error(std::size_t rc)
{
    return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? ENOMEM : EIO;
}

// The body: its pieces and a context a worker.
struct ZstBody {
    Pieces pieces;
    std::vector<ZSTD_CCtx*> contexts;
};

// Compresses piece into a frame of its own with the context state.
static void zst_compress(void* state, Piece& piece)
{
    const std::size_t size =
        ZSTD_compress2(static_cast<ZSTD_CCtx*>(state), piece.out.data(), piece.out.size(), piece.in.data(), piece.in_n);
    piece.err = ZSTD_isError(size) ? zst_error(size) : 0;
    piece.out_n = ZSTD_isError(size) ? 0 : size;
}

static int zst_start(Compressed& z)
{
    ZstBody* body = new ZstBody;
    z.body = body;
    std::vector<void*> states;
    const unsigned workers = codec_cores() < ZST_WORKERS ? codec_cores() : ZST_WORKERS;
    for (unsigned i = 0; i < workers; ++i) {
        ZSTD_CCtx* c = zst_context(z.level);
        if (c == nullptr)
            return ENOMEM;
        body->contexts.push_back(c);
        states.push_back(c);
    }
    const std::size_t frame = std::size_t(1) << ZST_WINDOW_LOG[z.level];
    pieces_start(body->pieces, PieceCodec{frame, ZSTD_compressBound(frame), 0, zst_compress, nullptr}, body, states);
    return 0;
}

static int zst_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    return pieces_write(static_cast<ZstBody*>(z.body)->pieces, *z.file, &z.at, p, n);
}

static int zst_end(Compressed& z, const unsigned char*, std::size_t)
{
    return pieces_end(static_cast<ZstBody*>(z.body)->pieces, *z.file, &z.at);
}

static void zst_close(Compressed& z)
{
    ZstBody* body = static_cast<ZstBody*>(z.body);
    pieces_close(body->pieces);
    for (ZSTD_CCtx* c : body->contexts)
        ZSTD_freeCCtx(c);
    delete body;
}

// The head frame's room: a frame, then a skippable frame of padding.
static std::size_t zst_room()
{
    return ZSTD_compressBound(HEAD_FRAME_BYTES) + 8;
}

static int zst_head(const Compressed& z, const unsigned char* head, std::size_t n, unsigned char* out)
{
    const int level = z.level;
    const std::size_t room = static_cast<std::size_t>(z.room);
    ZSTD_CCtx* c = zst_context(level);
    if (c == nullptr)
        return ENOMEM;
    const std::size_t size = ZSTD_compress2(c, out, room - 8, head, n);
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(size))
        return zst_error(size);
    put32(out + size, 0x184D2A50);
    put32(out + size + 4, static_cast<std::uint32_t>(room - size - 8));
    std::memset(out + size + 8, 0, room - size - 8);
    return 0;
}

extern const CodecCalls ZST_CODEC = {Codec::zst, 1, 19, 3, zst_room, zst_start, zst_write, zst_end, zst_head, zst_close};

// The zstd codec of the compressed copy: libzstd's worker threads for the body, and the head frame
// a frame of its own, padded with a skippable frame.
#include <cerrno>
#include <cstring>

#include <zstd.h>
#include <zstd_errors.h>

#include "bytes.h"
#include "compress.h"
#include "compress_codec.h"
#include "inorder.h"

// The compressed bytes of one call, before they go into the file.
static unsigned char packed[1 << 18];

// zstd: the body is one frame from libzstd's worker threads, one a core, with a checksum as the
// zstd tool writes it.

// The window of each level, as zstd chooses it for an input of unknown size.
static const int ZST_WINDOW_LOG[20] = {21, 19, 20, 21, 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 22, 23, 23, 23};

static ZSTD_CCtx* zst_context(int level, unsigned workers)
{
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr)
        return nullptr;
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (workers > 0)
        ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(workers));
    if (workers > 0) {
        // Jobs of one window, each also reading the last quarter window of the one before it:
        // the workers then hold a few MiB each, no more than the zstd tool's when it is fed slower
        // than they compress, and the stream is within a fraction of a percent of its size.
        ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 1 << ZST_WINDOW_LOG[level]);
        ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, 7);
    }
    return c;
}

static int zst_error(std::size_t rc)
{
    return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? ENOMEM : EIO;
}

// Runs the context over in with op, writing what it gives, until in is taken (ZSTD_e_continue)
// or the frame has ended (ZSTD_e_end).
static int zst_code(Compressed& z, ZSTD_CCtx* c, ZSTD_inBuffer& in, ZSTD_EndDirective op)
{
    for (;;) {
        ZSTD_outBuffer out{packed, sizeof packed, 0};
        const std::size_t rc = ZSTD_compressStream2(c, &out, &in, op);
        if (ZSTD_isError(rc))
            return zst_error(rc);
        if (int err = codec_put(*z.file, &z.at, packed, out.pos); err != 0)
            return err;
        if (op == ZSTD_e_end ? rc == 0 : in.pos == in.size)
            return 0;
    }
}

static int zst_start(Compressed& z)
{
    ZSTD_CCtx* c = zst_context(z.level, codec_cores());
    z.body = c;
    if (c == nullptr)
        return ENOMEM;
    // The workers start with the first call: now, without the stop requests.
    ZSTD_inBuffer none{nullptr, 0, 0};
    block_stops_for_workers(true);
    const int err = zst_code(z, c, none, ZSTD_e_continue);
    block_stops_for_workers(false);
    return err;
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
    ZSTD_CCtx* c = zst_context(level, 0);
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

static int zst_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    ZSTD_inBuffer in{p, n, 0};
    return zst_code(z, static_cast<ZSTD_CCtx*>(z.body), in, ZSTD_e_continue);
}

static int zst_end(Compressed& z, const unsigned char*, std::size_t)
{
    ZSTD_inBuffer in{nullptr, 0, 0};
    return zst_code(z, static_cast<ZSTD_CCtx*>(z.body), in, ZSTD_e_end);
}

static void zst_close(Compressed& z)
{
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(z.body));
}

extern const CodecCalls ZST_CODEC = {Codec::zst, 1, 19, 3, zst_room, zst_start, zst_write, zst_end, zst_head, zst_close};

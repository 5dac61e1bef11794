// The xz codec of the compressed copy: liblzma's multi-threaded encoder for the body, and the head
// frame a stream of its own, padded with stream padding.
#include <cerrno>
#include <cstring>

#include <lzma.h>

#include "compress.h"
#include "compress_codec.h"
#include "inorder.h"

// The compressed bytes of one call, before they go into the file.
static unsigned char packed[1 << 18];

// xz: the body is one stream from liblzma's multi-threaded encoder, with as many threads as xz
// itself takes: one a core, fewer when they would need more than a quarter of the memory.

static int xz_error(lzma_ret ret)
{
    return ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR ? ENOMEM : EIO;
}

static int stream_start(lzma_stream& s, int level)
{
    lzma_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = codec_cores();
    mt.preset = static_cast<std::uint32_t>(level);
    mt.check = LZMA_CHECK_CRC64;
    const std::uint64_t limit = lzma_physmem() / 4;
    while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > limit)
        --mt.threads;
    s = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_stream_encoder_mt(&s, &mt);
    return ret == LZMA_OK ? 0 : xz_error(ret);
}

// Runs the encoder over its input with action, writing what it gives, until the input is taken
// (LZMA_RUN) or the stream has ended (LZMA_FINISH).
static int xz_code(Compressed& z, lzma_stream& s, lzma_action action)
{
    for (;;) {
        s.next_out = packed;
        s.avail_out = sizeof packed;
        const lzma_ret ret = lzma_code(&s, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            return xz_error(ret);
        if (int err = codec_put(*z.file, &z.at, packed, sizeof packed - s.avail_out); err != 0)
            return err;
        if (ret == LZMA_STREAM_END || (action == LZMA_RUN && s.avail_in == 0))
            return 0;
    }
}

// The head frame's room: a whole stream, then stream padding.
static std::size_t xz_room()
{
    return (lzma_stream_buffer_bound(HEAD_FRAME_BYTES) + 3) / 4 * 4;
}

static int xz_head(const Compressed& z, const unsigned char* head, std::size_t n, unsigned char* out)
{
    const int level = z.level;
    const std::size_t room = static_cast<std::size_t>(z.room);
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(level)))
        return EIO;
    if (options.dict_size > (1u << 16))
        options.dict_size = 1u << 16;  // the head's few bytes fit: no memory for a larger one
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::size_t pos = 0;
    const lzma_ret ret = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr, head, n, out, &pos, room);
    if (ret != LZMA_OK)
        return xz_error(ret);
    std::memset(out + pos, 0, room - pos);
    return 0;
}

static int xz_start(Compressed& z)
{
    lzma_stream* s = new lzma_stream(LZMA_STREAM_INIT);
    z.body = s;
    return stream_start(*s, z.level);
}

static int xz_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    lzma_stream& s = *static_cast<lzma_stream*>(z.body);
    s.next_in = p;
    s.avail_in = n;
    return xz_code(z, s, LZMA_RUN);
}

static int xz_end(Compressed& z, const unsigned char*, std::size_t)
{
    lzma_stream& s = *static_cast<lzma_stream*>(z.body);
    s.avail_in = 0;
    return xz_code(z, s, LZMA_FINISH);
}

static void xz_close(Compressed& z)
{
    lzma_stream* s = static_cast<lzma_stream*>(z.body);
    lzma_end(s);
    delete s;
}

extern const CodecCalls XZ_CODEC = {Codec::xz, 0, 9, 6, xz_room, xz_start, xz_write, xz_end, xz_head, xz_close};

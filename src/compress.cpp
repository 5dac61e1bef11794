// Compressed -out: the formats' encoders on every core (zlib in parallel members' pieces,
// liblzma's multi-threaded encoder, libzstd's worker threads), the head frame in its room of a
// fixed size, and the compression of a copy that is finished already.
#include "compress.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>
#ifdef SECTRAIL_XZ
#include <lzma.h>
#endif
#ifdef SECTRAIL_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "bytes.h"
#include "errors.h"
#include "inorder.h"

Codec codec_of(const char* path)
{
    const std::size_t n = std::strlen(path);
    auto ends = [&](const char* tail) {
        const std::size_t k = std::strlen(tail);
        if (n < k)
            return false;
        for (std::size_t i = 0; i < k; ++i)
            if (std::tolower(static_cast<unsigned char>(path[n - k + i])) != tail[i])
                return false;
        return true;
    };
    return ends(".gz") ? Codec::gz : ends(".xz") ? Codec::xz : ends(".zst") ? Codec::zst : Codec::none;
}

const char* codec_name(Codec codec)
{
    return codec == Codec::gz ? ".gz" : codec == Codec::xz ? ".xz" : codec == Codec::zst ? ".zst" : "";
}

bool codec_built(Codec codec)
{
#ifndef SECTRAIL_XZ
    if (codec == Codec::xz)
        return false;
#endif
#ifndef SECTRAIL_ZSTD
    if (codec == Codec::zst)
        return false;
#endif
    return codec != Codec::none;
}

LevelRange codec_levels(Codec codec)
{
    switch (codec) {
    case Codec::gz:
        return {1, 9, 6};
    case Codec::xz:
        return {0, 9, 6};
    default:
        return {1, 19, 3};
    }
}

int compress_level(const Settings& settings, Codec codec)
{
    return settings.level_given ? settings.level : codec_levels(codec).fallback;
}

// Worker threads that a stream uses: one a core.
static unsigned cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n != 0 ? n : 1;
}

// Writes the n bytes at p next into the file.
static int put(Compressed& z, const unsigned char* p, std::size_t n)
{
    if (n == 0)
        return 0;
    const int err = output_write(*z.file, p, n, z.at);
    z.at += n;
    return err;
}

#if defined(SECTRAIL_XZ) || defined(SECTRAIL_ZSTD)
// The compressed bytes of one call, before they go into the file.
static unsigned char packed[1 << 18];
#endif

// gzip: the body is one member whose deflate stream is made of pieces of GZ_PIECE bytes, each
// compressed on a worker with the piece before it as its dictionary and ended on a byte
// boundary (a sync flush), so that the pieces join into one stream.

constexpr std::size_t GZ_PIECE = 128 * 1024;
constexpr std::size_t GZ_WINDOW = 32768;
// Workers at most: each holds a deflate state of 256 KiB and two pieces' buffers are in flight
// for it, which keeps the memory within a few MiB of gzip's own.
constexpr unsigned GZ_WORKERS = 8;

namespace {

enum class JobState { filling, queued, done };

// One piece of the body.
struct GzJob {
    std::vector<unsigned char> in;   // its bytes
    std::size_t in_n = 0;
    const unsigned char* dict = nullptr;  // the end of the piece before it, or none
    std::size_t dict_n = 0;
    std::vector<unsigned char> out;  // its deflate bytes
    std::size_t out_n = 0;
    std::uint32_t crc = 0;
    int err = 0;
    JobState state = JobState::filling;
};

// The pieces in flight, in a ring, and the workers that compress them in order.
struct GzPool {
    std::mutex lock;
    std::condition_variable queued, done;
    std::vector<GzJob> jobs;
    std::vector<z_stream> streams;  // one a worker
    std::vector<std::thread> workers;
    std::uint64_t filled = 0;   // pieces handed to the workers
    std::uint64_t taken = 0;    // of them, taken by a worker
    std::uint64_t written = 0;  // of them, written into the file
    std::size_t filling = 0;    // bytes of the piece being filled, the next to be handed over
    bool quit = false;
    std::uint32_t crc = 0;      // of the bytes written
    std::uint64_t total = 0;
};

}  // namespace

// Compresses the piece job with stream; the job's state says done.
static void gz_compress(z_stream& stream, GzJob& job)
{
    int rc = deflateReset(&stream);
    if (rc == Z_OK && job.dict_n > 0)
        rc = deflateSetDictionary(&stream, job.dict, static_cast<uInt>(job.dict_n));
    stream.next_in = job.in.data();
    stream.avail_in = static_cast<uInt>(job.in_n);
    stream.next_out = job.out.data();
    stream.avail_out = static_cast<uInt>(job.out.size());
    if (rc == Z_OK)
        rc = deflate(&stream, Z_SYNC_FLUSH);
    job.err = rc == Z_OK && stream.avail_in == 0 && stream.avail_out > 0 ? 0 : rc == Z_MEM_ERROR ? ENOMEM : EIO;
    job.out_n = job.out.size() - stream.avail_out;
    job.crc = static_cast<std::uint32_t>(crc32(0, job.in.data(), static_cast<uInt>(job.in_n)));
}

// A worker: takes the pieces in order until the pool quits.
static void gz_work(GzPool* pool, z_stream* stream)
{
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        pool->queued.wait(hold, [&] { return pool->quit || pool->taken < pool->filled; });
        if (pool->quit)
            return;
        GzJob& job = pool->jobs[pool->taken++ % pool->jobs.size()];
        hold.unlock();
        gz_compress(*stream, job);
        hold.lock();
        job.state = JobState::done;
        pool->done.notify_all();
    }
}

// Starts the workers of a body at level. Returns 0 or an error code.
static int gz_start(GzPool& pool, int level)
{
    const unsigned workers = cores() < GZ_WORKERS ? cores() : GZ_WORKERS;
    pool.jobs.resize(workers + 2);
    for (GzJob& job : pool.jobs) {
        job.in.resize(GZ_PIECE);
        job.out.resize(deflateBound(nullptr, GZ_PIECE) + 64);
    }
    pool.streams.resize(workers);
    for (z_stream& s : pool.streams) {
        std::memset(&s, 0, sizeof s);
        if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            s.state = nullptr;
            return ENOMEM;
        }
    }
    block_stops_for_workers(true);
    for (z_stream& s : pool.streams)
        pool.workers.emplace_back(gz_work, &pool, &s);
    block_stops_for_workers(false);
    return 0;
}

// Writes the oldest piece in flight into the file once it is done.
static int gz_write_oldest(Compressed& z, GzPool& pool)
{
    GzJob& job = pool.jobs[pool.written % pool.jobs.size()];
    {
        std::unique_lock<std::mutex> hold(pool.lock);
        pool.done.wait(hold, [&] { return job.state == JobState::done; });
    }
    if (job.err != 0)
        return job.err;
    pool.crc = static_cast<std::uint32_t>(crc32_combine(pool.crc, job.crc, static_cast<z_off_t>(job.in_n)));
    pool.total += job.in_n;
    ++pool.written;
    job.state = JobState::filling;
    return put(z, job.out.data(), job.out_n);
}

// Hands the piece being filled to the workers; the piece after it has it as its dictionary.
static void gz_hand_over(GzPool& pool)
{
    GzJob& job = pool.jobs[pool.filled % pool.jobs.size()];
    job.in_n = pool.filling;
    pool.filling = 0;
    if (pool.filled > 0) {
        const GzJob& before = pool.jobs[(pool.filled - 1) % pool.jobs.size()];
        job.dict_n = before.in_n < GZ_WINDOW ? before.in_n : GZ_WINDOW;
        job.dict = before.in.data() + before.in_n - job.dict_n;
    }
    std::lock_guard<std::mutex> hold(pool.lock);
    job.state = JobState::queued;
    ++pool.filled;
    pool.queued.notify_one();
}

static int gz_write(Compressed& z, GzPool& pool, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        // A new piece's slot is free once its last piece is written, and the piece after that,
        // which has it as its dictionary.
        while (pool.written + pool.jobs.size() < pool.filled + 2)
            if (int err = gz_write_oldest(z, pool); err != 0)
                return err;
        GzJob& job = pool.jobs[pool.filled % pool.jobs.size()];
        const std::size_t k = n < GZ_PIECE - pool.filling ? n : GZ_PIECE - pool.filling;
        std::memcpy(job.in.data() + pool.filling, p, k);
        pool.filling += k;
        p += k;
        n -= k;
        if (pool.filling == GZ_PIECE)
            gz_hand_over(pool);
    }
    return 0;
}

// The member's header: no name, no time, an unknown system.
static const unsigned char GZ_HEADER[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};

static int gz_end(Compressed& z, GzPool& pool)
{
    if (pool.filling > 0)
        gz_hand_over(pool);
    while (pool.written < pool.filled)
        if (int err = gz_write_oldest(z, pool); err != 0)
            return err;
    // A last empty block with fixed codes ends the stream; then the CRC and the length.
    unsigned char tail[10] = {0x03, 0x00};
    put32(tail + 2, pool.crc);
    put32(tail + 6, static_cast<std::uint32_t>(pool.total));
    return put(z, tail, sizeof tail);
}

static void gz_close(GzPool& pool)
{
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.quit = true;
        pool.queued.notify_all();
    }
    for (std::thread& t : pool.workers)
        t.join();
    for (z_stream& s : pool.streams)
        if (s.state != nullptr)
            deflateEnd(&s);
}

// The head frame's room, a gzip member: header, an extra field of padding, deflate, trailer.
static std::size_t gz_room()
{
    return 10 + 2 + 4 + compressBound(HEAD_FRAME_BYTES) + 8;
}

static int gz_head(int level, const unsigned char* head, std::size_t n, unsigned char* out, std::size_t room)
{
    std::vector<unsigned char> deflated(compressBound(HEAD_FRAME_BYTES));
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return ENOMEM;
    s.next_in = const_cast<unsigned char*>(head);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = deflated.data();
    s.avail_out = static_cast<uInt>(deflated.size());
    const int rc = deflate(&s, Z_FINISH);
    const std::size_t d = deflated.size() - s.avail_out;
    deflateEnd(&s);
    if (rc != Z_STREAM_END)
        return EIO;
    const std::size_t extra = room - 20 - d;
    std::memcpy(out, GZ_HEADER, 10);
    out[3] = 4;  // FEXTRA
    put16(out + 10, static_cast<std::uint32_t>(extra));
    std::memset(out + 12, 0, extra);
    out[12] = 'S';
    out[13] = 't';
    put16(out + 14, static_cast<std::uint32_t>(extra - 4));
    std::memcpy(out + 12 + extra, deflated.data(), d);
    put32(out + 12 + extra + d, static_cast<std::uint32_t>(crc32(0, head, static_cast<uInt>(n))));
    put32(out + 16 + extra + d, static_cast<std::uint32_t>(n));
    return 0;
}

#ifdef SECTRAIL_XZ
// xz: the body is one stream from liblzma's multi-threaded encoder, with as many threads as xz
// itself takes: one a core, fewer when they would need more than a quarter of the memory.

static int xz_error(lzma_ret ret)
{
    return ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR ? ENOMEM : EIO;
}

static int xz_start(lzma_stream& s, int level)
{
    lzma_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = cores();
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
        if (int err = put(z, packed, sizeof packed - s.avail_out); err != 0)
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

static int xz_head(int level, const unsigned char* head, std::size_t n, unsigned char* out, std::size_t room)
{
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
#endif

#ifdef SECTRAIL_ZSTD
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
        if (int err = put(z, packed, out.pos); err != 0)
            return err;
        if (op == ZSTD_e_end ? rc == 0 : in.pos == in.size)
            return 0;
    }
}

static int zst_start(Compressed& z, ZSTD_CCtx*& c, int level)
{
    c = zst_context(level, cores());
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

static int zst_head(int level, const unsigned char* head, std::size_t n, unsigned char* out, std::size_t room)
{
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
#endif

// The body's encoder, as its format has it.
struct Encoder {
    GzPool gz;
#ifdef SECTRAIL_XZ
    lzma_stream xz = LZMA_STREAM_INIT;
#endif
#ifdef SECTRAIL_ZSTD
    ZSTD_CCtx* zst = nullptr;
#endif
};

static std::size_t room_of(Codec codec)
{
    switch (codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        return xz_room();
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst:
        return zst_room();
#endif
    default:
        return gz_room();
    }
}

int compressed_start(Compressed& z, OutputFile& file, Codec codec, int level)
{
    if (!codec_built(codec))
        return EINVAL;
    z.file = &file;
    z.codec = codec;
    z.level = level;
    z.room = z.at = room_of(codec);
    z.body = nullptr;
    return 0;
}

// Starts the body's encoder, at its first byte. Returns 0 or an error code.
static int body_start(Compressed& z)
{
    z.body = new Encoder;
    switch (z.codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        return xz_start(z.body->xz, z.level);
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst:
        return zst_start(z, z.body->zst, z.level);
#endif
    default:
        if (int err = put(z, GZ_HEADER, sizeof GZ_HEADER); err != 0)
            return err;
        return gz_start(z.body->gz, z.level);
    }
}

int compressed_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    if (n == 0)
        return 0;
    if (z.body == nullptr)
        if (int err = body_start(z); err != 0)
            return err;
    switch (z.codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        z.body->xz.next_in = p;
        z.body->xz.avail_in = n;
        return xz_code(z, z.body->xz, LZMA_RUN);
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst: {
        ZSTD_inBuffer in{p, n, 0};
        return zst_code(z, z.body->zst, in, ZSTD_e_continue);
    }
#endif
    default:
        return gz_write(z, z.body->gz, p, n);
    }
}

// Bytes of one value, given to the encoder a block at a time.
static unsigned char run[1 << 16];

int compressed_fill(Compressed& z, unsigned char value, std::uint64_t n)
{
    if (n == 0)
        return 0;
    if (run[0] != value || run[sizeof run - 1] != value)
        std::memset(run, value, sizeof run);
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t k = left < sizeof run ? static_cast<std::size_t>(left) : sizeof run;
        if (int err = compressed_write(z, run, k); err != 0)
            return err;
        left -= k;
    }
    return 0;
}

// Ends the body, if it has bytes. Returns 0 or an error code.
static int body_end(Compressed& z)
{
    if (z.body == nullptr)
        return 0;
    switch (z.codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        z.body->xz.avail_in = 0;
        return xz_code(z, z.body->xz, LZMA_FINISH);
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst: {
        ZSTD_inBuffer in{nullptr, 0, 0};
        return zst_code(z, z.body->zst, in, ZSTD_e_end);
    }
#endif
    default:
        return gz_end(z, z.body->gz);
    }
}

// Writes into out (room bytes) the head frame of the n bytes at head.
static int head_frame(const Compressed& z, const unsigned char* head, std::size_t n, unsigned char* out)
{
    const std::size_t room = static_cast<std::size_t>(z.room);
    switch (z.codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        return xz_head(z.level, head, n, out, room);
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst:
        return zst_head(z.level, head, n, out, room);
#endif
    default:
        return gz_head(z.level, head, n, out, room);
    }
}

int compressed_end(Compressed& z, const unsigned char* head, std::size_t n)
{
    if (int err = body_end(z); err != 0)
        return err;
    std::vector<unsigned char> frame(static_cast<std::size_t>(z.room));
    if (int err = head_frame(z, head, n, frame.data()); err != 0)
        return err;
    return output_write(*z.file, frame.data(), frame.size(), 0);
}

void compressed_close(Compressed& z)
{
    if (z.body == nullptr)
        return;
    switch (z.codec) {
#ifdef SECTRAIL_XZ
    case Codec::xz:
        lzma_end(&z.body->xz);
        break;
#endif
#ifdef SECTRAIL_ZSTD
    case Codec::zst:
        ZSTD_freeCCtx(z.body->zst);
        break;
#endif
    default:
        gz_close(z.body->gz);
        break;
    }
    delete z.body;
    z.body = nullptr;
}

// Reads the length bytes of plain in order: the head's into head, the rest into z.
static int compress_plain(OutputFile& plain, std::uint64_t length, Compressed& z, unsigned char* head, std::size_t* head_n)
{
    *head_n = 0;
    for (std::uint64_t at = 0; at < length;) {
        if (stop_signal)
            return EINTR;
        const std::size_t want = length - at < BLOCK_BYTES ? static_cast<std::size_t>(length - at) : BLOCK_BYTES;
        int err = 0;
        const std::int64_t got = writer_read(plain.writer, buffer, want, at, &err);
        if (got < 0)
            return err;
        if (static_cast<std::size_t>(got) < want)
            return EIO;  // shorter than its length: not the finished copy
        std::size_t from = 0;
        if (at < HEAD_FRAME_BYTES) {
            from = static_cast<std::size_t>(HEAD_FRAME_BYTES - at < want ? HEAD_FRAME_BYTES - at : want);
            std::memcpy(head + at, buffer, from);
            *head_n = static_cast<std::size_t>(at + from);
        }
        if (int e = compressed_write(z, buffer + from, want - from); e != 0)
            return e;
        at += want;
    }
    return 0;
}

int compress_finished(OutputFile& plain, std::uint64_t length, OutputFile& out, Codec codec, int level,
                      std::uint64_t* written)
{
    static unsigned char head[HEAD_FRAME_BYTES];
    Compressed z;
    std::size_t head_n = 0;
    int err = compressed_start(z, out, codec, level);
    if (err == 0)
        err = compress_plain(plain, length, z, head, &head_n);
    if (err == 0)
        err = compressed_end(z, head, head_n);
    compressed_close(z);
    output_discard(plain);
    *written = z.at;
    return err;
}

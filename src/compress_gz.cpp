// The gzip codec of the compressed copy: one member, whose head frame holds its header and the
// head's deflate blocks, and whose body goes on with pieces that zlib compresses on workers of
// its own; its end holds the CRC and the length of the whole copy.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "bytes.h"
#include "compress.h"
#include "compress_codec.h"
#include "inorder.h"

// The body goes on with the head frame's deflate stream, in pieces of GZ_PIECE bytes, each
// compressed on a worker with the piece before it as its dictionary (the first with none) and
// ended on a byte boundary (a sync flush), so that the pieces join into one stream.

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
static int pool_start(GzPool& pool, int level)
{
    const unsigned workers = codec_cores() < GZ_WORKERS ? codec_cores() : GZ_WORKERS;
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
    return codec_put(*z.file, &z.at, job.out.data(), job.out_n);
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

static int pool_write(Compressed& z, GzPool& pool, const unsigned char* p, std::size_t n)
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

// The member's header, in the head frame: no name, no time, an unknown system, an extra field.
static const unsigned char GZ_HEADER[10] = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF};

// Writes the pieces still in flight, then the member's end: a last empty block, the CRC of the
// copy's bytes (the head's n bytes, then the body's) and their count.
static int pool_end(Compressed& z, GzPool& pool, const unsigned char* head, std::size_t n)
{
    if (pool.filling > 0)
        gz_hand_over(pool);
    while (pool.written < pool.filled)
        if (int err = gz_write_oldest(z, pool); err != 0)
            return err;
    const uLong head_crc = crc32(0, head, static_cast<uInt>(n));
    unsigned char tail[10] = {0x03, 0x00};  // a last empty block with fixed codes
    put32(tail + 2, static_cast<std::uint32_t>(crc32_combine(head_crc, pool.crc, static_cast<z_off_t>(pool.total))));
    put32(tail + 6, static_cast<std::uint32_t>(n + pool.total));
    return codec_put(*z.file, &z.at, tail, sizeof tail);
}

static void pool_close(GzPool& pool)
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
    GzPool* pool = new GzPool;
    z.body = pool;
    return pool_start(*pool, z.level);
}

static int gz_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    return pool_write(z, *static_cast<GzPool*>(z.body), p, n);
}

static int gz_end(Compressed& z, const unsigned char* head, std::size_t n)
{
    return pool_end(z, *static_cast<GzPool*>(z.body), head, n);
}

static void gz_close(Compressed& z)
{
    GzPool* pool = static_cast<GzPool*>(z.body);
    pool_close(*pool);
    delete pool;
}

extern const CodecCalls GZ_CODEC = {Codec::gz, 1, 9, 6, gz_room, gz_start, gz_write, gz_end, gz_head, gz_close};

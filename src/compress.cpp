// Compressed -out, what the formats share: the format from the name and its levels, the codec
// that this build writes for it (compress_codec.h), the stream after the head frame and the head
// frame in its room of a fixed size, and the compression of a copy that is finished already.
#include "compress.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "compress_codec.h"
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

// The codec's calls, if this build writes it.
static const CodecCalls* calls_of(Codec codec)
{
    for (std::size_t i = 0; i < BUILT_CODEC_COUNT; ++i)
        if (BUILT_CODECS[i]->codec == codec)
            return BUILT_CODECS[i];
    return nullptr;
}

bool codec_built(Codec codec)
{
    return calls_of(codec) != nullptr;
}

// A codec that this build doesn't write takes no level: {0, -1, 0}.
LevelRange codec_levels(Codec codec)
{
    const CodecCalls* calls = calls_of(codec);
    return calls != nullptr ? LevelRange{calls->level_min, calls->level_max, calls->level_fallback} : LevelRange{0, -1, 0};
}

int compress_level(const Settings& settings, Codec codec)
{
    return settings.level_given ? settings.level : codec_levels(codec).fallback;
}

int compressed_start(Compressed& z, OutputFile& file, Codec codec, int level)
{
    const CodecCalls* calls = calls_of(codec);
    if (calls == nullptr)
        return EINVAL;
    z.file = &file;
    z.codec = codec;
    z.calls = calls;
    z.level = level;
    z.room = z.at = calls->room();
    z.body = nullptr;
    return 0;
}

int compressed_write(Compressed& z, const unsigned char* p, std::size_t n)
{
    if (n == 0)
        return 0;
    if (z.body == nullptr)
        if (int err = z.calls->start(z); err != 0)
            return err;
    return z.calls->write(z, p, n);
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

int compressed_end(Compressed& z, const unsigned char* head, std::size_t n)
{
    if (z.body != nullptr)
        if (int err = z.calls->end(z, head, n); err != 0)
            return err;
    std::vector<unsigned char> frame(static_cast<std::size_t>(z.room));
    if (int err = z.calls->head(z, head, n, frame.data()); err != 0)
        return err;
    return output_write(*z.file, frame.data(), frame.size(), 0);
}

void compressed_close(Compressed& z)
{
    if (z.body == nullptr)
        return;
    z.calls->close(z);
    z.body = nullptr;
}

// Reads the length bytes of plain in order: the head's into head, the rest into z. *stopped
// when a stop request ends it (0 is returned then). Returns 0 or an error code.
static int compress_plain(OutputFile& plain, std::uint64_t length, Compressed& z, unsigned char* head, std::size_t* head_n,
                          bool* stopped)
{
    *head_n = 0;
    for (std::uint64_t at = 0; at < length;) {
        if (stop_signal) {
            *stopped = true;
            return 0;
        }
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
                      std::uint64_t* written, bool* stopped)
{
    static unsigned char head[HEAD_FRAME_BYTES];
    Compressed z;
    std::size_t head_n = 0;
    *stopped = false;
    int err = compressed_start(z, out, codec, level);
    if (err == 0)
        err = compress_plain(plain, length, z, head, &head_n, stopped);
    if (err == 0 && !*stopped)
        err = compressed_end(z, head, head_n);
    compressed_close(z);
    output_discard(plain);
    *written = z.at;
    return err;
}

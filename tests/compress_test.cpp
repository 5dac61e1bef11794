// The compression of a finished copy (compress_finished), run in the process on files that the
// platform layer makes: the compressed file decompresses, with the format's own tool, to the
// copy's bytes, and the plain copy is gone; the formats that a name asks for.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>
#include <string>

#include "compress.h"
#include "platform.h"
#include "run.h"

namespace {

// A copy's bytes: a head with data in its first and last byte, words, a long run of zeros, data
// at the end; length bytes.
std::string copy_bytes(std::size_t length)
{
    std::string bytes(length, '\0');
    std::uint64_t x = 1;
    for (std::size_t i = 0; i < length && i < 3 * 65536; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = "sectrail \n"[(x >> 40) % 10];
    }
    if (length > 0)
        bytes[length - 1] = 'E';
    return bytes;
}

// The little-endian 16-bit field at bytes [at, at + 2) of bytes.
std::size_t field16(const std::string& bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// A frame of a .zst file as its header gives it.
struct ZstFrame {
    bool skippable = false;
    bool sized = false;       // it holds its content size
    std::uint64_t size = 0;   // then that
    bool checked = false;     // it ends with a checksum of its content
};

// The little-endian field of n bytes at bytes [at, at + n), or 0 past the end.
std::uint64_t field(const std::string& bytes, std::size_t at, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
    return v;
}

// The frames of the zstd stream bytes, walked by their headers and their blocks' headers; empty
// when they don't end at its end.
std::vector<ZstFrame> zst_frames(const std::string& bytes)
{
    std::vector<ZstFrame> frames;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t magic = field(bytes, at, 4);
        ZstFrame frame;
        if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
            frame.skippable = true;
            at += 8 + field(bytes, at + 4, 4);
        } else if (magic == 0xFD2FB528u) {
            const unsigned descriptor = static_cast<unsigned>(field(bytes, at + 4, 1));
            const bool single = (descriptor >> 5 & 1) != 0;
            const int dict = static_cast<int>(descriptor & 3), size_flag = static_cast<int>(descriptor >> 6);
            const int size_bytes = size_flag == 0 ? (single ? 1 : 0) : 1 << size_flag;
            std::size_t p = at + 5 + (single ? 0 : 1) + (dict == 3 ? 4 : dict);
            frame.sized = size_bytes > 0;
            frame.size = field(bytes, p, size_bytes) + (size_bytes == 2 ? 256 : 0);
            frame.checked = (descriptor >> 2 & 1) != 0;
            p += static_cast<std::size_t>(size_bytes);
            for (bool last = false; !last && p < bytes.size();) {
                const std::uint64_t block = field(bytes, p, 3);
                last = (block & 1) != 0;
                p += 3 + ((block >> 1 & 3) == 1 ? 1 : block >> 3);
            }
            at = p + (frame.checked ? 4 : 0);
        } else {
            return {};
        }
        if (at > bytes.size())
            return {};
        frames.push_back(frame);
    }
    return frames;
}

struct FinishedCase {
    const char* name;
    Codec codec;
    std::size_t length;
    int level;
};

class Finished : public testing::TestWithParam<FinishedCase> {};

TEST_P(Finished, CopyDecompressesToItsBytes)
{
    const FinishedCase& c = GetParam();
    TempDir dir;
    const std::string plain_path = dir.path("copy.img"), out_path = dir.path("copy.img") + codec_name(c.codec);
    const std::string bytes = copy_bytes(c.length);
    OutputFile plain, out;
    ASSERT_EQ(output_create(plain_path.c_str(), &plain), 0);
    ASSERT_EQ(output_write(plain, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0), 0);
    ASSERT_EQ(writer_flush(plain.writer), 0);
    ASSERT_EQ(output_create(out_path.c_str(), &out), 0);
    std::uint64_t written = 0;
    bool halted = false;
    EXPECT_EQ(compress_finished(plain, bytes.size(), out, c.codec, c.level, &written, &halted), 0);
    EXPECT_FALSE(halted);
    ASSERT_EQ(writer_flush(out.writer), 0);
    ASSERT_EQ(output_publish(out, out_path.c_str()), 0);
    output_discard(out);
    EXPECT_EQ(names_in(dir.path("")), std::set<std::string>{"copy.img" + std::string(codec_name(c.codec))});
    EXPECT_TRUE(decompressed(out_path) == bytes);
    EXPECT_TRUE(compressed_whole(out_path));
    const std::string packed = read_file(out_path);
    EXPECT_EQ(packed.size(), written);
    // The format's lister gives the copy's length: gzip reads it from the end of one member.
    EXPECT_EQ(listed_length(out_path), static_cast<std::int64_t>(c.length));
    if (c.codec == Codec::gz) {
        // The head's extra field holds one subfield, which fills it.
        ASSERT_GE(packed.size(), 16u);
        EXPECT_EQ(packed[3] & 4, 4) << "no extra field";
        const std::size_t xlen = field16(packed, 10);
        EXPECT_EQ(packed.substr(12, 2), "St");
        EXPECT_EQ(field16(packed, 14), xlen - 4) << "the subfield's length is not the extra field's";
    }
    if (c.codec == Codec::zst) {
        // Every frame but the padding holds its content size and checksum; the sizes add up.
        const std::vector<ZstFrame> frames = zst_frames(packed);
        ASSERT_FALSE(frames.empty()) << "the frames don't walk to the file's end";
        std::uint64_t total = 0;
        int skippable = 0;
        for (const ZstFrame& frame : frames) {
            skippable += frame.skippable;
            if (!frame.skippable) {
                EXPECT_TRUE(frame.sized) << "a frame without its content size";
                EXPECT_TRUE(frame.checked) << "a frame without its checksum";
                total += frame.size;
            }
        }
        EXPECT_EQ(total, c.length);
        EXPECT_EQ(skippable, 1);
        EXPECT_EQ(frames.size() > 2, c.length > 8192) << "the body's frames";
    }
}

INSTANTIATE_TEST_SUITE_P(compress, Finished,
                         testing::Values(FinishedCase{"gz", Codec::gz, 5 * 1048576 + 77, 6},
                                         FinishedCase{"gz_level_1", Codec::gz, 300000, 1},
                                         FinishedCase{"gz_within_the_head", Codec::gz, 5000, 9},
                                         FinishedCase{"gz_the_head_exactly", Codec::gz, 8192, 6},
                                         FinishedCase{"gz_a_byte_past_the_head", Codec::gz, 8193, 6},
                                         FinishedCase{"gz_empty", Codec::gz, 0, 6},
                                         FinishedCase{"xz", Codec::xz, 5 * 1048576 + 77, 6},
                                         FinishedCase{"xz_level_0", Codec::xz, 300000, 0},
                                         FinishedCase{"xz_empty", Codec::xz, 0, 6},
                                         FinishedCase{"zst", Codec::zst, 5 * 1048576 + 77, 3},
                                         FinishedCase{"zst_level_19", Codec::zst, 300000, 19},
                                         FinishedCase{"zst_within_the_head", Codec::zst, 8192, 1},
                                         FinishedCase{"zst_frames_of_level_19", Codec::zst, 20 * 1048576 + 5, 19},
                                         FinishedCase{"zst_empty", Codec::zst, 0, 3}),
                         [](const testing::TestParamInfo<FinishedCase>& info) { return std::string(info.param.name); });

// A plain copy shorter than the length asked for is no finished copy: an error, and it is gone.
TEST(Finished, ShorterCopyIsAnError)
{
    TempDir dir;
    const std::string bytes = copy_bytes(100000);
    OutputFile plain, out;
    ASSERT_EQ(output_create(dir.path("copy.img").c_str(), &plain), 0);
    ASSERT_EQ(output_write(plain, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0), 0);
    ASSERT_EQ(output_create(dir.path("copy.img.zst").c_str(), &out), 0);
    std::uint64_t written = 0;
    bool halted = false;
    EXPECT_EQ(compress_finished(plain, bytes.size() + 1, out, Codec::zst, 3, &written, &halted), EIO);
    output_discard(out);
    EXPECT_EQ(names_in(dir.path("")), std::set<std::string>{});
}

TEST(Names, AskForTheirFormat)
{
    EXPECT_EQ(codec_of("card.img.gz"), Codec::gz);
    EXPECT_EQ(codec_of("CARD.IMG.GZ"), Codec::gz);
    EXPECT_EQ(codec_of("card.img.Xz"), Codec::xz);
    EXPECT_EQ(codec_of("card.zst"), Codec::zst);
    EXPECT_EQ(codec_of(".zst"), Codec::zst);
    EXPECT_EQ(codec_of("card.img"), Codec::none);
    EXPECT_EQ(codec_of("card.gz.img"), Codec::none);
    EXPECT_EQ(codec_of("card.tgz"), Codec::none);
    EXPECT_EQ(codec_of("card.zstd"), Codec::none);
    EXPECT_EQ(codec_of("gz"), Codec::none);
}

}  // namespace

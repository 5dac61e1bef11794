// The compression of a finished copy (compress_finished), run in the process on files that the
// platform layer makes: the compressed file decompresses, with the format's own tool, to the
// copy's bytes, and the plain copy is gone; the formats that a name asks for.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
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
    EXPECT_EQ(compress_finished(plain, bytes.size(), out, c.codec, c.level, &written), 0);
    ASSERT_EQ(writer_flush(out.writer), 0);
    ASSERT_EQ(output_publish(out, out_path.c_str()), 0);
    output_discard(out);
    EXPECT_EQ(names_in(dir.path("")), std::set<std::string>{"copy.img" + std::string(codec_name(c.codec))});
    EXPECT_TRUE(decompressed(out_path) == bytes);
    EXPECT_TRUE(compressed_whole(out_path));
    const std::string packed = read_file(out_path);
    EXPECT_EQ(packed.size(), written);
    // The format's lister gives the copy's length: gzip reads it from the end of one member.
    if (c.codec != Codec::zst) {
        EXPECT_EQ(listed_length(out_path), static_cast<std::int64_t>(c.length));
    }
    if (c.codec == Codec::gz) {
        // The head's extra field holds one subfield, which fills it.
        ASSERT_GE(packed.size(), 16u);
        EXPECT_EQ(packed[3] & 4, 4) << "no extra field";
        const std::size_t xlen = field16(packed, 10);
        EXPECT_EQ(packed.substr(12, 2), "St");
        EXPECT_EQ(field16(packed, 14), xlen - 4) << "the subfield's length is not the extra field's";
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
    EXPECT_EQ(compress_finished(plain, bytes.size() + 1, out, Codec::zst, 3, &written), EIO);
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

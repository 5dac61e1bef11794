// The scan's own arithmetic, without a file.
#include <gtest/gtest.h>

#include <string>

#include "reader.h"

namespace {

constexpr std::uint64_t B = BLOCK_BYTES;

// Reads that must be aligned (raw disks): every byte wanted is inside the aligned read, which
// stays within one block; what doesn't fit comes in the next read, which the scan makes.
TEST(AlignedRead, CoversTheBytesWantedWithinABlock)
{
    for (std::uint64_t align : {1u, 512u, 4096u}) {
        for (std::uint64_t pos : {0ull, 1ull, 511ull, 512ull, 4095ull, 4097ull, 524287ull, (1ull << 40) + 3}) {
            for (std::uint64_t want : {1ull, 100ull, 512ull, 4096ull, 524287ull, 524288ull}) {
                const AlignedRead r = plan_aligned_read(pos, want, align);
                const std::string what = std::to_string(align) + " " + std::to_string(pos) + " " + std::to_string(want);
                EXPECT_EQ(r.from % align, 0u) << what;
                EXPECT_EQ(r.len % align, 0u) << what;
                EXPECT_EQ(r.from + r.skip, pos) << what;
                EXPECT_LT(r.skip, align) << what;
                EXPECT_LE(r.len, B) << what;
                // All wanted bytes fit, or the read is a whole block that holds some of them.
                EXPECT_TRUE(r.skip + want <= r.len || (r.len == B && r.skip < r.len)) << what;
                // No more than one alignment unit is read past the bytes wanted.
                EXPECT_LT(r.len, r.skip + want + align) << what;
            }
        }
    }
    EXPECT_EQ(plan_aligned_read(1000, 100, 1).len, 100u);
}

}  // namespace

/*
 * Checks how a stream of bytes is reduced to the first sector of its trailing zero run. One table
 * test feeds each window to a fresh tracker under several piece splits and compares the result
 * with a hand-written answer, after checking that answer against the reference model. A second
 * test mixes real bytes with holes announced only by length, and takes its answer from the model
 * run on the fully expanded window. The last test calls each byte-scan variant directly, apart
 * from the tracker.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "zerorun.h"

namespace {

constexpr std::uint64_t B = BLOCK_BYTES;
constexpr std::uint64_t MiB = 1 << 20;

// Feeds window to a fresh tracker in pieces of the given sizes, taken in turn.
std::uint64_t feed_in_pieces(const std::vector<unsigned char>& window, std::uint64_t sector_size,
                             const std::vector<std::size_t>& pieces)
{
    // A tracker carries state from one feed to the next, so each split needs its own.
    ZeroRun run{sector_size};
    std::size_t pos = 0;
    // The list of pieces must not be empty and needs a nonzero size, or the loop could not
    // advance. An empty window makes no feed call at all, so finish is then tested on an untouched
    // tracker.
    for (std::size_t turn = 0; pos < window.size(); ++turn) {
        // The last piece is cut to what is left: with 10500 bytes and pieces 1, 4099, 511, 513,
        // 65536, the first four cover 5124 and the fifth shrinks to 5376.
        std::size_t n = std::min(pieces[turn % pieces.size()], window.size() - pos);
        zerorun_feed(run, window.data() + pos, n);
        pos += n;
    }
    return zerorun_finish(run);
}

struct TrackCase {
    const char* name;
    std::uint64_t sector_size;
    std::uint64_t size;                 // bytes in the window
    // Each offset must be below size, since the test writes there unchecked.
    std::vector<std::uint64_t> data;    // offsets of nonzero bytes
    std::uint64_t expected;             // first sector of the trailing zero run
};

// Lets the test framework print a failing case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TrackCase& c)
{
    return os << c.name;
}

class ZeroRunTable : public testing::TestWithParam<TrackCase> {};

TEST_P(ZeroRunTable, FindsTrailingRunWhateverThePieces)
{
    const TrackCase& c = GetParam();
    std::vector<unsigned char> window(c.size, 0);
    for (std::uint64_t at : c.data)
        window[at] = 0x5a;
    // Stops the case here if the table and the model disagree, so a wrong table entry is not
    // mistaken for a tracker failure.
    ASSERT_EQ(model_result(window.data(), window.size(), c.sector_size), c.expected) << "model";

    // The splits cover whole blocks, the entire window at once, uneven sizes, pieces far smaller
    // than a sector, pieces that straddle a block edge, and pieces longer than a block.
    const std::vector<std::vector<std::size_t>> splits = {
        {B}, {c.size ? c.size : 1}, {1, 4099, 511, 513, 65536}, {7}, {B - 1, 2}, {3 * B}};
    for (const auto& pieces : splits)
        EXPECT_EQ(feed_in_pieces(window, c.sector_size, pieces), c.expected)
            << "pieces of " << pieces[0] << "...";
}

// The answer when the last sector, even a partial one, holds data, or when the window is empty.
const std::uint64_t NR = NO_RUN;

// The expected sector is the last nonzero offset divided by the sector size, rounded down, plus
// one. With 512-byte sectors, offset 5000 lies in sector 9, so the run starts at 10, and the data
// at offset 0 no longer matters. If that sum reaches the number of sectors, counting a partial
// one, no run is left: 10499 in a 10500-byte window of 1000-byte sectors gives 11 of 11.
INSTANTIATE_TEST_SUITE_P(
    Table, ZeroRunTable,
    testing::Values(
        TrackCase{"empty", 512, 0, {}, NR},
        TrackCase{"shorter_than_a_sector_zero", 512, 100, {}, 0},
        TrackCase{"shorter_than_a_sector_data", 512, 100, {99}, NR},
        TrackCase{"all_zero", 512, 2 * B, {}, 0},
        TrackCase{"last_byte_of_image", 512, 2 * B, {2 * B - 1}, NR},
        TrackCase{"last_byte_of_block", 512, 2 * B, {B - 1}, 1024},
        TrackCase{"first_byte_after_block", 512, 2 * B, {B}, 1025},
        TrackCase{"first_byte", 512, 2 * B, {0}, 1},
        TrackCase{"earlier_run_forgotten", 512, 8192, {0, 5000}, 10},
        TrackCase{"4096_last_byte_of_block", 4096, 2 * B, {B - 1}, 128},
        TrackCase{"4096_first_byte_after_block", 4096, 2 * B, {B}, 129},
        TrackCase{"1000_byte_a_naive_scan_skips", 1000, 2 * B, {524100}, 525},
        TrackCase{"1000_last_byte_of_block", 1000, 2 * B, {B - 1}, 525},
        TrackCase{"1000_first_byte_after_block", 1000, 2 * B, {B}, 525},
        TrackCase{"1000_partial_last_sector_data", 1000, 10500, {10499}, NR},
        TrackCase{"1000_partial_last_sector_zero", 1000, 10500, {9999}, 10},
        TrackCase{"1000_partial_last_sector_opens_run", 1000, 10500, {10000 - 1}, 10},
        TrackCase{"1000_one_and_a_half_sectors_tail_data", 1000, 1500, {1200}, NR},
        TrackCase{"512_partial_tail_after_blocks", 512, 2 * B + 300, {2 * B + 299}, NR},
        TrackCase{"512_zero_partial_tail_extends_run", 512, 2 * B + 300, {B}, 1025},
        TrackCase{"1MiB_data_in_first_block", MiB, 3 * MiB, {B - 1}, 1},
        TrackCase{"1MiB_data_in_second_half_of_sector", MiB, 3 * MiB, {B}, 1},
        TrackCase{"1MiB_last_sector", MiB, 3 * MiB, {2 * MiB}, NR},
        TrackCase{"1MiB_end_of_middle_sector", MiB, 3 * MiB, {2 * MiB - 1}, 2},
        TrackCase{"1MiB_partial_all_zero", MiB, MiB + MiB / 2, {}, 0},
        TrackCase{"1MiB_partial_data", MiB, MiB + MiB / 2, {MiB + MiB / 2 - 1}, NR}),
    [](const testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

// A window given as runs of bytes, some of them holes that are fed without their bytes.
struct Segment {
    std::uint64_t length;
    bool hole;
    // Must stay empty for a hole: the model would see these bytes but the tracker would not.
    std::vector<std::uint64_t> data;  // offsets of nonzero bytes within a run that is no hole
};

struct HoleCase {
    const char* name;
    std::uint64_t sector_size;
    std::vector<Segment> segments;
};

std::ostream& operator<<(std::ostream& os, const HoleCase& c)
{
    return os << c.name;
}

class ZeroRunHoles : public testing::TestWithParam<HoleCase> {};

TEST_P(ZeroRunHoles, HoleCountsAsZeroBytes)
{
    const HoleCase& c = GetParam();
    std::vector<unsigned char> window;
    ZeroRun run{c.sector_size};
    for (const Segment& seg : c.segments) {
        // Holes get real zero bytes here too, but only for the model's window.
        std::vector<unsigned char> bytes(seg.length, 0);
        for (std::uint64_t at : seg.data)
            bytes[at] = 1;
        // The hole starts at the tracker's current length, so it follows directly on the segments
        // already fed.
        if (seg.hole)
            zerorun_feed_zeros_at(run, run.length, seg.length);
        else
            zerorun_feed(run, bytes.data(), bytes.size());
        window.insert(window.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(zerorun_finish(run), model_result(window.data(), window.size(), c.sector_size));
}

// Several cases place a segment edge inside a sector, so its state must survive the switch between
// bytes and holes. In hole_ends_inside_sector, the hole covers 0 to 1499 and the data byte lands
// at 1500, in sector 1, so the run starts at sector 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ZeroRunHoles,
    testing::Values(
        HoleCase{"trailing_hole", 512, {{4096, false, {100}}, {B, true, {}}}},
        HoleCase{"hole_then_data", 512, {{B, true, {}}, {4096, false, {4095}}}},
        HoleCase{"hole_ends_inside_sector", 1000, {{1500, true, {}}, {600, false, {0}}, {5000, true, {}}}},
        HoleCase{"data_ends_inside_sector_then_hole", 1000, {{1200, false, {1199}}, {10000, true, {}}}},
        HoleCase{"hole_inside_one_sector", MiB, {{10, false, {3}}, {100, true, {}}, {MiB, false, {}}}},
        HoleCase{"hole_then_partial_data", 512, {{B, true, {}}, {100, false, {99}}}},
        HoleCase{"all_hole", 4096, {{3 * B + 7, true, {}}}},
        HoleCase{"all_hole_partial", 1000, {{999, true, {}}}}),
    [](const testing::TestParamInfo<HoleCase>& info) { return std::string(info.param.name); });

// Every build of the byte test, run directly whatever this processor prefers: each pad value,
// and a differing byte at every offset of lengths that end 32- and 128-byte chunks and sectors.
TEST(LastData, EveryVariantSeesEveryByte)
{
    std::size_t count = 0;
    const LastDataVariant* variants = last_data_variants(&count);
    ASSERT_GE(count, 1u);
    for (std::size_t v = 0; v < count; ++v) {
        const LastDataVariant& variant = variants[v];
        // Running instructions the processor lacks could kill the whole test program, so such a
        // variant is reported and passed over.
        if (!variant.usable) {
            std::printf("[ SKIPPED  ] the %s byte test: this processor can't run it\n", variant.name);
            continue;
        }
        for (unsigned char pad : {0x00, 0xff, 0x5a}) {
            std::vector<unsigned char> bytes(1100, pad);
            for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 127u, 128u, 129u, 255u, 256u, 1000u, 1100u}) {
                // The result is one past the last differing byte, which leaves 0 free to mean that
                // none differs, also for length 0.
                EXPECT_EQ(variant.fn(bytes.data(), n, pad), 0u) << variant.name << " " << n;
                for (std::size_t at = 0; at < n; ++at) {
                    // Flipping only the top bit, then only the lowest, catches a comparison that
                    // ignores part of the byte.
                    bytes[at] = static_cast<unsigned char>(pad ^ 0x80);
                    EXPECT_EQ(variant.fn(bytes.data(), n, pad), at + 1) << variant.name << " " << n << " at " << at;
                    bytes[at] = static_cast<unsigned char>(pad ^ 0x01);
                    EXPECT_EQ(variant.fn(bytes.data(), n, pad), at + 1) << variant.name << " " << n << " at " << at;
                    // Puts the pad back, or the check for 0 at the next length would fail.
                    bytes[at] = pad;
                }
            }
            // Two differing bytes: the later one counts.
            bytes[5] = bytes[700] = static_cast<unsigned char>(~pad);
            // Index 700 gives 701; a scan that stopped at the first difference would give 6.
            EXPECT_EQ(variant.fn(bytes.data(), 1100, pad), 701u) << variant.name;
        }
    }
}

}  // namespace

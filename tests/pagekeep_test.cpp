// What the page keeper decides, without a file: which chunks are looked at ahead of a read, which
// granules were not in memory, which chunks are behind the scan, and what makes room.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/pagekeep.h"

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t PAGE = 4096;

TEST(PageKeep, LeadPassesTheReadAheadAndChunksGrowToFitTheSlots)
{
    PageKeep k;
    keep_setup(k, KeepMode::ask, 1ull << 40, 0);
    EXPECT_EQ(k.lead, 16 * MiB);
    EXPECT_EQ(k.chunk, 4 * MiB);
    keep_setup(k, KeepMode::ask, 1ull << 40, 8 * MiB);  // 8 MiB read-ahead fills 32 MiB ahead
    EXPECT_EQ(k.lead, 40 * MiB);
    EXPECT_EQ(k.chunk, 4 * MiB);
    keep_setup(k, KeepMode::ask, 1ull << 40, 512 * MiB);
    EXPECT_EQ(k.lead, 2056 * MiB);
    EXPECT_LE((k.lead + k.lag) / k.chunk + 4, static_cast<std::uint64_t>(KEEP_SLOTS / 2));
    EXPECT_EQ(k.mode, KeepMode::ask);
    EXPECT_EQ(k.end, 1ull << 40);
}

struct WantedCase {
    const char* name;
    bool backward;
    std::uint64_t at, n;
    std::uint64_t first, last;  // chunks of 4 MiB, lead 16 MiB, image of 100 MiB
};

std::ostream& operator<<(std::ostream& os, const WantedCase& c)
{
    return os << c.name;
}

class Wanted : public testing::TestWithParam<WantedCase> {};

TEST_P(Wanted, TheReadAndTheLeadInItsDirection)
{
    const WantedCase& c = GetParam();
    PageKeep k;
    keep_setup(k, KeepMode::ask, 100 * MiB, 0);
    k.backward = c.backward;
    std::uint64_t first = 99, last = 99;
    keep_wanted(k, c.at, c.n, &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    keep, Wanted,
    testing::Values(WantedCase{"forward_start", false, 0, MiB / 2, 0, 5},
                    WantedCase{"forward_last_byte_of_a_chunk", false, 4 * MiB - 1, 1, 0, 5},
                    WantedCase{"forward_near_the_end", false, 90 * MiB, MiB / 2, 22, 25},
                    WantedCase{"forward_past_the_end", false, 100 * MiB, MiB / 2, 0, 0},
                    WantedCase{"backward_end", true, 100 * MiB - MiB / 2, MiB / 2, 20, 25},
                    WantedCase{"backward_near_the_start", true, 3 * MiB, MiB / 2, 0, 1},
                    WantedCase{"backward_at_a_chunk_edge", true, 20 * MiB, 4 * MiB, 1, 6}),
    [](const testing::TestParamInfo<WantedCase>& info) { return std::string(info.param.name); });

TEST(PageKeep, ChunksBehindTheLagAreTakenOutInTheScansDirection)
{
    PageKeep k;
    keep_setup(k, KeepMode::ask, 100 * MiB, 0);
    KeptChunk out;
    for (std::uint64_t i = 0; i < 10; ++i) {
        keep_add(k, i, i + 1, 0, &out);
        EXPECT_FALSE(out.used);
    }
    // Forwards: a read ending at 20 MiB has passed the chunks that end 8 MiB before it.
    std::set<std::uint64_t> taken;
    while (keep_take_passed(k, 19 * MiB, MiB, false, &out)) {
        EXPECT_EQ(out.ours, out.index + 1);
        taken.insert(out.index);
    }
    EXPECT_EQ(taken, (std::set<std::uint64_t>{0, 1, 2}));
    EXPECT_TRUE(keep_known(k, 3));
    EXPECT_FALSE(keep_known(k, 2));
    // Backwards: a read at 24 MiB has passed the chunks that start 8 MiB above it.
    k.backward = true;
    taken.clear();
    while (keep_take_passed(k, 24 * MiB, MiB, false, &out))
        taken.insert(out.index);
    EXPECT_EQ(taken, (std::set<std::uint64_t>{8, 9}));
    // Closing takes every one.
    taken.clear();
    while (keep_take_passed(k, 0, 0, true, &out))
        taken.insert(out.index);
    EXPECT_EQ(taken, (std::set<std::uint64_t>{3, 4, 5, 6, 7}));
    EXPECT_FALSE(keep_known(k, 5));
}

TEST(PageKeep, AFullTableGivesUpTheChunkFarthestFromTheRead)
{
    PageKeep k;
    keep_setup(k, KeepMode::ask, 1ull << 40, 0);
    KeptChunk out;
    for (std::uint64_t i = 0; i < KEEP_SLOTS; ++i)
        keep_add(k, 100 + i, 7, 0, &out);
    keep_add(k, 50, 1, 120 * k.chunk, &out);  // near chunk 120: chunk 163 is farthest
    ASSERT_TRUE(out.used);
    EXPECT_EQ(out.index, 163u);
    EXPECT_EQ(out.ours, 7u);
    EXPECT_TRUE(keep_known(k, 50));
    EXPECT_FALSE(keep_known(k, 163));
}

TEST(PageKeep, RunsOfGranulesToDropStopAtTheEnd)
{
    PageKeep k;
    keep_setup(k, KeepMode::ask, 4 * MiB + 3 * 65536 + 100, 0);  // granules of 64 KiB
    KeptChunk c{1, 0b1011ull | 1ull << 63, true};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::uint64_t off = 0, len = 0;
    for (int g = 0; keep_next_run(k, c, &g, &off, &len);)
        runs.emplace_back(off, len);
    // Granule 3 starts within the image; granule 63 lies past its end.
    EXPECT_EQ(runs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4 * MiB, 2 * 65536},
                                                                          {4 * MiB + 3 * 65536, 65536}}));
}

// A page cache to ask: the pages in memory, counted in a range as cachestat counts them.
struct FakeCache {
    std::set<std::uint64_t> pages;
    int questions = 0;
    bool fails = false;
};

std::int64_t count_fake(void* context, std::uint64_t off, std::uint64_t len)
{
    FakeCache& cache = *static_cast<FakeCache*>(context);
    ++cache.questions;
    if (cache.fails)
        return -1;
    std::int64_t n = 0;
    for (std::uint64_t p = off / PAGE; p * PAGE < off + len; ++p)
        n += cache.pages.count(p);
    return n;
}

struct AskCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cached;  // byte ranges of chunk 1 in memory
    std::uint64_t end;                                            // the image's size
    std::uint64_t ours;                                           // granules not in memory at all
    int most_questions;
};

std::ostream& operator<<(std::ostream& os, const AskCase& c)
{
    return os << c.name;
}

class AskChunk : public testing::TestWithParam<AskCase> {};

TEST_P(AskChunk, GranulesNotInMemoryAtAll)
{
    const AskCase& c = GetParam();
    PageKeep k;
    keep_setup(k, KeepMode::ask, c.end, 0);
    FakeCache cache;
    for (const auto& [from, to] : c.cached)
        for (std::uint64_t p = (4 * MiB + from) / PAGE; p * PAGE < 4 * MiB + to; ++p)
            cache.pages.insert(p);
    std::uint64_t ours = 0;
    ASSERT_TRUE(keep_ask_chunk(k, 1, PAGE, count_fake, &cache, &ours));
    EXPECT_EQ(ours, c.ours);
    EXPECT_LE(cache.questions, c.most_questions);
}

INSTANTIATE_TEST_SUITE_P(
    keep, AskChunk,
    testing::Values(AskCase{"none_in_memory", {}, 64 * MiB, ~0ull, 1},
                    AskCase{"all_in_memory", {{0, 4 * MiB}}, 64 * MiB, 0, 1},
                    AskCase{"first_half", {{0, 2 * MiB}}, 64 * MiB, ~0ull << 32, 3},
                    // One page of granule 5 in memory keeps granule 5 and only it.
                    AskCase{"one_page", {{5 * 65536 + 8192, 5 * 65536 + 12288}}, 64 * MiB, ~(1ull << 5), 13},
                    // The chunk is cut by the image's end after 2 granules and a page: all in
                    // memory is one question; the rest of the chunk is not looked at.
                    AskCase{"cut_by_the_end_all_in_memory", {{0, 2 * 65536 + 4096}}, 4 * MiB + 2 * 65536 + 100, 0, 1},
                    AskCase{"cut_by_the_end_none", {}, 4 * MiB + 2 * 65536 + 100, 0b111, 1}),
    [](const testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

TEST(PageKeep, ACountThatFailsIsNoAnswer)
{
    PageKeep k;
    keep_setup(k, KeepMode::ask, 64 * MiB, 0);
    FakeCache cache;
    cache.fails = true;
    std::uint64_t ours = 5;
    EXPECT_FALSE(keep_ask_chunk(k, 1, PAGE, count_fake, &cache, &ours));
    // A chunk past the end asks nothing and has nothing to drop.
    cache.questions = 0;
    EXPECT_TRUE(keep_ask_chunk(k, 16, PAGE, count_fake, &cache, &ours));
    EXPECT_EQ(ours, 0u);
    EXPECT_EQ(cache.questions, 0);
}

}  // namespace

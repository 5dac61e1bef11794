// The compressed copy's ordering, fed bytes: what it passes on, with the head frame, is the plain
// copy's bytes (its writes made in place, the late ones after them, then cut or zero-extended
// to its length), for tables of cases and for random ones; and the faults it must refuse.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inorder.h"

namespace {

// A write of the copy: bytes at an offset.
struct Piece {
    std::uint64_t at;
    std::string bytes;
};

// What the sink got.
struct Got {
    std::string body;
    int fail_at = -1;  // the call that fails with ENOSPC, from 0; -1: none
    int calls = 0;
};

int got_write(void* context, const unsigned char* p, std::size_t n)
{
    Got& got = *static_cast<Got*>(context);
    if (got.calls++ == got.fail_at)
        return ENOSPC;
    got.body.append(reinterpret_cast<const char*>(p), n);
    return 0;
}

int got_fill(void* context, unsigned char value, std::uint64_t n)
{
    Got& got = *static_cast<Got*>(context);
    if (got.calls++ == got.fail_at)
        return ENOSPC;
    got.body.append(n, static_cast<char>(value));
    return 0;
}

// The late writes of a case, and their overlay.
struct Late {
    std::vector<Piece> pieces;
};

void overlay(const void* context, std::uint64_t at, std::size_t n, unsigned char* out)
{
    for (const Piece& piece : static_cast<const Late*>(context)->pieces)
        for (std::size_t i = 0; i < piece.bytes.size(); ++i)
            if (piece.at + i >= at && piece.at + i < at + n)
                out[piece.at + i - at] = static_cast<unsigned char>(piece.bytes[i]);
}

LateWrites late_writes(const Late& late)
{
    LateWrites writes;
    for (const Piece& piece : late.pieces) {
        writes.begin[writes.count] = piece.at;
        writes.end[writes.count++] = piece.at + piece.bytes.size();
    }
    writes.context = &late;
    writes.overlay = overlay;
    return writes;
}

// The plain copy: the writes in place, holes zero, the late writes after them, cut or zero-
// extended to length.
std::string plain_copy(const std::vector<Piece>& writes, const Late& late, std::uint64_t length)
{
    std::string image;
    auto put = [&](const Piece& piece) {
        if (image.size() < piece.at + piece.bytes.size())
            image.resize(piece.at + piece.bytes.size(), '\0');
        image.replace(piece.at, piece.bytes.size(), piece.bytes);
    };
    for (const Piece& piece : writes)
        put(piece);
    for (const Piece& piece : late.pieces)
        put(piece);
    image.resize(length, '\0');
    return image;
}

struct Ordered {
    int err = 0;
    std::string stream;  // the head frame's bytes, then the body's
};

// Feeds the writes (aside: the ranges set aside from the first write on; final: those at the
// end) and ends at length with the late writes.
Ordered order_of(const std::vector<Piece>& writes, const std::vector<AsideRange>& aside,
                 const std::vector<AsideRange>& final, const Late& late, std::uint64_t length,
                 unsigned char pad = 0, int fail_at = -1, std::uint64_t keep_from = UINT64_MAX)
{
    auto order = std::make_unique<InOrder>();
    Got got;
    got.fail_at = fail_at;
    inorder_start(*order, Sink{&got, got_write, got_fill}, pad);
    inorder_keep_from(*order, keep_from);
    AsideRange ranges[ASIDE_RANGES] = {}, end_ranges[ASIDE_RANGES] = {};
    for (std::size_t i = 0; i < aside.size(); ++i)
        ranges[i] = aside[i];
    for (std::size_t i = 0; i < final.size(); ++i)
        end_ranges[i] = final[i];
    Ordered out;
    for (const Piece& piece : writes)
        if ((out.err = inorder_feed(*order, ranges, piece.at, reinterpret_cast<const unsigned char*>(piece.bytes.data()),
                                    piece.bytes.size())) != 0)
            return out;
    unsigned char head[HEAD_FRAME_BYTES];
    std::size_t n = 0;
    out.err = inorder_finish(*order, end_ranges, length, late_writes(late), head, &n);
    out.stream = std::string(reinterpret_cast<const char*>(head), n) + got.body;
    return out;
}

std::string bytes_of(std::size_t n, char value)
{
    return std::string(n, value);
}

// text, then n bytes of value.
std::string then_bytes(const std::string& text, std::size_t n, char value)
{
    std::string bytes = text;
    bytes.append(n, value);
    return bytes;
}

struct Case {
    const char* name;
    std::vector<Piece> writes;
    std::vector<AsideRange> aside;   // set aside from the start
    std::vector<AsideRange> final;   // at the end
    Late late;
    std::uint64_t length;
    unsigned char pad = 0;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

class Cases : public testing::TestWithParam<Case> {};

TEST_P(Cases, GiveThePlainCopy)
{
    const Case& c = GetParam();
    const Ordered got = order_of(c.writes, c.aside, c.final.empty() ? c.aside : c.final, c.late, c.length, c.pad);
    ASSERT_EQ(got.err, 0);
    const std::string want = plain_copy(c.writes, c.late, c.length);
    ASSERT_EQ(got.stream.size(), want.size());
    EXPECT_TRUE(got.stream == want) << "first difference at byte "
                                    << std::mismatch(want.begin(), want.end(), got.stream.begin()).first - want.begin();
}

constexpr std::uint64_t H = HEAD_FRAME_BYTES;
const AsideRange TABLE{200000, 216896, 0};  // a backup table's array and header (33 LBAs)

INSTANTIATE_TEST_SUITE_P(
    inorder, Cases,
    testing::Values(
        Case{"nothing", {}, {}, {}, {}, 0},
        Case{"zeros_only", {}, {}, {}, {}, 3 * H},
        Case{"head_only_cut_inside_the_frame", {{0, "MBR"}, {510, "\x55\xAA"}}, {}, {}, {}, 1024},
        Case{"head_edits_in_the_frame", {{0, "MBR"}, {512, "EFI PART"}}, {}, {}, {{{512, "EFI NEW!"}, {450, "\x01"}}}, 4096},
        Case{"data_across_the_frame_end", {{H - 3, "abcdef"}}, {}, {}, {}, 2 * H},
        Case{"zero_runs_between_data", {{10, "a"}, {70000, "b"}, {5000000, "c"}}, {}, {}, {}, 5000001},
        Case{"trailing_zeros_in_a_write_cut", {{100000, then_bytes("data", 3000, '\0')}}, {}, {}, {}, 100010},
        Case{"length_past_the_data", {{100000, "data"}}, {}, {}, {}, 9000000},
        // Erased flash: holes are zeros, which are data; pad bytes after the data are held.
        Case{"pad_bytes_held_and_cut", {{0, bytes_of(300000, '\xFF')}, {300000, then_bytes("x", 20000, '\xFF')}}, {}, {}, {},
             310000, 0xFF},
        Case{"pad_with_a_hole_between", {{0, bytes_of(9000, '\xFF')}, {80000, bytes_of(100, '\xFF')}}, {}, {}, {}, 80100, 0xFF},
        Case{"pad_with_a_hole_at_the_end", {{0, bytes_of(70000, '\xFF')}}, {}, {}, {}, 90000, 0xFF},
        // The old backup table is held; data after it lets it go as it was.
        Case{"aside_range_then_data", {{10, "a"}, {TABLE.begin, "OLDTABLE"}, {TABLE.end - 92, "HEADER"}, {300000, "z"}},
             {TABLE}, {}, {}, 300001},
        // The old table at the end, the new one written over it and cut inside it.
        Case{"aside_range_overwritten_and_cut", {{10, "a"}, {TABLE.begin + 100, "OLD"}, {TABLE.end - 92, "HEADER"}},
             {TABLE}, {}, {{{150000, bytes_of(16896, 'N')}, {512, "EFI PART"}}}, 150000 + 16896},
        Case{"aside_range_kept_and_cut_after", {{10, "a"}, {TABLE.begin, "OLD"}, {TABLE.end - 92, "HEADER"}}, {TABLE}, {},
             {}, TABLE.end},
        // A table in the first 64 KiB, set aside only at the end (an image shorter than the
        // head the layout reads).
        Case{"aside_range_in_the_head_set_at_the_end", {{0, "MBR"}, {20000, "OLDTABLE"}, {36000, "HEADER"}}, {},
             {{20000, 36384, 0}}, {{{10240, bytes_of(16896, 'N')}}}, 10240 + 16896},
        Case{"write_past_the_head_after_a_table_in_it", {{0, "MBR"}, {20000, "OLDTABLE"}, {70000, "DATA"}}, {},
             {{20000, 36384, 0}}, {}, 70004}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Random copies: pieces of random bytes (many zero) at ascending offsets, an aside range with
// data in it, late writes past the data, and a length past them or inside the range.
TEST(Random, CopiesGiveThePlainCopy)
{
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        const unsigned char pad = round % 4 == 3 ? 0xFF : 0;
        std::vector<Piece> writes;
        std::uint64_t at = rng() % 3 == 0 ? 0 : rng() % 100000;
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            std::string bytes(1 + rng() % 70000, '\0');
            for (char& b : bytes)
                b = rng() % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>(pad);
            writes.push_back({at, bytes});
            at += bytes.size() + (rng() % 2 == 0 ? 0 : rng() % 200000);
        }
        std::vector<AsideRange> aside;
        if (pad == 0 && rng() % 2 == 0) {
            const AsideRange r{at + rng() % 5000, 0, 0};
            aside.push_back({r.begin, r.begin + 16896, 0});
            writes.push_back({r.begin + rng() % 100, then_bytes("OLD", rng() % 100, 'o')});
            writes.push_back({r.begin + 16800, "HEADER"});
            if (rng() % 2 == 0)
                writes.push_back({r.begin + 16896 + rng() % 100000, "after"});
        }
        // The copy never cuts data outside the ranges set aside, and writes its table after it.
        std::uint64_t outside = 0;
        for (const Piece& piece : writes)
            if (aside.empty() || piece.at + piece.bytes.size() <= aside[0].begin || piece.at >= aside[0].end)
                for (std::size_t i = 0; i < piece.bytes.size(); ++i)
                    if (static_cast<unsigned char>(piece.bytes[i]) != pad)
                        outside = std::max<std::uint64_t>(outside, piece.at + i + 1);
        std::uint64_t table = std::max<std::uint64_t>(outside, H) + rng() % 1000;
        if (!aside.empty() && aside[0].begin >= table && rng() % 2 == 0)
            table = aside[0].begin;
        Late late;
        if (rng() % 2 == 0)
            late.pieces.push_back({table, bytes_of(16896, 'N')});
        if (rng() % 2 == 0)
            late.pieces.push_back({512, "EFI PART"});
        const std::uint64_t length = late.pieces.empty() || late.pieces[0].at != table ? outside + rng() % 30000
                                                                                       : table + 16896;
        const Ordered got = order_of(writes, aside, aside, late, length, pad);
        ASSERT_EQ(got.err, 0) << "round " << round;
        const std::string want = plain_copy(writes, late, length);
        ASSERT_TRUE(got.stream == want) << "round " << round;
    }
}

// A late write among bytes passed on already, or data past the length, is a fault of the
// caller: EIO, never a stream that differs.
TEST(Faults, LateWriteAmongBytesPassedOn)
{
    EXPECT_EQ(order_of({{10, "a"}, {100000, "data"}}, {}, {}, {{{90000, "late"}}}, 200000).err, EIO);
    EXPECT_EQ(order_of({{10, "a"}, {100000, "data"}}, {}, {}, {}, 100000).err, EIO);
    // In the head frame, late writes are fine wherever they lie.
    EXPECT_EQ(order_of({{10, "a"}, {100000, "data"}}, {}, {}, {{{512, "late"}}}, 100004).err, 0);
}

// A late write over data passed on already (a table that a stopped cut left right after the
// data, written again by the cut) is fine where it leaves the bytes kept as they are, and EIO
// where it would change them or they were not kept.
TEST(Kept, LateWriteOverDataPassedOn)
{
    const std::string table = bytes_of(16896, 'T');
    const std::vector<Piece> writes = {{10, "a"}, {100000, "data"}, {102400, table}};
    const Late same{{{102400, table}}}, other{{{102400, bytes_of(16896, 'N')}}};
    const Ordered kept = order_of(writes, {}, {}, same, 102400 + 16896, 0, -1, 90000);
    EXPECT_EQ(kept.err, 0);
    EXPECT_TRUE(kept.stream == plain_copy(writes, same, 102400 + 16896));
    EXPECT_EQ(order_of(writes, {}, {}, other, 102400 + 16896, 0, -1, 90000).err, EIO);
    EXPECT_EQ(order_of(writes, {}, {}, same, 102400 + 16896, 0, -1, 110000).err, EIO) << "kept from past the table";
    EXPECT_EQ(order_of(writes, {}, {}, same, 102400 + 16896).err, EIO) << "nothing kept";
    // Far more than RECENT_BYTES after the floor: the table's bytes are still the last ones kept.
    const std::vector<Piece> long_data = {{10, "a"}, {100000, bytes_of(3 << 20, 'd')}, {100000 + (3 << 20), table}};
    const Late same_far{{{100000 + (3 << 20), table}}};
    EXPECT_EQ(order_of(long_data, {}, {}, same_far, 100000 + (3 << 20) + 16896, 0, -1, 90000).err, 0);
}

// The sink's error comes back from the call that met it, at each of the sink's calls.
TEST(Faults, SinkErrorComesBack)
{
    const std::vector<Piece> writes = {{10, "a"}, {100000, "data"}, {TABLE.begin, "OLD"}};
    const Late late{{{TABLE.begin, bytes_of(16896, 'N')}}};
    int calls = 0;
    for (int fail = 0; fail < 10; ++fail) {
        const Ordered got = order_of(writes, {TABLE}, {TABLE}, late, TABLE.end, 0, fail);
        if (got.err == 0) {
            calls = fail;
            break;
        }
        EXPECT_EQ(got.err, ENOSPC) << "call " << fail;
    }
    EXPECT_GT(calls, 2);
}

}  // namespace

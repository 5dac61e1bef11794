// The page cache after a scan: pages of the image that were in memory before stay there, those
// that the scan brought in are dropped behind it. Files and loop devices, forwards and from the
// end, read as the kernel answers (cachestat), with reads from memory only, and with neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run.h"

#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t IMAGE = 256 * MiB;
constexpr std::uint64_t HALF = IMAGE / 2;
// At most this much of the image may stay in memory after a scan that brought it in.
constexpr std::uint64_t LEFT = 32 * MiB;

// Bytes of [off, off + len) of the file or device at path in the page cache: cachestat, else
// mincore on a mapping; nothing when the kernel can't tell.
std::optional<std::uint64_t> cached_bytes(const std::string& path, std::uint64_t off, std::uint64_t len)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct {
        std::uint64_t off, len;
    } range{off, len};
    std::uint64_t stat[5] = {};
    std::optional<std::uint64_t> bytes;
    const long page = sysconf(_SC_PAGESIZE);
    if (syscall(__NR_cachestat, fd, &range, stat, 0) == 0) {
        bytes = stat[0] * static_cast<std::uint64_t>(page);
    } else if (void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(off)); map != MAP_FAILED) {
        std::vector<unsigned char> in((len + page - 1) / page);
        if (mincore(map, len, in.data()) == 0) {
            std::uint64_t pages = 0;
            for (unsigned char v : in)
                pages += v & 1;
            bytes = pages * static_cast<std::uint64_t>(page);
        }
        munmap(map, len);
    }
    close(fd);
    return bytes;
}

// Drops the pages of [off, off + len) of path from the page cache (its data is on the disk).
void drop_pages(const std::string& path, std::uint64_t off, std::uint64_t len)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    close(fd);
}

// Reads [off, off + len) of path into the page cache, with no read-ahead past it.
void read_pages(const std::string& path, std::uint64_t off, std::uint64_t len)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::vector<char> block(MiB);
    for (std::uint64_t at = off; at < off + len; at += MiB)
        ASSERT_EQ(pread(fd, block.data(), MiB, static_cast<off_t>(at)), static_cast<ssize_t>(MiB));
    close(fd);
}

// An image of 256 MiB, all of it written: 1 MiB of data that no scan takes for empty, one byte at
// 3 MiB + 5, then zeros. The empty space starts at sector 6145.
void make_cache_image(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> block(MiB);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (unsigned char& b : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<unsigned char>(x | 1);
    }
    for (std::uint64_t at = 0; at < IMAGE; at += MiB) {
        ASSERT_EQ(pwrite(fd, block.data(), MiB, static_cast<off_t>(at)), static_cast<ssize_t>(MiB));
        if (at == 0)
            block.assign(MiB, 0);
    }
    const unsigned char one = 0x5a;
    ASSERT_EQ(pwrite(fd, &one, 1, static_cast<off_t>(3 * MiB + 5)), 1);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

// Keeps a device open, as a mounted partition keeps its disk: the kernel empties a block
// device's page cache when the last one who has it open closes it.
class Holder {
public:
    explicit Holder(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Holder()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    int fd_;
};

enum class Input { file, loop_device };
enum class Before { cold, warm, first_half };  // what of the image is in memory before the scan
enum class After { all, little };              // what of a half is in memory after it

struct CacheCase {
    const char* name;
    Input input;
    Before before;
    std::vector<std::string> args;   // after the image and -result
    std::vector<std::string> shim;   // fault shim settings, none when empty
    After first, second;             // the halves after the scan
};

std::ostream& operator<<(std::ostream& os, const CacheCase& c)
{
    return os << c.name;
}

class PageCache : public testing::TestWithParam<CacheCase> {};

TEST_P(PageCache, PagesBroughtInAreDroppedAndThoseFoundStay)
{
    const CacheCase& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: the Windows cache manager drops pages behind a sequential read by itself";
    TempDir dir;
    const std::string image = dir.path("disk.img"), result = dir.path("end.txt");
    make_cache_image(image);
    std::string path = image;
    std::optional<Undo> detach;
    std::optional<Holder> in_use;
    if (c.input == Input::loop_device) {
        path = attach_loop(image);
        if (path.empty())
            GTEST_SKIP() << "no loop device can be set up here (losetup -r -f failed; it needs root)";
        detach.emplace(detach_loop_command(path));
        in_use.emplace(path);
    }
    if (!cached_bytes(path, 0, IMAGE))
        GTEST_SKIP() << "the kernel can't tell which pages are in memory here (no cachestat, no mincore)";

    drop_pages(path, 0, IMAGE);
    if (c.before == Before::warm)
        read_pages(path, 0, IMAGE);
    if (c.before == Before::first_half)
        read_pages(path, 0, HALF);
    const std::uint64_t first_before = *cached_bytes(path, 0, HALF), second_before = *cached_bytes(path, HALF, HALF);
    if (second_before != (c.before == Before::warm ? HALF : 0) || first_before != (c.before == Before::cold ? 0 : HALF))
        GTEST_SKIP() << "the page cache can't be set up here: " << first_before << " and " << second_before
                     << " bytes of the halves in memory (a file system that keeps its pages, or little memory)";

    std::vector<std::string> args{path, "-noprogress", "-result", result};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    if (!c.shim.empty())
        options.env = fault_env(c.shim);
    RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind(" - ")), " - Empty space found at sector 6145\n");
    EXPECT_EQ(read_file(result), "6145");

    const std::uint64_t first = *cached_bytes(path, 0, HALF), second = *cached_bytes(path, HALF, HALF);
    if (c.first == After::all) {
        EXPECT_EQ(first, HALF) << "the first half lost pages that were in memory before";
    }
    if (c.second == After::all) {
        EXPECT_EQ(second, HALF) << "the second half lost pages that were in memory before";
    }
    const std::uint64_t brought = (c.first == After::little ? first : 0) + (c.second == After::little ? second : 0);
    EXPECT_LE(brought, LEFT) << "bytes left in memory of what the scan brought in (first half " << first
                             << ", second half " << second << ")";
}

const std::vector<std::string> TAIL{"-tailfirst"};
// The kernel can't say how much of a range is in memory, as before Linux 6.5.
const std::vector<std::string> NO_CACHESTAT{"FAULT_CACHESTAT=38"};
// Nor can a read take only what is in memory.
const std::vector<std::string> NO_WAY{"FAULT_CACHESTAT=38", "FAULT_NOWAIT_FAIL=95"};

INSTANTIATE_TEST_SUITE_P(
    cache, PageCache,
    testing::Values(
        CacheCase{"cold", Input::file, Before::cold, {}, {}, After::little, After::little},
        CacheCase{"cold_tailfirst", Input::file, Before::cold, TAIL, {}, After::little, After::little},
        CacheCase{"warm", Input::file, Before::warm, {}, {}, After::all, After::all},
        CacheCase{"warm_tailfirst", Input::file, Before::warm, TAIL, {}, After::all, After::all},
        CacheCase{"first_half_warm", Input::file, Before::first_half, {}, {}, After::all, After::little},
        CacheCase{"first_half_warm_tailfirst", Input::file, Before::first_half, TAIL, {}, After::all, After::little},
        CacheCase{"loop_cold", Input::loop_device, Before::cold, {}, {}, After::little, After::little},
        CacheCase{"loop_cold_tailfirst", Input::loop_device, Before::cold, TAIL, {}, After::little, After::little},
        CacheCase{"loop_warm", Input::loop_device, Before::warm, {}, {}, After::all, After::all},
        CacheCase{"loop_first_half_warm_tailfirst", Input::loop_device, Before::first_half, TAIL, {}, After::all,
                  After::little},
        // Without cachestat, blocks read from memory only tell: the scan keeps what it finds
        // there up to the first block that is not, and drops all it reads from then on.
        CacheCase{"no_cachestat_cold", Input::file, Before::cold, {}, NO_CACHESTAT, After::little, After::little},
        CacheCase{"no_cachestat_cold_tailfirst", Input::file, Before::cold, TAIL, NO_CACHESTAT, After::little,
                  After::little},
        CacheCase{"no_cachestat_warm", Input::file, Before::warm, {}, NO_CACHESTAT, After::all, After::all},
        CacheCase{"no_cachestat_warm_tailfirst", Input::file, Before::warm, TAIL, NO_CACHESTAT, After::all, After::all},
        CacheCase{"no_cachestat_first_half_warm", Input::file, Before::first_half, {}, NO_CACHESTAT, After::all,
                  After::little},
        // With neither, nothing is dropped: what the scan brought in stays.
        CacheCase{"no_way_to_tell_cold", Input::file, Before::cold, {}, NO_WAY, After::all, After::all}),
    [](const testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

}  // namespace

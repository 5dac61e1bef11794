// The page cache after a scan: pages of the image that were in memory before stay there, those
// that the scan brought in are dropped behind it. Files and loop devices, forwards and from the
// end, read as the kernel answers (cachestat), with reads from memory only, and with neither.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Writes an image of size bytes (whole MiB), every byte of it: data (no byte 0, no partition
// table) in the MiB ranges of data, zeros elsewhere; then flushed.
void make_written_image(const std::string& path, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& data,
                        std::uint64_t size = IMAGE)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> block(MiB), zeros(MiB);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t mib = 0; mib < size / MiB; ++mib) {
        bool in_data = false;
        for (const auto& [from, to] : data)
            in_data = in_data || (mib >= from && mib < to);
        for (unsigned char& b : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<unsigned char>(x | 1);
        }
        const unsigned char* p = in_data ? block.data() : zeros.data();
        ASSERT_EQ(pwrite(fd, p, MiB, static_cast<off_t>(mib * MiB)), static_cast<ssize_t>(MiB));
    }
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

// The image that the scans read: 1 MiB of data, one byte at 3 MiB + 5, then zeros. The empty
// space starts at sector 6145.
void make_cache_image(const std::string& path)
{
    make_written_image(path, {{0, 1}});
    write_at(path, 3 * MiB + 5, "Z");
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

enum class Input { file, loop_device, overlay };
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
    // The tool reads path; the cache is set up and looked at on the file that holds the pages.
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
    TempDir layers;  // an overlayfs over dir: its upper and work folders, and where it is mounted
    if (c.input == Input::overlay) {
        const std::string mounted = layers.path("m"), upper = layers.path("u"), work = layers.path("w");
        if (shell("mkdir '" + upper + "' '" + work + "' '" + mounted + "' && mount -t overlay overlay -o lowerdir='" +
                  dir.path("") + "',upperdir='" + upper + "',workdir='" + work + "' '" + mounted + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "no overlayfs can be mounted here (it needs root)";
        detach.emplace("umount '" + mounted + "'");
        path = mounted + "/disk.img";
    }
    const std::string pages = c.input == Input::overlay ? image : path;
    if (!cached_bytes(pages, 0, IMAGE))
        GTEST_SKIP() << "the kernel can't tell which pages are in memory here (no cachestat, no mincore)";

    // A file the tool never reads, cached before the image: the kernel evicts it first when
    // memory runs short, so its losing pages tells a busy machine from a tool that drops them.
    const std::string control = dir.path("control.img");
    make_written_image(control, {{0, 16}}, 16 * MiB);
    read_pages(control, 0, 16 * MiB);
    // The kernel may take back a few pages of its own accord (seen once on a loop device): a
    // tool that drops kept pages does so every time, so a loss counts only when it comes twice.
    RunResult r;
    std::uint64_t first = 0, second = 0;
    bool kept = true, kept_too = true;
    for (int tries = 0; tries < 2; ++tries) {
        drop_pages(pages, 0, IMAGE);
        if (c.before == Before::warm)
            read_pages(pages, 0, IMAGE);
        if (c.before == Before::first_half)
            read_pages(pages, 0, HALF);
        const std::uint64_t first_before = *cached_bytes(pages, 0, HALF), second_before = *cached_bytes(pages, HALF, HALF);
        if (second_before != (c.before == Before::warm ? HALF : 0) || first_before != (c.before == Before::cold ? 0 : HALF))
            GTEST_SKIP() << "the page cache can't be set up here: " << first_before << " and " << second_before
                         << " bytes of the halves in memory (a file system that keeps its pages, or little memory)";

        std::vector<std::string> args{path, "-noprogress", "-result", result};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        if (!c.shim.empty())
            options.env = fault_env(c.shim);
        r = run_tool(args, options);

        first = *cached_bytes(pages, 0, HALF), second = *cached_bytes(pages, HALF, HALF);
        kept = first == HALF || c.first != After::all, kept_too = second == HALF || c.second != After::all;
        if ((!kept || !kept_too) && *cached_bytes(control, 0, 16 * MiB) != 16 * MiB)
            GTEST_SKIP() << "memory ran short during the scan: the kernel evicted pages of a file the tool never read";
        if (kept && kept_too)
            break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind(" - ")), " - Empty space found at sector 6145\n");
    EXPECT_EQ(read_file(result), "6145");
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
        // An overlayfs keeps the pages in the file below, where cachestat on the overlay's file
        // sees none, and it reads nothing from memory only: nothing is dropped.
        CacheCase{"overlay_warm", Input::overlay, Before::warm, {}, {}, After::all, After::all},
        CacheCase{"overlay_first_half_warm_tailfirst", Input::overlay, Before::first_half, TAIL, {}, After::all,
                  After::all},
        // With neither, nothing is dropped: what the scan brought in stays.
        CacheCase{"no_way_to_tell_cold", Input::file, Before::cold, {}, NO_WAY, After::all, After::all}),
    [](const testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// The most of a file seen in memory, and of that the most not on the disk yet.
struct Seen {
    std::uint64_t cached = 0;
    std::uint64_t unwritten = 0;  // dirty or being written
};

// Looks at the files that process pid has open in folder (the copy, named or not, and the image):
// raises *most to what one of them has in memory. False once the process has ended or no
// longer shows its files.
bool look_at_copy(pid_t pid, const std::string& folder, Seen* most)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    int entries = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++entries;
        const std::string link = fds + "/" + e->d_name;
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind(folder, 0) != 0)
            continue;
        const int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct {
            std::uint64_t off, len;
        } range{0, 0};
        std::uint64_t stat[5] = {};
        if (syscall(__NR_cachestat, fd, &range, stat, 0) == 0) {
            const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
            most->cached = std::max(most->cached, stat[0] * page);
            most->unwritten = std::max(most->unwritten, (stat[1] + stat[2]) * page);
        }
        close(fd);
    }
    closedir(d);
    return entries > 0;
}

// -out of a cold image: the image's pages are dropped behind the scan, the copy's behind its
// writes, and the copy is the image's data, with its zero MiB a hole.
TEST(PageCache, ACopyLeavesLittleOfTheImageAndOfItselfInMemory)
{
    if (under_wine())
        GTEST_SKIP() << "not under wine: the Windows cache manager drops pages behind a sequential read by itself";
    TempDir dir;
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img"), result = dir.path("end.txt");
    make_written_image(image, {{0, 100}, {101, 255}});
    if (!cached_bytes(image, 0, IMAGE))
        GTEST_SKIP() << "the kernel can't tell which pages are in memory here (no cachestat, no mincore)";
    drop_pages(image, 0, IMAGE);
    if (*cached_bytes(image, 0, IMAGE) != 0)
        GTEST_SKIP() << "the page cache can't be set up here: the image stays in memory";

    // While the tool copies, slowed down, the most of the image and of the copy in memory, and
    // of the copy not on the disk yet.
    Seen most;
    int looks = 0;
    RunOptions options;
    options.env = fault_env({"FAULT_DELAY_MS=2"});
    options.feeder = [&](pid_t pid, int in) {
        close(in);
        for (int i = 0; i < 20000 && look_at_copy(pid, dir.path(""), &most); ++i, ++looks)
            usleep(5000);
    };
    RunResult r = run_tool({image, "-noprogress", "-out", copy, "-result", result}, options);
    EXPECT_GT(looks, 10);
    EXPECT_LE(most.unwritten, 2 * LEFT) << "bytes of the copy in memory and not on the disk yet";
    EXPECT_LE(most.cached, 2 * LEFT) << "bytes of the image or the copy in memory during the copy";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" - Written 267,386,880 bytes into " + copy + "; 1,048,576 bytes of empty space left out\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(result), "522240");
    const std::uint64_t of_image = *cached_bytes(image, 0, IMAGE);
    const std::optional<std::uint64_t> of_copy = cached_bytes(copy, 0, 255 * MiB);
    EXPECT_LE(of_image, 2 * LEFT);
    ASSERT_TRUE(of_copy);
    EXPECT_LE(*of_copy, 2 * LEFT);

    struct stat sb;
    ASSERT_EQ(stat(copy.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(255 * MiB));
    // The data's 254 MiB and a few blocks of the file system's map.
    EXPECT_LE(static_cast<std::uint64_t>(sb.st_blocks) * 512, 254 * MiB + 256 * 1024) << "the zero MiB is no hole";
    EXPECT_EQ(shell("cmp -n " + std::to_string(255 * MiB) + " '" + image + "' '" + copy + "'"), 0);
}

struct WritebackCase {
    const char* name;
    int error;          // of every sync_file_range call
    int status;         // of the tool
    std::string err;    // its standard error
    bool copy;          // the copy is made
};

std::ostream& operator<<(std::ostream& os, const WritebackCase& c)
{
    return os << c.name;
}

class Writeback : public testing::TestWithParam<WritebackCase> {};

// A writeback that fails is a failed write: the copy is not made. One that the file system does
// not take part in is left to the final flush.
TEST_P(Writeback, AFailureIsAWriteErrorAndNoSupportIsNone)
{
    const WritebackCase& c = GetParam();
    if (under_wine())
        GTEST_SKIP() << "not under wine: the fault shim is Linux's";
    TempDir dir;
    const std::string image = dir.path("disk.img"), copy = dir.path("copy.img"), result = dir.path("end.txt");
    make_written_image(image, {{0, 40}}, 48 * MiB);
    RunOptions options;
    options.env = fault_env({"FAULT_SYNC_RANGE=" + std::to_string(c.error)});
    RunResult r = run_tool({image, "-noprogress", "-out", copy, "-result", result}, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(result), c.copy ? "81920" : "");
    EXPECT_EQ(shell("test -e '" + copy + ".part'"), 1) << "a temporary file is left";
    if (c.copy) {
        EXPECT_EQ(shell("cmp -n " + std::to_string(40 * MiB) + " '" + image + "' '" + copy + "'"), 0);
    } else {
        EXPECT_EQ(shell("test -e '" + copy + "'"), 1) << "a copy is left after a failed write";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cache, Writeback,
    testing::Values(WritebackCase{"io_error", EIO, 1, "Error writing output file: Input/output error\n", false},
                    WritebackCase{"disk_full", ENOSPC, 1, "Error writing output file: No space left on device\n", false},
                    WritebackCase{"not_supported", EINVAL, 0, "", true},
                    WritebackCase{"not_for_this_file", ESPIPE, 0, "", true}),
    [](const testing::TestParamInfo<WritebackCase>& info) { return std::string(info.param.name); });

}  // namespace

// -zerofree: the maps of the image's file systems read ahead into a bounded list of byte ranges
// that the router leaves out of the copy, or for a stream the plain copy punched afterwards, and
// the lines and warnings that say what each file system came to.
#include "zerofree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ahead.h"
#include "errors.h"
#include "format.h"
#include "fs/fs.h"

namespace {

// A range of the image's bytes [begin, end) left out of the copy.
struct FreeRange {
    std::uint64_t begin;
    std::uint64_t end;
};

// The list of ranges read ahead: ascending, disjoint, merged once every map is read.
struct FreeRanges {
    int count = 0;
    FreeRange range[FREE_RANGES];
};

// The bytes of one file system of the image, and where its runs go.
struct ImageFs {
    ImageFile* image = nullptr;
    std::uint64_t at = 0;      // its first byte in the image
    std::uint64_t kept = 0;    // bytes of its runs in the list
};

// The reading ahead of one image's maps.
struct AheadWalk {
    ImageFile& image;
    const char* path;
    ZeroFree& free;
    int error = 0;  // the read of the image that failed
};

}  // namespace

static FreeRanges ranges;

// Reads n bytes at off of the file system (FsBytes' read over the image), in pieces through the
// block buffer.
static int read_image(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    ImageFs& fs = *static_cast<ImageFs*>(context);
    while (n > 0) {
        const std::size_t want = n < BLOCK_BYTES / 2 ? n : BLOCK_BYTES / 2;
        const unsigned char* p = nullptr;
        int err = 0;
        const std::int64_t got = read_ahead(*fs.image, fs.at + off, want, &p, &err);
        if (got < 0)
            return err;
        if (got == 0)
            return EIO;
        std::memcpy(buf, p, static_cast<std::size_t>(got));
        buf += got;
        off += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

// Adds the free run [begin, end) of the file system to the list, where there is room (FreeRunSink).
static int keep_run(void* context, std::uint64_t begin, std::uint64_t end)
{
    ImageFs& fs = *static_cast<ImageFs*>(context);
    if (ranges.count == FREE_RANGES)
        return 0;  // copied as it is
    ranges.range[ranges.count++] = FreeRange{fs.at + begin, fs.at + end};
    fs.kept += end - begin;
    return 0;
}

// Lists the free runs of the file system of partition number at byte at of the image, of at most
// limit bytes, into the list (PlaceVisit). False when a read failed.
static bool list_ahead(void* context, int number, std::uint64_t at, std::uint64_t limit)
{
    AheadWalk& walk = *static_cast<AheadWalk*>(context);
    ImageFs fs{&walk.image, at, 0};
    FsSource source;
    source.path = walk.path;
    source.offset = at;
    source.bytes = FsBytes{&fs, read_image, limit};
    FsKind kind = FsKind::none;
    FreeListing runs = list_free_runs(source, keep_run, &fs, &kind);
    if (runs.state == FreeState::failed && runs.error != ENOSYS) {
        walk.error = runs.error;
        return false;
    }
    runs.bytes = fs.kept;
    if (kind != FsKind::none)
        add_outcome(walk.free.outcomes, FreeOutcome{number, kind, runs});
    return true;
}

// Sorts the list and merges the ranges that touch.
static void merge_ranges()
{
    std::sort(ranges.range, ranges.range + ranges.count,
              [](const FreeRange& a, const FreeRange& b) { return a.begin < b.begin; });
    int n = 0;
    for (int i = 0; i < ranges.count; ++i)
        if (n > 0 && ranges.range[i].begin <= ranges.range[n - 1].end)
            ranges.range[n - 1].end = std::max(ranges.range[n - 1].end, ranges.range[i].end);
        else
            ranges.range[n++] = ranges.range[i];
    ranges.count = n;
}

Exit zerofree_ahead(ZeroFree& free, ImageFile& image, const char* path, const Settings& settings, Layout& layout,
                   int skip)
{
    free.ahead = false;
    free.outcomes.count = 0;
    ranges.count = 0;
    // A stream is punched after the scan; so is the standard input, which the libraries can't open
    // by its name.
    if (image.kind == InputKind::stream || std::strcmp(path, "-") == 0)
        return Exit::ok;
    int err = read_layout_ahead(image, settings, layout);
    AheadWalk walk{image, path, free};
    if (err == 0) {
        walk_places(layout, image.size, skip, list_ahead, &walk);
        err = walk.error;
    }
    if (err != 0) {
        if (stop_signal)
            return stopped();
        report_error("Error reading source image", err);
        return Exit::failed;
    }
    merge_ranges();
    free.ahead = true;
    return Exit::ok;
}

// The router (a CopySink's feed whose context is the ZeroFree): the bytes outside the ranges to
// inner, those inside left out.
static int route(void* context, const AsideRange* aside, const Layout* layout, std::uint64_t off,
                 const unsigned char* p, std::uint64_t n)
{
    ZeroFree& free = *static_cast<ZeroFree*>(context);
    const CopySink& inner = free.inner;
    const std::uint64_t end = off + n;
    // The first range that ends past off.
    const FreeRange* r = std::upper_bound(ranges.range, ranges.range + ranges.count, off,
                                          [](std::uint64_t at, const FreeRange& range) { return at < range.end; });
    const FreeRange* const last = ranges.range + ranges.count;
    std::uint64_t at = off;
    for (; r != last && r->begin < end && at < end; ++r) {
        if (r->begin > at)
            if (int err = inner.feed(inner.context, aside, layout, at, p + (at - off), r->begin - at); err != 0)
                return err;
        at = std::max(at, std::min(r->end, end));
    }
    return at < end ? inner.feed(inner.context, aside, layout, at, p + (at - off), end - at) : 0;
}

CopySink zerofree_sink(ZeroFree& free, CopySink inner)
{
    free.inner = inner;
    return CopySink{&free, route};
}

// The words that name a file system in the lines: "partition 2's NTFS file system", "the ext4
// file system", "partition 3's swap area", "the swap area", into out.
static void fs_words(const FreeOutcome& fs, char* out, std::size_t size)
{
    const bool swap = fs.kind == FsKind::swap;
    if (fs.number == 0)
        std::snprintf(out, size, swap ? "the swap area" : "the %s file system", fs_name(fs.kind));
    else if (swap)
        std::snprintf(out, size, "partition %d's swap area", fs.number);
    else
        std::snprintf(out, size, "partition %d's %s file system", fs.number, fs_name(fs.kind));
}

// Prints the line or warning of one file system's outcome (none for one that its listing did not
// take: too big for its place, or not of its kind after all).
static void print_free_line(const FreeOutcome& fs)
{
    char words[96], bytes[64];
    fs_words(fs, words, sizeof words);
    const bool swap = fs.kind == FsKind::swap;
    switch (fs.listing.state) {
    case FreeState::listed:
        format_commas(bytes, sizeof bytes, static_cast<double>(fs.listing.bytes));
        if (swap)
            std::printf(" - Contents of %s left out: %s bytes\n", words, bytes);
        else
            std::printf(" - Free space of %s left out: %s bytes\n", words, bytes);
        break;
    case FreeState::dirty:
        std::printf(" - Warning: %s was not cleanly unmounted; its free space is copied as it is\n", words);
        break;
    case FreeState::hibernated:
        if (swap)
            std::printf(" - Warning: %s holds a hibernation image; it is copied as it is\n", words);
        else
            std::printf(" - Warning: %s is hibernated (Windows Fast Startup); its free space is copied as it is\n",
                        words);
        break;
    case FreeState::bad_map:
        if (swap)
            std::printf(" - Warning: %s's header fails its checks; it is copied as it is\n", words);
        else
            std::printf(" - Warning: %s's map of free space fails its checks; its free space is copied as it is\n",
                        words);
        break;
    case FreeState::failed:
        if (fs.listing.error == ENOSYS)
            std::printf(" - Warning: %s: Sectrail.exe copies its free space; the Linux build leaves it out\n", words);
        break;
    case FreeState::not_kind:
    case FreeState::too_big:
        break;
    }
}

void print_free_lines(const FreeOutcomes& outcomes)
{
    // In the order of the partitions: a few, sorted by insertion.
    FreeOutcome sorted[FREE_OUTCOMES];
    int n = 0;
    for (int i = 0; i < outcomes.count; ++i) {
        int j = n++;
        for (; j > 0 && sorted[j - 1].number > outcomes.fs[i].number; --j)
            sorted[j] = sorted[j - 1];
        sorted[j] = outcomes.fs[i];
    }
    for (int i = 0; i < n; ++i)
        print_free_line(sorted[i]);
}

Exit zerofree_finish(ZeroFree& free, const Settings& settings, CopyOut& out, const Layout* layout,
                    std::uint64_t length, int skip, const FreeOutcome& shrunk, const char* failed)
{
    if (!free.ahead && out.file != nullptr && layout != nullptr) {
        if (!settings.noprogress) {
            std::puts("Punching the free blocks of the copy's file systems");
            std::fflush(stdout);
        }
        // The path by which a library opens the copy (none on Windows, whose build reads through
        // the library no kind).
        char path[64];
        const char* named = writer_child_path(*out.file, path, sizeof path) ? path : nullptr;
        const Punched punched = punch_free_blocks(*out.file, named, *layout, length, NO_PARTITION, skip, &free.outcomes, true);
        if (punched.error != 0) {
            if (stop_signal)
                return stopped();
            report_error(failed, punched.error);
            return Exit::failed;
        }
    }
    if (shrunk.kind != FsKind::none)
        add_outcome(free.outcomes, shrunk);
    print_free_lines(free.outcomes);
    return Exit::ok;
}

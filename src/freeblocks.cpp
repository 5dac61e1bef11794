// The free space of the copy's file systems: the places of a layout's file systems walked, each
// one's kind found by its first bytes and asked for its free runs (src/fs/), and the runs punched.
#include "freeblocks.h"

#include <cerrno>

#include "fs/fs.h"

void add_outcome(FreeOutcomes& outcomes, const FreeOutcome& outcome)
{
    if (outcomes.count < FREE_OUTCOMES)
        outcomes.fs[outcomes.count++] = outcome;
}

void walk_places(const Layout& layout, std::uint64_t length, int skip, PlaceVisit visit, void* context)
{
    if (layout.kind == TableKind::none) {
        if (layout.parts_end != UINT64_MAX && skip != 0)
            visit(context, 0, 0, length);
        return;
    }
    for (std::uint32_t i = 0; i < layout_entries(layout); ++i) {
        const int number = static_cast<int>(i) + 1;
        std::uint64_t begin = 0, end = 0;
        if (number == skip || !layout_partition_bytes(layout, i, &begin, &end) || end > length || begin >= end)
            continue;
        if (!visit(context, number, begin, end - begin))
            break;
    }
}

// The first kind in the table that lists free runs and knows the n bytes at p; nullptr for none.
static const FsType* free_space_type(const unsigned char* p, std::uint64_t n, FsKind* kind)
{
    int count = 0;
    const FsType* types = fs_types(&count);
    for (int i = 0; i < count; ++i)
        if (types[i].free_runs != nullptr)
            if (const FileSystem fs = types[i].recognise(p, n); fs.kind != FsKind::none) {
                *kind = fs.kind;
                return &types[i];
            }
    return nullptr;
}

FreeListing list_free_runs(const FsSource& source, FreeRunSink sink, void* context, FsKind* kind)
{
    *kind = FsKind::none;
    // Its first bytes, for its kind.
    static unsigned char head[FS_HEAD_BYTES];
    const std::uint64_t want = source.bytes.size < FS_HEAD_BYTES ? source.bytes.size : FS_HEAD_BYTES;
    FreeListing listing;
    if (int err = source.bytes.read(source.bytes.context, 0, head, static_cast<std::size_t>(want)); err != 0) {
        listing.error = err;
        return listing;
    }
    const FsType* type = free_space_type(head, want, kind);
    if (type == nullptr) {
        listing.state = FreeState::not_kind;
        return listing;
    }
    return type->free_runs(source, sink, context);
}

// Where the punches of one file system go: the copy, and the file system's first byte in it.
struct PunchSink {
    ImageWriter* writer = nullptr;
    std::uint64_t at = 0;
    bool zero_fill = false;    // where a hole can't be punched, zeros are written
    bool unsupported = false;  // the copy's file system can't punch holes, and no zeros are written
};

// Writes zeros over the n bytes at off of the copy. Returns 0 or an error code.
static int write_zeros(ImageWriter& writer, std::uint64_t off, std::uint64_t n)
{
    static const unsigned char zeros[65536] = {};
    while (n > 0) {
        const std::size_t piece = n < sizeof zeros ? static_cast<std::size_t>(n) : sizeof zeros;
        if (int err = writer_write(writer, zeros, piece, off); err != 0)
            return err;
        off += piece;
        n -= piece;
    }
    return 0;
}

// Punches the free run [begin, end) of the file system; EOPNOTSUPP writes zeros there with
// zero_fill, else stops the listing, as unsupported.
static int punch_run(void* context, std::uint64_t begin, std::uint64_t end)
{
    PunchSink& punch = *static_cast<PunchSink*>(context);
    const int err = punch_hole(*punch.writer, punch.at + begin, end - begin);
    if (err == EOPNOTSUPP && punch.zero_fill)
        return write_zeros(*punch.writer, punch.at + begin, end - begin);
    if (err == EOPNOTSUPP)
        punch.unsupported = true;
    return err;
}

// Reads n bytes at off of the file system (FsBytes' read over the copy).
static int read_copy(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    const PunchSink& punch = *static_cast<const PunchSink*>(context);
    int err = 0;
    const std::int64_t got = writer_read(*punch.writer, buf, n, punch.at + off, &err);
    return got < 0 ? err : static_cast<std::size_t>(got) < n ? EIO : 0;
}

// The punching of one copy under way.
struct PunchWalk {
    ImageWriter& writer;
    const char* path;
    int checked;
    Punched done;
    FreeOutcomes* outcomes;
    bool zero_fill;
};

// Punches the free runs of the file system of partition number at byte at of the copy, of at most
// limit bytes, as its kind lists them (PlaceVisit). False when the walk ends: an error, or no
// punching possible.
static bool punch_one(void* context, int number, std::uint64_t at, std::uint64_t limit)
{
    PunchWalk& walk = *static_cast<PunchWalk*>(context);
    Punched& done = walk.done;
    PunchSink sink{&walk.writer, at, walk.zero_fill, false};
    FsSource source;
    source.path = walk.path;
    source.offset = at;
    source.bytes = FsBytes{&sink, read_copy, limit};
    source.checked = number == walk.checked;
    FsKind kind = FsKind::none;
    const FreeListing runs = list_free_runs(source, punch_run, &sink, &kind);
    if (kind != FsKind::none && walk.outcomes != nullptr && !sink.unsupported)
        add_outcome(*walk.outcomes, FreeOutcome{number, kind, runs});
    if (sink.unsupported)
        return false;
    if (runs.state == FreeState::failed && runs.error == ENOSYS)
        return true;  // this build does not read the kind: the others still are
    if (runs.state == FreeState::failed) {
        done.error = runs.error;
        done.bytes += runs.bytes;
        return false;
    }
    if (runs.state == FreeState::listed) {
        done.bytes += runs.bytes;
        ++done.filesystems;
    } else if (runs.state == FreeState::dirty || runs.state == FreeState::bad_map ||
               runs.state == FreeState::hibernated) {
        ++done.not_clean;
    }
    return true;
}

Punched punch_free_blocks(ImageWriter& writer, const char* path, const Layout& layout, std::uint64_t length,
                          int checked, int skip, FreeOutcomes* outcomes, bool zero_fill)
{
    PunchWalk walk{writer, path, checked, Punched{}, outcomes, zero_fill};
    walk_places(layout, length, skip, punch_one, &walk);
    return walk.done;
}

// The free space of the copy's file systems punched as holes: the copy's partitions walked, and
// each file system's kind asked for its free runs (src/fs/).
#include "freeblocks.h"

#include <cerrno>

#include "fs/fs.h"

// Where the punches of one file system go: the copy, and the file system's first byte in it.
struct PunchSink {
    ImageWriter* writer = nullptr;
    std::uint64_t at = 0;
    bool unsupported = false;  // the copy's file system can't punch holes
};

// Punches the free run [begin, end) of the file system; EOPNOTSUPP stops the listing, as
// unsupported.
static int punch_run(void* context, std::uint64_t begin, std::uint64_t end)
{
    PunchSink& punch = *static_cast<PunchSink*>(context);
    const int err = punch_hole(*punch.writer, punch.at + begin, end - begin);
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

// The first kind in the table that lists free runs and knows the n bytes at p; nullptr for none.
static const FsType* free_space_type(const unsigned char* p, std::uint64_t n)
{
    int count = 0;
    const FsType* types = fs_types(&count);
    for (int i = 0; i < count; ++i)
        if (types[i].free_runs != nullptr && types[i].recognise(p, n).kind != FsKind::none)
            return &types[i];
    return nullptr;
}

// Punches the free runs of the file system at byte at of the copy, of at most limit bytes, into
// done, as its kind lists them. Returns false when done is final: an error, or no punching
// possible.
static bool punch_one(ImageWriter& writer, const char* path, std::uint64_t at, std::uint64_t limit, bool checked,
                      Punched& done)
{
    PunchSink sink{&writer, at, false};
    // Its first bytes, for its kind; fewer where the copy ends (a hole left at its end).
    static unsigned char head[FS_HEAD_BYTES];
    int err = 0;
    const std::uint64_t want = limit < FS_HEAD_BYTES ? limit : FS_HEAD_BYTES;
    const std::int64_t got = writer_read(writer, head, static_cast<std::size_t>(want), at, &err);
    if (got < 0) {
        done.error = err;
        return false;
    }
    const FsType* type = free_space_type(head, static_cast<std::uint64_t>(got));
    if (type == nullptr)
        return true;
    FsSource source;
    source.path = path;
    source.offset = at;
    source.bytes = FsBytes{&sink, read_copy, limit};
    source.checked = checked;
    const FreeListing runs = type->free_runs(source, punch_run, &sink);
    if (sink.unsupported)
        return false;
    if (runs.state == FreeState::failed && runs.error == ENOSYS)
        return false;  // this build does not read the kind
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
                          int checked, int skip)
{
    Punched done;
    if (layout.kind == TableKind::none) {
        if (layout.parts_end != UINT64_MAX && skip != 0)
            punch_one(writer, path, 0, length, checked == 0, done);
        return done;
    }
    for (std::uint32_t i = 0; i < layout_entries(layout); ++i) {
        const int number = static_cast<int>(i) + 1;
        std::uint64_t begin = 0, end = 0;
        if (number == skip || !layout_partition_bytes(layout, i, &begin, &end) || end > length || begin >= end)
            continue;
        if (!punch_one(writer, path, begin, end - begin, number == checked, done))
            break;
    }
    return done;
}

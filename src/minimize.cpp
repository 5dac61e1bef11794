// -minimize, the shrink job: the file system found ahead of the copy, routed into a scratch file,
// checked and shrunk there by its kind's tools (src/fs/; e2fsck and resize2fs for ext), put back
// into the copy without its free runs, and its partition ended with it.
#include "minimize.h"

#include <cerrno>
#include <cstdio>

#include "ahead.h"
#include "errors.h"
#include "format.h"
#include "fs/ext.h"
#include "fs/fs.h"
#include "fs/ntfs.h"

// The message that every failure of these steps starts with.
static const char* const FAILED = "Error shrinking the copy";

bool shrink_tools_found()
{
    return ext_tools_found() || ntfs_tools_found();
}

// Reports when the tools that shrink a file system of kind are missing. Returns Exit::ok, or
// Exit::failed after reporting it.
static Exit tools_for(FsKind kind)
{
    if (kind == FsKind::ntfs && !ntfs_tools_found()) {
        report_failure(FAILED, "the NTFS file system needs ntfsresize (ntfs-3g)");
        return Exit::failed;
    }
    if (kind != FsKind::ntfs && !ext_tools_found()) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "the %s file system needs e2fsck and resize2fs (e2fsprogs)", fs_name(kind));
        report_failure(FAILED, reason);
        return Exit::failed;
    }
    return Exit::ok;
}

// Makes the job's scratch file beside the copy for a file system of kind: named while ntfsresize
// runs on it, since ntfsresize looks its path up among the mounts and refuses /proc/<pid>/fd/N;
// else unnamed. Returns 0 or an error code.
static int make_scratch(ShrinkJob& job, FsKind kind)
{
    if (kind == FsKind::ntfs)
        return scratch_create_named(job.out_path, &job.scratch, job.scratch_name, sizeof job.scratch_name);
    return scratch_create(job.out_path, &job.scratch);
}

// The sectors of sector_size bytes that bytes take, the last one partial included.
static unsigned long long sectors_of(std::uint64_t bytes, std::uint64_t sector_size)
{
    return static_cast<unsigned long long>(bytes / sector_size + (bytes % sector_size != 0));
}

// Reports why target, in an image of length bytes, is no file system to shrink: the image cut
// short inside it, one larger than its partition, or none of a kind that shrinks. Returns
// Exit::failed.
static Exit not_shrinkable(const ShrinkTarget& target, std::uint64_t length, const Settings& settings)
{
    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    char reason[160];
    if (target.why == ShrinkWhy::cut_short && target.number == 0)
        std::snprintf(reason, sizeof reason,
                      "the image ends inside its file system, at sector %llu of the %llu that it gives itself; the "
                      "image was cut short",
                      sectors_of(length, size), sectors_of(target.fs.bytes, size));
    else if (target.why == ShrinkWhy::cut_short)
        std::snprintf(reason, sizeof reason,
                      "the image ends inside partition %d, at sector %llu of the %llu that the table gives it; the "
                      "image was cut short",
                      target.number, sectors_of(length, size), sectors_of(target.begin + target.bytes, size));
    else if (target.why == ShrinkWhy::too_big)
        std::snprintf(reason, sizeof reason, "partition %d's %s file system is larger than its partition",
                      target.number, fs_name(target.fs.kind));
    else if (target.number == 0)
        std::snprintf(reason, sizeof reason, "the image holds no ext2, ext3, ext4 or NTFS file system");
    else
        std::snprintf(reason, sizeof reason, "partition %d holds no ext2, ext3, ext4 or NTFS file system", target.number);
    report_failure(FAILED, reason);
    return Exit::failed;
}

// Reports a failed read or write of a file of the copy. Returns Exit::failed, or Exit::stopped
// when a stop request made it fail.
static Exit io_failed(int err)
{
    if (stop_signal)
        return stopped();
    report_error(FAILED, err);
    return Exit::failed;
}

Exit shrink_find(ShrinkJob& job, ImageFile& image, const Settings& settings, Layout& layout)
{
    job.target = ShrinkTarget{};
    if (image.kind == InputKind::stream)
        return Exit::ok;  // found as the bytes pass
    if (int err = read_layout_ahead(image, settings, layout); err != 0)
        return io_failed(err);
    ShrinkTarget last = last_partition(layout, image.size);
    if (last.why == ShrinkWhy::ok) {
        const unsigned char* p = nullptr;
        int err = 0;
        const std::int64_t got = read_ahead(image, last.begin, PROBE_BYTES, &p, &err);
        if (got < 0)
            return io_failed(err);
        last = shrink_target(layout, image.size, p, static_cast<std::uint64_t>(got));
    }
    if (last.why != ShrinkWhy::ok)
        return not_shrinkable(last, image.size, settings);
    if (Exit status = tools_for(last.fs.kind); status != Exit::ok)
        return status;
    if (int err = make_scratch(job, last.fs.kind); err != 0)
        return io_failed(err);
    job.part_begin = last.begin;
    job.part_end = last.begin + last.fs.bytes;
    job.target = last;
    return Exit::ok;
}

// The router of the scan's bytes (a CopySink's feed whose context is the job): those of
// [part_begin, part_end) into the scratch file, the rest into the copy.
static int route(void* context, const AsideRange* aside, const Layout* layout, std::uint64_t off,
                 const unsigned char* p, std::uint64_t n)
{
    ShrinkJob& job = *static_cast<ShrinkJob*>(context);
    CopyOut& out = *job.out;
    const std::uint64_t end = off + n;
    if (job.part_begin >= job.part_end || end <= job.part_begin || off >= job.part_end)
        return out.ops->write(out, aside, layout, off, p, n);
    // Before the scratch file's bytes, in them, after them.
    const std::uint64_t from = off > job.part_begin ? off : job.part_begin;
    const std::uint64_t to = end < job.part_end ? end : job.part_end;
    int err = from > off ? out.ops->write(out, aside, layout, off, p, from - off) : 0;
    if (err == 0)
        err = write_data_pieces(job.scratch, from - job.part_begin, p + (from - off), to - from);
    if (err == 0 && end > to)
        err = out.ops->write(out, aside, layout, to, p + (to - off), end - to);
    return err;
}

CopySink shrink_sink(ShrinkJob& job)
{
    return CopySink{&job, route};
}

// The file system to shrink as the scan found it: from layout as scanned and the first bytes of
// its partition, read from the scratch file where they went there, else from the copy.
static ShrinkTarget scanned_target(ShrinkJob& job, const Layout& layout, std::uint64_t length, int* err)
{
    ShrinkTarget target = last_partition(layout, length);
    if (target.why != ShrinkWhy::ok)
        return target;
    const bool routed = job.part_end > job.part_begin && job.part_begin == target.begin;
    const std::int64_t got =
        writer_read(routed ? job.scratch : *job.out->file, buffer, PROBE_BYTES, routed ? 0 : target.begin, err);
    if (got < 0)
        return ShrinkTarget{};
    return shrink_target(layout, length, buffer, static_cast<std::uint64_t>(got));
}

// Moves the bytes [begin, begin + n) of the copy into the scratch file, from its start; *stopped
// when a stop request ends it (0 is returned then). Returns 0 or an error code.
static int extract_from_copy(ShrinkJob& job, std::uint64_t begin, std::uint64_t n, bool* stopped)
{
    for (std::uint64_t at = 0; at < n;) {
        const std::size_t want = n - at < BLOCK_BYTES ? static_cast<std::size_t>(n - at) : BLOCK_BYTES;
        int err = 0;
        const std::int64_t got = writer_read(*job.out->file, buffer, want, begin + at, &err);
        if (got < 0)
            return err;
        if (got == 0)
            break;  // the copy ends with zeros it left out
        if (int e = write_data_pieces(job.scratch, at, buffer, static_cast<std::uint64_t>(got)); e != 0)
            return e;
        if (stop_signal) {
            *stopped = true;
            return 0;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// Putting the shrunk file system back: its bytes from the scratch file into the copy from byte
// begin on, up to done so far.
struct PutBack {
    ShrinkJob& job;
    std::uint64_t begin;
    std::uint64_t done = 0;
    bool dense = false;    // every piece written, zeros too: the copy can't have holes punched
    int error = 0;         // the first write or read that failed
    bool stopped = false;  // a stop request ended it
};

// Copies the scratch file's bytes [put.done, to) into the copy; put.stopped when a stop request
// ends it (0 is returned then). Returns 0 or an error code.
static int copy_used(PutBack& put, std::uint64_t to)
{
    while (put.done < to) {
        const std::size_t want = to - put.done < BLOCK_BYTES ? static_cast<std::size_t>(to - put.done) : BLOCK_BYTES;
        int err = 0;
        const std::int64_t got = writer_read(put.job.scratch, buffer, want, put.done, &err);
        if (got < 0)
            return err;
        if (got == 0)
            break;
        const std::uint64_t len = static_cast<std::uint64_t>(got), at = put.begin + put.done;
        ImageWriter& copy = *put.job.out->file;
        err = put.dense ? writer_write(copy, buffer, static_cast<std::size_t>(len), at)
                        : write_data_pieces(copy, at, buffer, len);
        if (err != 0)
            return err;
        if (stop_signal) {
            put.stopped = true;
            return 0;
        }
        put.done += len;
    }
    put.done = to;
    return 0;
}

// A free run [begin, end) of the shrunk file system: the used bytes before it are copied, it is
// left a hole.
static int skip_free_run(void* context, std::uint64_t begin, std::uint64_t end)
{
    PutBack& put = *static_cast<PutBack*>(context);
    put.error = copy_used(put, begin);
    if (put.error == 0 && !put.stopped)
        put.done = end;
    return put.error != 0 ? put.error : put.stopped ? ECANCELED : 0;  // ECANCELED: only ends the listing
}

// Reads n bytes at off of the scratch file of the job at context (FsBytes' read).
static int read_scratch(void* context, std::uint64_t off, unsigned char* buf, std::size_t n)
{
    int err = 0;
    const std::int64_t got = writer_read(static_cast<ShrinkJob*>(context)->scratch, buf, n, off, &err);
    return got < 0 ? err : static_cast<std::size_t>(got) < n ? EIO : 0;
}

// Writes the scratch file's first n bytes, a file system of kind that its tools have just checked,
// into the copy at begin, over the old partition's bytes [begin, begin + old_bytes), which are
// made a hole first; its free runs, as its kind lists them, stay a hole. Where the copy can't
// have holes punched, every piece is written, zeros too. *stopped when a stop request ends it (0
// is returned then). Returns 0 or an error code.
static int put_back(ShrinkJob& job, FsKind kind, const char* fs_path, std::uint64_t begin, std::uint64_t n,
                    std::uint64_t old_bytes, bool* stopped)
{
    PutBack put{job, begin};
    int err = job.out->ops->zeros(*job.out, begin, old_bytes);
    put.dense = err == EOPNOTSUPP;
    if (err != 0 && !put.dense)
        return err;
    const FsType* type = fs_type(kind);
    if (!put.dense && type->free_runs != nullptr) {
        // Where the maps can't be read, or reading them fails midway, the rest is copied whole.
        FsSource source;
        source.path = fs_path;
        source.bytes = FsBytes{&job, read_scratch, n};
        source.checked = true;
        const FreeListing runs = type->free_runs(source, skip_free_run, &put);
        *stopped = put.stopped;
        if (put.error != 0 || put.stopped)
            return put.error;
        job.shrunk_free = runs.state == FreeState::listed ? runs.bytes : 0;
    }
    err = copy_used(put, n);
    *stopped = put.stopped;
    return err;
}

// The words that name target's file system in the lines: "ext4 file system in partition 2" or
// "ext4 file system" without a table, into out.
static void fs_words(const ShrinkTarget& target, char* out, std::size_t size)
{
    if (target.number == 0)
        std::snprintf(out, size, "%s file system", fs_name(target.fs.kind));
    else
        std::snprintf(out, size, "%s file system in partition %d", fs_name(target.fs.kind), target.number);
}

// Checks and shrinks the file system of target held by the job's scratch file at fs_path, with
// its kind's tools; its new size in bytes into *bytes. Prints what it did. Returns Exit::ok, or
// Exit::failed (or Exit::stopped) after reporting why.
static Exit check_and_shrink(ShrinkJob& shrink, const char* fs_path, const ShrinkTarget& target,
                             const Settings& settings, std::uint64_t* bytes)
{
    const FsType& type = *fs_type(target.fs.kind);
    char words[96], owned[96];
    fs_words(target, words, sizeof words);
    if (target.number == 0)
        std::snprintf(owned, sizeof owned, "the %s file system", fs_name(target.fs.kind));
    else
        std::snprintf(owned, sizeof owned, "partition %d's %s file system", target.number, fs_name(target.fs.kind));
    FsShrink job;
    job.path = fs_path;
    job.words = words;
    job.owned = owned;
    job.unit = target.fs.unit;
    job.bytes = FsBytes{&shrink, read_scratch, target.fs.bytes};
    job.step_lines = !settings.noprogress;
    std::uint64_t smallest = 0;
    if (Exit status = type.shrink_min(job, &smallest); status != Exit::ok)
        return status;
    const std::uint64_t unit = target.fs.unit, current = target.fs.bytes / unit;
    const std::uint64_t units = shrink_size(smallest, static_cast<std::uint64_t>(settings.keepfree_mib), unit, current);
    *bytes = target.fs.bytes;
    if (units >= current) {
        // At its smallest, or the room kept free would leave it as large as it is.
        if (smallest >= current)
            std::printf(" - %s is at its smallest already\n", words);
        else
            std::printf(" - %s is within -keepfree %lld MiB of its smallest size; it is kept as it is\n", words,
                        static_cast<long long>(settings.keepfree_mib));
        return Exit::ok;
    }
    if (Exit status = type.shrink_to(job, units, bytes); status != Exit::ok)
        return status;
    char from[64], to[64];
    format_commas(from, sizeof from, static_cast<double>(target.fs.bytes));
    format_commas(to, sizeof to, static_cast<double>(*bytes));
    std::printf(" - %s shrunk from %s to %s bytes\n", words, from, to);
    return Exit::ok;
}

// Ends target's partition with a file system of bytes: writes the table's edits into the copy
// and makes layout match. Returns 0 or an error code.
static int end_partition(ImageWriter& copy, Layout& layout, const ShrinkTarget& target, std::uint64_t bytes)
{
    if (target.number == 0) {
        layout.found.bare.bytes = bytes;
        return 0;
    }
    HeadEdit edits[SHRINK_EDITS];
    const int n = shrink_table_edits(layout, target.number, bytes, edits);
    for (int i = 0; i < n; ++i)
        if (int err = writer_write(copy, edits[i].bytes, edits[i].size, edits[i].at); err != 0)
            return err;
    layout_apply_edits(layout, edits, n);
    return 0;
}

// The empty space's start start (NO_RUN: none), in sectors of sector_size bytes, of an image of
// length bytes whose last partition ended at old_end and now ends at new_end: the data that
// ended inside that partition past its new end ends with it now; data past the old end stays.
static std::uint64_t moved_start(std::uint64_t start, std::uint64_t sector_size, std::uint64_t length,
                                 std::uint64_t old_end, std::uint64_t new_end)
{
    const std::uint64_t data_end = start == NO_RUN ? length : start * sector_size;
    if (data_end > old_end || data_end <= new_end)
        return start;
    return (new_end + sector_size - 1) / sector_size;
}

Exit shrink_run(ShrinkJob& job, const Settings& settings, Layout& layout, const ScanResult& result,
               std::uint64_t* empty_start)
{
    // The result as shown, a valid GPT backup table at the end left out, before the table's
    // edits: that table then no longer matches the primary one, and the cut writes a new one.
    const std::uint64_t shown = shown_result(settings, result);
    *empty_start = shown;
    const bool routed = job.part_end > job.part_begin;
    int err = 0;
    const ShrinkTarget scanned = scanned_target(job, layout, result.length, &err);
    if (err != 0)
        return io_failed(err);
    const ShrinkTarget& ahead = job.target;
    if (routed && (scanned.why != ShrinkWhy::ok || scanned.begin != ahead.begin || scanned.bytes != ahead.bytes ||
                   scanned.fs.bytes != ahead.fs.bytes)) {
        report_failure(FAILED, "the image changed during the scan");
        return Exit::failed;
    }
    if (scanned.why != ShrinkWhy::ok)
        return not_shrinkable(scanned, result.length, settings);
    const ShrinkTarget target = scanned;
    if (Exit status = routed ? Exit::ok : tools_for(target.fs.kind); status != Exit::ok)
        return status;
    bool halted = false;
    if (!routed) {
        err = make_scratch(job, target.fs.kind);
        if (err == 0)
            err = extract_from_copy(job, target.begin, target.fs.bytes, &halted);
    }
    job.part_begin = job.part_end = 0;
    if (err == 0 && !halted)
        err = writer_set_length(job.scratch, target.fs.bytes);
    if (halted)
        return stopped();
    if (err != 0)
        return io_failed(err);

    char child_path[64];
    const char* fs_path = job.scratch_name;
    if (fs_path[0] == '\0') {
        if (!writer_child_path(job.scratch, child_path, sizeof child_path))
            return io_failed(ENAMETOOLONG);
        fs_path = child_path;
    }
    std::uint64_t bytes = 0;
    if (Exit status = check_and_shrink(job, fs_path, target, settings, &bytes); status != Exit::ok)
        return status;
    err = put_back(job, target.fs.kind, fs_path, target.begin, bytes, target.bytes, &halted);
    if (err == 0 && !halted)
        err = end_partition(*job.out->file, layout, target, bytes);
    if (halted)
        return stopped();
    if (err != 0)
        return io_failed(err);
    shrink_close(job);
    job.shrunk = target.number;
    job.shrunk_kind = target.fs.kind;

    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    const std::uint64_t old_end = target.begin + target.bytes;
    const std::uint64_t new_end = target.number == 0 ? bytes : layout.parts_end;
    *empty_start = moved_start(shown, size, result.length, old_end, new_end);
    return Exit::ok;
}

void shrink_close(ShrinkJob& job)
{
    scratch_unname(job.scratch_name);
    writer_close(job.scratch);
}

// -minimize, the shrink job: the file system found ahead of the copy, routed into a scratch file,
// checked and shrunk there by its kind's tools (src/fs/; e2fsck and resize2fs for ext), put back
// into the copy, its partition ended with it, and the free space of the copy's other file systems.
#include "minimize.h"

#include <cerrno>
#include <cstdio>

#include "errors.h"
#include "format.h"
#include "freeblocks.h"
#include "fs/ext.h"
#include "fs/fs.h"

// The message that every failure of these steps starts with.
static const char* const FAILED = "Error shrinking the copy";

bool shrink_tools_found()
{
    return ext_tools_found();
}

// Reads the n bytes at off of the image (fewer at its end; n at most BLOCK_BYTES less its
// alignment) into the block buffer, aligned as the image wants its reads; *p points at them.
// Returns the bytes got, or -1 with *err set.
static std::int64_t read_ahead(ImageFile& image, std::uint64_t off, std::uint64_t n, const unsigned char** p, int* err)
{
    const AlignedRead plan = plan_aligned_read(off, n, image.align);
    const std::int64_t got = image_read(image, buffer, static_cast<std::size_t>(plan.len), plan.from, err);
    if (got < 0)
        return -1;
    *p = buffer + plan.skip;
    const std::uint64_t usable = static_cast<std::uint64_t>(got) > plan.skip ? static_cast<std::uint64_t>(got) - plan.skip : 0;
    return static_cast<std::int64_t>(usable < n ? usable : n);
}

// The next bytes of an image of length bytes that the layout still awaits, ahead of the scan: a
// GPT's partition array, an EBR, a partition's start looked at. False when it awaits none.
static bool next_wanted(const Layout& layout, std::uint64_t length, std::uint64_t* begin, std::uint64_t* end)
{
    if (layout_array_wanted(layout, begin, end) || layout_ebr_wanted(layout, begin, end))
        return *begin < length;
    for (int i = 0; i < layout.probes.count; ++i) {
        const Probe& probe = layout.probes.probe[i];
        if (probe.got < PROBE_BYTES && probe.at + probe.got < length) {
            *begin = probe.at + probe.got;
            *end = probe.at + PROBE_BYTES;
            return true;
        }
    }
    return false;
}

// Reads the layout of the open file or device as the scan would, but only the bytes it needs.
// Returns 0 or an error code.
static int read_layout_ahead(ImageFile& image, const Settings& settings, Layout& layout)
{
    layout_start(layout);
    layout.image_length = image.size;
    std::uint64_t begin = 0, end = HEAD_BYTES;
    // Each read brings the bytes awaited on; a bound in case one never comes whole.
    for (int reads = 0; reads < 4 * EBRS + 4 * PROBES + 64; ++reads) {
        const unsigned char* p = nullptr;
        int err = 0;
        const std::uint64_t want = end - begin < BLOCK_BYTES / 2 ? end - begin : BLOCK_BYTES / 2;
        const std::int64_t got = read_ahead(image, begin, want, &p, &err);
        if (got < 0)
            return err;
        layout_feed(layout, begin, p, static_cast<std::uint64_t>(got));
        if (!layout.parsed) {
            // An image shorter than the head.
            layout_parse(layout);
            layout_feed(layout, 0, layout.head, layout.head_len);
        }
        const std::uint64_t last = begin;
        if (got == 0 || !next_wanted(layout, image.size, &begin, &end) || begin == last)
            break;
    }
    layout_finish(layout, image.size, static_cast<std::uint64_t>(settings.sector_size));
    return 0;
}

// Reports that target holds no file system to shrink. Returns Exit::failed.
static Exit no_file_system(const ShrinkTarget& target)
{
    char reason[96];
    if (target.number == 0)
        std::snprintf(reason, sizeof reason, "the image holds no ext2, ext3 or ext4 file system");
    else
        std::snprintf(reason, sizeof reason, "partition %d holds no ext2, ext3 or ext4 file system", target.number);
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
        return no_file_system(last);
    if (int err = scratch_create(job.out_path, &job.scratch); err != 0)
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
        type->free_runs(source, skip_free_run, &put);
        *stopped = put.stopped;
        if (put.error != 0 || put.stopped)
            return put.error;
    }
    err = copy_used(put, n);
    *stopped = put.stopped;
    return err;
}

// Prints the line that names a long step as it starts, when the progress line is on.
static void print_step(const char* step, const Settings& settings)
{
    if (settings.noprogress)
        return;
    std::puts(step);
    std::fflush(stdout);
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

// Checks and shrinks the file system of target held by the scratch file at fs_path, with its
// kind's tools; its new size in bytes into *bytes. Prints what it did. Returns Exit::ok, or
// Exit::failed (or Exit::stopped) after reporting why.
static Exit check_and_shrink(const char* fs_path, const ShrinkTarget& target, const Settings& settings,
                            std::uint64_t* bytes)
{
    const FsType& type = *fs_type(target.fs.kind);
    char words[96];
    fs_words(target, words, sizeof words);
    FsShrink job;
    job.path = fs_path;
    job.words = words;
    job.step_lines = !settings.noprogress;
    std::uint64_t smallest = 0;
    if (Exit status = type.shrink_min(job, &smallest); status != Exit::ok)
        return status;
    const std::uint64_t unit = target.fs.unit, current = target.fs.bytes / unit;
    const std::uint64_t units = shrink_size(smallest, static_cast<std::uint64_t>(settings.keepfree_mib), unit, current);
    *bytes = target.fs.bytes;
    if (units >= current) {
        std::printf(" - %s is at its smallest already\n", words);
        return Exit::ok;
    }
    if (Exit status = type.shrink_to(job, units); status != Exit::ok)
        return status;
    *bytes = units * unit;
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
        return no_file_system(scanned);
    const ShrinkTarget target = scanned;
    bool halted = false;
    if (!routed) {
        err = scratch_create(job.out_path, &job.scratch);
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

    char fs_path[64];
    if (!writer_child_path(job.scratch, fs_path, sizeof fs_path))
        return io_failed(ENAMETOOLONG);
    std::uint64_t bytes = 0;
    if (Exit status = check_and_shrink(fs_path, target, settings, &bytes); status != Exit::ok)
        return status;
    err = put_back(job, target.fs.kind, fs_path, target.begin, bytes, target.bytes, &halted);
    if (err == 0 && !halted)
        err = end_partition(*job.out->file, layout, target, bytes);
    if (halted)
        return stopped();
    if (err != 0)
        return io_failed(err);
    writer_close(job.scratch);
    job.shrunk = target.number;

    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    const std::uint64_t old_end = target.begin + target.bytes;
    const std::uint64_t new_end = target.number == 0 ? bytes : layout.parts_end;
    *empty_start = moved_start(shown, size, result.length, old_end, new_end);
    return Exit::ok;
}

Exit shrink_free_space(ShrinkJob& job, const Settings& settings, const Layout* layout, std::uint64_t length)
{
    if (layout == nullptr)
        return Exit::ok;
    print_step("Punching the free blocks of the copy's file systems", settings);
    char path[64];
    if (!writer_child_path(*job.out->file, path, sizeof path))
        return io_failed(ENAMETOOLONG);
    const Punched punched = punch_free_blocks(*job.out->file, path, *layout, length, NO_PARTITION, job.shrunk);
    return punched.error != 0 ? io_failed(punched.error) : Exit::ok;
}

void shrink_close(ShrinkJob& job)
{
    writer_close(job.scratch);
}

// -minimize, the steps: the file system found ahead of the copy, routed into a scratch file,
// checked and shrunk there by e2fsck and resize2fs as child processes, put back into the copy,
// and its partition ended with it.
#include "minimize.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "format.h"
#include "freeblocks.h"
#include "reader.h"

// The message that every failure of these steps starts with.
static const char* const FAILED = "Error shrinking the copy";

bool shrink_tools_found()
{
    static char path[PATH_BYTES];
    return find_program("e2fsck", path, sizeof path) && find_program("resize2fs", path, sizeof path);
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

// Reports that target holds no file system to shrink. Returns EXIT_FAILED.
static int no_file_system(const ShrinkTarget& target)
{
    char reason[96];
    if (target.number == 0)
        std::snprintf(reason, sizeof reason, "the image holds no ext2, ext3 or ext4 file system");
    else
        std::snprintf(reason, sizeof reason, "partition %d holds no ext2, ext3 or ext4 file system", target.number);
    report_failure(FAILED, reason);
    return EXIT_FAILED;
}

// Reports a failed read or write of a file of the copy. Returns EXIT_FAILED, or 128 + the stop
// signal when a stop request made it fail.
static int io_failed(int err)
{
    if (stop_signal)
        return 128 + stop_signal;
    report_error(FAILED, err);
    return EXIT_FAILED;
}

int shrink_prepare(ImageFile& image, const Settings& settings, Layout& layout, Copy& copy, ShrinkTarget* target)
{
    *target = ShrinkTarget{};
    if (image.kind == InputKind::stream)
        return EXIT_OK;  // found as the bytes pass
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
    if (int err = scratch_create(copy.path, &copy.part); err != 0)
        return io_failed(err);
    copy.part_begin = last.begin;
    copy.part_end = last.begin + last.fs.bytes;
    *target = last;
    return EXIT_OK;
}

// The file system to shrink as the scan found it: from layout as scanned and the first bytes of
// its partition, read from the scratch file where they went there, else from the copy.
static ShrinkTarget scanned_target(Copy& copy, const Layout& layout, std::uint64_t length, int* err)
{
    ShrinkTarget target = last_partition(layout, length);
    if (target.why != ShrinkWhy::ok)
        return target;
    const bool routed = copy.part_end > copy.part_begin && copy.part_begin == target.begin;
    const std::int64_t got =
        writer_read(routed ? copy.part : copy.file.writer, buffer, PROBE_BYTES, routed ? 0 : target.begin, err);
    if (got < 0)
        return ShrinkTarget{};
    return shrink_target(layout, length, buffer, static_cast<std::uint64_t>(got));
}

// Moves the bytes [begin, begin + n) of the copy into the scratch file, from its start. Returns 0
// or an error code.
static int extract_from_copy(Copy& copy, std::uint64_t begin, std::uint64_t n)
{
    for (std::uint64_t at = 0; at < n;) {
        const std::size_t want = n - at < BLOCK_BYTES ? static_cast<std::size_t>(n - at) : BLOCK_BYTES;
        int err = 0;
        const std::int64_t got = writer_read(copy.file.writer, buffer, want, begin + at, &err);
        if (got < 0)
            return err;
        if (got == 0)
            break;  // the copy ends with zeros it left out
        if (int e = write_data_pieces(copy.part, at, buffer, static_cast<std::uint64_t>(got)); e != 0)
            return e;
        if (stop_signal)
            return EINTR;
        at += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// Putting the shrunk file system back: its bytes from the scratch file into the copy from byte
// begin on, up to done so far.
struct PutBack {
    Copy& copy;
    std::uint64_t begin;
    std::uint64_t done = 0;
    bool dense = false;  // every piece written, zeros too: the copy can't have holes punched
    int error = 0;       // the first write or read that failed
};

// Copies the scratch file's bytes [put.done, to) into the copy. Returns 0 or an error code.
static int copy_used(PutBack& put, std::uint64_t to)
{
    while (put.done < to) {
        const std::size_t want = to - put.done < BLOCK_BYTES ? static_cast<std::size_t>(to - put.done) : BLOCK_BYTES;
        int err = 0;
        const std::int64_t got = writer_read(put.copy.part, buffer, want, put.done, &err);
        if (got < 0)
            return err;
        if (got == 0)
            break;
        const std::uint64_t len = static_cast<std::uint64_t>(got), at = put.begin + put.done;
        err = put.dense ? writer_write(put.copy.file.writer, buffer, static_cast<std::size_t>(len), at)
                        : write_data_pieces(put.copy.file.writer, at, buffer, len);
        if (err != 0)
            return err;
        if (stop_signal)
            return EINTR;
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
    if (put.error == 0)
        put.done = end;
    return put.error;
}

// Writes the scratch file's first n bytes, a file system that e2fsck has just checked, into the
// copy at begin, over the old partition's bytes [begin, begin + old_bytes), which are made a hole
// first; the blocks that its bitmaps mark free (ext_free_runs) stay a hole. Where the copy can't
// have holes punched, every piece is written, zeros too. Returns 0 or an error code.
static int put_back(Copy& copy, const char* fs_path, std::uint64_t begin, std::uint64_t n, std::uint64_t old_bytes)
{
    PutBack put{copy, begin};
    int err = punch_hole(copy.file.writer, begin, old_bytes);
    put.dense = err == EOPNOTSUPP;
    if (err != 0 && !put.dense)
        return err;
    if (!put.dense) {
        // Where the bitmaps can't be read, or reading them fails midway, the rest is copied whole.
        ext_free_runs(fs_path, 0, n, true, skip_free_run, &put);
        if (put.error != 0)
            return put.error;
    }
    return copy_used(put, n);
}

// Prints the line that names a long step as it starts, when the progress line is on.
static void print_step(const char* step, const Settings& settings)
{
    if (settings.noprogress)
        return;
    std::puts(step);
    std::fflush(stdout);
}

// Prints the last lines a child printed on the standard error, under the error about it.
static void print_child_output(const ChildRun& run)
{
    if (run.output.size == 0)
        return;
    std::fwrite(run.output.text, 1, run.output.size, stderr);
    if (run.output.text[run.output.size - 1] != '\n')
        std::fputc('\n', stderr);
}

// Runs the program name of e2fsprogs with argv, after printing step as the step's line when the
// progress line is on (nullptr: none). Returns EXIT_OK once it exited (its status in *run), or
// 128 + the stop signal, or EXIT_FAILED after reporting that it could not run or did not exit.
static int run_child(const char* name, const char* const* argv, const char* step, const Settings& settings,
                     ChildRun* run)
{
    if (step != nullptr)
        print_step(step, settings);
    static char path[PATH_BYTES];
    char reason[256];
    if (!find_program(name, path, sizeof path)) {
        std::snprintf(reason, sizeof reason, "%s is not found", name);
        report_failure(FAILED, reason);
        return EXIT_FAILED;
    }
    run_program(path, argv, run);
    switch (run->end) {
    case ChildEnd::exited:
        return EXIT_OK;
    case ChildEnd::stopped:
        return 128 + stop_signal;
    case ChildEnd::signaled:
        std::snprintf(reason, sizeof reason, "%s was ended by signal %d", name, run->status);
        break;
    case ChildEnd::not_started:
        std::snprintf(reason, sizeof reason, "%s could not be started: %s", name, error_text(run->error));
        break;
    case ChildEnd::lost:
        std::snprintf(reason, sizeof reason, "%s could not be waited for: %s", name, error_text(run->error));
        break;
    }
    report_failure(FAILED, reason);
    print_child_output(*run);
    return EXIT_FAILED;
}

// Reports that the child name exited with a status that is a failure, as what it did, and shows
// what it printed last. Returns EXIT_FAILED.
static int child_failed(const char* what, const ChildRun& run)
{
    char reason[160];
    std::snprintf(reason, sizeof reason, "%s (status %d)", what, run.status);
    report_failure(FAILED, reason);
    print_child_output(run);
    return EXIT_FAILED;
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

// e2fsck -f -y on the file system at fs_path; prints that it mended it. Returns EXIT_OK, or as
// run_child, or EXIT_FAILED after reporting a file system it could not mend.
static int check_fs(const char* fs_path, const ShrinkTarget& target, const Settings& settings)
{
    const char* const argv[] = {"e2fsck", "-f", "-y", fs_path, nullptr};
    ChildRun run;
    if (int status = run_child("e2fsck", argv, "Checking the file system of the copy with e2fsck", settings, &run);
        status != EXIT_OK)
        return status;
    if (run.status >= 4)
        return child_failed("e2fsck could not mend the file system", run);
    if (run.status != 0) {
        char words[96];
        fs_words(target, words, sizeof words);
        std::printf(" - e2fsck mended the %s of the copy\n", words);
    }
    return EXIT_OK;
}

// resize2fs -P's smallest size of the file system at fs_path, in its blocks, into *blocks.
// Returns EXIT_OK, or as run_child, or EXIT_FAILED after reporting why.
static int smallest_size(const char* fs_path, const Settings& settings, std::uint64_t* blocks)
{
    const char* const argv[] = {"resize2fs", "-P", fs_path, nullptr};
    ChildRun run;
    if (int status = run_child("resize2fs", argv, nullptr, settings, &run); status != EXIT_OK)
        return status;
    if (run.status != 0)
        return child_failed("resize2fs could not tell the file system's smallest size", run);
    static const char key[] = "minimum size of the filesystem: ";
    const char* at = std::strstr(run.output.text, key);
    char* end = nullptr;
    if (at != nullptr)
        *blocks = std::strtoull(at + sizeof key - 1, &end, 10);
    if (at == nullptr || end == at + sizeof key - 1)
        return child_failed("resize2fs gave no smallest size", run);
    return EXIT_OK;
}

// resize2fs to blocks on the file system at fs_path. Returns EXIT_OK, or as run_child, or
// EXIT_FAILED after reporting why.
static int resize_fs(const char* fs_path, std::uint64_t blocks, const Settings& settings)
{
    char count[32];
    std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(blocks));
    const char* const argv[] = {"resize2fs", fs_path, count, nullptr};
    ChildRun run;
    if (int status = run_child("resize2fs", argv, "Shrinking the file system of the copy with resize2fs", settings, &run);
        status != EXIT_OK)
        return status;
    return run.status == 0 ? EXIT_OK : child_failed("resize2fs could not shrink the file system", run);
}

// Checks and shrinks the file system of target held by the scratch file at fs_path; its new size
// in bytes into *bytes. Prints what it did. Returns EXIT_OK, or EXIT_FAILED (or 128 + a stop
// signal) after reporting why.
static int check_and_shrink(const char* fs_path, const ShrinkTarget& target, const Settings& settings,
                            std::uint64_t* bytes)
{
    if (int status = check_fs(fs_path, target, settings); status != EXIT_OK)
        return status;
    std::uint64_t smallest = 0;
    if (int status = smallest_size(fs_path, settings, &smallest); status != EXIT_OK)
        return status;
    const std::uint64_t unit = target.fs.unit, current = target.fs.bytes / unit;
    const std::uint64_t blocks = shrink_size(smallest, static_cast<std::uint64_t>(settings.keepfree_mib), unit, current);
    char words[96];
    fs_words(target, words, sizeof words);
    *bytes = target.fs.bytes;
    if (blocks >= current) {
        std::printf(" - %s is at its smallest already\n", words);
        return EXIT_OK;
    }
    if (int status = resize_fs(fs_path, blocks, settings); status != EXIT_OK)
        return status;
    *bytes = blocks * unit;
    char from[64], to[64];
    format_commas(from, sizeof from, static_cast<double>(target.fs.bytes));
    format_commas(to, sizeof to, static_cast<double>(*bytes));
    std::printf(" - %s shrunk from %s to %s bytes\n", words, from, to);
    return EXIT_OK;
}

// Ends target's partition with a file system of bytes: writes the table's edits into the copy
// and makes layout match. Returns 0 or an error code.
static int end_partition(Copy& copy, Layout& layout, const ShrinkTarget& target, std::uint64_t bytes)
{
    if (target.number == 0) {
        layout.found.bare.bytes = bytes;
        return 0;
    }
    HeadEdit edits[SHRINK_EDITS];
    const int n = shrink_table_edits(layout, target.number, bytes, edits);
    for (int i = 0; i < n; ++i)
        if (int err = writer_write(copy.file.writer, edits[i].bytes, edits[i].size, edits[i].at); err != 0)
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

int shrink_copy(Copy& copy, const Settings& settings, Layout& layout, ShrinkTarget target, const ScanResult& result,
                ScanResult* shrunk)
{
    *shrunk = result;
    // The result as shown, a valid GPT backup table at the end left out, before the table's
    // edits: that table then no longer matches the primary one, and the cut writes a new one.
    const std::uint64_t shown = shown_result(settings, result);
    const bool routed = copy.part_end > copy.part_begin;
    int err = 0;
    const ShrinkTarget scanned = scanned_target(copy, layout, result.length, &err);
    if (err != 0)
        return io_failed(err);
    if (routed && (scanned.why != ShrinkWhy::ok || scanned.begin != target.begin || scanned.bytes != target.bytes ||
                   scanned.fs.bytes != target.fs.bytes)) {
        report_failure(FAILED, "the image changed during the scan");
        return EXIT_FAILED;
    }
    if (scanned.why != ShrinkWhy::ok)
        return no_file_system(scanned);
    target = scanned;
    if (!routed) {
        err = scratch_create(copy.path, &copy.part);
        if (err == 0)
            err = extract_from_copy(copy, target.begin, target.fs.bytes);
    }
    copy.part_begin = copy.part_end = 0;
    if (err == 0)
        err = writer_set_length(copy.part, target.fs.bytes);
    if (err != 0)
        return io_failed(err);

    char fs_path[64];
    if (!writer_child_path(copy.part, fs_path, sizeof fs_path))
        return io_failed(ENAMETOOLONG);
    std::uint64_t bytes = 0;
    if (int status = check_and_shrink(fs_path, target, settings, &bytes); status != EXIT_OK)
        return status;
    err = put_back(copy, fs_path, target.begin, bytes, target.bytes);
    if (err == 0)
        err = end_partition(copy, layout, target, bytes);
    if (err != 0)
        return io_failed(err);
    writer_close(copy.part);
    copy.shrunk = target.number;

    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    const std::uint64_t old_end = target.begin + target.bytes;
    const std::uint64_t new_end = target.number == 0 ? bytes : layout.parts_end;
    shrunk->empty_start = shrunk->aside_start = moved_start(shown, size, result.length, old_end, new_end);
    return EXIT_OK;
}

int punch_copy_free_blocks(Copy& copy, const Settings& settings, const Layout* layout, std::uint64_t length)
{
    if (layout == nullptr)
        return EXIT_OK;
    print_step("Punching the free blocks of the copy's file systems", settings);
    char path[64];
    if (!writer_child_path(copy.file.writer, path, sizeof path))
        return io_failed(ENAMETOOLONG);
    const Punched punched = punch_free_blocks(copy.file.writer, path, *layout, length, NO_PARTITION, copy.shrunk);
    return punched.error != 0 ? io_failed(punched.error) : EXIT_OK;
}

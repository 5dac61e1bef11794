// -out: the sparse copy of what the scan reads, its cut after the data, and its naming once it
// is complete and flushed, so that no output file is left by a copy that failed.
#include "copy.h"

#include <cerrno>
#include <cstdio>

#include "cut.h"
#include "errors.h"
#include "format.h"
#include "minimize.h"
#include "zerorun.h"

int copy_allowed(const Settings& settings, const char* image_path)
{
    if (settings.out == nullptr)
        return EXIT_OK;
    if (settings.cut)
        std::puts("\n-cut or -out, not both!");
    else if (path_exists(settings.out))
        std::printf("\nOutput file %s exists already!\n", settings.out);
    else if (path_on_image_disk(settings.out, image_path))
        std::printf("\nOutput file %s is on the disk being read!\n", settings.out);
    else
        return EXIT_OK;
    return EXIT_USAGE;
}

int copy_open(Copy& copy, const char* path)
{
    copy.path = path;
    const int err = output_create(path, &copy.file);
    if (err == 0)
        return EXIT_OK;
    if (err == EEXIST && copy.file.temp[0] != '\0') {
        std::printf("\nOutput file %s exists already!\n", copy.file.temp);
        std::puts("A copy that did not end cleanly leaves this file; remove it if no copy is running");
        copy.file.temp[0] = '\0';  // not this run's to remove
        return EXIT_USAGE;
    }
    std::printf("\nCould not open file %s for writing!\n", path);
    report_error("Error", err);
    return EXIT_FAILED;
}

// Writes the pieces of [off, off + n) at p that hold data, aligned in COPY_PIECE, with
// write(bytes, len, at).
template <typename Write>
static int data_pieces(std::uint64_t off, const unsigned char* p, std::uint64_t n, Write write)
{
    const std::uint64_t end = off + n;
    std::uint64_t data = end;  // start of the run of pieces with data; end while there is none
    for (std::uint64_t at = off; at < end;) {
        std::uint64_t next = (at / COPY_PIECE + 1) * COPY_PIECE;
        if (next > end)
            next = end;
        const bool zero = last_data(p + (at - off), static_cast<std::size_t>(next - at), 0) == 0;
        if (!zero && data == end)
            data = at;
        if (zero && data != end) {
            if (int err = write(p + (data - off), static_cast<std::size_t>(at - data), data); err != 0)
                return err;
            data = end;
        }
        at = next;
    }
    return data == end ? 0 : write(p + (data - off), static_cast<std::size_t>(end - data), data);
}

int write_data_pieces(ImageWriter& writer, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    return data_pieces(off, p, n, [&](const unsigned char* bytes, std::size_t len, std::uint64_t at) {
        return writer_write(writer, bytes, len, at);
    });
}

// Writes [off, off + n) at p into the copy itself.
static int feed_copy(Copy& copy, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    return data_pieces(off, p, n, [&](const unsigned char* bytes, std::size_t len, std::uint64_t at) {
        return output_write(copy.file, bytes, len, at);
    });
}

int copy_feed(Copy& copy, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    const std::uint64_t end = off + n;
    if (copy.part_begin >= copy.part_end || end <= copy.part_begin || off >= copy.part_end)
        return feed_copy(copy, off, p, n);
    // Before the scratch file's bytes, in them, after them.
    const std::uint64_t from = off > copy.part_begin ? off : copy.part_begin;
    const std::uint64_t to = end < copy.part_end ? end : copy.part_end;
    int err = from > off ? feed_copy(copy, off, p, from - off) : 0;
    if (err == 0)
        err = write_data_pieces(copy.part, from - copy.part_begin, p + (from - off), to - from);
    if (err == 0 && end > to)
        err = feed_copy(copy, to, p + (to - off), end - to);
    return err;
}

// Cuts the written copy for plan. Returns 0 or an error code.
static int copy_steps(Copy& copy, const Layout* layout, const CutPlan& plan)
{
    ImageWriter& writer = copy.file.writer;
    int err = plan.gpt || plan.extended ? write_table_pieces(writer, *layout, plan) : 0;
    return err != 0 ? err : writer_set_length(writer, plan.length);
}

// Reports a failed write of the copy. Returns EXIT_FAILED.
static int write_failed(int err)
{
    report_error("Error writing output file", err);
    return EXIT_FAILED;
}

// Flushes the cut copy, names it and prints what it did: its length after plan, of a window of
// result.length bytes. Returns EXIT_OK, or EXIT_FAILED (or 128 + a stop signal) after reporting
// why; the copy has no name then.
static int copy_name(Copy& copy, const Settings& settings, const ScanResult& result, const CutPlan& plan)
{
    int err = writer_flush(copy.file.writer);
    if (err == 0 && stop_signal)
        return 128 + stop_signal;  // stopped before the copy got its name: it is removed
    if (err == 0)
        err = output_publish(copy.file, copy.path);
    if (err != 0)
        return write_failed(err);
    char kept[64], left[64];
    format_commas(kept, sizeof kept, static_cast<double>(plan.length));
    format_commas(left, sizeof left, static_cast<double>(result.length - plan.length));
    std::printf(" - Written %s bytes into %s; %s bytes of empty space left out\n", kept, copy.path, left);
    print_backup_written(settings, plan);
    return EXIT_OK;
}

int copy_finish(Copy& copy, const Settings& settings, const ScanResult& result)
{
    const CutPlan plan = plan_for(settings, result);
    if (plan.short_window)
        std::puts(" - Warning: the window ends inside the file system or partition that it holds; the copy is not a "
                  "whole disk");
    if (int err = copy_steps(copy, result.layout, plan); err != 0)
        return write_failed(err);
    if (settings.minimize)
        if (int status = punch_copy_free_blocks(copy, settings, result.layout, plan.length); status != EXIT_OK)
            return status;
    return copy_name(copy, settings, result, plan);
}

void copy_close(Copy& copy)
{
    writer_close(copy.part);
    output_discard(copy.file);
}

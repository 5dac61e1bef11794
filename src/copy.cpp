// -out: the sparse copy of what the scan reads, or its compressed stream, its cut after the
// data, and its naming once it is complete and flushed, so that no output file is left by a copy
// that failed.
#include "copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cut.h"
#include "errors.h"
#include "format.h"
#include "minimize.h"
#include "reader.h"
#include "zerorun.h"

// The ordering of a compressed copy, too large for the stack; one copy a run.
static InOrder copy_order;

static int sink_write(void* context, const unsigned char* p, std::size_t n)
{
    return compressed_write(*static_cast<Compressed*>(context), p, n);
}

static int sink_fill(void* context, unsigned char value, std::uint64_t n)
{
    return compressed_fill(*static_cast<Compressed*>(context), value, n);
}

// Creates the new file for path into file. Prints why it can't be and returns EXIT_USAGE (its
// temporary name is taken) or EXIT_FAILED, or EXIT_OK.
static int create_output(OutputFile& file, const char* path)
{
    const int err = output_create(path, &file);
    if (err == 0)
        return EXIT_OK;
    if (err == EEXIST && file.temp[0] != '\0') {
        std::printf("\nOutput file %s exists already!\n", file.temp);
        std::puts("A copy that did not end cleanly leaves this file; remove it if no copy is running");
        file.temp[0] = '\0';  // not this run's to remove
        return EXIT_USAGE;
    }
    std::printf("\nCould not open file %s for writing!\n", path);
    report_error("Error", err);
    return EXIT_FAILED;
}

int copy_open(Copy& copy, const Settings& settings)
{
    const char* path = settings.out;
    copy.path = path;
    copy.codec = codec_of(path);
    if (copy.codec != Codec::none && settings.minimize) {
        // Written plain beside the compressed file, shrunk, then compressed (compress_finished).
        int status = create_output(copy.packed, path);
        if (status == EXIT_OK && std::snprintf(copy.plain_name, sizeof copy.plain_name, "%s.plain", path) >=
                                     static_cast<int>(sizeof copy.plain_name)) {
            std::printf("\nCould not open file %s for writing!\n", path);
            report_error("Error", ENAMETOOLONG);
            status = EXIT_FAILED;
        }
        return status == EXIT_OK ? create_output(copy.file, copy.plain_name) : status;
    }
    if (int status = create_output(copy.file, path); status != EXIT_OK)
        return status;
    if (copy.codec == Codec::none)
        return EXIT_OK;
    if (int err = compressed_start(copy.stream, copy.file, copy.codec, compress_level(settings, copy.codec)); err != 0) {
        report_error("Error writing output file", err);
        return EXIT_FAILED;
    }
    copy.order = &copy_order;
    inorder_start(copy_order, Sink{&copy.stream, sink_write, sink_fill}, settings.pad);
    return EXIT_OK;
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

int copy_feed(Copy& copy, const AsideRange* aside, const Layout* layout, std::uint64_t off, const unsigned char* p,
              std::uint64_t n)
{
    if (copy.order != nullptr) {
        const bool gpt = layout != nullptr && layout->parsed && layout->kind == TableKind::gpt && !layout->gpt.array_pending;
        inorder_keep_from(*copy.order, gpt ? gpt_table_floor(*layout) : UINT64_MAX);
        return inorder_feed(*copy.order, aside, off, p, n);
    }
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

namespace {

// The bytes that the end of a compressed copy writes, as the plain copy's end writes them: the
// GPT's new backup table, then the head's edits.
struct LateBytes {
    const Layout* layout = nullptr;
    CutPlan plan;
    bool table = false;
    HeadEdit edits[HEAD_EDITS];
    int edits_n = 0;
};

}  // namespace

// Writes into out the late bytes among [at, at + n) (see LateWrites).
static void overlay_late(const void* context, std::uint64_t at, std::size_t n, unsigned char* out)
{
    const LateBytes& late = *static_cast<const LateBytes*>(context);
    auto clip = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t* from, std::uint64_t* to) {
        *from = begin > at ? begin : at;
        *to = end < at + n ? end : at + n;
        return *from < *to;
    };
    std::uint64_t from = 0, to = 0;
    const std::uint64_t table = late.plan.table_at;
    if (late.table && clip(table, table + gpt_table_bytes(*late.layout), &from, &to))
        gpt_backup_piece(*late.layout, table, from - table, static_cast<std::size_t>(to - from), out + (from - at));
    for (int i = 0; i < late.edits_n; ++i) {
        const HeadEdit& e = late.edits[i];
        if (clip(e.at, e.at + e.size, &from, &to))
            std::memcpy(out + (from - at), e.bytes + (from - e.at), static_cast<std::size_t>(to - from));
    }
}

// The late writes of plan on a copy of layout, with late holding their bytes.
static LateWrites late_writes(LateBytes& late, const Layout* layout, const CutPlan& plan)
{
    late.layout = layout;
    late.plan = plan;
    late.table = plan.gpt && !plan.kept;
    late.edits_n = plan.gpt || plan.extended ? layout_head_edits(*layout, plan.table_at, plan.length, late.edits) : 0;
    LateWrites writes;
    if (late.table) {
        writes.begin[writes.count] = plan.table_at;
        writes.end[writes.count++] = plan.table_at + gpt_table_bytes(*layout);
    }
    for (int i = 0; i < late.edits_n; ++i) {
        writes.begin[writes.count] = late.edits[i].at;
        writes.end[writes.count++] = late.edits[i].at + late.edits[i].size;
    }
    writes.context = &late;
    writes.overlay = overlay_late;
    return writes;
}

// Ends the compressed copy for plan: the bytes held, the late writes and the head frame.
// Returns 0 or an error code.
static int stream_steps(Copy& copy, const Settings& settings, const ScanResult& result, const CutPlan& plan)
{
    static LateBytes late;
    const LateWrites writes = late_writes(late, result.layout, plan);
    // The ranges that the scan set aside in the end: those of the layout, as it knows them now.
    ZeroRun run{static_cast<std::uint64_t>(settings.sector_size)};
    run.pad = settings.pad;
    if (result.layout != nullptr)
        set_backup_aside(run, *result.layout, 0);
    static unsigned char head[HEAD_FRAME_BYTES];
    std::size_t n = 0;
    int err = inorder_finish(*copy.order, run.aside, plan.length, writes, head, &n);
    return err != 0 ? err : compressed_end(copy.stream, head, n);
}

// Prints the line of the copy written for plan after the scan that found result: plain, or
// compressed into packed bytes.
static void print_written(const Copy& copy, const CutPlan& plan, const ScanResult& result, std::uint64_t packed)
{
    char kept[64], left[64];
    format_commas(kept, sizeof kept, static_cast<double>(plan.length));
    if (copy.codec == Codec::none) {
        format_commas(left, sizeof left, static_cast<double>(result.length - plan.length));
        std::printf(" - Written %s bytes into %s; %s bytes of empty space left out\n", kept, copy.path, left);
        return;
    }
    char bytes[64];
    format_commas(bytes, sizeof bytes, static_cast<double>(packed));
    const double percent = plan.length != 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(plan.length) : 0.0;
    std::printf(" - Written %s bytes into %s (%s bytes compressed, %.1f %%)\n", kept, copy.path, bytes, percent);
}

// Flushes the finished file, names it copy.path and prints what it did: its length after plan, of
// a window of result.length bytes, packed bytes once compressed. Returns EXIT_OK, or EXIT_FAILED
// (or 128 + a stop signal) after reporting why; the file has no name then.
static int copy_name(Copy& copy, OutputFile& file, const Settings& settings, const ScanResult& result,
                     const CutPlan& plan, std::uint64_t packed)
{
    int err = writer_flush(file.writer);
    if (err == 0 && stop_signal)
        return 128 + stop_signal;  // stopped before the copy got its name: it is removed
    if (err == 0)
        err = output_publish(file, copy.path);
    if (err != 0)
        return write_failed(err);
    print_written(copy, plan, result, packed);
    print_backup_written(settings, plan);
    return EXIT_OK;
}

int copy_finish(Copy& copy, const Settings& settings, const ScanResult& result)
{
    const CutPlan plan = plan_for(settings, result);
    if (plan.short_window)
        std::puts(" - Warning: the window ends inside the file system or partition that it holds; the copy is not a "
                  "whole disk");
    if (copy.order != nullptr) {
        if (int err = stream_steps(copy, settings, result, plan); err != 0)
            return write_failed(err);
        return copy_name(copy, copy.file, settings, result, plan, copy.stream.at);
    }
    if (int err = copy_steps(copy, result.layout, plan); err != 0)
        return write_failed(err);
    if (settings.minimize)
        if (int status = punch_copy_free_blocks(copy, settings, result.layout, plan.length); status != EXIT_OK)
            return status;
    if (copy.codec == Codec::none)
        return copy_name(copy, copy.file, settings, result, plan, 0);
    std::uint64_t packed = 0;
    const int err = compress_finished(copy.file, plan.length, copy.packed, copy.codec,
                                      compress_level(settings, copy.codec), &packed);
    if (err == EINTR && stop_signal)
        return 128 + stop_signal;
    if (err != 0)
        return write_failed(err);
    return copy_name(copy, copy.packed, settings, result, plan, packed);
}

void copy_close(Copy& copy)
{
    writer_close(copy.part);
    if (copy.order != nullptr)
        compressed_close(copy.stream);
    output_discard(copy.file);
    output_discard(copy.packed);
}

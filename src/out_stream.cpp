// The copy as a compressed stream written as the scan reads: its bytes put in the stream's order
// (inorder.h), the cut's late writes laid over the bytes held, then the head frame and its name.
#include "out.h"

#include <cerrno>
#include <cstring>

#include "aside.h"
#include "errors.h"
#include "inorder.h"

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

// A compressed copy under way; one a run, too large for the stack.
struct Stream {
    OutputFile file;              // the new file, without its final name until the end
    Compressed stream;            // the stream written into it
    bool started = false;         // the stream's threads run
    InOrder order;                // the copy's bytes put in the stream's order
    unsigned char pad = 0;        // the window's empty byte
    std::uint64_t sector_size = 0;  // bytes of the scan's sectors
    LateBytes late;               // the late writes of its end
    unsigned char head[HEAD_FRAME_BYTES];
};

}  // namespace

static Stream stream;

static Stream& state(CopyOut& out)
{
    return *static_cast<Stream*>(out.state);
}

static int sink_write(void* context, const unsigned char* p, std::size_t n)
{
    return compressed_write(*static_cast<Compressed*>(context), p, n);
}

static int sink_fill(void* context, unsigned char value, std::uint64_t n)
{
    return compressed_fill(*static_cast<Compressed*>(context), value, n);
}

static int stream_write(CopyOut& out, const AsideRange* aside, const Layout* layout, std::uint64_t off,
                        const unsigned char* p, std::uint64_t n)
{
    InOrder& order = state(out).order;
    const bool gpt = layout != nullptr && layout->parsed && layout->kind == TableKind::gpt && !layout->gpt.array_pending;
    inorder_keep_from(order, gpt ? gpt_table_floor(*layout) : UINT64_MAX);
    return inorder_feed(order, aside, off, p, n);
}

static int stream_zeros(CopyOut&, std::uint64_t, std::uint64_t)
{
    return EOPNOTSUPP;
}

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

// Ends the stream for plan: the bytes held, the late writes and the head frame.
static int stream_length(CopyOut& out, const Layout* layout, const CutPlan& plan)
{
    Stream& s = state(out);
    const LateWrites writes = late_writes(s.late, layout, plan);
    // The ranges that the scan set aside in the end: those of the layout, as it knows them now.
    ZeroRun run{s.sector_size};
    run.pad = s.pad;
    if (layout != nullptr)
        set_backup_aside(run, *layout, 0);
    std::size_t n = 0;
    int err = inorder_finish(s.order, run.aside, plan.length, writes, s.head, &n);
    return err != 0 ? err : compressed_end(s.stream, s.head, n);
}

static int stream_publish(CopyOut& out, const char* path, std::uint64_t, std::uint64_t* packed, bool* stopped)
{
    Stream& s = state(out);
    *packed = s.stream.at;
    *stopped = false;
    int err = writer_flush(s.file.writer);
    if (err == 0 && stop_signal) {
        *stopped = true;  // stopped before the copy got its name: it is removed
        return 0;
    }
    return err != 0 ? err : output_publish(s.file, path);
}

static void stream_abandon(CopyOut& out)
{
    Stream& s = state(out);
    if (s.started)
        compressed_close(s.stream);
    output_discard(s.file);
}

static const OutOps STREAM_OPS = {stream_write, stream_zeros, stream_length, stream_publish, stream_abandon};

Exit out_open_stream(CopyOut& out, const char* path, Codec codec, int level, unsigned char pad,
                    std::uint64_t sector_size)
{
    out.ops = &STREAM_OPS;
    out.state = &stream;
    out.file = nullptr;
    stream.pad = pad;
    stream.sector_size = sector_size;
    if (Exit status = out_create(stream.file, path); status != Exit::ok)
        return status;
    if (int err = compressed_start(stream.stream, stream.file, codec, level); err != 0) {
        report_error("Error writing output file", err);
        return Exit::failed;
    }
    stream.started = true;
    inorder_start(stream.order, Sink{&stream.stream, sink_write, sink_fill}, pad);
    return Exit::ok;
}

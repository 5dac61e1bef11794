// The copy as a plain sparse file: its pieces of data written where they belong, holes for the
// rest, the cut's table pieces and length, then its name. With a compressed name it is made
// beside the compressed file and compressed once finished (compress_finished), so that the steps
// after the scan can edit it in place until then.
#include "out.h"

#include <cerrno>
#include <cstdio>

#include "errors.h"

namespace {

// A plain copy under way; one a run.
struct Plain {
    OutputFile file;                     // the copy, without its final name until the end
    Codec codec = Codec::none;           // none, or the format it is compressed into once finished
    int level = 0;                       // ... at this level
    OutputFile packed;                   // that compressed file, made of file (under plain_name)
    char plain_name[PATH_BYTES] = "";
};

}  // namespace

static Plain plain;

static Plain& state(CopyOut& out)
{
    return *static_cast<Plain*>(out.state);
}

static int plain_write(CopyOut& out, const AsideRange*, const Layout*, std::uint64_t off, const unsigned char* p,
                       std::uint64_t n)
{
    return output_data_pieces(state(out).file, off, p, n);
}

static int plain_zeros(CopyOut& out, std::uint64_t off, std::uint64_t n)
{
    return punch_hole(state(out).file.writer, off, n);
}

static int plain_length(CopyOut& out, const Layout* layout, const CutPlan& plan)
{
    ImageWriter& writer = state(out).file.writer;
    int err = plan.gpt || plan.extended ? write_table_pieces(writer, *layout, plan) : 0;
    return err != 0 ? err : writer_set_length(writer, plan.length);
}

// Flushes file and names it path; *stopped when a stop request came first.
static int name_file(OutputFile& file, const char* path, bool* stopped)
{
    int err = writer_flush(file.writer);
    if (err == 0 && stop_signal) {
        *stopped = true;  // stopped before the copy got its name: it is removed
        return 0;
    }
    return err != 0 ? err : output_publish(file, path);
}

static int plain_publish(CopyOut& out, const char* path, std::uint64_t length, std::uint64_t* packed, bool* stopped)
{
    Plain& s = state(out);
    *packed = 0;
    *stopped = false;
    if (s.codec == Codec::none)
        return name_file(s.file, path, stopped);
    const int err = compress_finished(s.file, length, s.packed, s.codec, s.level, packed, stopped);
    if (*stopped)
        return 0;
    return err != 0 ? err : name_file(s.packed, path, stopped);
}

static void plain_abandon(CopyOut& out)
{
    output_discard(state(out).file);
    output_discard(state(out).packed);
}

static const OutOps PLAIN_OPS = {plain_write, plain_zeros, plain_length, plain_publish, plain_abandon};

Exit out_open_plain(CopyOut& out, const char* path, Codec codec, int level)
{
    out.ops = &PLAIN_OPS;
    out.state = &plain;
    out.file = &plain.file.writer;
    plain.codec = codec;
    plain.level = level;
    if (codec == Codec::none)
        return out_create(plain.file, path);
    // Written plain beside the compressed file, then compressed (compress_finished).
    Exit status = out_create(plain.packed, path);
    if (status == Exit::ok && std::snprintf(plain.plain_name, sizeof plain.plain_name, "%s.plain", path) >=
                                 static_cast<int>(sizeof plain.plain_name)) {
        report_refusal("Could not open file %s for writing!", path);
        report_error("Error", ENAMETOOLONG);
        status = Exit::failed;
    }
    return status == Exit::ok ? out_create(plain.file, plain.plain_name) : status;
}

// What every form of the copy's output shares: creating its new file, the pieces of data written
// and the zero ones left out, and the calls through its form's table.
#include "out.h"

#include <cerrno>
#include <cstdio>

#include "errors.h"

Exit out_create(OutputFile& file, const char* path)
{
    const int err = output_create(path, &file);
    if (err == 0)
        return Exit::ok;
    if (err == EEXIST && file.temp[0] != '\0') {
        report_refusal("Output file %s exists already!", file.temp);
        std::puts("A copy that did not end cleanly leaves this file; remove it if no copy is running");
        file.temp[0] = '\0';  // not this run's to remove
        return Exit::usage;
    }
    report_refusal("Could not open file %s for writing!", path);
    report_error("Error", err);
    return Exit::failed;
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

int output_data_pieces(OutputFile& file, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    return data_pieces(off, p, n, [&](const unsigned char* bytes, std::size_t len, std::uint64_t at) {
        return output_write(file, bytes, len, at);
    });
}

int out_feed(void* out, const AsideRange* aside, const Layout* layout, std::uint64_t off, const unsigned char* p,
             std::uint64_t n)
{
    CopyOut& o = *static_cast<CopyOut*>(out);
    return o.ops->write(o, aside, layout, off, p, n);
}

void out_close(CopyOut& out)
{
    if (out.ops != nullptr)
        out.ops->abandon(out);
}

// -out: the copy of what the scan reads, its cut after the data, and its naming once it is
// complete and flushed, so that no output file is left by a copy that failed. The form of its
// output (plain or compressed) is out.h's.
#include "copy.h"

#include <cstdio>

#include "errors.h"
#include "format.h"

Exit copy_open(Copy& copy, const Settings& settings, bool edited)
{
    copy.path = settings.out;
    const Codec codec = codec_of(copy.path);
    const int level = codec == Codec::none ? 0 : compress_level(settings, codec);
    if (codec == Codec::none || edited)
        return out_open_plain(copy.out, copy.path, codec, level);
    return out_open_stream(copy.out, copy.path, codec, level, settings.pad,
                           static_cast<std::uint64_t>(settings.sector_size));
}

CopySink copy_sink(Copy& copy)
{
    return CopySink{&copy.out, out_feed};
}

// Reports a failed write of the copy. Returns Exit::failed.
static Exit write_failed(int err)
{
    report_error("Error writing output file", err);
    return Exit::failed;
}

CutPlan copy_plan(const Settings& settings, const ScanResult& result, std::uint64_t shown)
{
    const std::uint64_t size = static_cast<std::uint64_t>(settings.sector_size);
    const bool backup_valid = result.layout != nullptr && layout_backup_valid(*result.layout);
    const CutPlan plan = windowed(settings) ? plan_window(result.length, shown, size, result.layout)
                                            : plan_cut(result.length, shown, size, result.layout, backup_valid);
    if (plan.short_window)
        std::puts(" - Warning: the window ends inside the file system or partition that it holds; the copy is not a "
                  "whole disk");
    return plan;
}

Exit copy_cut(Copy& copy, const Layout* layout, const CutPlan& plan)
{
    const int err = copy.out.ops->length(copy.out, layout, plan);
    return err != 0 ? write_failed(err) : Exit::ok;
}

// Prints the line of the copy of path written for plan of a window of length bytes: plain, or
// compressed into packed bytes.
static void print_written(const char* path, const CutPlan& plan, std::uint64_t length, std::uint64_t packed)
{
    char kept[64], left[64];
    format_commas(kept, sizeof kept, static_cast<double>(plan.length));
    if (codec_of(path) == Codec::none) {
        format_commas(left, sizeof left, static_cast<double>(length - plan.length));
        std::printf(" - Written %s bytes into %s; %s bytes of empty space left out\n", kept, path, left);
        return;
    }
    char bytes[64];
    format_commas(bytes, sizeof bytes, static_cast<double>(packed));
    const double percent = plan.length != 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(plan.length) : 0.0;
    std::printf(" - Written %s bytes into %s (%s bytes compressed, %.1f %%)\n", kept, path, bytes, percent);
}

Exit copy_publish(Copy& copy, const Settings& settings, std::uint64_t length, const CutPlan& plan)
{
    std::uint64_t packed = 0;
    bool halted = false;
    const int err = copy.out.ops->publish(copy.out, copy.path, plan.length, &packed, &halted);
    if (halted)
        return stopped();
    if (err != 0)
        return write_failed(err);
    print_written(copy.path, plan, length, packed);
    print_backup_written(settings, plan);
    return Exit::ok;
}

void copy_close(Copy& copy)
{
    out_close(copy.out);
}

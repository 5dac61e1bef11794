// The run as a whole, a straight list of steps, each a call into the file that does it, told what
// it needs:
//
//   1. the -out file, created before the image opens (copy.cpp; its output's form, out.h);
//   2. the image opened (with -cut, checked that it could be cut: cut.cpp), and with -minimize
//      its mounted partitions warned of;
//   3. with -minimize, the file system to shrink found ahead of the scan (minimize.cpp); with
//      -zerofree, the maps of the other file systems read ahead (zerofree.cpp);
//   4. the scan, its bytes into the copy's output, through the routers of -zerofree (free space
//      left out) and of -minimize's shrink job (scan.cpp), and the check that the image did not
//      change meanwhile;
//   5. the report (report.cpp);
//   6. the cut (cut.cpp) with -cut, or the copy's end with -out: the shrink (minimize.cpp), the
//      copy cut (copy.cpp), the free space of its file systems (zerofree.cpp: a stream's punched,
//      the lines), the copy named;
//   7. the result file (report.cpp).
#include "run.h"

#include <cstdio>
#include <cstring>

#include "copy.h"
#include "cut.h"
#include "format.h"
#include "layout.h"
#include "meter.h"
#include "minimize.h"
#include "platform.h"
#include "report.h"
#include "scan.h"
#include "zerofree.h"

// Opens the image at path into image, and refuses a -cut that can't be made (closing it then).
// Returns Exit::ok, or Exit::usage, Exit::failed or Exit::stopped after reporting why.
static Exit open_image(const char* path, const Settings& settings, ImageFile& image)
{
    if (int err = image_open(path, &image); err != 0) {
        if (stop_signal)
            return stopped();
        report_error("Error opening source image", err);
        return Exit::failed;
    }
    const Exit status = settings.cut ? cut_check(path, image) : Exit::ok;
    if (status != Exit::ok)
        image_close(image);
    return status;
}

// True when the image at path may be a stream, read in order only: the standard input, or a path
// to something that is neither a file nor a disk.
static bool may_be_stream(const char* path)
{
    return std::strcmp(path, "-") == 0 || node_at(path).kind == NodeKind::other;
}

// With -minimize, warns of each mounted partition of the disk the image is (a file system in use
// may be copied half written); the image whole counts as partition 0.
static void warn_mounted(const char* path, const Settings& settings, const ImageFile& image)
{
    if (!settings.minimize || image.kind != InputKind::device)
        return;
    int numbers[64];
    const int n = mounted_partitions(path, numbers, 64);
    for (int i = 0; i < n; ++i)
        if (numbers[i] == 0)
            std::printf(" - Warning: the image is mounted; its copy may not be consistent\n");
        else
            std::printf(" - Warning: partition %d of the image is mounted; its copy may not be consistent\n", numbers[i]);
}

// The progress meter as settings ask for it, on a terminal as wide as the one shown on.
static Meter progress_meter(const Settings& settings)
{
    Meter meter;
    meter.quiet = settings.noprogress;
    meter.width = settings.noprogress ? 0 : terminal_width();
    return meter;
}

// Exit::ok when the scanned image is as it was when opened; else Exit::failed after ending the
// progress line and reporting that it changed.
static Exit check_unchanged(ImageFile& image, Meter& meter)
{
    if (!image_unchanged(image)) {
        meter_break(meter, stdout);
        report_failure("Error reading source image", "the image changed during the scan");
        return Exit::failed;
    }
    return Exit::ok;
}

// Ends the progress line (or prints its summary) at end_ms, then the time the scan took.
static void print_time_taken(Meter& meter, std::int64_t end_ms)
{
    meter_close(meter, end_ms, stdout);
    char took[64];
    print_time(static_cast<double>(end_ms - meter.start_ms) / 1000.0, took, sizeof took);
    std::printf("Time taken : %s\n", took);
}

// The scan of image into sink (4.): the result into *result, the progress line ended and the
// time it took printed. Returns Exit::ok, or the scan's failure, or Exit::failed after reporting
// that the image changed.
static Exit scan_into(ImageFile& image, const Settings& settings, Layout& layout, CopySink sink, ScanResult* result)
{
    Meter meter = progress_meter(settings);
    *result = scan_image(image, settings, layout, sink, meter, stdout);
    const std::int64_t end_ms = clock_ms();
    Exit status = result->status;
    if (status == Exit::ok)
        status = check_unchanged(image, meter);
    if (status == Exit::ok)
        print_time_taken(meter, end_ms);
    return status;
}

// The copy's end after the report of result (6.), with -minimize (job) its shrink first:
//   a. the shrink, which moves where the copy's empty space starts (shown);
//   b. the copy cut after it;
//   c. with -zerofree (free), the free space of a stream's copy punched, which reads each file
//      system from the copy as cut, and the lines of what was left out;
//   d. the copy flushed, compressed where it is not yet, and named.
static Exit finish_copy(Copy& copy, ShrinkJob* job, ZeroFree* free, const Settings& settings, Layout& layout,
                       const ScanResult& result)
{
    std::uint64_t shown = shown_result(settings, result);
    Exit status = Exit::ok;
    if (job != nullptr && (status = shrink_run(*job, settings, layout, result, &shown)) != Exit::ok)
        return status;
    const CutPlan plan = copy_plan(settings, result, shown);
    if ((status = copy_cut(copy, result.layout, plan)) != Exit::ok)
        return status;
    if (free != nullptr) {
        FreeOutcome shrunk;
        if (job != nullptr && job->shrunk != -1)
            shrunk = FreeOutcome{job->shrunk, job->shrunk_kind, FreeListing{FreeState::listed, 0, job->shrunk_free}};
        const char* failed = job != nullptr ? "Error shrinking the copy" : "Error writing output file";
        if ((status = zerofree_finish(*free, settings, copy.out, result.layout, plan.length,
                                      job != nullptr ? job->shrunk : NO_PARTITION, shrunk, failed)) != Exit::ok)
            return status;
    }
    return copy_publish(copy, settings, result.length, plan);
}

Exit check(const char* path, const Settings& settings)
{
    // The partition-table reader and the bytes it keeps, too large for the stack.
    static Layout layout;
    if (stop_signal)
        return stopped();
    const bool out = settings.out != nullptr;
    const bool minimize = out && settings.minimize;
    Copy copy;
    ImageFile image;
    bool opened = false;
    ShrinkJob job;
    // The free space to leave out, with its list of outcomes, too large for the stack.
    static ZeroFree free;
    const bool zerofree = out && settings.zerofree;
    CopySink sink;
    ScanResult result;
    std::uint64_t shown = NO_RUN;
    Exit status = Exit::ok;

    // A stream's copy is punched after the scan: it is plain until then.
    if (out && (status = copy_open(copy, settings, minimize || (zerofree && may_be_stream(path)))) != Exit::ok)  // 1.
        goto end;
    if ((status = open_image(path, settings, image)) != Exit::ok)  // 2.
        goto end;
    opened = true;
    warn_mounted(path, settings, image);
    if (minimize) {  // 3.
        job.out = &copy.out;
        job.out_path = copy.path;
        if ((status = shrink_find(job, image, settings, layout)) != Exit::ok)
            goto end;
    }
    if (zerofree &&
        (status = zerofree_ahead(free, image, path, settings, layout,
                                 minimize && job.target.why == ShrinkWhy::ok ? job.target.number : NO_PARTITION)) !=
            Exit::ok)
        goto end;
    sink = minimize ? shrink_sink(job) : out ? copy_sink(copy) : CopySink{};
    if (zerofree && free.ahead)
        sink = zerofree_sink(free, sink);
    if ((status = scan_into(image, settings, layout, sink, &result)) != Exit::ok)  // 4.
        goto end;
    // The result as printed, which the result file holds: the shrink's table edits come after.
    shown = shown_result(settings, result);
    print_report(settings, result);  // 5.
    if (settings.cut)  // 6.
        status = cut_image(path, image, settings, result);
    else if (out)
        status = finish_copy(copy, minimize ? &job : nullptr, zerofree ? &free : nullptr, settings, layout, result);
    if (status != Exit::ok)
        goto end;
    status = save_result(settings, shown);  // 7.

end:
    shrink_close(job);
    if (opened)
        image_close(image);
    if (out)
        copy_close(copy);
    return status;
}

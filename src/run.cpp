// The run as a whole: the new file of -out, opening the image, the scan, the report, then the
// cut or the copy's end, and the result file. Each step is a call into the file that does it.
#include "run.h"

#include <cstdio>

#include "copy.h"
#include "cut.h"
#include "format.h"
#include "layout.h"
#include "meter.h"
#include "minimize.h"
#include "platform.h"
#include "report.h"
#include "scan.h"

// Opens the image at path into image, and refuses a -cut that can't be made (closing it then).
// Returns EXIT_OK, or EXIT_USAGE, EXIT_FAILED or 128 + a stop signal after reporting why.
static int open_image(const char* path, const Settings& settings, ImageFile& image)
{
    if (int err = image_open(path, &image); err != 0) {
        if (stop_signal)
            return 128 + stop_signal;
        report_error("Error opening source image", err);
        return EXIT_FAILED;
    }
    const int status = settings.cut ? cut_check(path, image) : EXIT_OK;
    if (status != EXIT_OK)
        image_close(image);
    return status;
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

// EXIT_OK when the scanned image is as it was when opened; else EXIT_FAILED after ending the
// progress line and reporting that it changed.
static int check_unchanged(ImageFile& image, Meter& meter)
{
    if (!image_unchanged(image)) {
        meter_break(meter, stdout);
        std::fflush(stdout);
        std::fputs("Error reading source image: the image changed during the scan\n", stderr);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Ends the progress line (or prints its summary) at end_ms, then the time the scan took.
static void print_time_taken(Meter& meter, std::int64_t end_ms)
{
    meter_close(meter, end_ms, stdout);
    char took[64];
    print_time(static_cast<double>(end_ms - meter.start_ms) / 1000.0, took, sizeof took);
    std::printf("Time taken : %s\n", took);
}

// The steps after the image at path is open as image, in their order: scan, report, the cut
// with -cut or the copy's end with -out (copy, open already; with -minimize its file system
// shrunk first, target as found ahead), the result file.
static int scan_and_finish(const char* path, ImageFile& image, const Settings& settings, Layout& layout, Copy* copy,
                           const ShrinkTarget& target)
{
    Meter meter = progress_meter(settings);
    const ScanResult result = scan_image(image, settings, layout, copy, meter, stdout);
    const std::int64_t end_ms = clock_ms();
    if (result.status != EXIT_OK)
        return result.status;
    if (int status = check_unchanged(image, meter); status != EXIT_OK)
        return status;
    print_time_taken(meter, end_ms);
    print_report(settings, result);
    if (settings.cut)
        if (int status = cut_image(path, image, settings, result); status != EXIT_OK)
            return status;
    ScanResult copied = result;
    if (copy != nullptr && settings.minimize)
        if (int status = shrink_copy(*copy, settings, layout, target, result, &copied); status != EXIT_OK)
            return status;
    if (copy != nullptr)
        if (int status = copy_finish(*copy, settings, copied); status != EXIT_OK)
            return status;
    return save_result(settings, shown_result(settings, result));
}

// Opens the image at path, runs the steps on it and closes it; the copy, when there is one, is
// open already. With -minimize, the file system to shrink is looked for first.
static int run_image(const char* path, const Settings& settings, Layout& layout, Copy* copy)
{
    ImageFile image;
    if (int status = open_image(path, settings, image); status != EXIT_OK)
        return status;
    warn_mounted(path, settings, image);
    ShrinkTarget target;
    int status = copy != nullptr && settings.minimize ? shrink_prepare(image, settings, layout, *copy, &target) : EXIT_OK;
    if (status == EXIT_OK)
        status = scan_and_finish(path, image, settings, layout, copy, target);
    image_close(image);
    return status;
}

int check(const char* path, const Settings& settings)
{
    // The partition-table reader and the bytes it keeps, too large for the stack.
    static Layout layout;
    if (stop_signal)
        return 128 + stop_signal;
    if (settings.out == nullptr)
        return run_image(path, settings, layout, nullptr);
    Copy copy;
    int status = copy_open(copy, settings);
    if (status == EXIT_OK)
        status = run_image(path, settings, layout, &copy);
    copy_close(copy);
    return status;
}

// Sectrail: finds where the trailing run of all-zero sectors of a disk image begins.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "options.h"
#include "platform.h"
#include "resultfile.h"
#include "run.h"
#include "settings.h"

static void print_usage()
{
    std::puts("Usage: Sectrail file.img [options]");
    std::puts("Options: -sectorsize x    Set sector size to x (default is 512)");
    std::puts("         -begincrop x     Dont write x sectors from beginning");
    std::puts("         -endcrop x       Stop writing at sector x");
    std::puts("         -noprogress      Don't display progress");
    std::puts("         -result filename Save result into a file");
    std::puts("         -fullscan        Read every byte, even holes of sparse files");
    std::puts("         -gpt             Count a GPT backup table at the end as empty space");
    std::puts("         -pad x           Empty space is bytes of value x (default 0)");
    std::puts("         -tailfirst       Read backwards from the end; stop at the last data");
    std::puts("         -cut             Cut the image file after its data and partitions");
    std::puts("         -out filename    Write the image, cut after its data, into a new file");
    std::puts("         -zerofree        with -out: leave the free space of the copy's file systems out (it reads as zeros)");
    std::puts("         -minimize        Shrink the copy's last ext2/3/4 or NTFS file system (with -out)");
    std::puts("         -keepfree x      Leave x MiB free in it (default 32)");
    std::puts("         -level x         Compress -out's .gz, .xz or .zst at level x");
    std::puts("         (file.img - reads the standard input)");
    std::puts("         (Sectrail --version shows the version; man Sectrail tells more)");
}

// Flushes the standard output and returns status. A lost output is reported, and turns a success
// into Exit::failed; a stronger status (a refused command line, a stopped scan) is kept.
static Exit finish(Exit status)
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int err = last_errno();
        report_error("Error writing standard output", err != 0 ? err : EIO);
        return status == Exit::ok ? Exit::failed : status;
    }
    return status;
}

// Opens the result file named by path for the image, or prints why not; returns the exit
// status of a refusal, or Exit::ok.
static Exit open_result(const char* path, const char* image, Settings& settings)
{
    switch (result_open(path, image, &settings.resultfile)) {
    case ResultOpen::ok:
        return Exit::ok;
    case ResultOpen::failed:
        report_refusal("Could not open file %s for writing!", path);
        return Exit::failed;
    case ResultOpen::is_image:
        report_refusal("Result file %s is the image itself!", path);
        break;
    case ResultOpen::is_device:
        report_refusal("Result file %s is a device, not a file!", path);
        break;
    case ResultOpen::holds_other:
        report_refusal("Result file %s exists and holds something else!", path);
        break;
    case ResultOpen::is_stdout:
        report_refusal("Result file %s is the standard output!", path);
        break;
    case ResultOpen::is_stderr:
        report_refusal("Result file %s is the standard error!", path);
        break;
    }
    return Exit::usage;
}

// Refuses a standard output or error that writes into the image, before anything is written:
// says so on the other stream, unless that is the image too (a message that can't be written is
// not reported, since the report would go into the image). Returns Exit::usage or Exit::ok.
static Exit refuse_streams_on_image(const char* image)
{
    const StreamsOnImage on = streams_on_image(image);
    static const char OUT_ON_IMAGE[] = "Standard output is the image itself!\n";
    if (on.out && !on.err)
        report_text(OUT_ON_IMAGE, sizeof OUT_ON_IMAGE - 1);
    else if (on.err && !on.out)
        report_line("Standard error is the image itself!");
    std::fflush(stdout);
    return on.out || on.err ? Exit::usage : Exit::ok;
}

// The tool's run on the command line argv of argc words; how it ended.
static Exit run_tool(int argc, char** argv)
{
    guard_standard_streams();
    console_setup();
    catch_stop_requests();
    argv = utf8_arguments(argc, argv);
    const bool usage =
        argc < 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0));
    const bool version = argc == 2 && std::strcmp(argv[1], "--version") == 0;
    if (!usage && !version) {
        if (Exit status = refuse_streams_on_image(argv[1]); status != Exit::ok)
            return status;
    }
    std::puts("Sectrail v0.3 - finds the empty space at the end of disk images");
    if (usage)
        print_usage();
    if (usage || version)
        return finish(Exit::ok);

    // Each -result creates its file in its turn, so that a run refused by a later option leaves
    // it empty rather than holding an earlier result.
    const char* image = argv[1];
    const CommandLine line = read_command_line(argc, argv);
    Settings settings = line.settings;
    for (std::size_t made = 0; made < line.results.size(); ++made) {
        if (check_rules(line, image, made) != Refused::none)
            return finish(Exit::usage);
        if (Exit status = open_result(line.results[made], image, settings); status != Exit::ok)
            return finish(status);
    }
    if (check_rules(line, image, line.results.size()) != Refused::none)
        return finish(Exit::usage);

    if (settings.sector_size != 0) {
        std::printf("Using sector size of %d\n", settings.sector_size);
    } else {
        settings.sector_size = 512;
        std::puts("Using default sector size of 512");
    }
    std::printf("Sectors: %" PRId64 " --> ", settings.cropstart);
    if (settings.cropend != 0)
        std::printf("%" PRId64 "\n", settings.cropend);
    else
        std::puts("End");

    if (image_size_at(image) % static_cast<std::uint64_t>(settings.sector_size) != 0)
        std::printf("Warning: Size of file is not a multiply of sector size (%d)\n",
                    settings.sector_size);

    return finish(check(image, settings));
}

int main(int argc, char** argv)
{
    return exit_code(run_tool(argc, argv));
}

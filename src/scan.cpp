#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "format.h"

unsigned char buffer[BLOCK_BYTES] __attribute__((aligned(4096)));

volatile std::sig_atomic_t stop_signal = 0;

// ---------------------------------------------------------------------------------------------
// Zero-run tracking

// Tests 128 bytes at a time with wide words; the early exit comes at the first nonzero chunk.
__attribute__((target_clones("avx2", "default")))
bool all_zero(const unsigned char* p, std::size_t n)
{
    typedef std::uint64_t words __attribute__((vector_size(32)));
    while (n >= 128) {
        words a, b, c, d;
        std::memcpy(&a, p, 32);
        std::memcpy(&b, p + 32, 32);
        std::memcpy(&c, p + 64, 32);
        std::memcpy(&d, p + 96, 32);
        words x = (a | b) | (c | d);
        if ((x[0] | x[1] | x[2] | x[3]) != 0)
            return false;
        p += 128;
        n -= 128;
    }
    std::uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
    }
    for (; n > 0; ++p, --n)
        acc |= *p;
    return acc == 0;
}

// Closes the sector now being filled, zero or not.
static void close_sector(ZeroRun& run, bool zero)
{
    if (!zero)
        run.empty_start = NO_RUN;
    else if (run.empty_start == NO_RUN)
        run.empty_start = run.sector_base;
    ++run.sector_base;
    run.filled = 0;
    run.dirty = false;
}

// Adds n bytes to the sector now being filled (data: whether one of them is nonzero) and
// closes it when it is full.
static void extend_sector(ZeroRun& run, std::uint64_t n, bool data)
{
    run.filled += n;
    run.dirty = run.dirty || data;
    if (run.filled == run.sector_size)
        close_sector(run, !run.dirty);
}

// Bytes, of the n to come, that complete a sector left open by an earlier call.
static std::uint64_t open_sector_rest(const ZeroRun& run, std::uint64_t n)
{
    if (run.filled == 0)
        return 0;
    return run.sector_size - run.filled < n ? run.sector_size - run.filled : n;
}

void zerorun_feed(ZeroRun& run, const unsigned char* p, std::size_t n)
{
    const std::uint64_t size = run.sector_size;

    if (std::size_t take = static_cast<std::size_t>(open_sector_rest(run, n)); take > 0) {
        extend_sector(run, take, !run.dirty && !all_zero(p, take));
        p += take;
        n -= take;
    }

    // Whole sectors. Only the trailing zero ones matter: when they are not all zero, walk back
    // from the last one and stop at the first that holds data.
    std::uint64_t whole = n / size;
    if (whole > 0) {
        std::uint64_t zeros = 0;
        if (all_zero(p, whole * size))
            zeros = whole;
        else
            while (all_zero(p + (whole - zeros - 1) * size, size))
                ++zeros;
        if (zeros == 0)
            run.empty_start = NO_RUN;
        else if (zeros < whole || run.empty_start == NO_RUN)
            run.empty_start = run.sector_base + whole - zeros;
        run.sector_base += whole;
        p += whole * size;
        n -= whole * size;
    }

    // The start of a sector that the next call completes.
    if (n > 0)
        extend_sector(run, n, !all_zero(p, n));
}

void zerorun_feed_zeros(ZeroRun& run, std::uint64_t n)
{
    const std::uint64_t size = run.sector_size;
    std::uint64_t take = open_sector_rest(run, n);
    extend_sector(run, take, false);
    n -= take;

    std::uint64_t whole = n / size;
    if (whole > 0) {
        if (run.empty_start == NO_RUN)
            run.empty_start = run.sector_base;
        run.sector_base += whole;
        n -= whole * size;
    }
    if (n > 0)
        extend_sector(run, n, false);
}

std::uint64_t zerorun_finish(ZeroRun& run)
{
    if (run.filled > 0)
        close_sector(run, !run.dirty);
    return run.empty_start;
}

// ---------------------------------------------------------------------------------------------
// Progress meter

// True when the meter knows how many bytes to expect, and they have not been overrun.
static bool size_known(const Meter& meter)
{
    return meter.expected >= 0.0 && static_cast<double>(meter.bytes_done) <= meter.expected;
}

// Percentage of the expected bytes done, truncated; 100 when nothing was expected.
static int percent_done(const Meter& meter)
{
    if (meter.expected == 0.0)
        return 100;
    return static_cast<int>(static_cast<double>(meter.bytes_done) / meter.expected * 100.0);
}

void meter_update(Meter& meter, std::uint64_t n, std::int64_t now_ms, std::FILE* out)
{
    meter.bytes_done += n;
    const double elapsed = static_cast<double>(now_ms - meter.start_ms) / 1000.0;
    const double done = static_cast<double>(meter.bytes_done);
    const bool known = size_known(meter);
    format_commas(meter.count_text, sizeof meter.count_text, done);

    if (!(elapsed - meter.last_update > 1.0 || done == static_cast<double>(BLOCK_BYTES) ||
          (known && done == meter.expected)))
        return;

    // Before the first whole millisecond the rate is unknown: no time left, no speed.
    if (known) {
        double left = elapsed > 0.0 ? (meter.expected - done) / (done / elapsed) : 0.0;
        print_time(left, meter.eta_text, sizeof meter.eta_text);
    }
    meter.speed = elapsed > 0.0 ? static_cast<double>(meter.bytes_done >> 20) / elapsed : 0.0;
    if (!meter.quiet) {
        if (known)
            std::fprintf(out, "\rChecked %s bytes - %d%% completed. ETA: %s (%.2f MB/s)     ",
                         meter.count_text, percent_done(meter), meter.eta_text, meter.speed);
        else
            std::fprintf(out, "\rChecked %s bytes - size unknown (%.2f MB/s)     ",
                         meter.count_text, meter.speed);
        std::fflush(out);
        meter.line_open = true;
    }
    meter.last_update = elapsed;
}

void meter_close(Meter& meter, std::FILE* out)
{
    if (!meter.quiet)
        std::fputc('\n', out);
    else if (size_known(meter))
        std::fprintf(out, "\rChecked %s bytes - %d%% completed. (%.2f MB/s)\n", meter.count_text,
                     percent_done(meter), meter.speed);
    else
        std::fprintf(out, "\rChecked %s bytes - size unknown. (%.2f MB/s)\n", meter.count_text,
                     meter.speed);
    meter.line_open = false;
}

// Ends a progress line left open, so that a message can follow on a line of its own.
static void meter_break(Meter& meter, std::FILE* out)
{
    if (meter.line_open) {
        std::fputc('\n', out);
        std::fflush(out);
        meter.line_open = false;
    }
}

// Milliseconds of elapsed real time from a fixed point.
static std::int64_t clock_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void report_error(const char* msg, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", msg, std::strerror(err));
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// How the image can be read.
enum class Input {
    regular,  // a regular file: read at offsets, holes may be skipped
    device,   // a block device: read at offsets
    stream,   // anything else: read in order only
};

// State of one scan.
struct Scan {
    int fd;               // the image, open for reading
    Input kind;           // how fd can be read
    std::uint64_t pos;    // offset in the image of the next byte to be read (not for streams)
    std::uint64_t left;   // bytes of the window still to be read; UINT64_MAX without a window end
    ZeroRun run;          // the zero run so far
    Meter& meter;         // the progress meter
    std::FILE* out;       // where the meter prints
};

// Outcome of reading part of the window.
enum class Read { more, end, failed };

// What a scan of the window found.
struct ScanResult {
    int status = EXIT_OK;                // EXIT_OK, EXIT_FAILED, or 128 + the stopping signal
    std::uint64_t empty_start = NO_RUN;  // the result, when status is EXIT_OK
};

}  // namespace

// Reads up to n bytes into buf, from offset off or, when off is negative, from the stream's
// position. Retries on EINTR and goes on after short reads, so fewer than n bytes come back
// only at the end of the input. Returns -1 with errno set on an error or a stop signal.
static ssize_t read_full(int fd, unsigned char* buf, std::size_t n, std::int64_t off)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = off < 0 ? read(fd, buf + got, n - got)
                            : pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR && !stop_signal)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Status of a scan that failed: stopped by a signal, or an error already reported.
static int failed_status()
{
    return stop_signal ? 128 + stop_signal : EXIT_FAILED;
}

// Reports the read error in errno, after ending the progress line; nothing when a stop signal
// interrupted the read.
static void report_read_error(Scan& scan)
{
    if (stop_signal)
        return;
    int err = errno;
    meter_break(scan.meter, scan.out);
    report_error("Error reading source image", err);
}

// Counts n window bytes as checked and moves past them.
static void advance(Scan& scan, std::uint64_t n)
{
    scan.pos += n;
    scan.left -= n;
    meter_update(scan.meter, n, clock_ms(), scan.out);
}

// Reads up to len bytes of the window in blocks and feeds them to the zero run.
static Read read_plain(Scan& scan, std::uint64_t len)
{
    while (len > 0) {
        if (stop_signal)
            return Read::failed;
        std::size_t want = len < BLOCK_BYTES ? static_cast<std::size_t>(len) : BLOCK_BYTES;
        std::int64_t off = scan.kind == Input::stream ? -1 : static_cast<std::int64_t>(scan.pos);
        ssize_t got = read_full(scan.fd, buffer, want, off);
        if (got < 0) {
            report_read_error(scan);
            return Read::failed;
        }
        if (got > 0) {
            zerorun_feed(scan.run, buffer, static_cast<std::size_t>(got));
            advance(scan, static_cast<std::uint64_t>(got));
        }
        if (static_cast<std::size_t>(got) < want)
            return Read::end;
        len -= static_cast<std::uint64_t>(got);
    }
    return Read::more;
}

// Counts up to len bytes of a reported hole as zero sectors, without reading them.
static void skip_hole(Scan& scan, std::uint64_t len)
{
    std::uint64_t n = len < scan.left ? len : scan.left;
    if (n == 0)
        return;
    zerorun_feed_zeros(scan.run, n);
    advance(scan, n);
}

// Reads the rest of the window of a regular file, skipping the holes that the file system
// reports. Each answer moves the scan forward, so a file that changes under it cannot make
// it loop; anything but a reported hole is read. Falls back to plain reading where the file
// system cannot tell.
static Read read_sparse(Scan& scan)
{
    while (scan.left > 0) {
        if (stop_signal)
            return Read::failed;
        off_t data = lseek(scan.fd, static_cast<off_t>(scan.pos), SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                return read_plain(scan, scan.left);
            // No data from here on: what is left up to the end of the file is a hole.
            off_t eof = lseek(scan.fd, 0, SEEK_END);
            if (eof < 0)
                return read_plain(scan, scan.left);
            if (static_cast<std::uint64_t>(eof) > scan.pos)
                skip_hole(scan, static_cast<std::uint64_t>(eof) - scan.pos);
            return Read::end;
        }
        if (static_cast<std::uint64_t>(data) < scan.pos)
            return read_plain(scan, scan.left);
        skip_hole(scan, static_cast<std::uint64_t>(data) - scan.pos);
        if (scan.left == 0)
            break;

        off_t hole = lseek(scan.fd, data, SEEK_HOLE);
        if (hole <= data)
            return read_plain(scan, scan.left);
        std::uint64_t extent = static_cast<std::uint64_t>(hole - data);
        Read r = read_plain(scan, extent < scan.left ? extent : scan.left);
        if (r != Read::more)
            return r;
    }
    return Read::more;
}

// Kind of input behind fd, from its status.
static Input input_kind(const struct stat& sb)
{
    if (S_ISREG(sb.st_mode))
        return Input::regular;
    if (S_ISBLK(sb.st_mode))
        return Input::device;
    return Input::stream;
}

// True for a regular file with fewer blocks allocated than its size needs.
static bool looks_sparse(const struct stat& sb)
{
    return S_ISREG(sb.st_mode) && static_cast<std::int64_t>(sb.st_blocks) * 512 < sb.st_size;
}

// Reports a window that starts at or past the image's end.
static int window_too_late()
{
    std::puts("Error - Filesize is smaller then crop begin!");
    return EXIT_FAILED;
}

// Moves to the window's first byte, begin. Files and devices are read at offsets from there
// on (past the end, they read nothing); streams are read and the bytes dropped.
static int reach_window(Scan& scan, std::int64_t begin)
{
    if (begin < 0) {
        std::puts("Error - Fileseek for Begin Crop!");
        return EXIT_FAILED;
    }
    if (scan.kind != Input::stream) {
        scan.pos = static_cast<std::uint64_t>(begin);
        return EXIT_OK;
    }
    std::uint64_t skip = static_cast<std::uint64_t>(begin);
    while (skip > 0) {
        std::size_t want = skip < BLOCK_BYTES ? static_cast<std::size_t>(skip) : BLOCK_BYTES;
        ssize_t got = read_full(scan.fd, buffer, want, -1);
        if (got < 0) {
            report_read_error(scan);
            return failed_status();
        }
        if (static_cast<std::size_t>(got) < want)
            return window_too_late();
        skip -= want;
    }
    return EXIT_OK;
}

// Reads the window of the open image fd and finds its trailing zero run. Sets the meter's
// start and expected size and runs its update step, printing on out; failures are reported
// as they happen. Prints no report and leaves fd open.
static ScanResult scan_image(int fd, const Settings& settings, Meter& meter, std::FILE* out)
{
    ScanResult result;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        report_error("Error reading source image", errno);
        result.status = EXIT_FAILED;
        return result;
    }
    Scan scan{fd, input_kind(sb), 0, UINT64_MAX, ZeroRun{static_cast<std::uint64_t>(settings.sector_size)},
              meter, out};
    meter.start_ms = clock_ms();

    // The window in bytes, and what the meter can expect to read.
    const std::int64_t size = settings.sector_size;
    const std::int64_t begin = settings.cropstart * size;
    double window_end = scan.kind == Input::stream ? -1.0 : settings.filesize;
    if (settings.cropend != 0) {
        std::int64_t end = settings.cropend * size;
        window_end = static_cast<double>(end);
        scan.left = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
    }
    if (settings.cropstart != 0) {
        // A window that would start exactly at the end is too late.
        if (window_end >= 0.0 && static_cast<double>(begin) >= window_end)
            result.status = window_too_late();
        else
            result.status = reach_window(scan, begin);
        if (result.status != EXIT_OK)
            return result;
    }
    meter.expected = window_end < 0.0 ? -1.0 : window_end - static_cast<double>(begin);

    if (scan.kind != Input::stream)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    bool holes = !settings.fullscan && looks_sparse(sb);
    Read r = holes ? read_sparse(scan) : read_plain(scan, scan.left);

    if (r == Read::failed) {
        meter_break(meter, out);
        result.status = failed_status();
    } else if (scan.kind == Input::stream && settings.cropstart != 0 && settings.cropend == 0 &&
               meter.bytes_done == 0) {
        // A stream that ends exactly at the window's start is too short, as a file of that size is.
        result.status = window_too_late();
    } else {
        result.empty_start = zerorun_finish(scan.run);
    }
    return result;
}

// Opens the image for reading; "-" is the standard input. Returns -1 with errno set on failure.
static int open_image(const char* path)
{
    if (std::strcmp(path, "-") == 0)
        return STDIN_FILENO;
    return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

// Prints the result line of a scan.
static void print_result(const Settings& settings, std::uint64_t empty_start)
{
    if (empty_start == NO_RUN)
        std::puts(" - No Empty space found at the end of the file!");
    else if (settings.cropstart != 0)
        std::printf(" - Empty space found at sector %" PRId64 " + %" PRIu64 "\n", settings.cropstart,
                    empty_start);
    else
        std::printf(" - Empty space found at sector %" PRIu64 "\n", empty_start);
}

// Writes the result into the result file and closes it; false, with errno set, if that fails.
static bool write_result(std::FILE* file, std::uint64_t empty_start)
{
    int written = empty_start == NO_RUN ? std::fputs("-1", file)
                                        : std::fprintf(file, "%" PRIu64, empty_start);
    bool ok = written >= 0 && std::fflush(file) == 0;
    int err = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

int check(const char* path, const Settings& settings)
{
    int fd = open_image(path);
    if (fd < 0) {
        report_error("Error opening source image", errno);
        return EXIT_FAILED;
    }
    Meter meter;
    meter.quiet = settings.noprogress;
    ScanResult result = scan_image(fd, settings, meter, stdout);
    const std::int64_t end_ms = clock_ms();
    if (fd != STDIN_FILENO)
        close(fd);
    if (result.status != EXIT_OK)
        return result.status;

    meter_close(meter, stdout);
    char took[64];
    print_time(static_cast<double>(end_ms - meter.start_ms) / 1000.0, took, sizeof took);
    std::printf("Time taken : %s\n", took);
    print_result(settings, result.empty_start);

    if (settings.resultfile != nullptr) {
        if (!write_result(settings.resultfile, result.empty_start)) {
            report_error("Error writing result file", errno);
            return EXIT_FAILED;
        }
    }
    return EXIT_OK;
}

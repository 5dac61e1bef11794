// The progress meter: when the progress line is refreshed, what it shows, and how it is ended.
#include "meter.h"

#include "format.h"
#include "settings.h"

// True when the meter knows how many bytes to expect, and they have not been overrun.
static bool size_known(const Meter& meter)
{
    return meter.expected >= 0.0 && static_cast<double>(meter.bytes_done) <= meter.expected;
}

// Percentage of the expected bytes done, truncated; 100 when nothing was expected or the answer
// is known.
static int percent_done(const Meter& meter)
{
    if (meter.expected == 0.0 || meter.complete)
        return 100;
    return static_cast<int>(static_cast<double>(meter.bytes_done) / meter.expected * 100.0);
}

// Blanks after a progress line's text of length chars: five, or on a terminal as many of them
// as fit its width, but always enough to cover the text of the line before.
static int padding(const Meter& meter, int length)
{
    if (meter.width <= 0)
        return 5;
    int fit = meter.width - 1 - length;
    int pad = fit < 5 ? fit : 5;
    int before = meter.shown_length < meter.width - 1 ? meter.shown_length : meter.width - 1;
    if (before - length > pad)
        pad = before - length;
    return pad > 0 ? pad : 0;
}

// Recomputes the time left and the speed and, unless quiet, prints the progress line.
static void refresh(Meter& meter, double elapsed, std::FILE* out)
{
    const double done = static_cast<double>(meter.bytes_done);
    const bool known = size_known(meter);
    // Before the first whole millisecond the rate is unknown: no time left, no speed.
    if (known) {
        double left = elapsed > 0.0 && !meter.complete ? (meter.expected - done) / (done / elapsed) : 0.0;
        print_time(left, meter.eta_text, sizeof meter.eta_text);
    }
    meter.speed = elapsed > 0.0 ? static_cast<double>(meter.bytes_done >> 20) / elapsed : 0.0;
    meter.last_update = elapsed;
    meter.shown_bytes = meter.bytes_done;
    meter.shown_complete = meter.complete;
    if (meter.quiet)
        return;
    char text[1024];
    int length = known ? std::snprintf(text, sizeof text, "Checked %s bytes - %d%% completed. ETA: %s (%.2f MB/s)",
                                       meter.count_text, percent_done(meter), meter.eta_text, meter.speed)
                       : std::snprintf(text, sizeof text, "Checked %s bytes - size unknown (%.2f MB/s)",
                                       meter.count_text, meter.speed);
    std::fprintf(out, "\r%s%*s", text, padding(meter, length), "");
    std::fflush(out);
    meter.shown_length = length;
    meter.line_open = true;
}

static double seconds_since(const Meter& meter, std::int64_t now_ms)
{
    return static_cast<double>(now_ms - meter.start_ms) / 1000.0;
}

void meter_update(Meter& meter, std::uint64_t n, std::int64_t now_ms, std::FILE* out)
{
    meter.bytes_done += n;
    const double elapsed = seconds_since(meter, now_ms);
    const double done = static_cast<double>(meter.bytes_done);
    format_commas(meter.count_text, sizeof meter.count_text, done);
    if (elapsed - meter.last_update > 1.0 || done == static_cast<double>(BLOCK_BYTES) ||
        (size_known(meter) && done == meter.expected))
        refresh(meter, elapsed, out);
}

void meter_close(Meter& meter, std::int64_t now_ms, std::FILE* out)
{
    const bool known = size_known(meter);
    if ((!meter.quiet && !known && meter.bytes_done != meter.shown_bytes) || meter.complete != meter.shown_complete)
        refresh(meter, seconds_since(meter, now_ms), out);
    if (!meter.quiet)
        std::fputc('\n', out);
    else if (known)
        std::fprintf(out, "\rChecked %s bytes - %d%% completed. (%.2f MB/s)\n", meter.count_text,
                     percent_done(meter), meter.speed);
    else
        std::fprintf(out, "\rChecked %s bytes - size unknown. (%.2f MB/s)\n", meter.count_text, meter.speed);
    meter.line_open = false;
}

void meter_break(Meter& meter, std::FILE* out)
{
    if (meter.line_open) {
        std::fputc('\n', out);
        std::fflush(out);
        meter.line_open = false;
    }
}
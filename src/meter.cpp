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

// Length of what snprintf wrote into a buffer of n bytes, given what it returned.
static int written(int r, std::size_t n)
{
    return r < 0 ? 0 : static_cast<std::size_t>(r) < n ? r : static_cast<int>(n - 1);
}

// Writes the progress line's text into text and returns its length. On a terminal it is cut to
// the width - 1: the speed goes first, then the time left, and only then is the text cut.
static int line_text(const Meter& meter, bool known, char (&text)[1024])
{
    char head[320], eta[280], speed[320];
    int head_length = written(known ? std::snprintf(head, sizeof head, "Checked %s bytes - %d%% completed.",
                                                    meter.count_text, percent_done(meter))
                                    : std::snprintf(head, sizeof head, "Checked %s bytes - size unknown",
                                                    meter.count_text),
                              sizeof head);
    int eta_length = known ? written(std::snprintf(eta, sizeof eta, " ETA: %s", meter.eta_text), sizeof eta) : 0;
    int speed_length = written(std::snprintf(speed, sizeof speed, " (%.2f MB/s)", meter.speed), sizeof speed);
    if (meter.width > 0) {
        const int room = meter.width > 1 ? meter.width - 1 : 0;
        if (head_length + eta_length + speed_length > room)
            speed_length = 0;
        if (head_length + eta_length > room)
            eta_length = 0;
        if (head_length > room)
            head_length = room;
    }
    return written(std::snprintf(text, sizeof text, "%.*s%.*s%.*s", head_length, head, eta_length, eta,
                                 speed_length, speed),
                   sizeof text);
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
    const int length = line_text(meter, known, text);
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
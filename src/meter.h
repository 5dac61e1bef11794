// The progress meter: the live progress line while the scan reads, or the summary line at its
// end with -noprogress.
#pragma once

#include <cstdint>
#include <cstdio>

// State of the progress meter for one scan.
struct Meter {
    std::int64_t start_ms = 0;       // clock reading when the scan started
    double expected = -1.0;          // bytes the scan expects to read; negative when unknown
    bool quiet = false;              // -noprogress: no line while scanning, a summary at the end
    int width = 0;                   // columns of the terminal shown on; 0 when no terminal
    std::uint64_t bytes_done = 0;    // bytes checked so far, read or skipped as holes
    char count_text[256] = "0";      // bytes_done with separators, rewritten after every block
    char eta_text[256] = "";         // time left at the last refresh
    double speed = 0.0;              // MB/s at the last refresh
    double last_update = 0.0;        // seconds since start_ms at the last refresh
    std::uint64_t shown_bytes = 0;   // bytes_done at the last refresh
    int shown_length = 0;            // characters of the last progress line's text, blanks left out
    bool line_open = false;          // a progress line is on the console without its line feed
    bool complete = false;           // the answer was found before the end: 100 % from now on
    bool shown_complete = false;     // the last progress line showed it so
};

// Counts n more bytes as checked and refreshes the progress line on out when it is due.
void meter_update(Meter& meter, std::uint64_t n, std::int64_t now_ms, std::FILE* out);

// Ends the progress line (refreshed once more when the size is unknown, so that it shows the
// final count), or prints the summary line when quiet.
void meter_close(Meter& meter, std::int64_t now_ms, std::FILE* out);

// Ends a progress line left open, so that a message can follow on a line of its own.
void meter_break(Meter& meter, std::FILE* out);

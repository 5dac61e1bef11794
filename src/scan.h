// The image scan: reading the window, the progress meter and the report.
#pragma once

#include <cstdint>
#include <cstdio>

#include "settings.h"

// Exit statuses of a run.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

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

// A read that must start and end at multiples of an alignment (raw disks on Windows).
struct AlignedRead {
    std::uint64_t from;  // offset to read at, a multiple of the alignment
    std::uint64_t skip;  // bytes read before the ones wanted
    std::uint64_t len;   // bytes to read: a multiple of the alignment, at most BLOCK_BYTES
};

// How to read want bytes at pos where reads must be aligned to align bytes (1: no alignment).
AlignedRead plan_aligned_read(std::uint64_t pos, std::uint64_t want, std::uint64_t align);

// Prints "msg: <the system's description of err>" and a line feed on the standard error.
void report_error(const char* msg, int err);

// Scans the image at path ("-" is the standard input), prints the report and writes the
// result file. Returns an exit status: EXIT_OK, EXIT_FAILED, or 128 + the stopping signal.
int check(const char* path, const Settings& settings);

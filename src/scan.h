// The image scan: zero-run tracking, reading, progress meter and report.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "settings.h"

// Exit statuses of a run.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Number of the signal (SIGINT, SIGTERM) that asked the scan to stop, or 0.
extern volatile std::sig_atomic_t stop_signal;

// True when none of the n bytes at p is nonzero.
bool all_zero(const unsigned char* p, std::size_t n);

// Where the trailing run of zero sectors starts, fed the window's bytes in order.
// Sector k covers the window's bytes [k * sector_size, (k + 1) * sector_size); a partial
// last sector counts as a sector.
struct ZeroRun {
    std::uint64_t sector_size;            // bytes per sector, positive
    std::uint64_t sector_base = 0;        // number of the sector now being filled
    std::uint64_t filled = 0;             // bytes of that sector seen so far
    bool dirty = false;                   // that sector holds a nonzero byte
    std::uint64_t empty_start = NO_RUN;   // first sector of the open zero run, or NO_RUN
};

// Feeds the next n bytes of the window.
void zerorun_feed(ZeroRun& run, const unsigned char* p, std::size_t n);

// Feeds the next n bytes of the window, known to be zero without looking (a hole).
void zerorun_feed_zeros(ZeroRun& run, std::uint64_t n);

// Closes a partial last sector and returns the first sector of the trailing zero run, or NO_RUN.
std::uint64_t zerorun_finish(ZeroRun& run);

// State of the progress meter for one scan.
struct Meter {
    std::int64_t start_ms = 0;     // clock reading when the scan started
    double expected = -1.0;        // bytes the scan expects to read; negative when unknown
    bool quiet = false;            // -noprogress: no line while scanning, a summary at the end
    std::uint64_t bytes_done = 0;  // bytes checked so far, read or skipped as holes
    char count_text[256] = "0";    // bytes_done with separators, rewritten after every block
    char eta_text[256] = "";       // time left at the last refresh
    double speed = 0.0;            // MB/s at the last refresh
    double last_update = 0.0;      // seconds since start_ms at the last refresh
    bool line_open = false;        // a progress line is on the console without its line feed
};

// Counts n more bytes as checked and refreshes the progress line on out when it is due.
void meter_update(Meter& meter, std::uint64_t n, std::int64_t now_ms, std::FILE* out);

// Ends the progress line, or prints the summary line when quiet.
void meter_close(Meter& meter, std::FILE* out);

// Prints "msg: <description of err>" and a line feed on the standard error.
void report_error(const char* msg, int err);

// Scans the image at path ("-" is the standard input), prints the report and writes the
// result file. Returns an exit status: EXIT_OK, EXIT_FAILED, or 128 + the stopping signal.
int check(const char* path, const Settings& settings);

// The report after a scan: the result line, what the partition table says, and the result file.
#pragma once

#include <cstdint>

#include "errors.h"
#include "layout.h"
#include "settings.h"

// What a scan of the window found.
struct ScanResult {
    Exit status = Exit::ok;              // Exit::ok, Exit::failed, or Exit::stopped
    std::uint64_t empty_start = NO_RUN;  // the result, when status is Exit::ok
    std::uint64_t aside_start = NO_RUN;  // the result with a GPT backup table counted as empty
    std::uint64_t length = 0;            // bytes in the window
    const Layout* layout = nullptr;      // the partition table, when it was read (in a window: the
                                         //   window's layout, read for -out alone)
};

// The result as reported: with -gpt, a valid GPT backup table at the end counts as empty space.
std::uint64_t shown_result(const Settings& settings, const ScanResult& result);

// Prints the result line and the partition-table lines of a finished scan.
void print_report(const Settings& settings, const ScanResult& result);

// Writes shown into the result file, if there is one, and closes it. Returns Exit::ok, or
// Exit::failed after reporting that it can't be written.
Exit save_result(const Settings& settings, std::uint64_t shown);

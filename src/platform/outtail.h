// The last lines of what a child process prints, kept in a buffer of bounded size as its output
// comes in pieces. Free of system calls, so that every build tests it; the platform layer reads
// the child's output and feeds it here.
#pragma once

#include <cstddef>

// Bytes of a child's output kept at most: its last lines.
constexpr std::size_t CHILD_OUTPUT_BYTES = 4096;

// The end of a child's output.
struct OutputTail {
    char text[CHILD_OUTPUT_BYTES + 1] = {};  // the bytes kept; a NUL after them once tail_finish has run
    std::size_t size = 0;            // bytes kept (the output may hold NULs of its own)
    bool cut = false;                // bytes before these were dropped
    bool line_start = true;          // text starts a line: nothing was dropped, or an LF last
};

// Adds the n bytes at p to the end of the output, dropping the oldest beyond CHILD_OUTPUT_BYTES.
void tail_add(OutputTail& tail, const char* p, std::size_t n);

// Ends the output: where bytes were dropped in the middle of a line, the rest of that line is
// dropped too, unless it is the only line kept; a NUL is put after the bytes.
void tail_finish(OutputTail& tail);

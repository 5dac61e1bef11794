// How the outcome of one Windows ReadFile call is taken, free of system calls so that every
// build can test it.
#pragma once

#include <cstdint>

// What one read call brought.
enum class ReadOutcome {
    bytes,  // some bytes, or none from a pipe still open: read on
    end,    // the end of the input
    error,  // a failure, to be reported with its code
};

// The Windows error codes that end a read at the input's end.
constexpr std::uint32_t WIN_ERROR_HANDLE_EOF = 38;    // a positioned read at or past a file's end
constexpr std::uint32_t WIN_ERROR_BROKEN_PIPE = 109;  // a pipe whose writing end was closed

// What a ReadFile call means: ok is what it returned, got the bytes it read, error the
// GetLastError() code when it failed, pipe_open whether it read a pipe whose writer is still
// there. The two codes above are the end, and so is a read of 0 bytes but from such a pipe,
// where it passes on a write of 0 bytes.
ReadOutcome windows_read_outcome(bool ok, std::uint32_t got, std::uint32_t error, bool pipe_open);

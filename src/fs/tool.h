// A file system's tools (e2fsck, resize2fs, ntfsresize) run as children for its shrink: found,
// started without a shell, and their failures reported with their last lines of output.
#pragma once

#include "errors.h"
#include "fs/kind.h"
#include "platform.h"

// The message that every failure of a shrink starts with.
extern const char* const SHRINK_FAILED;

// Prints the line that names a long step as it starts, when job asks for step lines.
void print_shrink_step(const char* step, const FsShrink& job);

// Runs the program name with argv, after printing step as the step's line (nullptr: none).
// Returns Exit::ok once it exited (its status in *run), or Exit::stopped, or Exit::failed after
// reporting that it is not found, could not run or did not exit.
Exit run_tool_child(const char* name, const char* const* argv, const char* step, const FsShrink& job, ChildRun* run);

// Reports that a child exited with a status that is a failure, as what it did, and shows what it
// printed last under it. Returns Exit::failed.
Exit tool_failed(const char* what, const ChildRun& run);

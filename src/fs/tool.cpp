// A file system's tools run as children for its shrink, and their failures reported with what
// they printed last.
#include "fs/tool.h"

#include <cstdio>

#include "errors.h"

// Runs a shrink's tools and turns how each run ended into an Exit. run_tool_child covers a child
// that never started or never exited; a caller that gets Exit::ok judges run.status itself and
// passes a bad one to tool_failed.
const char* const SHRINK_FAILED = "Error shrinking the copy";

void print_shrink_step(const char* step, const FsShrink& job)
{
    if (!job.step_lines)
        return;
    std::puts(step);
    // Without the flush, a buffered stdout could hold the line back until the long step is over.
    std::fflush(stdout);
}

// Prints the last lines a child printed on the standard error, under the error about it.
static void print_child_output(const ChildRun& run)
{
    // Empty output must leave here, as size - 1 below would wrap around.
    if (run.output.size == 0)
        return;
    report_text(run.output.text, run.output.size);
    if (run.output.text[run.output.size - 1] != '\n')
        report_text("\n", 1);
}

Exit run_tool_child(const char* name, const char* const* argv, const char* step, const FsShrink& job, ChildRun* run)
{
    if (step != nullptr)
        print_shrink_step(step, job);
    // Static, so each call overwrites the path of the one before, and two threads must not run
    // this at once.
    static char path[PATH_BYTES];
    char reason[256];
    if (!find_program(name, path, sizeof path)) {
        std::snprintf(reason, sizeof reason, "%s is not found", name);
        report_failure(SHRINK_FAILED, reason);
        return Exit::failed;
    }
    run_program(path, argv, run);
    switch (run->end) {
    // Ok even for a nonzero status.
    case ChildEnd::exited:
        return Exit::ok;
    case ChildEnd::stopped:
        return stopped();
    case ChildEnd::signaled:
        // Here status holds the signal's number, not an exit status.
        std::snprintf(reason, sizeof reason, "%s was ended by signal %d", name, run->status);
        break;
    case ChildEnd::not_started:
        std::snprintf(reason, sizeof reason, "%s could not be started: %s", name, error_text(run->error));
        break;
    case ChildEnd::lost:
        std::snprintf(reason, sizeof reason, "%s could not be waited for: %s", name, error_text(run->error));
        break;
    }
    report_failure(SHRINK_FAILED, reason);
    print_child_output(*run);
    return Exit::failed;
}

Exit tool_failed(const char* what, const ChildRun& run)
{
    char reason[160];
    std::snprintf(reason, sizeof reason, "%s (status %d)", what, run.status);
    report_failure(SHRINK_FAILED, reason);
    print_child_output(run);
    return Exit::failed;
}

// Child processes: programs of the system that the tool runs (e2fsprogs), never through a shell.
// child_posix.cpp; child_win.cpp says that Windows runs none.
#pragma once

#include <cstddef>

#include "platform/outtail.h"

// Looks for the program name (a bare name, without a slash) in the absolute folders of PATH,
// then in /usr/sbin and /sbin: the first regular file there that may be run. Writes its path into
// out (size bytes); false when there is none or the path is longer. Windows: false.
bool find_program(const char* name, char* out, std::size_t size);

// How a child process ended.
enum class ChildEnd {
    exited,       // it exited: status is its exit status
    signaled,     // a signal ended it: status is the signal's number
    stopped,      // a stop request came before or while it ran: it was ended and waited for
    not_started,  // it could not be started: error says why
    lost,         // it was started, but waiting for it failed: error says why
};

// What a child process did.
struct ChildRun {
    ChildEnd end = ChildEnd::not_started;
    int status = 0;     // the exit status, or the signal's number, as end says
    int error = 0;      // an error code, for not_started and lost
    OutputTail output;  // the end of its standard output and error, together as it wrote them
};

// Runs the program at path with the arguments argv (argv[0] its name, a null pointer after the
// last), as they are, with the standard input from /dev/null and no other descriptor of the tool,
// and waits for it; *run says how it ended and what it printed last. A stop request (stop
// requests must be caught, not held) ends it: SIGTERM, then SIGKILL after CHILD_GRACE_MS.
// The child ends with the tool, whatever ends the tool (SIGKILL too: a parent-death signal);
// the thread that calls this must not end while it runs. Windows: not_started, with the error
// code of "not supported".
constexpr int CHILD_GRACE_MS = 2000;
void run_program(const char* path, const char* const argv[], ChildRun* run);

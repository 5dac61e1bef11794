// Child processes on Windows: none are run, since the programs they would be (e2fsprogs) are not
// for Windows.
#include "platform/child.h"

#include "platform/win.h"

bool find_program(const char*, char* out, std::size_t size)
{
    if (size > 0)
        out[0] = '\0';
    return false;  // e2fsprogs are not for Windows
}

void run_program(const char*, const char* const[], ChildRun* run)
{
    run->end = ChildEnd::not_started;
    run->status = 0;
    run->error = -ERROR_NOT_SUPPORTED;
    run->output = OutputTail{};
}

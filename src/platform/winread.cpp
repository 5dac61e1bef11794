// How the outcome of one Windows ReadFile call is taken.
#include "winread.h"

ReadOutcome windows_read_outcome(bool ok, std::uint32_t got, std::uint32_t error, bool pipe_open)
{
    if (ok)
        return got > 0 || pipe_open ? ReadOutcome::bytes : ReadOutcome::end;
    return error == WIN_ERROR_HANDLE_EOF || error == WIN_ERROR_BROKEN_PIPE ? ReadOutcome::end : ReadOutcome::error;
}

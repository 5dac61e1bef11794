// Stop requests on Windows: the console's control events, Ctrl-C and Ctrl-Break as SIGINT,
// closing the console, logging off and shutting down as SIGTERM; a read that waits is cancelled.
#include "platform/signals.h"

#include "platform/win.h"

volatile std::sig_atomic_t stop_signal = 0;

// The thread that reads, so that a stop request can cancel a read that waits on a pipe.
static HANDLE main_thread = nullptr;

// Stop requests are held off while this is 1 (see hold_stop_requests); one that came meanwhile.
static volatile LONG holding = 0;
static volatile LONG held_signal = 0;

// Ctrl-C and Ctrl-Break stop the tool; closing the console, logging off or shutting down end
// the process once this returns, so while stop requests are held off it waits for them to be let
// through (the system allows some seconds).
static BOOL WINAPI on_console_event(DWORD event)
{
    const bool stop = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!stop && event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    const int sig = stop ? SIGINT : SIGTERM;
    if (InterlockedCompareExchange(&holding, 1, 1) == 1) {
        InterlockedExchange(&held_signal, sig);
        while (!stop && InterlockedCompareExchange(&holding, 1, 1) == 1)
            Sleep(10);
        return stop ? TRUE : FALSE;
    }
    stop_signal = sig;
    if (main_thread != nullptr)
        CancelSynchronousIo(main_thread);
    return stop ? TRUE : FALSE;
}

void block_stops_for_workers(bool)
{
}

void hold_stop_requests(bool hold)
{
    InterlockedExchange(&holding, hold ? 1 : 0);
    if (!hold) {
        const LONG sig = InterlockedExchange(&held_signal, 0);
        if (sig != 0)
            stop_signal = static_cast<std::sig_atomic_t>(sig);
    }
}

void catch_stop_requests()
{
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

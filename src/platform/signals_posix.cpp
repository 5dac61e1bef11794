// Stop requests on POSIX systems: SIGINT, SIGTERM and SIGHUP caught without SA_RESTART, held off
// by the signal mask.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

volatile std::sig_atomic_t stop_signal = 0;

static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

void catch_stop_requests()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);  // no SA_RESTART: a blocking open or read returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// The stop requests' signals.
static sigset_t stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    return stops;
}

void hold_stop_requests(bool hold)
{
    const sigset_t stops = stop_signals();
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
}

// The calling thread's signal mask before block_stops_for_workers(true).
static sigset_t mask_before_workers;

void block_stops_for_workers(bool block)
{
    const sigset_t stops = stop_signals();
    if (block)
        pthread_sigmask(SIG_BLOCK, &stops, &mask_before_workers);
    else
        pthread_sigmask(SIG_SETMASK, &mask_before_workers, nullptr);
}

// Stop requests: the signals (Windows: the console's control events) that ask the tool to stop,
// holding them off while a step must not be cut short, and keeping them off worker threads.
// signals_posix.cpp and signals_win.cpp.
#pragma once

#include <csignal>

// Number of the signal that asked the tool to stop (SIGINT, SIGTERM, SIGHUP; Ctrl-C and
// Ctrl-Break count as SIGINT), or 0.
extern volatile std::sig_atomic_t stop_signal;

// Lets stop requests set stop_signal, and interrupt a blocking open or read, instead of ending
// the process at once: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C and Ctrl-Break (SIGINT),
// and closing the console, logging off or shutting down (SIGTERM), which end the process once
// the handler returns.
void catch_stop_requests();

// While hold is true, stop requests are held off: one that comes sets stop_signal only once
// they are let through again, and interrupts nothing (on Windows, closing the console or
// logging off waits for that as long as the system lets it).
void hold_stop_requests(bool hold);

// While block is true, the stop requests are blocked in the calling thread, and the threads it
// starts meanwhile keep them blocked for good: worker threads, so that a stop request reaches the
// thread that reads and can interrupt its read; with false the calling thread's signal mask is
// as it was (stop requests held off stay held off). Nothing on Windows, whose stop requests come
// on a thread of their own.
void block_stops_for_workers(bool block);

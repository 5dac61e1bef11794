// Child processes on POSIX systems: started with fork and execve (no shell), ending with the
// tool; their output read through a pipe while the stop requests are watched.
#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/basics.h"
#include "platform/signals.h"

extern char** environ;

// Descriptors closed one by one in a child where the system can't close them all at once.
constexpr int CHILD_DESCRIPTORS = 65536;

// True when path names a regular file that may be run.
static bool runnable(const char* path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && access(path, X_OK) == 0;
}

// Writes folder/name into out (size bytes) when it fits and names a program that may be run.
static bool program_in(const char* folder, std::size_t folder_len, const char* name, char* out, std::size_t size)
{
    if (folder_len == 0 || folder[0] != '/')  // a relative folder would run what the current one holds
        return false;
    const int n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(folder_len), folder, name);
    return n > 0 && static_cast<std::size_t>(n) < size && runnable(out);
}

bool find_program(const char* name, char* out, std::size_t size)
{
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || size == 0)
        return false;
    if (const char* path = std::getenv("PATH")) {
        for (const char* at = path;; ++at) {
            const char* colon = std::strchr(at, ':');
            const std::size_t len = colon == nullptr ? std::strlen(at) : static_cast<std::size_t>(colon - at);
            if (program_in(at, len, name, out, size))
                return true;
            if (colon == nullptr)
                break;
            at = colon;
        }
    }
    for (const char* folder : {"/usr/sbin", "/sbin"})
        if (program_in(folder, std::strlen(folder), name, out, size))
            return true;
    out[0] = '\0';
    return false;
}

// In the child, between fork and exec, with only calls that are safe there: the child ends with
// the tool, whatever ends the tool (a parent-death signal, then a look whether the tool ended
// before it was set); the standard input from /dev/null, the standard output and error into the
// pipe's writing end out, every other descriptor closed; the stop requests' signals and SIGPIPE
// and SIGIO at their default actions and none blocked, whatever the tool holds. Then the program;
// an error on the way is written into the descriptor report (close-on-exec) and ends the child.
[[noreturn]] static void child_exec(const char* path, const char* const argv[], int out, int report, pid_t tool)
{
    int err = 0;
#ifdef PR_SET_PDEATHSIG
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        err = errno;
    else if (getppid() != tool)
        _exit(127);  // the tool has ended already: nobody waits for this child
#else
    (void)tool;
#endif
    const int in = err == 0 ? open("/dev/null", O_RDONLY) : -1;
    if (err == 0 && in < 0)
        err = errno;
    if (err == 0 && (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 ||
                     dup2(report, STDERR_FILENO + 1) < 0 || fcntl(STDERR_FILENO + 1, F_SETFD, FD_CLOEXEC) < 0))
        err = errno;
    if (err == 0) {
        // Also those that the tool got from its own parent without close-on-exec.
        report = STDERR_FILENO + 1;
#ifdef SYS_close_range
        if (syscall(SYS_close_range, report + 1, ~0u, 0) != 0)
#endif
            for (int fd = report + 1; fd < CHILD_DESCRIPTORS; ++fd)
                close(fd);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGIO})
            sigaction(sig, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, const_cast<char* const*>(argv), environ);
        err = errno;
    }
    while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Starts the program at path with argv, its output into the pipe's writing end out. Returns 0 or
// an error code (also the program's own: it could not be run); *pid is the child's. The thread
// that calls this must not end while the child runs: the parent-death signal comes when it does.
static int child_start(const char* path, const char* const argv[], int out, pid_t* pid)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    // Every signal blocked across the fork, so that none reaches the child before it has put the
    // tool's handlers back to their defaults.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t tool = getpid();
    const pid_t child = fork();
    if (child == 0)
        child_exec(path, argv, out, report[1], tool);
    int err = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    if (child > 0) {
        // Nothing comes once the program runs (the descriptor closes at exec); else its error.
        int got = 0;
        ssize_t n;
        while ((n = read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof got)) {
            err = got;
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    close(report[0]);
    *pid = child;
    return err;
}

// Reads what the pipe's reading end fd holds into the output, 64 KiB at most, waiting up to
// wait_ms for the first bytes; it never blocks longer. Returns false once the pipe is at its end
// or fails: every writing end is closed.
static bool child_read(int fd, OutputTail& output, int wait_ms)
{
    char piece[4096];
    pollfd p{fd, POLLIN, 0};
    for (int pieces = 0; pieces < 16 && poll(&p, 1, wait_ms) > 0; ++pieces) {
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        tail_add(output, piece, static_cast<std::size_t>(got));
        wait_ms = 0;
    }
    return true;
}

// Takes how the child ended from its wait status.
static void child_ended(int status, ChildRun* run)
{
    if (WIFEXITED(status)) {
        run->end = ChildEnd::exited;
        run->status = WEXITSTATUS(status);
    } else {
        run->end = ChildEnd::signaled;
        run->status = WTERMSIG(status);
    }
}

// Milliseconds between the looks at the stop requests and the child.
constexpr int CHILD_LOOK_MS = 20;

// Reads the child's output from the pipe's reading end fd until it has ended and been waited
// for. A stop request sends it SIGTERM, and SIGKILL CHILD_GRACE_MS later. Closes fd.
static void child_wait(pid_t pid, int fd, ChildRun* run)
{
    bool open = true, stopping = false, killed = false;
    std::int64_t stop_at = 0;
    for (;;) {
        if (stop_signal && !stopping) {
            kill(pid, SIGTERM);
            stopping = true;
            stop_at = clock_ms();
        }
        if (stopping && !killed && clock_ms() - stop_at >= CHILD_GRACE_MS) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (open)
            open = child_read(fd, run->output, CHILD_LOOK_MS);
        else
            poll(nullptr, 0, CHILD_LOOK_MS);
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // What it wrote last, up to the pipe's end (a child of its own may hold the pipe open).
            for (int looks = 0; open && looks < 64; ++looks)
                open = child_read(fd, run->output, 0);
            child_ended(status, run);
            break;
        }
        if (got < 0 && errno != EINTR) {
            run->end = ChildEnd::lost;
            run->error = errno;
            break;
        }
    }
    close(fd);
    if (stopping && run->end != ChildEnd::lost)
        run->end = ChildEnd::stopped;
}

void run_program(const char* path, const char* const argv[], ChildRun* run)
{
    run->end = ChildEnd::not_started;
    run->status = run->error = 0;
    run->output = OutputTail{};
    if (stop_signal) {
        run->end = ChildEnd::stopped;
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run->error = errno;
        return;
    }
    pid_t pid = 0;
    run->error = child_start(path, argv, fds[1], &pid);
    close(fds[1]);
    if (run->error != 0) {
        close(fds[0]);
        return;
    }
    child_wait(pid, fds[0], run);
    tail_finish(run->output);
}

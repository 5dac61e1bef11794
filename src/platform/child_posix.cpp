// Child processes on POSIX systems: started with posix_spawn (no shell), their output read
// through a pipe while the stop requests are watched.
#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Sets up how the child starts: the standard input from /dev/null, the standard output and error
// into the pipe's writing end, every other descriptor closed; the stop requests' signals at their
// default actions and none blocked, whatever the tool holds. Returns 0 or an error code.
static int child_setup(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr, int out)
{
    int err = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(actions, out, STDOUT_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(actions, out, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also those that the tool got from its own parent without close-on-exec.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGIO})
        sigaddset(&defaults, sig);
    if (err == 0)
        err = posix_spawnattr_setsigmask(attr, &none);
    if (err == 0)
        err = posix_spawnattr_setsigdefault(attr, &defaults);
    if (err == 0)
        err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
}

// Starts the program at path with argv, its output into the pipe's writing end out. Returns 0 or
// an error code; *pid is the child's.
static int child_start(const char* path, const char* const argv[], int out, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0)
        return err;
    int err = posix_spawnattr_init(&attr);
    if (err == 0) {
        err = child_setup(&actions, &attr, out);
        if (err == 0)
            err = posix_spawn(pid, path, &actions, &attr, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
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

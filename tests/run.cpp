/*
 * Runs the tool as a child process, directly or through wine, and supplies what its tests need
 * around that: input images, expected messages, and verdicts from other programs. run_tool
 * collects the child's output and exit status, and helpers such as after_banner and summary_of
 * then cut that text into comparable pieces. Most shell work goes through shell, which yields an
 * exit status, or capture, which yields standard output. The judges and TempDir clean up through
 * destructors, so a scratch file or loop device must stay in scope until the last command using it
 * has finished.
 */
#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SECTRAIL_BIN
#error "SECTRAIL_BIN must name the tool's binary"
#endif

extern char** environ;

// Writes all of data to fd; false when the reader has gone.
static bool write_all(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        // A signal that arrives before anything is written gives EINTR, which says nothing about
        // the reader, so the same bytes are tried again.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        // write may take only part of a large buffer when fd is a pipe, so the loop goes on from
        // the first byte not taken.
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

static RunResult run_once(const std::vector<std::string>& args, const RunOptions& options);

// The second run's result is returned whatever it is. Output sent to a file or to stdout_fd leaves
// r.out or r.err empty however much the tool wrote, so silence proves nothing there and such runs
// are not repeated.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options)
{
    RunResult r = run_once(args, options);
    // Now and then wine fails to start a program: it prints nothing, not even the banner that the
    // tool prints first, and fails. Such a run is tried once more (a feeder sends its data again).
    if (under_wine() && r.status != 0 && r.out.empty() && r.err.empty() && options.stdout_path.empty() &&
        options.stdout_fd < 0 && options.stderr_path.empty())
        r = run_once(args, options);
    return r;
}

// Forks once, reads both output pipes until they reach their end, then reaps the child and joins
// the feeder. The argument and environment arrays are built before fork, so the child has nothing
// to allocate between fork and exec.
static RunResult run_once(const std::vector<std::string>& args, const RunOptions& options)
{
    // O_CLOEXEC makes exec close every pipe end that dup2 has not copied to 0, 1 or 2. Without it
    // the tool would hold the write end of its own input and never see that input end.
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (options.feeder && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    // The extra entries replace inherited ones of the same name. Wine's debugging messages
    // would mix with the tool's standard error.
    std::vector<std::string> env_store = options.env;
    if (under_wine() && std::getenv("WINEDEBUG") == nullptr)
        env_store.push_back("WINEDEBUG=-all");
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // The name keeps its '=', so a given "LANG=C" drops an inherited "LANG=de_DE" but leaves
        // "LANGUAGE=de" alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                    [&](const std::string& x) { return x.rfind(name, 0) == 0; });
        if (!replaced)
            env_store.push_back(entry);
    }
    std::vector<char*> envp;
    // envp and argv point into the strings of env_store and argv_store, so neither store may
    // change from here until exec.
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{SECTRAIL_BIN};
    if (under_wine())
        argv_store = {"wine", std::getenv("SECTRAIL_WINE_EXE")};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        int in = in_pipe[0];
        // The files are opened before chdir, so relative paths for standard input, output and
        // error count from the parent's working directory and not from options.cwd.
        if (!options.feeder)
            in = open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
        const int mode = O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC);
        int out = options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], err = err_pipe[1];
        if (!options.stdout_path.empty())
            out = open(options.stdout_path.c_str(), mode, 0644);
        if (!options.stderr_path.empty())
            err = open(options.stderr_path.c_str(), mode, 0644);
        // The child leaves by _exit, which neither flushes the stdio buffers copied from the
        // parent nor runs its exit handlers. The caller sees a failed setup as status 127, the
        // same as a failed exec.
        if (in < 0 || out < 0 || err < 0 || (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0))
            _exit(127);
        // The new program inherits the file position, so it starts reading at this offset. A pipe
        // can't seek, so an offset together with a feeder ends in status 127.
        if (options.stdin_offset != 0 && lseek(in, static_cast<off_t>(options.stdin_offset), SEEK_SET) < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Closing comes after the dup2 calls, so the list may name 0, 1 or 2 and the tool then
        // starts without that stream.
        for (int fd : options.closed)
            close(fd);
        // An ignored signal stays ignored across exec, and chunked_feeder ignores SIGPIPE for the
        // whole test process. Without this reset the tool would inherit that.
        signal(SIGPIPE, SIG_DFL);
        // "wine" is a bare name and needs the PATH search of execvpe, while SECTRAIL_BIN is run as
        // the path it is.
        if (under_wine())
            execvpe(argv[0], argv.data(), envp.data());
        else
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends: while one is open, read never reports
    // the end and the loop below never finishes.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::thread feeder;
    if (options.feeder) {
        // Only the child may hold the read end, so that a write fails once the child is gone
        // instead of blocking on a full pipe. The feeder gets the write end and has to close it,
        // as chunked_feeder does, or a tool that reads to the end of its input waits forever.
        close(in_pipe[0]);
        feeder = std::thread(options.feeder, pid, in_pipe[1]);
    }

    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.kill_after_ms);
    bool killed = false;
    // Both pipes are read in one loop because a child that fills one while the parent waits on the
    // other would block. The loop ends when both have reached their end, not when the child exits.
    while (open_fds > 0) {
        int wait_ms = -1;
        // kill_after_ms of 0 or less sets no limit, and poll then waits without a timeout. After
        // the kill the wait is unlimited again, and what is left in the pipes is still read.
        if (options.kill_after_ms > 0 && !killed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = static_cast<int>(left.count());
            }
        }
        const int ready = poll(fds, 2, wait_ms);
        // A timeout only leads back to the top, where the deadline is checked again and the kill
        // is sent.
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included, because data may still lie in the
            // pipe and only a read of 0 bytes marks its end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[65536];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
                // The callback gets all standard output so far, not just the new chunk. It runs
                // inside this loop, so no pipe is drained until it returns.
                if (i == 0 && options.on_output)
                    options.on_output(result.out);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop
                // while the other one is still open.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The join comes after the child is reaped: a feeder still blocked in write fails once the
    // last reader is gone and can then return.
    if (feeder.joinable())
        feeder.join();
    // Death by a signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (under_wine() && !options.raw) {
        for (std::string* text : sinks)
            *text = lf_lines(std::move(*text));
    }
    return result;
}

// Only the '\r' of a pair goes, so a lone one stays, such as that of "\rChecked ", which
// summary_of looks for. The search starts from the front each time, so "\r\r\n" first becomes
// "\r\n" and then "\n".
std::string lf_lines(std::string text)
{
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// A variable that is set but empty counts as not set.
bool under_wine()
{
    const char* exe = std::getenv("SECTRAIL_WINE_EXE");
    return exe != nullptr && *exe != '\0';
}

// The name goes into the command line unquoted, so it must be a plain command name.
bool installed(const std::string& program)
{
    return shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Returns the reason why a test can't run here, or "" when it can. A null not_on_wine means that
// wine is no obstacle, and the wine reason goes before a missing sgdisk.
std::string cannot_run(const char* not_on_wine, bool gpt)
{
    if (not_on_wine != nullptr && under_wine())
        return std::string("not under wine: ") + not_on_wine;
    if (gpt && !installed("sgdisk"))
        return "sgdisk is not installed (package gdisk)";
    return "";
}

// Only a text that equals a table entry as a whole is translated; any other comes back unchanged,
// even under wine.
std::string system_text(const std::string& linux_text)
{
    if (!under_wine())
        return linux_text;
    static const std::pair<const char*, const char*> texts[] = {
        {"No such file or directory", "File not found."},
    };
    for (const auto& [from, to] : texts)
        if (linux_text == from)
            return to;
    return linux_text;
}

// fs matters only when the space starts inside the partition. For 2, true, "ext4" and no cut, the
// line ends in "starts inside partition 2; partition 2's ext4 file system may need shrinking
// before a cut image is used as a file".
std::string start_warning(int number, bool inside, const std::string& fs, bool cut)
{
    const std::string part = "partition " + std::to_string(number);
    std::string line = " - Warning: the empty space starts " + std::string(inside ? "inside " : "before ") + part;
    if (cut)
        line += "; the cut keeps it whole";
    if (inside && !fs.empty())
        line += cut ? ", and shrinking " + part + "'s " + fs + " file system first would let it cut more"
                    : "; " + part + "'s " + fs + " file system may need shrinking before a cut image is used as a file";
    return line + "\n";
}

std::string past_partitions(const std::string& bytes)
{
    return " - Warning: " + bytes + " bytes of data lie past the partitions' end; -cut and -out keep them\n";
}

// The chunk sizes are used in turn, over and over, and an empty list sends everything at once. Ten
// bytes with sizes {3, 0} go out as 3, 1, 3, 1 and 2. The returned function owns its data, so it
// can outlive this call.
std::function<void(pid_t, int)> chunked_feeder(std::string data, std::vector<std::size_t> chunks,
                                               int pause_every, int delay_ms)
{
    return [data = std::move(data), chunks = std::move(chunks), pause_every, delay_ms](pid_t, int fd) {
        // With SIGPIPE ignored, writing to a tool that stopped reading fails with EPIPE and ends
        // the loop, instead of killing the test program.
        signal(SIGPIPE, SIG_IGN);
        std::size_t pos = 0, turn = 0;
        while (pos < data.size()) {
            std::size_t n = chunks.empty() ? data.size() : chunks[turn % chunks.size()];
            // A size of 0 counts as 1, since pos would otherwise never move, and the last chunk is
            // cut to what is left.
            n = std::min(n == 0 ? 1 : n, data.size() - pos);
            if (!write_all(fd, data.data() + pos, n))
                break;
            pos += n;
            ++turn;
            if (pause_every > 0 && turn % static_cast<std::size_t>(pause_every) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
        close(fd);
    };
}

std::vector<std::string> fault_env(std::vector<std::string> settings)
{
    settings.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
    // A sanitized tool would refuse to start with the shim loaded ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // run_once drops the inherited ASAN_OPTIONS in favour of this entry, so the inherited value
    // has to be carried over: "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
    return settings;
}

// Drops the first line and masks the speeds, which differ from run to run: "at (35 MB/s) done"
// becomes "at (# MB/s) done". Output without a newline gives "".
std::string after_banner(const std::string& out)
{
    std::size_t nl = out.find('\n');
    const std::string text = nl == std::string::npos ? std::string() : out.substr(nl + 1);
    std::string masked;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find(" MB/s)", from)) != std::string::npos; from = end + 6) {
        std::size_t open = text.rfind('(', end);
        // A '(' before from belongs to text already copied, so this speed has no bracket of its
        // own and its text is kept as it is.
        if (open != std::string::npos && open >= from)
            masked.append(text, from, open + 1 - from).append("#");
        else
            masked.append(text, from, end - from);
        masked.append(" MB/s)");
    }
    return masked.append(text, from, std::string::npos);
}

// The piece runs from the last "\rChecked ", with its '\r', up to but not including the newline,
// or to the end of the text when no newline follows.
std::string summary_of(const std::string& out)
{
    const std::size_t at = out.rfind("\rChecked ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// Finds the same last "\rChecked " as summary_of and removes just that piece, so the newline after
// it stays.
std::string without_summary(const std::string& out)
{
    const std::size_t at = out.rfind("\rChecked ");
    return at == std::string::npos ? out : out.substr(0, at) + out.substr(at + summary_of(out).size());
}

TempDir::TempDir(const std::string& parent)
{
    std::string templ = parent + "/sectrail-test-XXXXXX";
    // mkdtemp replaces the X's in templ itself, which then holds the name of the new folder.
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp in " + parent);
    dir_ = templ;
}

// Removes the folder with all that tests left in it. The name stands in single quotes, so parent
// must not contain one.
TempDir::~TempDir()
{
    shell("rm -rf '" + dir_ + "'");
}

std::string TempDir::path(const std::string& name) const
{
    return dir_ + "/" + name;
}

std::string test_build_folder()
{
    return SECTRAIL_TEST_DIR;
}

// Runs the command when the object goes out of scope, on early returns too, and ignores its exit
// status.
Undo::~Undo()
{
    shell(command_ + " 2>/dev/null");
}

// Returns the device's name, which the caller must detach, or "" on failure. Empty output survives
// the trimming because npos + 1 wraps to 0, and the prefix test turns anything that is not a loop
// device into "".
std::string attach_loop(const std::string& path, const std::string& options)
{
    std::string device = capture("losetup " + options + " -f --show '" + path + "' 2>/dev/null");
    device.erase(device.find_last_not_of('\n') + 1);
    return device.rfind("/dev/loop", 0) == 0 ? device : "";
}

std::string detach_loop_command(const std::string& device)
{
    return "losetup -d '" + device + "'";
}

// ftruncate alone leaves a file of holes that reads as zeros, while dense writes those zeros out.
// The single bytes must come after that, or the zeros would overwrite them.
std::string make_image(const std::string& path, std::uint64_t size, const Bytes& bytes, bool dense)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("make_image " + path);
    if (dense) {
        static const char zeros[65536] = {};
        for (std::uint64_t at = 0; at < size; at += sizeof zeros) {
            // The last piece is shortened so that the file keeps its size: 100000 bytes are
            // written as 65536 and 34464.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, size - at));
            if (pwrite(fd, zeros, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                throw std::runtime_error("make_image zeros " + path);
        }
    }
    for (const auto& [offset, byte] : bytes)
        if (pwrite(fd, &byte, 1, static_cast<off_t>(offset)) != 1)
            throw std::runtime_error("make_image write " + path);
    close(fd);
    return path;
}

// Overwrites bytes in place and leaves the rest as it is. The file must exist, since it is opened
// without O_CREAT, and a short write throws as well.
void write_at(const std::string& path, std::uint64_t offset, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write_at " + path);
    close(fd);
}

// A file that can't be opened gives "<missing>", so a test can tell it from an empty file, which
// gives "".
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string with_commas(std::uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come are a multiple of three: 1234567 gets one
        // before index 1, with six left, and one before index 4, with three left, giving
        // 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Returns the exit status, or -1 when the command did not end by exiting.
int shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each entry holds a name ending, a command that decompresses to standard output and one that only
// tests the file.
const Format FORMATS[3] = {{".gz", "gzip -dc", "gzip -t"}, {".xz", "xz -dc", "xz -t"}, {".zst", "zstd -dcq", "zstd -tq"}};

// The format of the file at path, by its name's ending.
static const Format& format_of(const std::string& path)
{
    for (const Format& f : FORMATS)
        if (path.size() >= std::strlen(f.ext) && path.compare(path.size() - std::strlen(f.ext), std::string::npos, f.ext) == 0)
            return f;
    // A name with none of the endings is treated as gzip.
    return FORMATS[0];
}

// capture drops the exit status, so a failing command adds a marker line to its output. When that
// line ends the text, whatever was decompressed before it is discarded and only "<failed>" is
// returned.
std::string decompressed(const std::string& path)
{
    const std::string out = capture(std::string(format_of(path).decompress) + " '" + path + "' || echo '<failed>'");
    return out.size() >= 9 && out.compare(out.size() - 9, 9, "<failed>\n") == 0 ? "<failed>" : out;
}

bool compressed_whole(const std::string& path)
{
    return shell(std::string(format_of(path).test) + " '" + path + "' 2>/dev/null") == 0;
}

// Asks each format's own tool for the uncompressed length and cuts the number out of its listing.
// Empty output or anything but digits and newlines gives -1.
std::int64_t listed_length(const std::string& path)
{
    const std::string ext = format_of(path).ext, quoted = "'" + path + "'";
    const std::string listed = capture(ext == ".gz"   ? "gzip -l " + quoted + " 2>/dev/null | awk 'NR == 2 { print $2 }'"
                                       : ext == ".xz" ? "xz -l --robot " + quoted + " 2>/dev/null | awk -F '\\t' '$1 == \"totals\" { print $5 }'"
                                                      : "zstd -lv " + quoted + " 2>/dev/null | sed -n 's/^Decompressed Size: .* (\\([0-9]*\\) B)$/\\1/p'");
    if (listed.empty() || listed.find_first_not_of("0123456789\n") != std::string::npos)
        return -1;
    return std::stoll(listed);
}

// A folder that can't be opened gives an empty set, just as an empty folder does.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Returns standard output only, with zero bytes kept. The exit status is lost, so callers that
// need it let the command echo it, and standard error must be redirected by the command itself.
std::string capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<popen failed>";
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

// A scratch file name, made empty; "" when none can be made.
static std::string scratch_file()
{
    char path[] = "/tmp/sectrail-judge-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

// The disk that a judge reads for image, whose sectors are unit bytes: the image itself for 512,
// else a read-only loop device of that sector size, which *detach then detaches; "" when none
// can be set up.
static std::string judged_disk(const std::string& image, std::uint64_t unit, std::optional<Undo>* detach)
{
    if (unit == 512)
        return image;
    const std::string disk = attach_loop(image, "-r --sector-size " + std::to_string(unit));
    // The undo is set only after a successful attach, so there is nothing to detach for 512-byte
    // sectors or after a failure. It lives in the caller, which keeps the device until its judge
    // has run.
    if (!disk.empty())
        detach->emplace(detach_loop_command(disk));
    return disk;
}

// The failure of a judge that found no loop device for image's sectors of unit bytes.
static testing::AssertionResult no_loop_device(const std::string& image, std::uint64_t unit)
{
    return testing::AssertionFailure() << "no loop device with " << unit << "-byte sectors can be set up for "
                                       << image;
}

testing::AssertionResult sgdisk_verifies(const std::string& image, std::uint64_t lba)
{
    std::optional<Undo> detach;
    const std::string disk = judged_disk(image, lba, &detach);
    if (disk.empty())
        return no_loop_device(image, lba);
    const std::string err_path = scratch_file();
    if (err_path.empty())
        return testing::AssertionFailure() << "mkstemp";
    const std::string out = capture("sgdisk -v '" + disk + "' 2>'" + err_path + "'");
    const std::string err = read_file(err_path);
    unlink(err_path.c_str());
    static const char* const faults[] = {"ERROR", "corrupt", "don't match", "Problem", "too big", "invalid",
                                         "Identified"};
    // The exit status is not consulted: the good phrase must be on standard output, and none of
    // the fault words may be on either stream, so a complaint beside "No problems found" still
    // fails the image.
    bool valid = out.find("No problems found") != std::string::npos;
    for (const char* word : faults)
        valid = valid && out.find(word) == std::string::npos && err.find(word) == std::string::npos;
    if (valid)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "sgdisk -v " << disk << " standard output:\n"
                                       << out << "standard error:\n"
                                       << err;
}

testing::AssertionResult sfdisk_verifies(const std::string& image, std::uint64_t unit)
{
    std::optional<Undo> detach;
    const std::string disk = judged_disk(image, unit, &detach);
    if (disk.empty())
        return no_loop_device(image, unit);
    const std::string said = capture("sfdisk -V '" + disk + "' 2>&1");
    // Here too the good phrase is not enough, as any of the three complaints beside it fails the
    // image.
    bool valid = said.find("No errors detected") != std::string::npos;
    for (const char* word : {"greater than the maximum", "exceeds", "overlap"})
        valid = valid && said.find(word) == std::string::npos;
    if (valid)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "sfdisk -V " << disk << ":\n" << said;
}

// Copies the image's bytes [offset, offset + bytes) (UINT64_MAX: to its end), as far as the
// image holds them, into a scratch file and returns its name ("" when it can't).
static std::string extract(const std::string& image, std::uint64_t offset, std::uint64_t bytes)
{
    const std::string part = scratch_file();
    const std::string count = bytes == UINT64_MAX ? "" : " count=" + std::to_string(bytes);
    // The two iflag settings make skip and count mean bytes, so any offset works while dd still
    // copies in large blocks.
    if (part.empty() || shell("dd if='" + image + "' of='" + part + "' bs=65536 iflag=skip_bytes,count_bytes skip=" +
                              std::to_string(offset) + count + " status=none") != 0)
        return "";
    return part;
}

// Two things must hold: e2fsck exits with status 0, and the copied bytes are at least as many as
// the superblock counts. With 2560 blocks of 4096 bytes, 10485760 bytes must be there.
testing::AssertionResult e2fsck_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes)
{
    const std::string part = extract(image, offset, bytes);
    if (part.empty())
        return testing::AssertionFailure() << "can't copy the file system out of " << image;
    Undo remove("rm -f '" + part + "'");
    const std::string said = capture("e2fsck -fn '" + part + "' 2>&1; echo \"status $?\"");
    const std::string head = capture("dumpe2fs -h '" + part + "' 2>/dev/null");
    // Takes the first number after the label, or 0 when the label is absent. That makes needs 0,
    // which is judged a failure below.
    const auto field = [&head](const std::string& name) -> std::uint64_t {
        const std::size_t at = head.find(name + ":");
        return at == std::string::npos ? 0 : std::stoull(head.substr(head.find_first_of("0123456789", at)));
    };
    const std::uint64_t needs = field("Block count") * field("Block size");
    struct stat sb;
    const std::uint64_t has = stat(part.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
    if (said.find("status 0\n") == std::string::npos || needs == 0 || has < needs)
        return testing::AssertionFailure() << "e2fsck -fn at byte " << offset << " of " << image << " (" << has
                                           << " bytes at hand, the superblock counts " << needs << "):\n"
                                           << said;
    return testing::AssertionSuccess();
}

// The judge named tool ("fsck.fat", "fsck.exfat") run with -n on the image's bytes [offset,
// offset + bytes): it exits with status 0.
static testing::AssertionResult fsck_n_verifies(const char* tool, const std::string& image, std::uint64_t offset,
                                                std::uint64_t bytes)
{
    const std::string part = extract(image, offset, bytes);
    if (part.empty())
        return testing::AssertionFailure() << "can't copy the file system out of " << image;
    Undo remove("rm -f '" + part + "'");
    const std::string said = capture(std::string(tool) + " -n '" + part + "' 2>&1; echo \"status $?\"");
    if (said.find("status 0\n") == std::string::npos)
        return testing::AssertionFailure() << tool << " -n at byte " << offset << " of " << image << ":\n" << said;
    return testing::AssertionSuccess();
}

testing::AssertionResult fsck_fat_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes)
{
    return fsck_n_verifies("fsck.fat", image, offset, bytes);
}

testing::AssertionResult fsck_exfat_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes)
{
    return fsck_n_verifies("fsck.exfat", image, offset, bytes);
}

// Works out the expected line from what blkid, dumpe2fs, mdir or the swap header say about the
// data at offset. A number of 0 means there is no partition to name, so the text says "the"
// instead of "partition 2's".
std::string free_space_line(const std::string& path, int number, std::uint64_t offset)
{
    const std::string at = std::to_string(offset);
    const std::string probe = capture("blkid -p -O " + at + " -o export '" + path + "' 2>/dev/null");
    // Returns the rest of the line after key. The keys begin with a newline so that "TYPE="
    // matches only at the start of a line and not inside "PTTYPE=".
    const auto field = [](const std::string& text, const std::string& key) {
        const std::size_t p = text.find(key);
        return p == std::string::npos ? std::string()
                                       : text.substr(p + key.size(), text.find('\n', p + key.size()) - p - key.size());
    };
    const std::string type = field(probe, "\nTYPE="), version = field(probe, "\nVERSION=");
    const std::string whose = number == 0 ? "the " : "partition " + std::to_string(number) + "'s ";
    std::uint64_t bytes = 0;
    std::string kind;
    if (type == "ext2" || type == "ext3" || type == "ext4") {
        const std::string head = capture("dumpe2fs -h '" + path + "?offset=" + at + "' 2>/dev/null");
        const std::string free_blocks = field(head, "\nFree blocks:"), block = field(head, "\nBlock size:");
        bytes = std::stoull(free_blocks) * std::stoull(block);
        kind = type;
    } else if (type == "vfat") {
        std::string said = capture("mdir -i '" + path + "@@" + at + "' :: 2>/dev/null | grep 'bytes free'");
        // mdir groups its digits with spaces. Without them "1 234 567 bytes free" reads
        // "1234567bytesfree", and std::stoull stops at the first letter.
        said.erase(std::remove(said.begin(), said.end(), ' '), said.end());
        bytes = std::stoull(said);
        kind = version == "FAT32" ? "FAT32" : version == "FAT12" ? "FAT12" : "FAT16";
    } else if (type == "swap") {
        // Reads four bytes at 1028 past offset as one unsigned number and multiplies it by 4096,
        // so 256 there is printed as 1,048,576 bytes.
        const std::string pages = capture("dd if='" + path + "' bs=1 skip=$((" + at +
                                          " + 1028)) count=4 status=none | od -An -tu4");
        return " - Contents of " + (number == 0 ? std::string("the swap area") : whose + "swap area") +
               " left out: " + with_commas(std::stoull(pages) * 4096) + " bytes\n";
    } else {
        // Any other type, or none found, has no such line.
        return "";
    }
    return " - Free space of " + whose + kind + " file system left out: " + with_commas(bytes) + " bytes\n";
}

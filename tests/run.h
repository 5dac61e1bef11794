// Runs the built tool as a whole process and collects what it printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    std::string out;  // everything on the standard output
    std::string err;  // everything on the standard error
    int status = -1;  // exit status, or 128 + the signal that killed it
};

struct RunOptions {
    // Standard input: a file to redirect from, or, when empty, /dev/null unless a feeder is set.
    std::string stdin_path;
    // Writes the standard input through a pipe: gets the child's pid and the pipe's writing end,
    // which it must close. Runs on its own thread while the output is collected.
    std::function<void(pid_t, int)> feeder;
    // Extra environment entries, "NAME=value".
    std::vector<std::string> env;
    // Standard output: a file to redirect to instead of collecting it, when not empty.
    std::string stdout_path;
    // Standard output: this descriptor (a terminal's side, say) instead of collecting it, when
    // not -1. It stays open in the caller.
    int stdout_fd = -1;
    // Standard error: a file to redirect to instead of collecting it, when not empty.
    std::string stderr_path;
    // The files above are appended to (as ">>" does) instead of emptied first.
    bool append = false;
    // Keeps the collected bytes as they came: no translation of wine's CR LF line ends.
    bool raw = false;
    // Called with the standard output collected so far each time more of it arrives, on the
    // thread that collects it.
    std::function<void(const std::string&)> on_output;
    // Working folder of the child, when not empty.
    std::string cwd;
    // Where the standard input stands when the tool starts (a file given by stdin_path).
    std::uint64_t stdin_offset = 0;
    // Descriptors (0, 1, 2) closed when the tool starts.
    std::vector<int> closed;
    // When not 0: the tool is killed (SIGKILL, status 137) if it still runs after this many
    // milliseconds, so that a run that would never end fails instead of hanging.
    int kill_after_ms = 0;
};

// Runs the tool with args (not counting the program's name): the Linux build, or the Windows
// build through wine when SECTRAIL_WINE_EXE names it. Wine's CR LF line ends are turned into LF
// unless options.raw.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// text with every CR that comes before an LF removed, as run_tool does with wine's output.
std::string lf_lines(std::string text);

// True when the tool under test is the Windows build, run through wine.
bool under_wine();

// True when program is on the PATH.
bool installed(const std::string& program);

// Why a test can't run here, "" when it can: under wine when it can't run there (not_on_wine
// says why; nullptr: it can), without sgdisk when it makes a GPT (gpt).
std::string cannot_run(const char* not_on_wine, bool gpt);

// The text that the tool under test prints for a system error, given the Linux text.
std::string system_text(const std::string& linux_text);

// The report's warning that the empty space starts inside partition number (before it, when
// inside is false), naming the file system fs at its start ("" when none is known to the tool);
// cut: as -cut and -out say it.
std::string start_warning(int number, bool inside, const std::string& fs, bool cut);

// The report's warning of bytes (as printed, with separators) of data past the partitions' end.
std::string past_partitions(const std::string& bytes);

// A feeder that writes data in chunks of the given sizes, in turn, pausing delay_ms after
// every pause_every chunks (0: never).
std::function<void(pid_t, int)> chunked_feeder(std::string data, std::vector<std::size_t> chunks,
                                               int pause_every = 0, int delay_ms = 0);

// Environment entries that preload the read-fault shim (see fault_shim.cpp) with settings.
std::vector<std::string> fault_env(std::vector<std::string> settings);

// The output without the banner line, and with every speed shown as "#".
std::string after_banner(const std::string& out);

// The last progress line of the output ("\rChecked ..." up to its line end), the summary of a
// run; empty when there is none.
std::string summary_of(const std::string& out);

// The output without that line.
std::string without_summary(const std::string& out);

// A scratch folder, removed with its files at the end of the test.
class TempDir {
public:
    // Made in parent: /tmp, or the tests' build folder (test_build_folder) where a disk's file
    // system is needed.
    explicit TempDir(const std::string& parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Path of name inside the folder.
    std::string path(const std::string& name) const;

private:
    std::string dir_;
};

// The tests' folder in the build tree: on the build's file system, which, unlike a tmpfs, has
// every file attribute.
std::string test_build_folder();

// Runs a shell command when it goes out of scope, so that a set-up (a mount, a file attribute,
// a loop device) is undone even when the test fails.
class Undo {
public:
    explicit Undo(std::string command) : command_(std::move(command)) {}
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

private:
    std::string command_;
};

// Sets up a loop device over the file at path with losetup's options (read-only by default) and
// returns its path, or "" when none can be set up (it needs root). The caller detaches it
// (detach_loop_command).
std::string attach_loop(const std::string& path, const std::string& options = "-r");

// The shell command that detaches the loop device at device.
std::string detach_loop_command(const std::string& device);

// Bytes to place in an image: (offset, value).
using Bytes = std::vector<std::pair<std::uint64_t, unsigned char>>;

// Creates (or empties) a file of size bytes, then writes each of bytes into it. The zeros are
// a hole throughout unless dense, when they are written out. Returns the path.
std::string make_image(const std::string& path, std::uint64_t size, const Bytes& bytes = {},
                       bool dense = false);

// Writes data at offset into the file at path, which must exist.
void write_at(const std::string& path, std::uint64_t offset, const std::string& data);

// The file's whole content; "<missing>" when it can't be read.
std::string read_file(const std::string& path);

// n in decimal with a comma between groups of three digits, as the tool prints byte counts.
std::string with_commas(std::uint64_t n);

// Runs a shell command and returns its exit status.
int shell(const std::string& command);

// The names in the folder dir (without "." and "..").
std::set<std::string> names_in(const std::string& dir);

// The compressed formats of -out: a name's ending, and the tools that decompress and test it.
struct Format {
    const char* ext;         // ".gz", ".xz", ".zst"
    const char* decompress;  // writes the bytes on its standard output
    const char* test;        // exits with 0 when the file is whole
};
extern const Format FORMATS[3];

// The bytes that the compressed file at path decompresses to with the tool of its format, or
// "<failed>" when the tool fails; and whether the tool's test finds it whole.
std::string decompressed(const std::string& path);
bool compressed_whole(const std::string& path);

// The bytes that the compressed file at path holds, as its format's lister gives them (`gzip -l`,
// which counts them modulo 2^32; `zstd -lv`; `xz -l --robot`), or -1 when it gives none.
std::int64_t listed_length(const std::string& path);

// What a shell command prints on its standard output.
std::string capture(const std::string& command);

// The judge of a GPT: `sgdisk -v` on the image (LBAs of lba bytes; other than 512 through a loop
// device of that sector size) says "No problems found" on its standard output, and neither of
// its streams names a fault ("ERROR", "corrupt", "don't match", "Problem", "too big", "invalid",
// "Identified"). sgdisk prints "No problems found" even when its standard error says that the
// backup header is damaged, so both are looked at. A failure shows both streams.
testing::AssertionResult sgdisk_verifies(const std::string& image, std::uint64_t lba = 512);

// The judge of an MBR: `sfdisk -V` on the image (sectors of unit bytes; other than 512 through a
// loop device of that sector size) says "No errors detected", and neither of its streams says
// that the partitions don't fit ("greater than the maximum", "exceeds", "overlap"). sfdisk
// exits with 0 even then, so its words are looked at.
testing::AssertionResult sfdisk_verifies(const std::string& image, std::uint64_t unit = 512);

// The judge of an ext2/3/4 file system at byte offset of the image, in a partition of bytes
// bytes (cut short where the image ends; UINT64_MAX: the image's rest): `e2fsck -fn` finds nothing wrong, and the bytes at hand
// hold the whole file system as its superblock counts it.
testing::AssertionResult e2fsck_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes);

// The judge of a FAT file system at byte offset of the image, in a partition of bytes bytes
// (as for e2fsck_verifies): `fsck.fat -n` finds nothing wrong.
testing::AssertionResult fsck_fat_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes);

// The judge of an exFAT file system, as for fsck_fat_verifies: `fsck.exfat -n` finds nothing wrong.
testing::AssertionResult fsck_exfat_verifies(const std::string& image, std::uint64_t offset, std::uint64_t bytes);

// The line that -zerofree prints for the file system of partition number (0: without a table) at
// byte offset of the image at path, from judges of their own: blkid for its kind, dumpe2fs's free
// blocks for ext, mdir's bytes free for FAT, a swap area's pages past the first; "" for another
// kind.
std::string free_space_line(const std::string& path, int number, std::uint64_t offset);

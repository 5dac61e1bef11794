// The platform layer on Windows: handles, positioned ReadFile, allocated ranges, console control
// events. Paths are UTF-8 inside the tool and wide at the system's calls.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#include <winioctl.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstring>

#include "options.h"
#include "platform.h"
#include "winread.h"

static_assert(WIN_ERROR_HANDLE_EOF == ERROR_HANDLE_EOF && WIN_ERROR_BROKEN_PIPE == ERROR_BROKEN_PIPE,
              "winread.h's error codes are Windows' own");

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

// The error code of the last failed system call.
static int last_error()
{
    return -static_cast<int>(GetLastError());
}

const char* error_text(int err)
{
    if (err >= 0)
        return std::strerror(err);
    static char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(-err), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    if (n == 0)
        return "Unknown error";
    text[n] = '\0';
    return text;
}

int last_errno()
{
    return errno;
}

std::int64_t clock_ms()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

void guard_standard_streams()
{
    // The C runtime keeps descriptors 0, 1 and 2 for the standard streams, open or not.
}

void console_setup()
{
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdin), _O_BINARY);
}

int terminal_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

char** utf8_arguments(int argc, char** argv)
{
    // The UTF-8 of the command line (32767 UTF-16 units at most: 3 bytes each at most, and a
    // NUL for each argument) and its pointers, made once at start-up and kept for the whole run.
    static char text[4 * 32768];
    static char* args[32768 / 2 + 1];
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    bool ok = wide != nullptr && count == argc && count < static_cast<int>(sizeof args / sizeof *args);
    std::size_t used = 0;
    for (int i = 0; ok && i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text + used, static_cast<int>(sizeof text - used),
                                          nullptr, nullptr);
        ok = n > 0;
        args[i] = text + used;
        used += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (wide != nullptr)
        LocalFree(wide);
    if (!ok)
        return argv;
    args[count] = nullptr;
    return args;
}

// path as a wide string, in a buffer that the next call reuses; nullptr when it can't be.
static const wchar_t* wide_path(const char* path, wchar_t (&out)[32768])
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, 32768) == 0)
        return nullptr;
    return out;
}

// True for a path of the device namespace: \\.\PhysicalDrive2, \\.\E:
static bool device_path(const char* path)
{
    return std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "//./", 4) == 0;
}

static std::uint64_t join(DWORD high, DWORD low)
{
    return static_cast<std::uint64_t>(high) << 32 | low;
}

// Size and modification time of the open file h, and its attributes where they can be asked
// (0 where not, as for wine's standard input); false when the size or time can't be asked.
static bool stamp_of(HANDLE h, FileStamp* stamp, DWORD* attributes)
{
    LARGE_INTEGER size;
    FILETIME written;
    if (!GetFileSizeEx(h, &size) || !GetFileTime(h, nullptr, nullptr, &written))
        return false;
    stamp->size = static_cast<std::uint64_t>(size.QuadPart);
    stamp->mtime_ns = static_cast<std::int64_t>(join(written.dwHighDateTime, written.dwLowDateTime)) * 100;
    if (attributes != nullptr) {
        BY_HANDLE_FILE_INFORMATION info;
        *attributes = GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : 0;
    }
    return true;
}

// Capacity in bytes of the disk or volume h, and its sector size; false when it is none.
static bool disk_size(HANDLE h, std::uint64_t* size, std::uint64_t* sector)
{
    GET_LENGTH_INFORMATION length;
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
        return false;
    *size = static_cast<std::uint64_t>(length.Length.QuadPart);
    DISK_GEOMETRY geometry;
    *sector = 512;
    if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got, nullptr) &&
        geometry.BytesPerSector != 0)
        *sector = geometry.BytesPerSector;
    return true;
}

// Where the file h stands.
static std::uint64_t position_of(HANDLE h)
{
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, &at, FILE_CURRENT) && at.QuadPart > 0 ? static_cast<std::uint64_t>(at.QuadPart)
                                                                            : 0;
}

static bool identity_of(HANDLE h, DWORD* volume, std::uint64_t* index);

int image_open(const char* path, ImageFile* image)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_stdin) {
        static wchar_t wide[32768];
        if (wide_path(path, wide) == nullptr)
            return -ERROR_INVALID_NAME;
        DWORD flags = device_path(path) ? 0 : FILE_FLAG_SEQUENTIAL_SCAN;
        h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return last_error();
    } else if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return -ERROR_INVALID_HANDLE;
    }
    image->handle = reinterpret_cast<std::intptr_t>(h);
    image->owned = !is_stdin;
    image->kind = InputKind::stream;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return 0;

    std::uint64_t size = 0, sector = 1;
    DWORD attributes = 0;
    if (disk_size(h, &size, &sector)) {
        image->kind = InputKind::device;
        image->align = sector;
    } else if (stamp_of(h, &image->stamp, &attributes)) {
        image->kind = InputKind::regular;
        size = image->stamp.size;
        image->sparse = (attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
        DWORD volume = 0;
        if (identity_of(h, &volume, &image->id.index))
            image->id.volume = volume;
    } else {
        int err = last_error();
        image_close(*image);
        return err;
    }
    image->base = is_stdin ? position_of(h) : 0;
    image->size = size > image->base ? size - image->base : 0;
    return 0;
}

void image_close(ImageFile& image)
{
    if (image.owned && image.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(image.handle));
    image.handle = -1;
}

std::int64_t image_read(ImageFile& image, unsigned char* buf, std::size_t n, std::uint64_t off, int* err)
{
    HANDLE h = reinterpret_cast<HANDLE>(image.handle);
    const bool in_order = image.kind == InputKind::stream;
    const bool pipe = in_order && GetFileType(h) == FILE_TYPE_PIPE;
    DWORD waiting = 0;
    std::size_t got = 0;
    while (got < n) {
        if (stop_signal) {
            *err = -ERROR_OPERATION_ABORTED;
            return -1;
        }
        DWORD want = n - got > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - got);
        DWORD r = 0;
        OVERLAPPED at;
        std::memset(&at, 0, sizeof at);
        const std::uint64_t pos = image.base + off + got;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        const bool ok = ReadFile(h, buf + got, want, &r, in_order ? nullptr : &at) != FALSE;
        const DWORD e = ok ? 0 : GetLastError();
        // Nothing read from a pipe whose writer is still there passed on a write of nothing.
        const bool pipe_open = pipe && ok && r == 0 && PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr);
        const ReadOutcome outcome = windows_read_outcome(ok, r, e, pipe_open);
        if (outcome == ReadOutcome::end)
            break;
        if (outcome == ReadOutcome::error) {
            *err = -static_cast<int>(e);
            return -1;
        }
        got += r;
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t image_read_cached(ImageFile&, unsigned char*, std::size_t, std::uint64_t)
{
    return -1;  // Windows can't read only from its cache
}

DataMap image_find_data(ImageFile& image, std::uint64_t off, std::uint64_t* begin, std::uint64_t* end)
{
    HANDLE h = reinterpret_cast<HANDLE>(image.handle);
    FileStamp now;
    if (!stamp_of(h, &now, nullptr))
        return DataMap::unknown;
    const std::uint64_t from = image.base + off;
    if (from >= now.size) {
        *end = off;
        return DataMap::none;
    }
    FILE_ALLOCATED_RANGE_BUFFER query, range;
    query.FileOffset.QuadPart = static_cast<LONGLONG>(from);
    query.Length.QuadPart = static_cast<LONGLONG>(now.size - from);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range, sizeof range, &got,
                              nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA)
        return DataMap::unknown;
    if (got < sizeof range) {
        *end = now.size - image.base;
        return DataMap::none;
    }
    std::uint64_t b = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
    std::uint64_t e = b + static_cast<std::uint64_t>(range.Length.QuadPart);
    if (b < from)
        b = from;
    if (e <= b)
        return DataMap::unknown;
    *begin = b - image.base;
    *end = e - image.base;
    return DataMap::data;
}

void image_advise(ImageFile&, Advice, std::uint64_t, std::uint64_t)
{
    // Files are opened for sequential reading; Windows has no call to read ahead elsewhere.
}

bool image_unchanged(ImageFile& image)
{
    if (image.kind != InputKind::regular)
        return true;
    FileStamp now;
    if (!stamp_of(reinterpret_cast<HANDLE>(image.handle), &now, nullptr))
        return false;
    return now.size == image.stamp.size && now.mtime_ns == image.stamp.mtime_ns;
}

double dblFileSize(const char* path)
{
    if (std::strcmp(path, "-") == 0) {
        HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        LARGE_INTEGER size;
        if (h == nullptr || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
            return 0.0;
        std::uint64_t at = position_of(h), bytes = static_cast<std::uint64_t>(size.QuadPart);
        return bytes > at ? static_cast<double>(bytes - at) : 0.0;
    }
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return 0.0;
    if (device_path(path)) {
        HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 0.0;
        std::uint64_t size = 0, sector = 0;
        bool ok = disk_size(h, &size, &sector);
        CloseHandle(h);
        return ok ? static_cast<double>(size) : 0.0;
    }
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide, &entry);
    if (find == INVALID_HANDLE_VALUE)
        return 0.0;
    FindClose(find);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 0.0;
    return static_cast<double>(join(entry.nFileSizeHigh, entry.nFileSizeLow));
}

// Volume and file index of the open file h, which name it whatever path reached it.
static bool identity_of(HANDLE h, DWORD* volume, std::uint64_t* index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = join(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

// True when the image at image_path is the open file h.
static bool same_as_image(HANDLE h, const char* image_path)
{
    DWORD volume = 0, image_volume = 0;
    std::uint64_t index = 0, image_index = 0;
    if (!identity_of(h, &volume, &index))
        return false;
    if (std::strcmp(image_path, "-") == 0) {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        return in != nullptr && identity_of(in, &image_volume, &image_index) && volume == image_volume &&
               index == image_index;
    }
    static wchar_t wide[32768];
    if (wide_path(image_path, wide) == nullptr)
        return false;
    HANDLE img = CreateFileW(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (img == INVALID_HANDLE_VALUE)
        return false;
    bool same = identity_of(img, &image_volume, &image_index) && volume == image_volume && index == image_index;
    CloseHandle(img);
    return same;
}

// True when the standard handle which is the file on disk h, whatever path reached it.
static bool stream_is(DWORD which, HANDLE h)
{
    HANDLE stream = GetStdHandle(which);
    DWORD volume = 0, stream_volume = 0;
    std::uint64_t index = 0, stream_index = 0;
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) == FILE_TYPE_DISK &&
           identity_of(h, &volume, &index) && identity_of(stream, &stream_volume, &stream_index) &&
           volume == stream_volume && index == stream_index;
}

// Why the open file h can't be the result file for the image at image_path, or ok.
static ResultOpen result_clash(HANDLE h, const char* image_path)
{
    if (GetFileType(h) != FILE_TYPE_DISK)
        return ResultOpen::ok;
    if (same_as_image(h, image_path))
        return ResultOpen::is_image;
    if (stream_is(STD_OUTPUT_HANDLE, h))
        return ResultOpen::is_stdout;
    if (stream_is(STD_ERROR_HANDLE, h))
        return ResultOpen::is_stderr;
    return ResultOpen::ok;
}

// Why the existing file at the wide path wide can't be the result file, or ok (also when
// nothing is there). It is opened only to ask its identity, so this works for a file that can't
// be opened for writing, and nothing is written before the answer.
static ResultOpen path_clash(const wchar_t* wide, const char* image_path)
{
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ResultOpen::ok;
    ResultOpen clash = result_clash(h, image_path);
    CloseHandle(h);
    return clash;
}

ResultOpen result_open(const char* path, const char* image_path, std::FILE** file)
{
    if (device_path(path))
        return std::strcmp(path, image_path) == 0 ? ResultOpen::is_image : ResultOpen::is_device;
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return ResultOpen::failed;
    if (ResultOpen clash = path_clash(wide, image_path); clash != ResultOpen::ok)
        return clash;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool created = true;
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        created = false;
        h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            h = CreateFileW(wide, GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE)
        return ResultOpen::failed;
    auto give_up = [&](ResultOpen why) {
        CloseHandle(h);
        if (created)
            DeleteFileW(wide);
        return why;
    };
    if (ResultOpen clash = result_clash(h, image_path); clash != ResultOpen::ok)
        return give_up(clash);
    const bool regular = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER size;
    if (regular && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
        char text[24];
        DWORD n = 0;
        if (size.QuadPart > static_cast<LONGLONG>(sizeof text) - 1 || !ReadFile(h, text, sizeof text, &n, nullptr) ||
            n != size.QuadPart || !looks_like_result(text, n))
            return give_up(ResultOpen::holds_other);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
            return give_up(ResultOpen::failed);
    }
    int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        return give_up(ResultOpen::failed);
    *file = _fdopen(fd, "wb");
    if (*file == nullptr) {
        _close(fd);
        if (created)
            DeleteFileW(wide);
        return ResultOpen::failed;
    }
    return ResultOpen::ok;
}

int writer_open(const char* path, const ImageFile& image, ImageWriter* writer, WriterFile* found)
{
    *found = WriterFile::other;
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return -ERROR_INVALID_NAME;
    // Without sharing writes: another program that has the file open for writing makes the open
    // fail, and none can open it for writing while the writer is open.
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        *found = WriterFile::busy;
        return 0;
    }
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    FileStamp now;
    DWORD volume = 0;
    std::uint64_t index = 0;
    if (!stamp_of(h, &now, nullptr) || !identity_of(h, &volume, &index)) {
        int err = last_error();
        CloseHandle(h);
        return err;
    }
    if (GetFileType(h) == FILE_TYPE_DISK && volume == image.id.volume && index == image.id.index)
        *found = now.size == image.stamp.size && now.mtime_ns == image.stamp.mtime_ns ? WriterFile::same
                                                                                     : WriterFile::changed;
    if (*found != WriterFile::same) {
        CloseHandle(h);
        return 0;
    }
    writer->handle = reinterpret_cast<std::intptr_t>(h);
    writer->held = true;
    return 0;
}

OtherWriters image_other_writers(ImageFile&)
{
    return OtherWriters::unknown;  // the writer's open tells, by its sharing
}

int writer_state(ImageWriter& writer, WriterState* state)
{
    HANDLE h = reinterpret_cast<HANDLE>(writer.handle);
    LARGE_INTEGER size;
    FILE_BASIC_INFO info;
    if (!GetFileSizeEx(h, &size) || !GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
        return last_error();
    state->size = static_cast<std::uint64_t>(size.QuadPart);
    state->change_ns = static_cast<std::int64_t>(info.ChangeTime.QuadPart) * 100;
    state->held = writer.held;
    return 0;
}

// The OVERLAPPED of a read or write at offset off.
static OVERLAPPED overlapped_at(std::uint64_t off)
{
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.Offset = static_cast<DWORD>(off);
    at.OffsetHigh = static_cast<DWORD>(off >> 32);
    return at;
}

int writer_write(ImageWriter& writer, const unsigned char* p, std::size_t n, std::uint64_t off)
{
    std::size_t done = 0;
    while (done < n) {
        DWORD want = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done), wrote = 0;
        OVERLAPPED at = overlapped_at(off + done);
        if (!WriteFile(reinterpret_cast<HANDLE>(writer.handle), p + done, want, &wrote, &at))
            return last_error();
        if (wrote == 0)
            return -ERROR_WRITE_FAULT;
        done += wrote;
    }
    return 0;
}

std::int64_t writer_read(ImageWriter& writer, unsigned char* buf, std::size_t n, std::uint64_t off, int* err)
{
    std::size_t done = 0;
    while (done < n) {
        DWORD want = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done), got = 0;
        OVERLAPPED at = overlapped_at(off + done);
        if (!ReadFile(reinterpret_cast<HANDLE>(writer.handle), buf + done, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            *err = last_error();
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

int writer_flush(ImageWriter& writer)
{
    return FlushFileBuffers(reinterpret_cast<HANDLE>(writer.handle)) ? 0 : last_error();
}

int writer_set_length(ImageWriter& writer, std::uint64_t length)
{
    HANDLE h = reinterpret_cast<HANDLE>(writer.handle);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) ? 0 : last_error();
}

void writer_close(ImageWriter& writer)
{
    if (writer.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(writer.handle));
    writer.handle = -1;
    writer.held = false;
}

int punch_hole(ImageWriter& writer, std::uint64_t off, std::uint64_t len)
{
    if (len == 0)
        return 0;
    HANDLE h = reinterpret_cast<HANDLE>(writer.handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
        return EOPNOTSUPP;  // the zeros would be written, not deallocated
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = static_cast<LONGLONG>(off);
    range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(off + len);
    DWORD got = 0;
    return DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &got, nullptr) ? 0 : last_error();
}

// True when the standard handle which is a file on disk: the image at image_path.
static bool stream_is_image(DWORD which, const char* image_path)
{
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
           same_as_image(h, image_path);
}

StreamsOnImage streams_on_image(const char* image_path)
{
    StreamsOnImage on;
    on.out = stream_is_image(STD_OUTPUT_HANDLE, image_path);
    on.err = stream_is_image(STD_ERROR_HANDLE, image_path);
    return on;
}

bool path_exists(const char* path)
{
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

// The full path of path, in out; false when it can't be made.
static bool full_path(const char* path, wchar_t (&out)[32768])
{
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
    DWORD n = GetFullPathNameW(wide, 32768, out, nullptr);
    return n > 0 && n < 32768;
}

bool same_path(const char* a, const char* b)
{
    static wchar_t fa[32768], fb[32768];
    if (!full_path(a, fa) || !full_path(b, fb))
        return std::strcmp(a, b) == 0;
    return CompareStringOrdinal(fa, -1, fb, -1, TRUE) == CSTR_EQUAL;
}

// The disk that the open disk, volume or partition h lies on; false when it is none.
static bool disk_number(HANDLE h, STORAGE_DEVICE_NUMBER* number)
{
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof *number, &got, nullptr) !=
           FALSE;
}

// The disk that the device at the wide path wide lies on; false when it is none.
static bool disk_number_of(const wchar_t* wide, STORAGE_DEVICE_NUMBER* number)
{
    HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = disk_number(h, number);
    CloseHandle(h);
    return ok;
}

int mounted_partitions(const char*, int*, int)
{
    return 0;
}

bool path_on_image_disk(const char* path, const char* image_path)
{
    STORAGE_DEVICE_NUMBER image{}, folder{};
    static wchar_t wide[32768];
    if (std::strcmp(image_path, "-") == 0) {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (in == nullptr || in == INVALID_HANDLE_VALUE || !disk_number(in, &image))
            return false;
    } else if (!device_path(image_path) || wide_path(image_path, wide) == nullptr || !disk_number_of(wide, &image)) {
        return false;
    }
    static wchar_t full[32768], root[MAX_PATH + 1], volume[MAX_PATH + 1];
    if (!full_path(path, full) || !GetVolumePathNameW(full, root, MAX_PATH + 1) ||
        !GetVolumeNameForVolumeMountPointW(root, volume, MAX_PATH + 1))
        return false;
    std::size_t n = wcslen(volume);
    if (n > 0 && volume[n - 1] == L'\\')
        volume[n - 1] = L'\0';  // the volume itself, not its root folder
    return disk_number_of(volume, &folder) && folder.DeviceType == image.DeviceType &&
           folder.DeviceNumber == image.DeviceNumber;
}

int output_create(const char* path, OutputFile* out)
{
    static wchar_t wide[32768];
    if (std::snprintf(out->temp, sizeof out->temp, "%s.part", path) >= static_cast<int>(sizeof out->temp)) {
        out->temp[0] = '\0';
        return -ERROR_FILENAME_EXCED_RANGE;
    }
    if (wide_path(out->temp, wide) == nullptr) {
        out->temp[0] = '\0';
        return -ERROR_INVALID_NAME;
    }
    // Written once from start to end, as the image is read: the same hint to the cache manager.
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            out->temp[0] = '\0';
        return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST : -static_cast<int>(e);
    }
    DWORD got = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);  // where the volume allows
    out->writer.handle = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

int output_write(OutputFile& out, const unsigned char* p, std::size_t n, std::uint64_t off)
{
    return writer_write(out.writer, p, n, off);
}

int output_publish(OutputFile& out, const char* path)
{
    static wchar_t from[32768], to[32768];
    if (wide_path(out.temp, from) == nullptr || wide_path(path, to) == nullptr)
        return -ERROR_INVALID_NAME;
    writer_close(out.writer);  // an open file can't be renamed
    if (!MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH))
        return last_error();
    out.temp[0] = '\0';
    return 0;
}

void output_discard(OutputFile& out)
{
    writer_close(out.writer);
    static wchar_t wide[32768];
    if (out.temp[0] != '\0' && wide_path(out.temp, wide) != nullptr)
        DeleteFileW(wide);
    out.temp[0] = '\0';
}

int scratch_create(const char*, ImageWriter* out)
{
    out->handle = -1;
    return -ERROR_NOT_SUPPORTED;  // only -minimize uses one, and it needs e2fsprogs
}

bool writer_child_path(const ImageWriter&, char* out, std::size_t size)
{
    if (size > 0)
        out[0] = '\0';
    return false;
}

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

// The image read on Windows: handles, positioned ReadFile (whole sectors of a disk), allocated
// ranges for the holes, the file's size and last-write time for changes.
#include "platform/image.h"

#include "platform/win.h"

#include <winioctl.h>

#include <cstring>

#include "platform/basics.h"
#include "platform/signals.h"
#include "platform/winread.h"

// Answers what an image path or standard input is, opens it, reads it and finds its holes.
// image_open classifies the handle and fills in the ImageFile that the later calls share. Its base
// is the file position that offset 0 stands for, so image_read and image_find_data add it to each
// offset they are given. The stamp taken at opening is what image_unchanged compares with later.
// Pipes and other handles that are not on disk stay streams, read in order with no offset.
static_assert(WIN_ERROR_HANDLE_EOF == ERROR_HANDLE_EOF && WIN_ERROR_BROKEN_PIPE == ERROR_BROKEN_PIPE,
              "winread.h's error codes are Windows' own");

// What the open file on disk h is as an image (a disk or volume, else a regular file), its
// stamp and attributes for a file, and the disk's sector size; false when neither can be asked.
static bool look_disk(HANDLE h, bool is_stdin, ImageLook* look, FileStamp* stamp, DWORD* attributes,
                      std::uint64_t* sector)
{
    std::uint64_t size = 0;
    if (disk_size(h, &size, sector)) {
        look->kind = InputKind::device;
    } else if (stamp_of(h, stamp, attributes)) {
        look->kind = InputKind::regular;
        size = stamp->size;
    } else {
        return false;
    }
    look->whole = size;
    // Standard input may already be partly read, so the image begins at the handle's current
    // position.
    look->at = is_stdin ? position_of(h) : 0;
    return true;
}

bool image_look(const char* path, ImageLook* look)
{
    *look = ImageLook{};
    FileStamp stamp;
    std::uint64_t sector = 0;
    if (std::strcmp(path, "-") == 0) {
        HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            return false;
        // A pipe or console is a success too, with *look left at its defaults.
        return GetFileType(h) != FILE_TYPE_DISK || look_disk(h, true, look, &stamp, nullptr, &sector);
    }
    // Static because 32768 UTF-16 units are 64 KiB, a lot for a stack; two threads must not be in
    // here at once.
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
    if (device_path(path)) {
        HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        std::uint64_t size = 0;
        const bool ok = disk_size(h, &size, &sector);
        CloseHandle(h);
        // Filled in even when disk_size failed, so *look counts only if the result is true.
        look->kind = InputKind::device;
        look->whole = size;
        return ok;
    }
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide, &entry);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    // A directory also returns true, but its kind and size stay at their defaults.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        look->kind = InputKind::regular;
        look->whole = join(entry.nFileSizeHigh, entry.nFileSizeLow);
    }
    return true;
}

int image_open(const char* path, ImageFile* image)
{
    const bool is_stdin = std::strcmp(path, "-") == 0;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_stdin) {
        static wchar_t wide[32768];
        if (wide_path(path, wide) == nullptr)
            return -ERROR_INVALID_NAME;
        DWORD flags = device_path(path) ? 0 : FILE_FLAG_SEQUENTIAL_SCAN;
        // Sharing for delete lets others rename or delete the file while it is open here.
        h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return last_error();
    } else if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return -ERROR_INVALID_HANDLE;
    }
    DWORD mode = 0;
    // FILE_TYPE_CHAR also covers NUL; GetConsoleMode succeeds only for a console, so NUL is still
    // accepted.
    if (is_stdin && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode))
        return ERROR_INPUT_IS_TERMINAL;  // a console: nothing would come but what a user types
    // Stored before look_disk, so that image_close can release the handle if that fails.
    image->handle = reinterpret_cast<std::intptr_t>(h);
    image->owned = !is_stdin;
    image->kind = InputKind::stream;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return 0;

    ImageLook look;
    std::uint64_t sector = 1;
    DWORD attributes = 0;
    if (!look_disk(h, is_stdin, &look, &image->stamp, &attributes, &sector)) {
        // Taken before image_close, whose CloseHandle could replace the thread's last error.
        int err = last_error();
        image_close(*image);
        return err;
    }
    image->kind = look.kind;
    if (look.kind == InputKind::device) {
        image->align = sector;
    } else {
        image->sparse = (attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
        DWORD volume = 0;
        if (identity_of(h, &volume, &image->id.index))
            image->id.volume = volume;
    }
    image->base = look.at;
    image->size = image_size(look);
    return 0;
}

void image_close(ImageFile& image)
{
    // Standard input is not owned and stays open. The -1 set below makes a second close do
    // nothing.
    if (image.owned && image.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(image.handle));
    image.handle = -1;
}

// Loops until n bytes are in, so a count below n means the end was reached. After an error or a
// stop signal the result is -1, and bytes already read in this call are not reported.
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
        // ReadFile counts in a DWORD, so one call asks for at most 1 GiB: 2.5 GiB goes as 1, 1 and
        // 0.5.
        DWORD want = n - got > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - got);
        DWORD r = 0;
        OVERLAPPED at;
        std::memset(&at, 0, sizeof at);
        const std::uint64_t pos = image.base + off + got;
        // The position is split into 32-bit halves: 0x180000000 gives Offset 0x80000000 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        const bool ok = ReadFile(h, buf + got, want, &r, in_order ? nullptr : &at) != FALSE;
        // Saved at once, since PeekNamedPipe below may overwrite it.
        const DWORD e = ok ? 0 : GetLastError();
        // Nothing read from a pipe whose writer is still there passed on a write of nothing.
        const bool pipe_open = pipe && ok && r == 0 && PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr);
        // An outcome that is neither end nor error adds r and tries again, even when r is 0.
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
    // The size is asked afresh, not taken from image.size, so the map fits the file as it is now.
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
    // There is room for one range only. ERROR_MORE_DATA means that more follow, and the first is
    // still valid.
    BOOL ok = DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range, sizeof range, &got,
                              nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA)
        return DataMap::unknown;
    // No range came back: the rest of the file is a hole.
    if (got < sizeof range) {
        *end = now.size - image.base;
        return DataMap::none;
    }
    std::uint64_t b = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
    std::uint64_t e = b + static_cast<std::uint64_t>(range.Length.QuadPart);
    // Cuts off what lies before the question: with from 100000, a range at 65536 of 131072 bytes
    // becomes 100000 to 196608.
    if (b < from)
        b = from;
    // An empty range would give the caller no progress, so it counts as unknown.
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
    // Only a regular file got a stamp in image_open, so other kinds have nothing to compare.
    if (image.kind != InputKind::regular)
        return true;
    FileStamp now;
    // A file that can no longer be asked counts as changed.
    if (!stamp_of(reinterpret_cast<HANDLE>(image.handle), &now, nullptr))
        return false;
    return now.size == image.stamp.size && now.mtime_ns == image.stamp.mtime_ns;
}

OtherWriters image_other_writers(ImageFile&)
{
    return OtherWriters::unknown;  // the writer's open tells, by its sharing
}

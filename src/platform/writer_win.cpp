// The image opened for writing on Windows: without sharing writes, so that another program that
// has it open for writing makes the open fail, and none can open it for writing meanwhile.
#include "platform/writer.h"

#include "platform/win.h"

#include <cstring>

// Opens path for reading and writing without sharing writes: another program that has the file
// open for writing makes the open fail (*busy), and none can open it for writing while it is
// open. Returns the handle, or INVALID_HANDLE_VALUE with *err set (0 when busy).
static HANDLE open_for_writing(const char* path, bool* busy, int* err)
{
    // Static keeps these 64 KiB off the stack, but the calls share the buffer, so two threads must
    // not be in here at once.
    static wchar_t wide[32768];
    *busy = false;
    *err = 0;
    if (wide_path(path, wide) == nullptr) {
        *err = -ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        *busy = true;
    else if (h == INVALID_HANDLE_VALUE)
        *err = last_error();
    return h;
}

// Opens the file just as writer_open does and closes it at once, so the answer holds only for that
// moment. A busy file returns 0 too: look at *busy as well as the result.
int writer_probe(const char* path, bool* busy)
{
    int err = 0;
    HANDLE h = open_for_writing(path, busy, &err);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return err;
}

// A return of 0 only means that no call failed: *found tells whether the file was accepted, and
// writer is filled in only for WriterFile::same.
int writer_open(const char* path, const ImageFile& image, ImageWriter* writer, WriterFile* found)
{
    *found = WriterFile::other;
    bool busy = false;
    int failed = 0;
    HANDLE h = open_for_writing(path, &busy, &failed);
    // Tested before the handle, because a busy file also gives INVALID_HANDLE_VALUE, with failed
    // still 0, and would come back as WriterFile::other.
    if (busy) {
        *found = WriterFile::busy;
        return 0;
    }
    if (h == INVALID_HANDLE_VALUE)
        return failed;
    FileStamp now;
    DWORD volume = 0;
    std::uint64_t index = 0;
    // Asked of the open handle, not of the path, so the answers belong to the very file that would
    // be written.
    if (!stamp_of(h, &now, nullptr) || !identity_of(h, &volume, &index)) {
        // Saved before CloseHandle, which may replace the thread's last error.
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
    // The share mode is the hold itself, so it lasts as long as the handle is open.
    writer->held = true;
    return 0;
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
    // The handle is opened without FILE_FLAG_OVERLAPPED, so calls still block and this only
    // carries the position. Offset 0x140000000 splits into Offset 0x40000000 and OffsetHigh 1.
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
        // A DWORD can't hold every size_t, so a call takes 1 GiB at most: 0x90000000 bytes go as
        // 0x40000000, 0x40000000 and 0x10000000.
        DWORD want = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done), wrote = 0;
        OVERLAPPED at = overlapped_at(off + done);
        if (!WriteFile(reinterpret_cast<HANDLE>(writer.handle), p + done, want, &wrote, &at))
            return last_error();
        // Without progress, done would stay put and the loop would never end.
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
            // A read that starts at the end fails with this code when it is given an OVERLAPPED.
            // Asking for 150 bytes of a 100-byte file gets 100, then lands here and returns 100.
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
    // SetEndOfFile cuts or extends at the file pointer, hence the move first. Moving it disturbs
    // no read or write here, as each brings its own offset.
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) ? 0 : last_error();
}

void writer_close(ImageWriter& writer)
{
    // -1 is INVALID_HANDLE_VALUE as an integer; setting it below makes a second close harmless.
    if (writer.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(writer.handle));
    writer.handle = -1;
    writer.held = false;
}

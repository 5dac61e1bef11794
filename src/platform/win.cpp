// What the Windows files of the platform layer share (see win.h).
#include "platform/win.h"

#include <winioctl.h>

#include <cstring>

// Wraps Windows calls on paths, open files and disks so that callers get plain numbers or a false,
// nullptr or 0 on failure. The system's own code is then fetched with last_error, which must run
// before another system call replaces it. Paths come in as UTF-8 and pass through wide_path into
// buffers of 32768 wide characters.
int last_error()
{
    return -static_cast<int>(GetLastError());
}

const wchar_t* wide_path(const char* path, wchar_t (&out)[32768])
{
    // The length -1 converts the terminating NUL too; malformed UTF-8 fails here rather than
    // turning into a different name.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, 32768) == 0)
        return nullptr;
    return out;
}

bool device_path(const char* path)
{
    return std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "//./", 4) == 0;
}

std::uint64_t join(DWORD high, DWORD low)
{
    // The cast comes first because a 32-bit value can't be shifted by 32; high 1 and low 5 give
    // 4294967301.
    return static_cast<std::uint64_t>(high) << 32 | low;
}

bool stamp_of(HANDLE h, FileStamp* stamp, DWORD* attributes)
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

bool disk_size(HANDLE h, std::uint64_t* size, std::uint64_t* sector)
{
    GET_LENGTH_INFORMATION length;
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
        return false;
    *size = static_cast<std::uint64_t>(length.Length.QuadPart);
    DISK_GEOMETRY geometry;
    *sector = 512;
    // The length alone decides whether h counts as a disk; without a usable geometry the sector
    // stays 512.
    if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got, nullptr) &&
        geometry.BytesPerSector != 0)
        *sector = geometry.BytesPerSector;
    return true;
}

std::uint64_t position_of(HANDLE h)
{
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    // Moving by zero from the current position changes nothing and reports where the handle
    // stands.
    return SetFilePointerEx(h, zero, &at, FILE_CURRENT) && at.QuadPart > 0 ? static_cast<std::uint64_t>(at.QuadPart)
                                                                            : 0;
}

bool identity_of(HANDLE h, DWORD* volume, std::uint64_t* index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = join(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

bool full_path(const char* path, wchar_t (&out)[32768])
{
    // Static, it keeps 64 KB off the stack but is shared by all calls, so two threads must not run
    // this at once.
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
    DWORD n = GetFullPathNameW(wide, 32768, out, nullptr);
    // When out is too small, the call returns the size needed, which is above 32768.
    return n > 0 && n < 32768;
}

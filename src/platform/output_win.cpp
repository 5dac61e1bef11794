// -out's new file on Windows: path.part, sparse where the volume allows, renamed to its name once
// complete; no scratch files or child paths (-minimize needs e2fsprogs), holes set to zero data.
#include "platform/output.h"

#include "platform/win.h"

#include <winioctl.h>

#include <cerrno>
#include <cstdio>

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

int scratch_create_named(const char*, ImageWriter* out, char* name, std::size_t size)
{
    out->handle = -1;
    if (size > 0)
        name[0] = '\0';
    return -ERROR_NOT_SUPPORTED;  // only -minimize uses one, and it needs its kind's tools
}

void scratch_unname(char* name)
{
    name[0] = '\0';
}

bool writer_child_path(const ImageWriter&, char* out, std::size_t size)
{
    if (size > 0)
        out[0] = '\0';
    return false;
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

// Files named by path on Windows: attributes, full paths compared without case, a file's volume
// serial number and index for which file it is, device paths told apart by name, and the small
// file opened with CREATE_NEW first so that this run knows whether it created it.
#include "platform/files.h"

#include "platform/win.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>

bool path_exists(const char* path)
{
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

bool same_path(const char* a, const char* b)
{
    static wchar_t fa[32768], fb[32768];
    if (!full_path(a, fa) || !full_path(b, fb))
        return std::strcmp(a, b) == 0;
    return CompareStringOrdinal(fa, -1, fb, -1, TRUE) == CSTR_EQUAL;
}

// What the open handle h is: a file of a file system with its identity and size, or other.
static FileNode node_of(HANDLE h)
{
    FileNode node;
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return node;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        node.kind = NodeKind::other;
        return node;
    }
    node.kind = NodeKind::regular;
    DWORD volume = 0;
    node.known = identity_of(h, &volume, &node.id.index);
    node.id.volume = volume;
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
        node.size = static_cast<std::uint64_t>(size.QuadPart);
    return node;
}

// What the path names, opened only to ask its identity (so that this works for a file that can't
// be opened for writing); a device path by its name.
static FileNode node_named(const char* path)
{
    FileNode node;
    if (device_path(path)) {
        node.kind = NodeKind::device;
        node.name = path;
        return node;
    }
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return node;
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return node;
    node = node_of(h);
    CloseHandle(h);
    return node;
}

FileNode node_at(const char* path)
{
    return node_named(path);
}

// What the image at image_path is.
static FileNode image_node(const char* image_path)
{
    if (std::strcmp(image_path, "-") == 0)
        return node_of(GetStdHandle(STD_INPUT_HANDLE));
    return node_named(image_path);
}

FileNode stream_node(int which)
{
    return node_of(GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE));
}

bool same_node(const FileNode& a, const FileNode& b)
{
    if (a.name != nullptr || b.name != nullptr)
        return a.name != nullptr && b.name != nullptr && std::strcmp(a.name, b.name) == 0;
    return a.known && b.known && a.id.volume == b.id.volume && a.id.index == b.id.index;
}

bool node_is_image(const FileNode& node, const char* image_path)
{
    if (node.name != nullptr)
        return std::strcmp(node.name, image_path) == 0;
    return node.known && same_node(node, image_node(image_path));
}

bool small_open(const char* path, SmallFile* file)
{
    // Opened for reading too, to look at what it holds before emptying it.
    file->created = false;
    file->handle = -1;
    static wchar_t wide[32768];
    if (wide_path(path, wide) == nullptr)
        return false;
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
        return false;
    file->handle = reinterpret_cast<std::intptr_t>(h);
    file->created = created;
    return true;
}

bool small_node(const SmallFile& file, FileNode* node)
{
    *node = node_of(reinterpret_cast<HANDLE>(file.handle));
    return true;
}

std::int64_t small_read(SmallFile& file, char* buf, std::size_t n)
{
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), buf, static_cast<DWORD>(n), &got, nullptr))
        return -1;
    return static_cast<std::int64_t>(got);
}

bool small_empty(SmallFile& file)
{
    HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

std::FILE* small_stream(SmallFile& file)
{
    HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    file.handle = -1;
    int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

void small_abandon(SmallFile& file, const char* path)
{
    if (file.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
    static wchar_t wide[32768];
    if (file.created && wide_path(path, wide) != nullptr)
        DeleteFileW(wide);
}

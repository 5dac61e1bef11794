// Disks on Windows: the disk number of a device path and of a folder's volume; mounted
// partitions are not looked up.
#include "platform/disks.h"

#include "platform/win.h"

#include <winioctl.h>

#include <cstring>
#include <cwchar>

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

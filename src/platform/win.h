// What the Windows files of the platform layer share, for them alone: error codes, wide paths,
// device paths, file stamps and identities, disk sizes.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>

#include <cstdint>

#include "platform/image.h"

// The error code of the last failed system call: GetLastError() negated.
int last_error();

// path as a wide string, in out; nullptr when it can't be.
const wchar_t* wide_path(const char* path, wchar_t (&out)[32768]);

// True for a path of the device namespace: \\.\PhysicalDrive2, \\.\E:
bool device_path(const char* path);

// The 64-bit number of its two halves.
std::uint64_t join(DWORD high, DWORD low);

// Size and modification time of the open file h, and its attributes where they can be asked
// (0 where not, as for wine's standard input); false when the size or time can't be asked.
bool stamp_of(HANDLE h, FileStamp* stamp, DWORD* attributes);

// Capacity in bytes of the disk or volume h, and its sector size; false when it is none.
bool disk_size(HANDLE h, std::uint64_t* size, std::uint64_t* sector);

// Where the file h stands.
std::uint64_t position_of(HANDLE h);

// Volume and file index of the open file h, which name it whatever path reached it.
bool identity_of(HANDLE h, DWORD* volume, std::uint64_t* index);

// The full path of path, in out; false when it can't be made.
bool full_path(const char* path, wchar_t (&out)[32768]);

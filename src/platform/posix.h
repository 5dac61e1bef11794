// What the POSIX files of the platform layer share, for them alone: reads that go on, small
// settings files, folders of paths, file stamps, device capacities, ignoring lease breaks.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/image.h"
#include "platform/output.h"

// Reads n bytes of fd into buf: at offset at, or where it stands when in_order. Retries
// interrupted reads unless a stop was asked for, and goes on after short ones. Returns the bytes
// read (fewer than n only at the end), or -1 with *err set.
std::int64_t read_fully(int fd, bool in_order, void* buf, std::size_t n, std::uint64_t at, int* err);

// ftruncate, retried when interrupted. Returns 0 or an error code.
int set_length(int fd, std::uint64_t length);

// The number that the small file at path (a setting in /proc or /sys) starts with, or 0.
std::uint64_t number_in_file(const char* path);

// Writes the folder that holds path into folder (PATH_BYTES): what is before its last slash, "."
// without one. False when it is too long.
bool folder_of(const char* path, char (&folder)[PATH_BYTES]);

// Size and modification time of the file behind sb.
FileStamp stamp_of(const struct stat& sb);

// Capacity in bytes of the block device open as fd, or 0.
std::uint64_t device_capacity(int fd);

// Where the standard input stands when it is a file or a device; 0 otherwise.
std::uint64_t stdin_offset();

// Ignores SIGIO (ignore true) or gives it back its former action. A lease break is told with
// SIGIO, which would end the process: it is ignored while the tool holds or places a lease.
void ignore_lease_breaks(bool ignore);

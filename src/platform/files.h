// Files named by path: whether something is there, whether two paths are one place, what a
// path or a standard stream names and which file it is, and the small file that a result is
// written to. The rules that decide with them are above this layer (resultfile.cpp).
// files_posix.cpp and files_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/image.h"

// True when something of any type is at path: a file, a directory, a device, a symbolic link
// (a dangling one too). False for a path too long to name anything.
bool path_exists(const char* path);

// True when the paths a and b name the same place, whether something is there or not: the
// same name in the same folder.
bool same_path(const char* a, const char* b);

// What a path, an open file or a standard stream is.
enum class NodeKind {
    none,     // nothing, or nothing that can be looked at
    regular,  // a regular file (Windows: any file of a file system)
    device,   // a disk or volume (POSIX: a block device; Windows: a path such as \\.\E:)
    other,    // anything else: a directory, a terminal, a pipe, /dev/null
};

struct FileNode {
    NodeKind kind = NodeKind::none;
    bool known = false;          // id could be asked
    FileId id;                   // which file it is, whatever path reached it
    std::uint64_t size = 0;      // regular files: bytes
    const char* name = nullptr;  // Windows: the device path that names a device (told apart by name)
};

// What is at path, following symbolic links; kind none when nothing is or it can't be asked.
FileNode node_at(const char* path);

// True when node is the image at image_path ("-": the standard input's file), whatever path
// reached it. The image is looked at only when node can be it (Windows: a file whose identity is
// known, or a device path), since opening a FIFO, say, is not without effects.
bool node_is_image(const FileNode& node, const char* image_path);

// What the standard output (which 1) or error (which 2) writes into.
FileNode stream_node(int which);

// True when a and b are the same file: both known and the same, or the same device path.
bool same_node(const FileNode& a, const FileNode& b);

// A small file opened to be written whole, such as the result file.
struct SmallFile {
    std::intptr_t handle = -1;  // descriptor or HANDLE; -1 once closed
    bool created = false;       // this open created it
};

// Creates the file at path, or opens it where it exists: for reading and writing, or for
// writing only where reading is not allowed. False when neither works.
bool small_open(const char* path, SmallFile* file);

// What the open file is. False when the system can't tell.
bool small_node(const SmallFile& file, FileNode* node);

// Reads up to n bytes from the file's start into buf. Returns the bytes read, or -1.
std::int64_t small_read(SmallFile& file, char* buf, std::size_t n);

// Empties the file. False on an error.
bool small_empty(SmallFile& file);

// The open file as a C stream for writing, which owns it from then on; nullptr when that fails,
// and the file is closed then.
std::FILE* small_stream(SmallFile& file);

// Closes the file, and removes it from path when this run created it: things as they were.
void small_abandon(SmallFile& file, const char* path);

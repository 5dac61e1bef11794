// Everything that asks the operating system, by concern, each a header in platform/ with its
// contracts and a pair of sibling files per system (name_posix.cpp, name_win.cpp): the rest of
// the tool calls nothing else of the system, and this layer calls nothing of the tool's own.
#pragma once

#include "platform/basics.h"   // the clock, error codes and their texts
#include "platform/child.h"    // child processes: finding a program, running it without a shell
#include "platform/console.h"  // the standard streams, the console, the terminal's width, UTF-8 arguments
#include "platform/disks.h"    // mounted partitions of the image's disk
#include "platform/files.h"    // paths, what they name, small files
#include "platform/image.h"    // the image read: open, size, read, holes, read-ahead, changes, writers
#include "platform/output.h"   // -out's new file, scratch files, punched holes
#include "platform/signals.h"  // stop requests
#include "platform/writer.h"   // the image opened for writing, to cut it

// The files that the tool's answers go into beside the image: the result file, opened only where
// writing it harms nothing, and the standard output and error when they are the image itself.
// The rules are written once here, over the platform's look at paths and streams.
#pragma once

#include <cstddef>
#include <cstdio>

// True when text (n bytes) is what a result file holds: an optional minus sign and at most 20
// digits, perhaps followed by a line feed.
bool looks_like_result(const char* text, std::size_t n);

// What opening the result file found.
enum class ResultOpen {
    ok,           // *file is open, empty, for writing
    failed,       // it can't be opened: "\nCould not open file %s for writing!\n"
    is_image,     // it is the image itself
    is_device,    // it is a disk or volume
    holds_other,  // it exists and holds something other than a result
    is_stdout,    // it is the regular file that the standard output writes
    is_stderr,    // it is the regular file that the standard error writes
};

// Opens the result file at path for the image at image_path, after checking that writing it
// harms nothing: it is created, or emptied when empty or holding a result; anything else (the
// image, a disk, the file behind the standard output or error, whatever path names it) is left
// untouched, and a file this run created for it is removed again.
ResultOpen result_open(const char* path, const char* image_path, std::FILE** file);

// Which of the standard output and error are the image at image_path itself: the same regular
// file by any path ("-" is the standard input's file). A terminal, a device or a pipe is never.
struct StreamsOnImage {
    bool out = false;  // the standard output writes into the image
    bool err = false;  // the standard error writes into the image
};
StreamsOnImage streams_on_image(const char* image_path);

// The result file's safety rules and the standard streams that are the image, decided once for
// every system over the platform's small looks (platform/files.h).
#include "resultfile.h"

#include <cstdint>

#include "platform/files.h"

bool looks_like_result(const char* text, std::size_t n)
{
    std::size_t i = 0;
    if (i < n && text[i] == '-')
        ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '\n')
        ++i;
    return i == n && digits <= 20;
}

// True when node is a regular file, the one that the standard output (which 1) or error (2) writes.
static bool stream_is(int which, const FileNode& node)
{
    const FileNode stream = stream_node(which);
    return node.kind == NodeKind::regular && stream.kind == NodeKind::regular && same_node(stream, node);
}

// Why the file node can't be the result file for the image at image_path, or ok.
static ResultOpen result_clash(const FileNode& node, const char* image_path)
{
    if (node.kind == NodeKind::none)
        return ResultOpen::ok;
    if (node_is_image(node, image_path))
        return ResultOpen::is_image;
    if (node.kind == NodeKind::device)
        return ResultOpen::is_device;
    if (stream_is(1, node))
        return ResultOpen::is_stdout;
    if (stream_is(2, node))
        return ResultOpen::is_stderr;
    return ResultOpen::ok;
}

ResultOpen result_open(const char* path, const char* image_path, std::FILE** file)
{
    // Looked at before opening, so that a device is never opened for writing (nor refused with
    // the wrong reason when that fails) and the file behind a standard stream is never emptied,
    // and again once open, for a file this run creates and one that was swapped in between.
    if (ResultOpen clash = result_clash(node_at(path), image_path); clash != ResultOpen::ok)
        return clash;
    SmallFile opened;
    if (!small_open(path, &opened))
        return ResultOpen::failed;
    FileNode node;
    if (!small_node(opened, &node)) {
        small_abandon(opened, path);
        return ResultOpen::failed;
    }
    if (ResultOpen clash = result_clash(node, image_path); clash != ResultOpen::ok) {
        small_abandon(opened, path);
        return clash;
    }
    if (node.kind == NodeKind::regular && node.size > 0) {
        char text[24];
        const std::int64_t n = node.size < sizeof text ? small_read(opened, text, sizeof text) : -1;
        if (n < 0 || static_cast<std::uint64_t>(n) != node.size || !looks_like_result(text, static_cast<std::size_t>(n))) {
            small_abandon(opened, path);
            return ResultOpen::holds_other;
        }
        if (!small_empty(opened)) {
            small_abandon(opened, path);
            return ResultOpen::failed;
        }
    }
    *file = small_stream(opened);
    if (*file == nullptr) {
        small_abandon(opened, path);
        return ResultOpen::failed;
    }
    return ResultOpen::ok;
}

// True when the standard output (which 1) or error (2) writes into the image, a regular file.
static bool stream_on_image(int which, const char* image_path)
{
    const FileNode stream = stream_node(which);
    return stream.kind == NodeKind::regular && node_is_image(stream, image_path);
}

StreamsOnImage streams_on_image(const char* image_path)
{
    StreamsOnImage on;
    on.out = stream_on_image(1, image_path);
    on.err = stream_on_image(2, image_path);
    return on;
}

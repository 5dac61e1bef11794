// The image's size rule, the same on every system: image_posix.cpp and image_win.cpp only look.
#include "platform/image.h"

std::uint64_t image_size(const ImageLook& look)
{
    if (look.kind == InputKind::stream)
        return 0;
    return look.whole > look.at ? look.whole - look.at : 0;
}

std::uint64_t image_size_at(const char* path)
{
    ImageLook look;
    return image_look(path, &look) ? image_size(look) : 0;
}

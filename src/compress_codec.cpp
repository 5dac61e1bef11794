// What the codecs of the compressed copy share: writing their bytes next into the file, and how
// many workers they start.
#include "compress_codec.h"

#include <thread>

int codec_put(OutputFile& file, std::uint64_t* at, const unsigned char* p, std::size_t n)
{
    if (n == 0)
        return 0;
    const int err = output_write(file, p, n, *at);
    *at += n;
    return err;
}

unsigned codec_cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n != 0 ? n : 1;
}

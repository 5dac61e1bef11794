// The last lines of a child's output, in a buffer of bounded size.
#include "outtail.h"

#include <cstring>

// Keeps the newest bytes by sliding older ones out at the front; line_start notes whether the byte
// just before the kept ones was an LF, which tells tail_finish if the first kept line is whole.
void tail_add(OutputTail& tail, const char* p, std::size_t n)
{
    if (n > CHILD_OUTPUT_BYTES) {  // only the piece's own last bytes can stay
        tail.cut = true;
        tail.line_start = p[n - CHILD_OUTPUT_BYTES - 1] == '\n';
        tail.size = 0;
        p += n - CHILD_OUTPUT_BYTES;
        n = CHILD_OUTPUT_BYTES;
    }
    if (tail.size + n > CHILD_OUTPUT_BYTES) {
        const std::size_t drop = tail.size + n - CHILD_OUTPUT_BYTES;
        tail.cut = true;
        // With 4000 bytes kept and 200 added, drop is 104, so text[103] is the last byte to go.
        tail.line_start = tail.text[drop - 1] == '\n';
        std::memmove(tail.text, tail.text + drop, tail.size - drop);
        tail.size -= drop;
    }
    std::memcpy(tail.text + tail.size, p, n);
    tail.size += n;
}

void tail_finish(OutputTail& tail)
{
    if (!tail.line_start) {
        const void* lf = std::memchr(tail.text, '\n', tail.size);
        const std::size_t rest = lf == nullptr ? 0 : static_cast<const char*>(lf) - tail.text + 1;
        // An LF that is the last byte kept has nothing after it, so the partial line stays.
        if (rest > 0 && rest < tail.size) {
            std::memmove(tail.text, tail.text + rest, tail.size - rest);
            tail.size -= rest;
        }
        tail.line_start = true;
    }
    tail.text[tail.size] = '\0';
}

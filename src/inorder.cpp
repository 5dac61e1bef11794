// The compressed copy's bytes put in the order of its stream: the head frame's bytes, the runs of
// empty bytes and the ranges set aside held back until what follows them is known.
#include "inorder.h"

#include <cerrno>
#include <cstring>

// Bytes composed at a time where held or late bytes lie.
static unsigned char scratch[65536];

static std::uint64_t min64(std::uint64_t a, std::uint64_t b)
{
    return a < b ? a : b;
}

static std::uint64_t max64(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a : b;
}

// True when range i is set aside and its bytes can be held.
static bool holds(const InOrder& order, int i)
{
    const AsideRange& r = order.aside[i];
    return r.begin < r.end && r.end - r.begin <= TAIL_BYTES;
}

void inorder_start(InOrder& order, const Sink& sink, unsigned char pad)
{
    order.sink = sink;
    order.pad = pad;
    std::memset(order.head, 0, sizeof order.head);
    order.head_end = 0;
    order.released = false;
    order.sent = order.pad_end = HEAD_FRAME_BYTES;
    for (int i = 0; i < ASIDE_RANGES; ++i) {
        std::memset(order.held[i], 0, static_cast<std::size_t>(order.held_end[i]));
        order.held_end[i] = 0;
        order.aside[i] = AsideRange{};
    }
    order.keep_from = UINT64_MAX;
    order.recent_from = order.recent_end = 0;
}

void inorder_keep_from(InOrder& order, std::uint64_t at)
{
    order.keep_from = at;
}

// Keeps what is passed on from at on: the n bytes at p, or with p == nullptr n bytes of value.
static void keep(InOrder& order, std::uint64_t at, const unsigned char* p, unsigned char value, std::uint64_t n)
{
    if (at + n <= order.keep_from)
        return;
    std::uint64_t skip = at < order.keep_from ? order.keep_from - at : 0;
    if (n - skip > RECENT_BYTES)
        skip = n - RECENT_BYTES;
    at += skip;
    n -= skip;
    if (p != nullptr)
        p += skip;
    if (at != order.recent_end)
        order.recent_from = at;
    for (std::uint64_t done = 0; done < n;) {
        const std::size_t i = static_cast<std::size_t>((at + done) % RECENT_BYTES);
        const std::size_t k = static_cast<std::size_t>(min64(n - done, RECENT_BYTES - i));
        if (p != nullptr)
            std::memcpy(order.recent + i, p + done, k);
        else
            std::memset(order.recent + i, value, k);
        done += k;
    }
    order.recent_end = at + n;
    order.recent_from = max64(order.recent_from, order.recent_end > RECENT_BYTES ? order.recent_end - RECENT_BYTES : 0);
}

// Passes on the n bytes at p, or n bytes of value, at offset at of the copy.
static int send(InOrder& order, std::uint64_t at, const unsigned char* p, std::size_t n)
{
    keep(order, at, p, 0, n);
    return order.sink.write(order.sink.context, p, n);
}

static int send_fill(InOrder& order, std::uint64_t at, unsigned char value, std::uint64_t n)
{
    keep(order, at, nullptr, value, n);
    return order.sink.fill(order.sink.context, value, n);
}

// True when the late writes leave the kept bytes [from, to) as they are.
static bool late_keeps(const InOrder& order, std::uint64_t from, std::uint64_t to, const LateWrites& late)
{
    if (from < order.recent_from || to > order.recent_end)
        return false;
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(min64(to - at, sizeof scratch));
        for (std::size_t k = 0; k < n; ++k)
            scratch[k] = order.recent[(at + k) % RECENT_BYTES];
        late.overlay(late.context, at, n, scratch);
        for (std::size_t k = 0; k < n; ++k)
            if (scratch[k] != order.recent[(at + k) % RECENT_BYTES])
                return false;
        at += n;
    }
    return true;
}

// Writes into out the n bytes from at on as they stand held: pad bytes up to pad_end, zeros
// after, the held bytes of the ranges over them, then the late writes (late may be nullptr).
static void compose(const InOrder& order, std::uint64_t at, std::size_t n, const LateWrites* late, unsigned char* out)
{
    const std::size_t pads = order.pad_end > at ? static_cast<std::size_t>(min64(n, order.pad_end - at)) : 0;
    std::memset(out, order.pad, pads);
    std::memset(out + pads, 0, n - pads);
    for (int i = 0; i < ASIDE_RANGES; ++i) {
        const std::uint64_t begin = order.aside[i].begin, end = begin + order.held_end[i];
        const std::uint64_t from = max64(at, begin), to = min64(at + n, end);
        if (holds(order, i) && from < to)
            std::memcpy(out + (from - at), order.held[i] + (from - begin), static_cast<std::size_t>(to - from));
    }
    if (late != nullptr && late->overlay != nullptr)
        late->overlay(late->context, at, n, out);
}

// Passes the bytes [from, to) on as they stand held, with the late writes late (or nullptr):
// runs of one value as such, bytes where held or late bytes lie composed.
static int emit(InOrder& order, std::uint64_t from, std::uint64_t to, const LateWrites* late)
{
    std::uint64_t at = from;
    while (at < to) {
        // Whether a range of held or late bytes covers at, else where the next one starts.
        bool covered = false;
        std::uint64_t next = to;
        auto look = [&](std::uint64_t begin, std::uint64_t end) {
            if (begin >= end || end <= at)
                return;
            if (begin <= at)
                covered = true;
            else
                next = min64(next, begin);
        };
        for (int i = 0; i < ASIDE_RANGES; ++i)
            if (holds(order, i))
                look(order.aside[i].begin, order.aside[i].begin + order.held_end[i]);
        for (int i = 0; late != nullptr && i < late->count; ++i)
            look(late->begin[i], late->end[i]);
        int err = 0;
        if (covered) {
            const std::size_t n = static_cast<std::size_t>(min64(to - at, sizeof scratch));
            compose(order, at, n, late, scratch);
            err = send(order, at, scratch, n);
            at += n;
        } else if (at < order.pad_end) {
            const std::uint64_t n = min64(next, order.pad_end) - at;
            err = send_fill(order, at, order.pad, n);
            at += n;
        } else {
            err = send_fill(order, at, 0, next - at);
            at = next;
        }
        if (err != 0)
            return err;
    }
    return 0;
}

// Passes on what is held before to: it is followed by data.
static int flush_to(InOrder& order, std::uint64_t to)
{
    if (to <= order.sent)
        return 0;
    const int err = emit(order, order.sent, to, nullptr);
    order.sent = to;
    order.pad_end = max64(order.pad_end, to);
    return err;
}

// Takes the n bytes at p at offset off, outside every range set aside: what comes before their
// last byte that is not pad is passed on, the pad bytes after it held.
static int take_data(InOrder& order, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    if (off < order.sent)
        return EIO;
    // With a pad byte other than 0, the holes before these bytes are data.
    if (order.pad != 0 && off > order.pad_end)
        if (int err = flush_to(order, off); err != 0)
            return err;
    const std::size_t last = last_data(p, static_cast<std::size_t>(n), order.pad);
    if (last > 0) {
        if (int err = flush_to(order, off); err != 0)
            return err;
        if (int err = send(order, off, p, last); err != 0)
            return err;
        order.sent = off + last;
        order.pad_end = order.pad != 0 ? off + n : order.sent;
    } else if (order.pad != 0) {
        order.pad_end = off + n;
    }
    return 0;
}

// Takes n bytes at off past the head: those in a range set aside are held, the others are data.
static int take(InOrder& order, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    while (n > 0) {
        int inside = -1;
        std::uint64_t next = off + n;
        for (int i = 0; i < ASIDE_RANGES; ++i) {
            if (!holds(order, i))
                continue;
            const AsideRange& r = order.aside[i];
            if (r.begin <= off && off < r.end)
                inside = i;
            else if (r.begin > off)
                next = min64(next, r.begin);
        }
        std::uint64_t k = 0;
        if (inside >= 0) {
            const AsideRange& r = order.aside[inside];
            k = min64(n, r.end - off);
            std::memcpy(order.held[inside] + (off - r.begin), p, static_cast<std::size_t>(k));
            order.held_end[inside] = max64(order.held_end[inside], off + k - r.begin);
        } else {
            k = next - off;
            if (int err = take_data(order, off, p, k); err != 0)
                return err;
        }
        off += k;
        p += k;
        n -= k;
    }
    return 0;
}

// Passes on the head's bytes past the head frame, once the ranges set aside among them are known.
static int release(InOrder& order)
{
    order.released = true;
    if (order.head_end <= HEAD_FRAME_BYTES)
        return 0;
    return take(order, HEAD_FRAME_BYTES, order.head + HEAD_FRAME_BYTES, order.head_end - HEAD_FRAME_BYTES);
}

int inorder_feed(InOrder& order, const AsideRange* aside, std::uint64_t off, const unsigned char* p, std::uint64_t n)
{
    std::memcpy(order.aside, aside, sizeof order.aside);
    if (!order.released && off < HEAD_BYTES) {
        const std::uint64_t k = min64(n, HEAD_BYTES - off);
        std::memcpy(order.head + off, p, static_cast<std::size_t>(k));
        order.head_end = max64(order.head_end, off + k);
        off += k;
        p += k;
        n -= k;
        if (n == 0)
            return 0;
    }
    if (!order.released)
        if (int err = release(order); err != 0)
            return err;
    return take(order, off, p, n);
}

int inorder_finish(InOrder& order, const AsideRange* aside, std::uint64_t length, const LateWrites& late,
                   unsigned char* head, std::size_t* head_n)
{
    *head_n = 0;
    if (!order.released) {
        std::memcpy(order.aside, aside, sizeof order.aside);
        if (int err = release(order); err != 0)
            return err;
    }
    if (order.sent > max64(length, HEAD_FRAME_BYTES))
        return EIO;
    for (int i = 0; i < late.count; ++i) {
        const std::uint64_t from = max64(late.begin[i], HEAD_FRAME_BYTES), to = min64(late.end[i], order.sent);
        if (from < to && !late_keeps(order, from, to, late))
            return EIO;
    }
    if (length > order.sent) {
        if (int err = emit(order, order.sent, length, &late); err != 0)
            return err;
        order.sent = length;
    }
    const std::size_t n = static_cast<std::size_t>(min64(length, HEAD_FRAME_BYTES));
    std::memcpy(head, order.head, n);
    if (late.overlay != nullptr)
        late.overlay(late.context, 0, n, head);
    *head_n = n;
    return 0;
}

// How a Windows read's outcome is taken, and a pipe's end read through the platform layer.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstring>
#include <string>

#include "platform.h"
#include "platform/winread.h"

namespace {

struct OutcomeCase {
    const char* name;
    bool ok;             // what ReadFile returned
    std::uint32_t got;   // the bytes it read
    std::uint32_t error; // GetLastError() after a failure
    ReadOutcome outcome;
    bool pipe_open = false;  // the read was from a pipe whose writer is still there
};

std::ostream& operator<<(std::ostream& os, const OutcomeCase& c)
{
    return os << c.name;
}

class WindowsReadOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(WindowsReadOutcome, EndOrErrorOrBytes)
{
    const OutcomeCase& c = GetParam();
    EXPECT_EQ(windows_read_outcome(c.ok, c.got, c.error, c.pipe_open), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsReadOutcome,
    testing::Values(OutcomeCase{"bytes_came", true, 4096, 0, ReadOutcome::bytes},
                    OutcomeCase{"one_byte_came", true, 1, 0, ReadOutcome::bytes},
                    OutcomeCase{"nothing_came", true, 0, 0, ReadOutcome::end},
                    // From a pipe whose writer is still there, nothing read only passes on a
                    // write of nothing, and more may come.
                    OutcomeCase{"nothing_came_from_an_open_pipe", true, 0, 0, ReadOutcome::bytes, true},
                    OutcomeCase{"bytes_came_from_an_open_pipe", true, 100, 0, ReadOutcome::bytes, true},
                    OutcomeCase{"open_pipe_writer_gone", false, 0, 109, ReadOutcome::end, true},
                    OutcomeCase{"open_pipe_failed", false, 0, 5, ReadOutcome::error, true},
                    OutcomeCase{"file_end", false, 0, 38, ReadOutcome::end},
                    OutcomeCase{"pipe_writer_gone", false, 0, 109, ReadOutcome::end},
                    OutcomeCase{"stop_request_cancelled_it", false, 0, 995, ReadOutcome::error},
                    OutcomeCase{"access_denied", false, 0, 5, ReadOutcome::error},
                    OutcomeCase{"bad_sector", false, 0, 23, ReadOutcome::error},
                    OutcomeCase{"pipe_being_closed", false, 0, 232, ReadOutcome::error},
                    OutcomeCase{"failure_with_bytes_counted", false, 512, 23, ReadOutcome::error}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A pipe holding data, whose writing end is closed; the reading end as an image (a stream). On
// Windows a write of nothing comes first, which a read there passes on as nothing read.
ImageFile closed_pipe(const char* data)
{
    ImageFile image;
    image.kind = InputKind::stream;
#ifdef _WIN32
    HANDLE reader = nullptr, writer = nullptr;
    DWORD n = 0;
    if (!CreatePipe(&reader, &writer, nullptr, 0) || !WriteFile(writer, data, 0, &n, nullptr) ||
        !WriteFile(writer, data, static_cast<DWORD>(std::strlen(data)), &n, nullptr))
        return image;
    CloseHandle(writer);
    image.handle = reinterpret_cast<std::intptr_t>(reader);
#else
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], data, std::strlen(data)) != static_cast<ssize_t>(std::strlen(data)))
        return image;
    close(fds[1]);
    image.handle = fds[0];
#endif
    image.owned = true;
    return image;
}

// On Windows the end comes as ERROR_BROKEN_PIPE (wine too gives it for its own pipes), not as a
// read of nothing.
TEST(PipeEnd, IsTheEndOfTheInput)
{
    ImageFile image = closed_pipe("abc");
    ASSERT_TRUE(image.owned) << "no pipe";
    unsigned char buf[100];
    int err = 0;
    EXPECT_EQ(image_read(image, buf, sizeof buf, 0, &err), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(image_read(image, buf, sizeof buf, 0, &err), 0);
    EXPECT_EQ(err, 0) << error_text(err);
    image_close(image);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"

// A reader that looks at a child's pipe while the child writes must get every
// byte before it is told the pipe is broken: a line that arrives between the
// two questions the look asks (how much is there, has the writer gone) must
// not pass for the end. Three thousand small writes give that moment many chances.
TEST(ChildProcess, EveryByteWrittenIsReadBeforeThePipeCountsAsBroken) {
    const int lines = 3000;
    plat::ProcessHandle child = nullptr;
    plat::FileHandle output = plat::kInvalidFile;
    ASSERT_TRUE(plat::CreateProcess("/bin/sh",
                                    {"-c", "i=0; while [ $i -lt " + std::to_string(lines) +
                                               " ]; do echo $i; i=$((i+1)); done; exit 7"},
                                    &child, &output));
    std::string text;
    for (;;) {
        uint32_t available = 0;
        const bool alive = plat::PeekNamedPipe(output, &available);
        if (available > 0) {
            char buffer[4096];
            uint32_t got = 0;
            ASSERT_TRUE(plat::ReadFile(output, buffer, available < sizeof buffer ? available : sizeof buffer, &got));
            text.append(buffer, got);
            continue;
        }
        if (!alive) break;
    }
    size_t count = 0;
    for (char c : text) count += c == '\n';
    EXPECT_EQ(count, size_t(lines));
    EXPECT_TRUE(text.size() >= 5 && text.compare(text.size() - 5, 5, "2999\n") == 0) << text.size() << " bytes";
    ASSERT_TRUE(plat::WaitForSingleObject(child, 10000));
    uint32_t code = 0;
    ASSERT_TRUE(plat::GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 7u);
    plat::CloseHandle(output);
    plat::CloseHandle(child);
}

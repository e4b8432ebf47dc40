// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/large_buffer.h"
#include "engine/master_reader.h"
#include "engine/pitch_converter.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool allZero(const std::vector<std::uint8_t> &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Runs `body` in a child process whose address space may grow by at most `headroomBytes`, and
// gives the child's exit status. The limit would cripple the test runner itself, hence the fork.
[[maybe_unused]] int exitStatusWithAddressSpaceLimit(
    std::size_t headroomBytes, const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::size_t usedBytes = 0;
        if (FILE *status = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(status, "%lu", &pages) == 1)
                usedBytes = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            std::fclose(status);
        }
        const rlimit limit { usedBytes + headroomBytes, usedBytes + headroomBytes };
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

} // namespace

TEST(LargeBuffer, GivesZeroBytesOfTheLengthAskedForAndReplacesTheOldContents)
{
    struct Case
    {
        const char *name;
        std::size_t length;
    };
    const Case cases[] = {
        { "empty", 0 },
        { "small", 100 },
        { "large enough for huge pages", 9 * 1024 * 1024 + 17 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(300, 0xab);
        ASSERT_TRUE(engine::allocateZeroed(buffer, c.length));
        EXPECT_EQ(buffer.size(), c.length);
        EXPECT_TRUE(allZero(buffer));
    }
}

#if !defined(TONVARE_ADDRESS_SANITIZER)
// The sanitizer reserves terabytes of address space, so an address-space limit cannot be tested
// under it.

TEST(LargeBuffer, LeavesTheBufferAsItWasWhenMemoryRunsOut)
{
    const int status = exitStatusWithAddressSpaceLimit(64 << 20, [] {
        std::vector<std::uint8_t> buffer(10, 7);
        if (engine::allocateZeroed(buffer, std::size_t { 1 } << 30))
            return 1;
        return buffer == std::vector<std::uint8_t>(10, 7) ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST(LargeBuffer, ReaderAndConverterReportMemoryRunningOut)
{
    wavBuilder::TempDir dir;
    // A file with 1.5 GB of samples, sparse so that it takes no room on the disk: the reader must
    // allocate them.
    wavBuilder::ByteTable huge = wavBuilder::riffWithFormat(36);
    huge.text("data").u32(1500000000u).fill(16, 0x80);
    const std::string hugePath = dir.write("huge.wav", huge.bytes());
    std::filesystem::resize_file(hugePath, 44 + 1500000000u);
    const std::string smallPath =
        dir.write("small.wav", wavBuilder::canonicalWav({ 1, 2, 3, 4, 5 }));

    const int readStatus = exitStatusWithAddressSpaceLimit(256 << 20, [&] {
        const auto master = engine::readMaster(hugePath);
        if (master)
            return 1;
        return master.error().message.find("not enough memory") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(readStatus, 0);

    // Converting a loaded master whose samples fit, into an output that does not: v = -150 makes
    // the output 2.83 times as long.
    auto master = engine::readMaster(smallPath);
    ASSERT_TRUE(master);
    master.value().dbuf.assign(400u << 20, 0x80);
    const int convertStatus = exitStatusWithAddressSpaceLimit(512 << 20, [&] {
        std::vector<std::uint8_t> obuf(3, 9);
        const std::vector<std::uint8_t> hbufBefore = master.value().hbuf;
        const auto converted = engine::fconv(master.value(), -150, obuf);
        if (converted)
            return 1;
        if (converted.error().message.find("not enough memory") == std::string::npos)
            return 2;
        return obuf == std::vector<std::uint8_t>(3, 9) && master.value().hbuf == hbufBefore ? 0 : 3;
    });
    EXPECT_EQ(convertStatus, 0);
}

#endif

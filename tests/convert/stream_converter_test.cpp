// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/stream_converter.h"
#include "tests/cli/converter_fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace converterTest;
using namespace wavBuilder;
namespace fs = std::filesystem;

TEST(StreamConverter, EveryPitchGivesTheFconvImage)
{
    // Small blocks on three workers: at every v from -150 to 150 the output crosses many block
    // boundaries, and neighbouring blocks are read, converted and written by different workers
    // while the written part is flushed every few blocks.
    TempDir folder;
    const fs::path master = folder.path() / "voice.wav";
    // The sample count is not a multiple of blockSamples (20011 = 20 × 997 + 71), so the input
    // ends in a short block as well as full ones.
    writeFile(master, concatenated(canonicalHeader(20011), noise(20011)));
    const fs::path output = folder.path() / "out.wav";
    const convert::StreamSettings settings {
        .blockSamples = 997, .workerCount = 3, .writeBackBytes = 3000
    };

    // The same out.wav is reused for every pitch, so each conversion must fully replace the
    // previous output for the byte comparison to pass; SCOPED_TRACE names the failing v, and
    // ASSERT stops at the first mismatch.
    for (int v = engine::minimumPitch; v <= engine::maximumPitch; ++v) {
        SCOPED_TRACE("v = " + std::to_string(v));
        const auto result =
            convert::convertMasterFile(master.string(), v, output.string(), settings);
        ASSERT_TRUE(result.isOk()) << result.error().message;
        ASSERT_EQ(readFile(output), fconvImage(master, v));
    }
}

TEST(StreamConverter, LayoutsAndSplitsGiveTheFconvImage)
{
    // Each case gives a master file's bytes, a pitch and a split; every case, malformed headers
    // included, must succeed and match fconvImage byte for byte.
    struct Case
    {
        const char *name;
        Bytes file;
        int pitch;
        std::int64_t blockSamples;
        int workerCount;
    };
    // One noise payload is shared, so the cases differ only in header, pitch, block size and
    // worker count.
    const Bytes data = noise(5000, 777);
    // The size field is both too small (canonicalHeader(4000) over 5000 samples, then trailing
    // bytes) and too large (canonicalHeader(9000)). The list also has a data size of zero, a file
    // without a data tag, and one shorter than 74 bytes. Block sizes run from 1 sample to 1 << 20,
    // giving both one block and one sample per block.
    const Case cases[] = {
        { "canonical header, one block", concatenated(canonicalHeader(5000), data), -30, 1 << 20,
            1 },
        { "canonical header, one sample per block", concatenated(canonicalHeader(5000), data), 50,
            1, 2 },
        { "fact header, three workers", concatenated(factHeader(5000), data), -150, 333, 3 },
        { "fact header, octave up", concatenated(factHeader(5000), data), 100, 64, 2 },
        { "more bytes after the data chunk",
            concatenated(concatenated(canonicalHeader(4000), data), Bytes { 'L', 'I', 'S', 'T' }),
            -100, 100, 2 },
        { "size field beyond the end of the file", concatenated(canonicalHeader(9000), data), -77,
            512, 2 },
        { "data size 0", canonicalHeader(0), 40, 128, 2 },
        { "no data tag in the first 74 bytes",
            concatenated(
                concatenated(Bytes { 'R', 'I', 'F', 'F', 0x88, 0x13, 0, 0 }, Bytes(72, 'x')), data),
            0, 1000, 2 },
        { "file shorter than 74 bytes", Bytes { 'R', 'I', 'F', 'F', 10, 0, 0, 0, 5, 6 }, -150, 7,
            2 },
    };
    // The folder is shared, so each case overwrites the master.wav and out.wav left by the case
    // before it.
    TempDir folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder.path() / "master.wav";
        const fs::path output = folder.path() / "out.wav";
        writeFile(master, c.file);
        // writeBackBytes is not named here, so the StreamSettings default applies.
        const convert::StreamSettings settings { .blockSamples = c.blockSamples,
            .workerCount = c.workerCount };
        const auto result =
            convert::convertMasterFile(master.string(), c.pitch, output.string(), settings);
        ASSERT_TRUE(result.isOk()) << result.error().message;
        EXPECT_EQ(readFile(output), fconvImage(master, c.pitch));
    }
}

TEST(StreamConverter, MasterOfMoreThan2To24SamplesGivesTheFconvImage)
{
    // Past 2^24 samples a single-precision position would skip and repeat samples.
    const std::uint32_t count = (1u << 24) + 4097;
    TempDir folder;
    const fs::path master = folder.path() / "long.wav";
    writeFile(master, concatenated(canonicalHeader(count), noise(count, 99)));
    const fs::path output = folder.path() / "out.wav";
    // Both pitches use the default StreamSettings; v = -150 lengthens the output, so output
    // positions climb even further past 2^24.
    for (const int v : { 37, -150 }) {
        SCOPED_TRACE("v = " + std::to_string(v));
        const auto result = convert::convertMasterFile(master.string(), v, output.string());
        ASSERT_TRUE(result.isOk()) << result.error().message;
        // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not make gtest
        // print two vectors of many megabytes.
        EXPECT_TRUE(readFile(output) == fconvImage(master, v));
    }
}

TEST(StreamConverter, ProgressCountsUpToTheOutputLength)
{
    TempDir folder;
    const fs::path master = folder.path() / "voice.wav";
    writeFile(master, concatenated(canonicalHeader(10000), noise(10000)));
    // reports keeps every done value in call order; reportedTotal keeps only the last total seen.
    std::vector<std::int64_t> reports;
    std::int64_t reportedTotal = -1;
    const auto result =
        convert::convertMasterFile(master.string(), -100, (folder.path() / "out.wav").string(),
            { .blockSamples = 3000, .workerCount = 2 }, [&](std::int64_t done, std::int64_t total) {
                reports.push_back(done);
                reportedTotal = total;
            });
    ASSERT_TRUE(result.isOk()) << result.error().message;
    // At v = -100 the 10000 input samples become 20000 output samples, so total counts output
    // samples, not input ones.
    EXPECT_EQ(reportedTotal, 20000);
    // Reports follow the blocks the workers have written, in any order and possibly several
    // blocks at once: six blocks of 3000 samples and the last of 2000.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 20000);
    std::int64_t previous = 0;
    for (const std::int64_t done : reports) {
        EXPECT_GT(done, previous);
        // Each report is a sum of finished blocks: full 3000-sample blocks, plus the 2000-sample
        // tail if it is done. For example, 6000 or 8000 pass, and 2000 passes via (2000 - 2000) %
        // 3000 == 0. EXPECT_GT also requires strictly increasing values.
        EXPECT_TRUE(done % 3000 == 0 || (done - 2000) % 3000 == 0) << done;
        previous = done;
    }
}

TEST(StreamConverter, InputThatShrinksWhileReadIsAnError)
{
    // One sample per block keeps the worker busy for a long while after its first block, when the
    // progress report cuts the file to its header: every later read finds the file too short.
    TempDir folder;
    const fs::path master = folder.path() / "voice.wav";
    // 400000 samples at one sample per block leave the single worker many reads after the first
    // report, so the truncation lands mid-conversion.
    const Bytes header = canonicalHeader(400000);
    writeFile(master, concatenated(header, noise(400000)));
    const fs::path output = folder.path() / "out.wav";
    bool truncated = false;
    const auto result = convert::convertMasterFile(master.string(), 0, output.string(),
        { .blockSamples = 1, .workerCount = 1 }, [&](std::int64_t, std::int64_t) {
            if (!truncated) {
                // truncate is retried on later reports until it succeeds; after that the flag
                // stops further calls, and ASSERT_TRUE below fails the test if it never succeeded.
                truncated = ::truncate(master.c_str(), static_cast<off_t>(header.size())) == 0;
            }
        });
    ASSERT_TRUE(truncated);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().message,
        "cannot read \"" + master.string() + "\": the file became shorter while it was read");
    EXPECT_EQ(result.error().kind, engine::ErrorKind::Read);
    EXPECT_EQ(result.error().path, master.string());
    // Only voice.wav may remain: the failed conversion must leave neither out.wav nor any other
    // file behind.
    EXPECT_EQ(fileNames(folder.path()), std::vector<std::string> { "voice.wav" });
}

TEST(StreamConverter, FailuresLeaveNoFileAndKeepTheOldOne)
{
    TempDir folder;
    const fs::path master = folder.path() / "voice.wav";
    const Bytes masterBytes = concatenated(canonicalHeader(1000), noise(1000));
    writeFile(master, masterBytes);
    // A size field of 10^9 converts at v = -150 into about 2.8 * 10^9 samples: n does not fit. The
    // file holds them all (sparse, so it takes no room on the disk), as only the samples present
    // count.
    const fs::path huge = folder.path() / "huge.wav";
    writeFile(huge, canonicalHeader(1000000000));
    // The file is grown so the whole data size named by the header is present, without writing the
    // bytes.
    fs::resize_file(huge, 44 + 1000000000);
    const fs::path existing = folder.path() / "existing.wav";
    const Bytes existingBytes { 'o', 'l', 'd' };
    writeFile(existing, existingBytes);
    const fs::path hardLink = folder.path() / "link.wav";
    // link.wav and voice.wav name the same file, so a check on the path text alone would not see
    // that output and input coincide.
    fs::create_hard_link(master, hardLink);
    // not-a-folder is a regular file used below as a parent folder; sub is an existing folder used
    // below as the output path itself.
    writeFile(folder.path() / "not-a-folder", Bytes { 1 });
    fs::create_directory(folder.path() / "sub");

    struct Case
    {
        const char *name;
        fs::path input;
        int pitch;
        fs::path output;
        std::string messagePart;
        engine::ErrorKind kind;
    };
    // In each case the message must contain messagePart, the file or folder name the failure
    // concerns. The first two cases target existing.wav, which must keep its old bytes when the
    // conversion fails.
    const Case cases[] = {
        { "missing master", folder.path() / "missing.wav", 0, existing, "missing.wav",
            engine::ErrorKind::Open },
        { "output too long", huge, -150, existing, "huge.wav", engine::ErrorKind::TooLarge },
        { "output is the input", master, 50, master, "voice.wav", engine::ErrorKind::Write },
        { "output is the input by another path", master, 50, folder.path() / "." / "voice.wav",
            "voice.wav", engine::ErrorKind::Write },
        { "output is a hard link to the input", master, 50, hardLink, "voice.wav",
            engine::ErrorKind::Write },
        { "destination folder missing", master, 50, folder.path() / "none" / "out.wav", "none",
            engine::ErrorKind::Write },
        { "destination folder is a file", master, 50, folder.path() / "not-a-folder" / "out.wav",
            "not-a-folder", engine::ErrorKind::Write },
        { "destination is a folder", master, 50, folder.path() / "sub", "sub",
            engine::ErrorKind::Write },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The names are taken before each case, so any partial or temporary file a failure leaves
        // behind shows up as a difference.
        const auto namesBefore = fileNames(folder.path());
        const auto result =
            convert::convertMasterFile(c.input.string(), c.pitch, c.output.string());
        ASSERT_FALSE(result.isOk());
        EXPECT_NE(result.error().message.find(c.messagePart), std::string::npos)
            << result.error().message;
        EXPECT_EQ(result.error().kind, c.kind);
        // error().path must itself appear in the message, whatever the kind of failure.
        EXPECT_NE(result.error().message.find(result.error().path), std::string::npos)
            << "the message names the path the error concerns";
        EXPECT_EQ(fileNames(folder.path()), namesBefore);
        // The master must stay unchanged even when it is also the output path, as in the three
        // cases where output and input are the same file.
        EXPECT_EQ(readFile(master), masterBytes);
        EXPECT_EQ(readFile(existing), existingBytes);
    }
}

} // namespace

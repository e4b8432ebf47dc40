// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/master_check.h"
#include "special_files.h"
#include "tests/common/wav_builder.h"

#include <filesystem>
#include <gtest/gtest.h>

using wavBuilder::Bytes;
using wavBuilder::ByteTable;

namespace {

// One master file checked by the test below: a name for the trace, the whole file built in memory,
// and the expected outcome.
struct Case
{
    const char *name;
    // The complete file as written to disk, header and samples together.
    Bytes file;
    // Empty when the file is accepted; otherwise the reason after the file's path.
    std::string reason;
};

// Builds the table in three groups: layouts that are accepted, formats refused with the shared
// suffix, and headers refused because the reader would take the samples from the wrong byte.
std::vector<Case> cases()
{
    // The suffix is added to every refusal about what the file is. The refusals about a missing
    // data chunk or the header layout have no suffix, so each expected message shows which kind of
    // refusal it is.
    const std::string only = "; Tonvare converts 8-bit mono WAV files only";
    std::vector<Case> cases;

    cases.push_back({ "canonical 44-byte header", wavBuilder::canonicalWav({ 1, 2, 3 }), "" });
    cases.push_back(
        { "fact chunk and 18-byte format chunk", wavBuilder::factWav({ 1, 2, 3 }), "" });
    // A size field of 100 over only 3 samples is still accepted, so a data chunk cut short is not
    // a reason to refuse.
    cases.push_back({ "data chunk shorter than its size field",
        wavBuilder::riffWithFormat(136).text("data").u32(100).raw({ 1, 2, 3 }).bytes(), "" });
    // A chunk after the samples does not matter: "data" is already found inside the header window.
    cases.push_back({ "LIST chunk after the data",
        ByteTable()
            .raw(wavBuilder::canonicalWav({ 1, 2 }))
            .text("LIST")
            .u32(4)
            .text("INFO")
            .bytes(),
        "" });
    // "data" at offset 48 without a fact chunk: the rule rounds search 49 down to pos 47, which
    // is right.
    cases.push_back({ "LIST chunk before the data, read right",
        wavBuilder::riffWithFormat(50)
            .text("LIST")
            .u32(4)
            .text("INFO")
            .text("data")
            .u32(2)
            .raw({ 7, 8 })
            .bytes(),
        "" });

    // The refusal describes the format chunk: the bit depth, then the channels as mono, stereo or
    // an N-channel count.
    cases.push_back({ "16-bit stereo",
        wavBuilder::riffWithFormat(40, { .channels = 2, .bitsPerSample = 16 })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " is 16-bit stereo" + only });
    cases.push_back({ "8-bit stereo",
        wavBuilder::riffWithFormat(40, { .channels = 2 }).text("data").u32(4).fill(4, 0).bytes(),
        " is 8-bit stereo" + only });
    cases.push_back({ "16-bit mono",
        wavBuilder::riffWithFormat(40, { .bitsPerSample = 16 })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " is 16-bit mono" + only });
    cases.push_back({ "6 channels",
        wavBuilder::riffWithFormat(42, { .channels = 6 }).text("data").u32(6).fill(6, 0).bytes(),
        " is 8-bit 6-channel" + only });
    // A tag other than PCM is reported on its own, so a 4-bit file is described only by its tag
    // number, not by its depth or channels.
    cases.push_back({ "IMA ADPCM (format tag 17)",
        wavBuilder::riffWithFormat(40, { .formatTag = 17, .bitsPerSample = 4 })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " uses format tag 17, not uncompressed PCM" + only });
    // The tag is printed in decimal, so 0xfffe appears as 65534.
    cases.push_back({ "extensible format (tag 65534)",
        wavBuilder::riffWithFormat(40, { .formatTag = 0xfffe })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " uses format tag 65534, not uncompressed PCM" + only });
    // The extensible layout: a 40-byte format chunk ending in the sub-format GUID, "data" at 60.
    const auto extensible = [](std::uint8_t subFormat) {
        // Two samples follow the extensible header, and the sub-format byte is the only difference
        // between the two cases below.
        return wavBuilder::extensibleHeaderTable(2, subFormat).raw({ 1, 2 }).bytes();
    };
    // With the extensible tag, the sub-format decides: sub-format 1 is accepted, and sub-format 3
    // is refused with the same tag message as a bare 65534.
    cases.push_back({ "extensible format with the PCM sub-format", extensible(1), "" });
    cases.push_back({ "extensible format with the float sub-format", extensible(3),
        " uses format tag 65534, not uncompressed PCM" + only });
    // A wrong magic, a wrong form type, a text file and a file too short for the header all get
    // the same refusal.
    cases.push_back({ "big-endian RIFX", ByteTable().text("RIFX").u32(36).text("WAVE").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "RIFF but not WAVE", ByteTable().text("RIFF").u32(4).text("AVI ").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "text file", ByteTable().text("hello, this is not a sound\n").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "shorter than the RIFF header", ByteTable().text("RIFF").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    // A data chunk with no format chunk before it is refused for the missing format chunk, not for
    // the data.
    cases.push_back({ "no format chunk",
        ByteTable().text("RIFF").u32(14).text("WAVE").text("data").u32(2).raw({ 1, 2 }).bytes(),
        " has no format chunk" + only });
    // The format is fine here, so the missing-data refusal carries no suffix.
    cases.push_back(
        { "no data chunk", wavBuilder::riffWithFormat(28).bytes(), " has no data chunk" });
    // A 40-byte LIST chunk pushes "data" to offset 84, past the 74-byte window the header rule
    // searches.
    cases.push_back({ "data chunk beyond the first 74 bytes",
        wavBuilder::riffWithFormat(86)
            .text("LIST")
            .u32(40)
            .fill(40, 'x')
            .text("data")
            .u32(2)
            .raw({ 1, 2 })
            .bytes(),
        ": no data chunk within the first 74 bytes" });
    // A fact chunk with a 16-byte format chunk puts "data" at 48: search 49 with factf 1 keeps
    // pos 49, two bytes too far.
    cases.push_back({ "fact chunk with a 16-byte format chunk",
        wavBuilder::riffWithFormat(54)
            .text("fact")
            .u32(4)
            .u32(2)
            .text("data")
            .u32(2)
            .raw({ 1, 2 })
            .bytes(),
        ": its header layout is not one Tonvare reads (the samples start at byte 56, Tonvare "
        "would read them from byte 58)" });
    // The text "data" inside a LIST chunk is found before the real data chunk.
    cases.push_back({ "the word data inside a LIST chunk",
        wavBuilder::riffWithFormat(62)
            .text("LIST")
            .u32(8)
            .text("INFOdata")
            .text("data")
            .u32(2)
            .raw({ 1, 2 })
            .bytes(),
        ": its header layout is not one Tonvare reads (the samples start at byte 60, Tonvare "
        "would read them from byte 56)" });
    return cases;
}

TEST(MasterCheck, AcceptsOnly8BitMonoPcmThatTheHeaderRuleReadsRight)
{
    // One folder serves every case: each case writes its file under the same name before it is
    // checked.
    const wavBuilder::TempDir dir;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("voice.wav", c.file);
        const auto result = engine::checkMaster(path);
        if (c.reason.empty()) {
            // The error message is only streamed when the expectation fails, so it is never read
            // from an accepted result.
            EXPECT_TRUE(result.isOk()) << result.error().message;
        } else {
            ASSERT_FALSE(result.isOk());
            // A refusal is the file's path followed directly by the reason, so the reason strings
            // start with a space, a colon or a semicolon.
            EXPECT_EQ(result.error().message, path + c.reason);
        }
    }
}

// The chunk walk looks at the first 64 KiB only. The large files are sparse: their tail of zero
// bytes is a run of empty chunks (no name, size 0), millions of them, that a walk to the end of the
// file would step through one by one.
TEST(MasterCheck, RefusesALongRunOfChunksByItsStart)
{
    const std::string only = "; Tonvare converts 8-bit mono WAV files only";
    // 64 << 20 bytes, far past the 65536-byte window that the messages name.
    constexpr std::uintmax_t sixtyFourMiB = std::uintmax_t { 64 } << 20;
    struct Case
    {
        const char *name;
        Bytes start;
        std::uintmax_t length;
        std::string reason;
    };
    // Each RIFF size field claims nearly 4 GiB, so the walk is bounded by the window, not by the
    // size the file claims. A format chunk behind a 100 KiB JUNK chunk lies outside the window and
    // counts as missing. A format chunk whose 16 declared bytes run past the end of the file
    // counts as missing too, without the window wording.
    const Case cases[] = {
        { "64 MiB of empty chunks", ByteTable().text("RIFF").u32(0xfffffff0).text("WAVE").bytes(),
            sixtyFourMiB, " has no format chunk in its first 65536 bytes" + only },
        { "a format chunk, then 64 MiB of empty chunks",
            wavBuilder::riffWithFormat(0xfffffff0).bytes(), sixtyFourMiB,
            ": no data chunk within the first 74 bytes" },
        { "a 16-bit stereo format chunk behind a 1000-byte chunk",
            ByteTable()
                .raw(wavBuilder::riffWithFormat(0xfffffff0, { .channels = 2, .bitsPerSample = 16 })
                         .bytes())
                .text("LIST")
                .u32(1000)
                .fill(1000, 'x')
                .text("data")
                .u32(4)
                .fill(4, 0)
                .bytes(),
            0, " is 16-bit stereo" + only },
        { "a format chunk behind a 100 KiB chunk",
            ByteTable()
                .text("RIFF")
                .u32(0xfffffff0)
                .text("WAVE")
                .text("JUNK")
                .u32(100 << 10)
                .fill(100 << 10, 0)
                .raw(wavBuilder::riffWithFormat(0).bytes())
                .bytes(),
            0, " has no format chunk in its first 65536 bytes" + only },
        { "a format chunk cut short at the end of the file",
            ByteTable().text("RIFF").u32(20).text("WAVE").text("fmt ").u32(16).u16(1).bytes(), 0,
            " has no format chunk" + only },
    };
    const wavBuilder::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("voice.wav", c.start);
        // A length of 0 keeps the file exactly as written, with no sparse tail.
        if (c.length > 0)
            std::filesystem::resize_file(path, c.length);
        const auto result = engine::checkMaster(path);
        ASSERT_FALSE(result.isOk());
        EXPECT_EQ(result.error().message, path + c.reason);
    }
}

TEST(MasterCheck, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    const wavBuilder::TempDir dir;
    // Each special file comes with the word for its type, and that word appears in the expected
    // message.
    for (const wavBuilder::SpecialFile &c : wavBuilder::makeSpecialFiles(dir)) {
        SCOPED_TRACE(c.path);
        const auto result = engine::checkMaster(c.path);
        ASSERT_FALSE(result.isOk());
        // Non-regular files are refused at the open step, so the message starts with "cannot open"
        // and quotes the path.
        EXPECT_EQ(result.error().message,
            "cannot open \"" + c.path + "\": not a regular file (" + c.type + ")");
    }
    // A symbolic link is followed: a link to a good master is accepted.
    const std::string link = dir.path("link.wav");
    // create_symlink takes the target first; the target is the path that write returns for the
    // good master.
    std::filesystem::create_symlink(
        dir.write("good.wav", wavBuilder::canonicalWav({ 1, 2, 3 })), link);
    const auto linked = engine::checkMaster(link);
    EXPECT_TRUE(linked.isOk()) << linked.error().message;
}

TEST(MasterCheck, ReportsAFileThatCannotBeOpened)
{
    const wavBuilder::TempDir dir;
    const std::string path = dir.path("voice.wav");
    const auto result = engine::checkMaster(path);
    ASSERT_FALSE(result.isOk());
    // A missing file reports the system's error text after the quoted path.
    EXPECT_EQ(result.error().message, "cannot open \"" + path + "\": No such file or directory");
}

} // namespace

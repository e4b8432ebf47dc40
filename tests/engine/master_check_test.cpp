#include "engine/master_check.h"
#include "tests/common/wav_builder.h"

#include <gtest/gtest.h>

using wavBuilder::Bytes;
using wavBuilder::ByteTable;

namespace {

struct Case
{
    const char *name;
    Bytes file;
    // Empty when the file is accepted; otherwise the reason after the file's path.
    std::string reason;
};

std::vector<Case> cases()
{
    const std::string only = "; Tonvare converts 8-bit mono WAV files only";
    std::vector<Case> cases;

    cases.push_back({ "canonical 44-byte header", wavBuilder::canonicalWav({ 1, 2, 3 }), "" });
    cases.push_back(
        { "fact chunk and 18-byte format chunk", wavBuilder::factWav({ 1, 2, 3 }), "" });
    cases.push_back({ "data chunk shorter than its size field",
        wavBuilder::riffWithFormat(136).text("data").u32(100).raw({ 1, 2, 3 }).bytes(), "" });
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
    cases.push_back({ "IMA ADPCM (format tag 17)",
        wavBuilder::riffWithFormat(40, { .formatTag = 17, .bitsPerSample = 4 })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " uses format tag 17, not uncompressed PCM" + only });
    cases.push_back({ "extensible format (tag 65534)",
        wavBuilder::riffWithFormat(40, { .formatTag = 0xfffe })
            .text("data")
            .u32(4)
            .fill(4, 0)
            .bytes(),
        " uses format tag 65534, not uncompressed PCM" + only });
    cases.push_back({ "big-endian RIFX", ByteTable().text("RIFX").u32(36).text("WAVE").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "RIFF but not WAVE", ByteTable().text("RIFF").u32(4).text("AVI ").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "text file", ByteTable().text("hello, this is not a sound\n").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "shorter than the RIFF header", ByteTable().text("RIFF").bytes(),
        " is not a WAV file (no RIFF/WAVE header)" + only });
    cases.push_back({ "no format chunk",
        ByteTable().text("RIFF").u32(14).text("WAVE").text("data").u32(2).raw({ 1, 2 }).bytes(),
        " has no format chunk" + only });
    cases.push_back(
        { "no data chunk", wavBuilder::riffWithFormat(28).bytes(), " has no data chunk" });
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
    const wavBuilder::TempDir dir;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("voice.wav", c.file);
        const auto result = engine::checkMaster(path);
        if (c.reason.empty()) {
            EXPECT_TRUE(result.isOk()) << result.error().message;
        } else {
            ASSERT_FALSE(result.isOk());
            EXPECT_EQ(result.error().message, path + c.reason);
        }
    }
}

TEST(MasterCheck, ReportsAFileThatCannotBeOpened)
{
    const wavBuilder::TempDir dir;
    const std::string path = dir.path("voice.wav");
    const auto result = engine::checkMaster(path);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().message, "cannot open \"" + path + "\": No such file or directory");
}

} // namespace

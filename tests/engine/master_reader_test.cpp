// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/master_reader.h"
#include "special_files.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <gtest/gtest.h>

using wavBuilder::Bytes;
using wavBuilder::ByteTable;

namespace {

// The bytes [offset, offset + count) of `file`, 0 where the file has ended.
Bytes slice(const Bytes &file, std::size_t offset, std::size_t count)
{
    // Starting with count zeros makes every byte past the end of the file stay 0, and the result
    // always has count bytes.
    Bytes part(count, 0);
    for (std::size_t k = 0; k < count && offset + k < file.size(); ++k)
        part[k] = file[offset + k];
    return part;
}

// The first 74 bytes one character each, spaces where the file is shorter.
std::string expectedHtext(const Bytes &file)
{
    // headerSearchLength characters, the same window whose 74-byte size the refusal messages name.
    std::string text(engine::headerSearchLength, ' ');
    for (std::size_t k = 0; k < text.size() && k < file.size(); ++k)
        text[k] = static_cast<char>(file[k]);
    return text;
}

// What readMaster should give for one file: the factf flag, how many leading bytes of the file
// hbuf holds, and the exact dbuf including its one extra byte.
struct LayoutCase
{
    const char *name;
    Bytes file;
    int factf;
    // In every case below this is 9 more than the pos the comments trace, for example 44 from pos
    // 35 when "data" is at 36. The last four bytes of hbuf are the size field that is read.
    std::size_t hbufLength;
    Bytes dbuf;
};

std::vector<LayoutCase> layoutCases()
{
    std::vector<LayoutCase> cases;

    // The file ends with the data chunk, so dbuf's extra byte is 0.
    cases.push_back({ "canonical 44-byte header, file ends with the data chunk",
        wavBuilder::canonicalWav({ 1, 2, 3, 128, 255 }), 0, 44, { 1, 2, 3, 128, 255, 0 } });

    Bytes withTrailer = wavBuilder::canonicalWav({ 1, 2, 3 });
    withTrailer.push_back(0x4c);
    cases.push_back({ "canonical header, dbuf's extra byte is the byte after the chunk",
        withTrailer, 0, 44, { 1, 2, 3, 0x4c } });

    // factWav's fact chunk sets factf and makes the header 58 bytes.
    cases.push_back({ "fact chunk and 18-byte format chunk", wavBuilder::factWav({ 9, 8, 7 }), 1,
        58, { 9, 8, 7, 0 } });

    // With a size of 0, dbuf holds only the extra byte.
    cases.push_back(
        { "data size 0 at the end of the file", wavBuilder::canonicalWav({}), 0, 44, { 0 } });

    Bytes emptyWithTrailer = wavBuilder::canonicalWav({});
    emptyWithTrailer.push_back(77);
    cases.push_back({ "data size 0 followed by a byte", emptyWithTrailer, 0, 44, { 77 } });

    // A size field of 10 over 3 present bytes: dbuf gets the 3 samples and a 0 for the end of the
    // file.
    const Bytes overlong =
        wavBuilder::riffWithFormat(46).text("data").u32(10).raw({ 4, 5, 6 }).bytes();
    cases.push_back({ "size field beyond the end of the file", overlong, 0, 44, { 4, 5, 6, 0 } });

    // A 40-byte LIST chunk pushes "data" to offset 84. The RIFF size (5) is then taken as the
    // sample count and the samples are read from offset 8.
    const Bytes farData = wavBuilder::riffWithFormat(5)
                              .text("LIST")
                              .u32(40)
                              .fill(40, 'x')
                              .text("data")
                              .u32(2)
                              .raw({ 1, 2 })
                              .bytes();
    // The 8-byte hbuf ends with the RIFF size field, 5, so dbuf is five bytes from offset 8 plus
    // the sixth one after them.
    cases.push_back({ "no data within the first 74 bytes", farData, 0, 8, slice(farData, 8, 6) });

    // 23 bytes: "data" at offset 12 gives search 13 and pos 11.
    const Bytes shortFile =
        ByteTable().text("RIFF").u32(15).text("WAVE").text("data").u32(3).raw({ 5, 6, 7 }).bytes();
    // hbuf is 20 bytes, from pos 11, and ends with the size field 3, so dbuf is 5, 6, 7 and a 0.
    cases.push_back({ "file shorter than 74 bytes", shortFile, 0, 20, { 5, 6, 7, 0 } });

    // The spaces that stand for missing bytes complete neither "dat" nor "fac".
    const Bytes cutTags = ByteTable().text("RIFF").u32(3).text("WAVEfac").text("dat").bytes();
    // The 8-byte hbuf ends with the RIFF size 3, so dbuf is bytes 8 to 10 and then byte 11 as the
    // extra byte.
    cases.push_back({ "file ending in partial tags", cutTags, 0, 8, slice(cutTags, 8, 4) });

    // slice pads hbuf with 8 zeros, so the size read is 0 and dbuf is only the extra 0.
    cases.push_back({ "empty file", {}, 0, 8, { 0 } });

    // "fact" at 36, "data" at 48: search 49 with factf 1 keeps pos 49, so hbuf ends 2 bytes into
    // the samples and the size field read is 00 00 00 00.
    const Bytes factSearch49 = wavBuilder::riffWithFormat(56)
                                   .text("fact")
                                   .u32(4)
                                   .u32(4)
                                   .text("data")
                                   .u32(4)
                                   .raw({ 0, 0, 7, 8 })
                                   .bytes();
    // The four bytes read as the size are zero, so no samples are taken, and the extra byte is
    // byte 58, which holds 7.
    cases.push_back({ "factf 1 and search 49 keeps pos 49", factSearch49, 1, 58, { 7 } });

    const Bytes plainSearch49 = wavBuilder::riffWithFormat(51)
                                    .text("LIST")
                                    .u32(4)
                                    .text("INFO")
                                    .text("data")
                                    .u32(3)
                                    .raw({ 1, 2, 3 })
                                    .bytes();
    // With "data" at 48, hbuf ends with its size field 3.
    cases.push_back({ "factf 0 and search 49 gives pos 47", plainSearch49, 0, 56, { 1, 2, 3, 0 } });

    // "fact" without "data": search 0 takes the first branch, pos 1, a 10-byte hbuf.
    const Bytes factNoData =
        ByteTable().raw({ 0, 0, 0, 0, 0, 0, 3, 0, 0, 0 }).text("fact").raw({ 11, 22 }).bytes();
    // hbuf ends with the bytes 3 0 0 0, so three samples are read, "fac", and then "t" as the
    // extra byte.
    cases.push_back(
        { "factf 1 and no data gives pos 1", factNoData, 1, 10, { 'f', 'a', 'c', 't' } });

    return cases;
}

TEST(MasterReader, ReadsEachLayoutByTheHeaderRule)
{
    const wavBuilder::TempDir dir;
    for (const LayoutCase &c : layoutCases()) {
        SCOPED_TRACE(c.name);
        const auto master = engine::readMaster(dir.write("master.wav", c.file));
        ASSERT_TRUE(master.isOk()) << master.error().message;
        // htext keeps the first 74 bytes as characters even when the rule puts the data elsewhere.
        EXPECT_EQ(master.value().htext, expectedHtext(c.file));
        EXPECT_EQ(master.value().factf, c.factf);
        EXPECT_EQ(master.value().hbuf, slice(c.file, 0, c.hbufLength));
        EXPECT_EQ(master.value().dbuf, c.dbuf);
    }
}

// readMasterHeader must describe the same layout: its size is dbuf's length without the extra
// byte, and dataOffset is the hbuf length.
TEST(MasterReader, HeaderReadAgreesWithFullRead)
{
    const wavBuilder::TempDir dir;
    for (const LayoutCase &c : layoutCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("master.wav", c.file);
        const auto master = engine::readMaster(path);
        const auto header = engine::readMasterHeader(path);
        ASSERT_TRUE(master.isOk()) << master.error().message;
        ASSERT_TRUE(header.isOk()) << header.error().message;
        EXPECT_EQ(header.value().htext, master.value().htext);
        EXPECT_EQ(header.value().factf, master.value().factf);
        EXPECT_EQ(header.value().hbuf, master.value().hbuf);
        EXPECT_EQ(static_cast<std::size_t>(header.value().size) + 1, master.value().dbuf.size());
        EXPECT_EQ(header.value().dataOffset, static_cast<std::int64_t>(c.hbufLength));
    }
}

TEST(MasterReader, ReadsALargeMasterWhole)
{
    // Five million and three samples, with an odd multiplier so the pattern only repeats every 256
    // bytes and a shifted read would not match.
    Bytes samples(5'000'003);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::uint8_t>(k * 131 % 256);
    const wavBuilder::TempDir dir;
    const auto master =
        engine::readMaster(dir.write("large.wav", wavBuilder::canonicalWav(samples)));
    ASSERT_TRUE(master.isOk()) << master.error().message;
    ASSERT_EQ(master.value().dbuf.size(), samples.size() + 1);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), master.value().dbuf.begin()));
    // The file ends with the samples, so the extra byte is 0.
    EXPECT_EQ(master.value().dbuf.back(), 0);
}

// The data size taken is the size field cut to the bytes the file holds after hbuf; dbuf's extra
// byte is the one after them, 0 at the end of the file.
TEST(MasterReader, TakesOnlyTheSamplesTheFileHolds)
{
    const Bytes five = { 10, 20, 30, 40, 50 };
    const Bytes complete = wavBuilder::canonicalWav(five);
    // cut(k) drops k bytes from the end: cut(5) removes every sample, and cut(7) also removes two
    // bytes of the size field.
    const auto cut = [&](std::size_t k) { return Bytes(complete.begin(), complete.end() - k); };
    Bytes withTrailer = complete;
    withTrailer.push_back(0x99);
    const Bytes dataThenList = ByteTable().raw(complete).text("LIST").u32(4).text("INFO").bytes();
    // 60 bytes: the canonical header claiming 2^31 - 1 samples, then 16 of them.
    const Bytes hugeClaim = wavBuilder::riffWithFormat(0x7fffffff)
                                .text("data")
                                .u32(0x7fffffff)
                                .raw({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 })
                                .bytes();

    struct Case
    {
        const char *name;
        Bytes file;
        std::int32_t size;
        Bytes dbuf;
    };
    // The size taken is the smaller of the size field and the bytes left after hbuf. For example,
    // cut(3) leaves 2 of the 5 samples, and hugeClaim leaves 16 samples against a claim of 2^31 -
    // 1.
    const Case cases[] = {
        { "complete, followed by one byte", withTrailer, 5, { 10, 20, 30, 40, 50, 0x99 } },
        { "complete, ending right after the data chunk", complete, 5, { 10, 20, 30, 40, 50, 0 } },
        { "complete, followed by another chunk", dataThenList, 5, { 10, 20, 30, 40, 50, 'L' } },
        { "truncated by 1 byte", cut(1), 4, { 10, 20, 30, 40, 0 } },
        { "truncated by 3 bytes", cut(3), 2, { 10, 20, 0 } },
        { "truncated to the end of hbuf", cut(5), 0, { 0 } },
        { "truncated inside the size field", cut(7), 0, { 0 } },
        { "60 bytes claiming 2^31 - 1 samples", hugeClaim, 16,
            { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0 } },
    };
    const wavBuilder::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("master.wav", c.file);
        const auto master = engine::readMaster(path);
        ASSERT_TRUE(master.isOk()) << master.error().message;
        EXPECT_EQ(master.value().dbuf, c.dbuf);
        // hbuf keeps the size field as the file has it; the converter writes its own.
        EXPECT_EQ(master.value().hbuf, slice(c.file, 0, 44));
        const auto header = engine::readMasterHeader(path);
        ASSERT_TRUE(header.isOk()) << header.error().message;
        EXPECT_EQ(header.value().size, c.size);
        // Every file here has the canonical layout, so the samples start at 44 whatever the size
        // field says.
        EXPECT_EQ(header.value().dataOffset, 44);
    }
}

// Opening a named pipe would wait for a writer; nothing but a regular file is opened at all.
TEST(MasterReader, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    const wavBuilder::TempDir dir;
    for (const wavBuilder::SpecialFile &c : wavBuilder::makeSpecialFiles(dir)) {
        SCOPED_TRACE(c.path);
        const std::string message =
            "cannot open \"" + c.path + "\": not a regular file (" + c.type + ")";
        const auto master = engine::readMaster(c.path);
        ASSERT_FALSE(master.isOk());
        EXPECT_EQ(master.error().message, message);
        const auto header = engine::readMasterHeader(c.path);
        ASSERT_FALSE(header.isOk());
        EXPECT_EQ(header.error().message, message);
    }
}

TEST(MasterReader, FailuresSayWhatAndWhy)
{
    const wavBuilder::TempDir dir;
    const std::string missing = dir.path("voice.wav");
    // An empty name gives the temporary folder's own path, so the case opens a folder.
    const std::string folder = dir.path("");
    // The header alone is enough here: a size field of 2^31 or more is refused before any samples
    // are looked at.
    const std::string tooLarge =
        dir.write("large.wav", wavBuilder::riffWithFormat(36).text("data").u32(0x80000000).bytes());
    const std::string allOnes =
        dir.write("ones.wav", wavBuilder::riffWithFormat(36).text("data").u32(0xffffffff).bytes());

    struct Case
    {
        const char *name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        { "missing file", missing, "cannot open \"" + missing + "\": No such file or directory" },
        { "a folder", folder, "cannot open \"" + folder + "\": not a regular file (a folder)" },
        { "size field 2^31", tooLarge,
            "cannot read \"" + tooLarge
                + "\": its data size field (2147483648) is 2^31 or more, which is not a sample "
                  "count" },
        { "size field 2^32 - 1", allOnes,
            "cannot read \"" + allOnes
                + "\": its data size field (4294967295) is 2^31 or more, which is not a sample "
                  "count" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto master = engine::readMaster(c.path);
        ASSERT_FALSE(master.isOk());
        EXPECT_EQ(master.error().message, c.message);
        const auto header = engine::readMasterHeader(c.path);
        ASSERT_FALSE(header.isOk());
        EXPECT_EQ(header.error().message, c.message);
    }
}

TEST(MasterReader, SecondLoadReplacesEverything)
{
    const wavBuilder::TempDir dir;
    const std::string first = dir.write("first.wav", wavBuilder::factWav({ 1, 2, 3, 4, 5, 6 }));
    const std::string second = dir.write("second.wav", wavBuilder::canonicalWav({ 9, 9 }));

    auto held = engine::readMaster(first);
    ASSERT_TRUE(held.isOk());
    ASSERT_EQ(held.value().factf, 1);
    // The result is assigned over the first one, so fact-chunk state from the first file must not
    // carry over.
    held = engine::readMaster(second);
    ASSERT_TRUE(held.isOk());

    const Bytes secondFile = wavBuilder::canonicalWav({ 9, 9 });
    EXPECT_EQ(held.value().htext, expectedHtext(secondFile));
    // factf falls back to 0 and hbuf shrinks from 58 to 44 bytes.
    EXPECT_EQ(held.value().factf, 0);
    EXPECT_EQ(held.value().hbuf, slice(secondFile, 0, 44));
    EXPECT_EQ(held.value().dbuf, (Bytes { 9, 9, 0 }));
}

// A caller keeps its master and replaces it only when a load succeeds, so a failed load leaves
// the master it held whole.
TEST(MasterReader, FailedLoadLeavesTheHeldMasterWhole)
{
    const wavBuilder::TempDir dir;
    const Bytes goodFile = wavBuilder::canonicalWav({ 10, 20, 30 });
    auto loaded = engine::readMaster(dir.write("good.wav", goodFile));
    ASSERT_TRUE(loaded.isOk());
    engine::Master held = loaded.value();

    const std::string badPaths[] = {
        dir.path("missing.wav"),
        dir.write("large.wav", wavBuilder::riffWithFormat(36).text("data").u32(0x90000000).bytes()),
    };
    for (const std::string &path : badPaths) {
        SCOPED_TRACE(path);
        auto attempt = engine::readMaster(path);
        EXPECT_FALSE(attempt.isOk());
        // The caller's rule: the held master is only replaced by a load that succeeded.
        if (attempt.isOk())
            held = std::move(attempt.value());
        EXPECT_EQ(held.htext, expectedHtext(goodFile));
        EXPECT_EQ(held.factf, 0);
        EXPECT_EQ(held.hbuf, slice(goodFile, 0, 44));
        // The extra 0 shows that dbuf is still the good file's buffer, not a partly read one.
        EXPECT_EQ(held.dbuf, (Bytes { 10, 20, 30, 0 }));
    }
}

} // namespace

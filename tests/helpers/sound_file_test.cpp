// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/sound_file.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wav_builder_qt.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using helpers::SampleType;
using helpers::SoundStream;

namespace {

// Reads stream to its end, asking for maxBytes at a time, and returns the bytes read.
std::vector<std::uint8_t> readAll(SoundStream &stream, std::int64_t maxBytes)
{
    // Gathers each read's bytes in order until the stream reports its end; with maxBytes of 4 and
    // nine bytes of sound the reads return 4, 4 and 1.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(maxBytes));
    while (!stream.atEnd()) {
        const std::int64_t got = stream.read(buffer.data(), maxBytes);
        // A read of zero or less ends the loop even while atEnd is still false, so a stream that
        // stalls cannot hang the test; the bytes gathered so far come back.
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    return bytes;
}

// Each test gets its own temporary directory, removed with the fixture; path() names files inside
// it, so cases that reuse a name overwrite the previous case's file.
class SoundFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

TEST_F(SoundFileTest, EightBitSamplesKeepTheirBytes)
{
    struct Case
    {
        const char *name;
        std::vector<std::uint8_t> file;
        std::vector<std::uint8_t> samples;
        int sampleRate;
    };
    // The midpoint 0x80, both extremes and their neighbours: any sign flip or rescaling on the way
    // through would change at least one of them.
    const std::vector<std::uint8_t> samples { 0x80, 0x00, 0xff, 0x7f, 0x81, 0x01, 0xfe, 0x80,
        0x42 };
    const Case cases[] = {
        { "canonical 8-bit mono", wavBuilder::canonicalWav(samples, { .sampleRate = 11025 }),
            samples, 11025 },
        { "output image, RIFF size one short, trailing 0 byte",
            wavBuilder::outputImage(samples, { .sampleRate = 22050 }), samples, 22050 },
        { "no samples", wavBuilder::canonicalWav({}, { .sampleRate = 8000 }), {}, 8000 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(path("sound.wav"), c.file));
        auto stream = SoundStream::open(path("sound.wav"));
        ASSERT_TRUE(stream.isOk()) << stream.error().message;
        EXPECT_EQ(stream.value().sampleType(), SampleType::UInt8);
        EXPECT_EQ(stream.value().channelCount(), 1);
        EXPECT_EQ(stream.value().sampleRate(), c.sampleRate);
        // Before any read, bytesLeft counts only the samples; for the output image the trailing 0
        // byte is not among them.
        EXPECT_EQ(stream.value().bytesLeft(), static_cast<std::int64_t>(c.samples.size()));
        // Four bytes at a time: the blocks a sink asks for need not divide the sound.
        EXPECT_EQ(readAll(stream.value(), 4), c.samples);
        EXPECT_TRUE(stream.value().atEnd());
    }
}

// The file's little-endian pairs 01 00, ff ff, 00 80 and ff 7f are the values 1, -1, -32768 and
// 32767, left and right alternately.
TEST_F(SoundFileTest, SixteenBitStereoKeepsItsSamplesAndChannels)
{
    const std::vector<std::uint8_t> samples { 0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f };
    ASSERT_TRUE(writeFile(path("stereo.wav"),
        wavBuilder::canonicalWav(
            samples, { .channels = 2, .sampleRate = 44100, .bitsPerSample = 16 })));
    auto stream = SoundStream::open(path("stereo.wav"));
    ASSERT_TRUE(stream.isOk()) << stream.error().message;
    EXPECT_EQ(stream.value().sampleType(), SampleType::Int16);
    EXPECT_EQ(stream.value().channelCount(), 2);
    EXPECT_EQ(stream.value().sampleRate(), 44100);
    // Two channels of two bytes each make four bytes a frame, so the eight sample bytes are two
    // frames.
    EXPECT_EQ(stream.value().bytesPerFrame(), 4);
    EXPECT_EQ(stream.value().bytesLeft(), 8);
    // Seven bytes asked for: one whole frame of four comes back each time.
    const std::vector<std::uint8_t> bytes = readAll(stream.value(), 7);
    const std::vector<std::int16_t> expected { 1, -1, -32768, 32767 };
    std::vector<std::int16_t> got(bytes.size() / 2);
    std::memcpy(got.data(), bytes.data(), got.size() * 2);
    EXPECT_EQ(got, expected);
}

// The expected bytes are the stored codes plus 128: 0 gives 0x80, -128 gives 0x00, 127 gives 0xff,
// -1 gives 0x7f, 1 gives 0x81 and 64 gives 0xc0.
TEST_F(SoundFileTest, SignedEightBitBecomesUnsigned)
{
    // AIFF stores 8-bit samples signed; libsndfile writes the fixture.
    SF_INFO info {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_S8;
    const QByteArray name = QFile::encodeName(path("signed.aiff"));
    SNDFILE *file = sf_open(name.constData(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const signed char stored[] = { 0, -128, 127, -1, 1, 64 };
    // sf_write_raw writes the bytes exactly as given, with no conversion, so the file holds these
    // signed codes unchanged.
    ASSERT_EQ(sf_write_raw(file, stored, sizeof stored), static_cast<sf_count_t>(sizeof stored));
    sf_close(file);

    auto stream = SoundStream::open(path("signed.aiff"));
    ASSERT_TRUE(stream.isOk()) << stream.error().message;
    EXPECT_EQ(stream.value().sampleType(), SampleType::UInt8);
    EXPECT_EQ(readAll(stream.value(), 64),
        (std::vector<std::uint8_t> { 0x80, 0x00, 0xff, 0x7f, 0x81, 0xc0 }));
}

TEST_F(SoundFileTest, WhatIsNoSoundFailsNamingThePath)
{
    struct Case
    {
        const char *name;
        const char *fileName;
        const char *contents; // Null: no such file.
    };
    const Case cases[] = {
        { "the stop request, no such file", "null.dat", nullptr },
        { "missing file", "gone.wav", nullptr },
        { "empty file", "empty.wav", "" },
        { "text", "notes.wav", "not a sound at all, just a few words of text\n" },
        { "RIFF tag and nothing more", "short.wav", "RIFF" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with null contents write nothing, so the path does not exist; an empty string
        // still creates a file of zero length.
        if (c.contents) {
            QFile file(path(c.fileName));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.contents, static_cast<qint64>(std::strlen(c.contents)));
        }
        auto stream = SoundStream::open(path(c.fileName));
        ASSERT_FALSE(stream.isOk());
        // The whole path must appear in the message, not just the file name.
        EXPECT_NE(stream.error().message.find(path(c.fileName).toStdString()), std::string::npos)
            << stream.error().message;
    }
}

// Reads the "VmSize:" line of /proc/self/status, in bytes.
long long virtualMemoryBytes()
{
    // VmSize is given in kB, so the number is scaled by 1024; stoll skips the spaces after the tag
    // and stops at " kB". It returns -1 if the line is missing or the file cannot be read.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoll(line.substr(7)) * 1024;
    }
    return -1;
}

// The stream is opened first; the file is then removed or replaced, and the stream must still give
// the first file's samples.
TEST_F(SoundFileTest, OpenFileReadsOnAfterItIsDeletedOrReplaced)
{
    struct Case
    {
        const char *name;
        bool replace; // By a rename; otherwise deleted.
    };
    const Case cases[] = { { "deleted", false }, { "replaced by a rename", true } };
    std::vector<std::uint8_t> samples(1000);
    // i * 7 wraps at 256 (i = 37 gives 3), so the bytes vary and differ from the replacement's
    // 2000 bytes of 0x80.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(i * 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            writeFile(path("work.wav"), wavBuilder::canonicalWav(samples, { .sampleRate = 8000 })));
        auto stream = SoundStream::open(path("work.wav"));
        ASSERT_TRUE(stream.isOk()) << stream.error().message;
        if (c.replace) {
            ASSERT_TRUE(writeFile(path("next.wav"),
                wavBuilder::canonicalWav(
                    std::vector<std::uint8_t>(2000, 0x80), { .sampleRate = 11025 })));
            // A rename onto an existing name replaces it, so the path now names the new file while
            // the stream still holds the old one.
            ASSERT_EQ(std::rename(QFile::encodeName(path("next.wav")).constData(),
                          QFile::encodeName(path("work.wav")).constData()),
                0);
        } else {
            ASSERT_TRUE(QFile::remove(path("work.wav")));
        }
        EXPECT_EQ(readAll(stream.value(), 300), samples);
    }
}

TEST_F(SoundFileTest, FileEndingBeforeItsHeaderSaysEndsTheStreamThere)
{
    // The header counts 1000 samples; the file holds 600 of them.
    std::vector<std::uint8_t> samples(1000, 0x42);
    std::vector<std::uint8_t> image = wavBuilder::canonicalWav(samples, { .sampleRate = 8000 });
    // Cutting 400 bytes from the end leaves 600 of the 1000 samples the header counts; read 256 at
    // a time they come back as 256, 256 and 88.
    image.resize(image.size() - 400);
    ASSERT_TRUE(writeFile(path("short.wav"), image));
    auto stream = SoundStream::open(path("short.wav"));
    ASSERT_TRUE(stream.isOk()) << stream.error().message;
    EXPECT_EQ(readAll(stream.value(), 256), std::vector<std::uint8_t>(600, 0x42));
    EXPECT_TRUE(stream.value().atEnd());
    // A short file must also bring bytesLeft to zero, not leave the 400 the header promised.
    EXPECT_EQ(stream.value().bytesLeft(), 0);
}

TEST_F(SoundFileTest, LargeSoundReadsWholeInLittleMemory)
{
#if defined(TONVARE_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    // 300 MB of zero bytes, stored sparse: the header, then a file length the data chunk fills.
    constexpr std::uint32_t dataSize = 300'000'000;
    const std::vector<std::uint8_t> header =
        wavBuilder::canonicalHeader(dataSize, { .sampleRate = 8000 });
    ASSERT_TRUE(writeFile(path("large.wav"), header));
    ASSERT_TRUE(QFile::resize(path("large.wav"), 44 + qint64 { dataSize }));

    // Leave this process 64 MB more address space than it has now, a fifth of the sound: a
    // stream that held the sound whole could not read it.
    std::vector<std::uint8_t> buffer(100'000);
    const long long inUse = virtualMemoryBytes();
    ASSERT_GT(inUse, 0);
    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    rlimit tight = previous;
    // Only the soft limit is lowered; the hard limit stays, which lets the test raise the soft
    // limit back afterwards.
    tight.rlim_cur = static_cast<rlim_t>(inUse + 64 * 1024 * 1024);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::int64_t total = 0;
    bool allZero = true;
    auto stream = SoundStream::open(path("large.wav"));
    // Open and read run only under the limit, and nothing asserts until the previous limit is
    // restored, so an early return cannot leave the process short of address space.
    if (stream) {
        for (std::int64_t got; (got = stream.value().read(buffer.data(), 100'000)) > 0;) {
            total += got;
            // Only the got bytes of this read are checked; the rest of the buffer still holds
            // older data.
            allZero = allZero
                && std::all_of(buffer.begin(), buffer.begin() + got, [](auto b) { return b == 0; });
        }
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);

    ASSERT_TRUE(stream.isOk()) << stream.error().message;
    // Every byte of the 300 MB must arrive; a read that gave up under the limit would leave total
    // short.
    EXPECT_EQ(total, std::int64_t { dataSize });
    EXPECT_TRUE(allZero);
    EXPECT_TRUE(stream.value().atEnd());
}

} // namespace

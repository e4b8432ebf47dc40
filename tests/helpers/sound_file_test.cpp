#include "helpers/sound_file.h"
#include "tests/helpers/wav_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using helpers::readSoundFile;
using helpers::SampleType;

namespace {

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
    const std::vector<std::uint8_t> samples { 0x80, 0x00, 0xff, 0x7f, 0x81, 0x01, 0xfe, 0x80,
        0x42 };
    const Case cases[] = {
        { "canonical 8-bit mono", wav_fixture::wavImage(samples, 11025), samples, 11025 },
        { "output image, RIFF size one short, trailing 0 byte",
            wav_fixture::outputImage(samples, 22050), samples, 22050 },
        { "no samples", wav_fixture::wavImage({}, 8000), {}, 8000 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wav_fixture::writeFile(path("sound.wav"), c.file));
        auto clip = readSoundFile(path("sound.wav"));
        ASSERT_TRUE(clip.isOk()) << clip.error().message;
        EXPECT_EQ(clip.value().sampleType, SampleType::UInt8);
        EXPECT_EQ(clip.value().channelCount, 1);
        EXPECT_EQ(clip.value().sampleRate, c.sampleRate);
        EXPECT_EQ(clip.value().bytes, c.samples);
    }
}

TEST_F(SoundFileTest, SixteenBitStereoKeepsItsSamplesAndChannels)
{
    const std::vector<std::uint8_t> samples { 0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f };
    ASSERT_TRUE(
        wav_fixture::writeFile(path("stereo.wav"), wav_fixture::wavImage(samples, 44100, 2, 16)));
    auto clip = readSoundFile(path("stereo.wav"));
    ASSERT_TRUE(clip.isOk()) << clip.error().message;
    EXPECT_EQ(clip.value().sampleType, SampleType::Int16);
    EXPECT_EQ(clip.value().channelCount, 2);
    EXPECT_EQ(clip.value().sampleRate, 44100);
    EXPECT_EQ(clip.value().frameCount(), 2);
    const std::vector<std::int16_t> expected { 1, -1, -32768, 32767 };
    std::vector<std::int16_t> got(clip.value().bytes.size() / 2);
    std::memcpy(got.data(), clip.value().bytes.data(), clip.value().bytes.size());
    EXPECT_EQ(got, expected);
}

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
    ASSERT_EQ(sf_write_raw(file, stored, sizeof stored), static_cast<sf_count_t>(sizeof stored));
    sf_close(file);

    auto clip = readSoundFile(path("signed.aiff"));
    ASSERT_TRUE(clip.isOk()) << clip.error().message;
    EXPECT_EQ(clip.value().sampleType, SampleType::UInt8);
    EXPECT_EQ(
        clip.value().bytes, (std::vector<std::uint8_t> { 0x80, 0x00, 0xff, 0x7f, 0x81, 0xc0 }));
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
        if (c.contents) {
            QFile file(path(c.fileName));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.contents, static_cast<qint64>(std::strlen(c.contents)));
        }
        auto clip = readSoundFile(path(c.fileName));
        ASSERT_FALSE(clip.isOk());
        EXPECT_NE(clip.error().message.find(path(c.fileName).toStdString()), std::string::npos)
            << clip.error().message;
    }
}

// Reads the "VmSize:" line of /proc/self/status, in bytes.
long long virtualMemoryBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoll(line.substr(7)) * 1024;
    }
    return -1;
}

TEST_F(SoundFileTest, SoundTooLargeForMemoryFailsInsteadOfThrowing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
    // 300 MB of silence, stored sparse: the header, then a file length the data chunk fills.
    constexpr std::uint32_t dataSize = 300'000'000;
    std::vector<std::uint8_t> header = wav_fixture::wavImage({}, 8000);
    for (int k = 0; k < 4; ++k) {
        header[4 + k] = static_cast<std::uint8_t>((36 + dataSize) >> (8 * k));
        header[40 + k] = static_cast<std::uint8_t>(dataSize >> (8 * k));
    }
    ASSERT_TRUE(wav_fixture::writeFile(path("large.wav"), header));
    ASSERT_TRUE(QFile::resize(path("large.wav"), 44 + qint64 { dataSize }));

    // Leave this process 64 MB more address space than it has now, for the read alone.
    const long long inUse = virtualMemoryBytes();
    ASSERT_GT(inUse, 0);
    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    rlimit tight = previous;
    tight.rlim_cur = static_cast<rlim_t>(inUse + 64 * 1024 * 1024);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    auto clip = readSoundFile(path("large.wav"));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);

    ASSERT_FALSE(clip.isOk());
    EXPECT_NE(clip.error().message.find("not enough memory"), std::string::npos)
        << clip.error().message;
}

} // namespace

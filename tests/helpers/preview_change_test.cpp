// SPDX-License-Identifier: GPL-3.0-or-later
// What the live preview plays is what Change saves: the preview streams read directly, before any
// device conversion, against the files the converter writes for the same pitch, for masters of
// several formats written to disk and read back at their own width.

#include "convert/loaded_master.h"
#include "convert/sound_formats.h"
#include "engine/master_reader.h"
#include "engine/pitch_converter.h"
#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "engine/tape_rule.h"
#include "tests/common/sound_samples_loader.h"
#include "tests/common/wav_builder.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int pitches[] = { -150, -37, 0, 37, 150 };
constexpr int sampleRate = 44100;

class PreviewChangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("tonvare-preview-change-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

// Writes `frames` frames of tones of their own frequency per channel, with a little noise and a
// frame at each end of the range, in `format`.
void writeMaster(const fs::path &path, int format, int channels, int frames)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples;
    std::uint32_t state = 16;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.05;
            double value = 0.9 * std::sin(i * (0.03 + 0.02 * c)) + noise;
            if (i == 5)
                value = 0.999;
            if (i == 6)
                value = -0.999;
            samples.push_back(value);
        }
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

// The stream's frames from the start at v with loop off, up to its ramp's end.
std::vector<std::byte> previewBytes(engine::SoundPreviewStream &stream, int v)
{
    stream.setPitch(v);
    stream.setLoop(false);
    stream.restart();
    const std::size_t frameBytes = stream.sampleBytes() * std::size_t(stream.channels());
    std::vector<std::byte> played;
    std::vector<std::byte> piece(333 * frameBytes);
    // The stream ends with a short read (a restart shows only at the next read).
    for (std::size_t got = piece.size(); got == piece.size();) {
        got = stream.read(piece.data(), 333) * frameBytes;
        played.insert(played.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
    }
    return played;
}

// The samples of `sound` as the bytes the stream writes for its layout.
std::vector<std::byte> samplesBytes(const engine::SoundSamples &sound)
{
    return engine::visitSamples(sound, [](const auto &samples) {
        std::vector<std::byte> out(samples.size() * sizeof(samples[0]));
        std::memcpy(out.data(), samples.data(), out.size());
        return out;
    });
}

} // namespace

// A master of each format, previewed at a constant v from the start, gives the samples that
// Change writes for v, sample for sample at the format's own width, then ramps to silence.
TEST_F(PreviewChangeTest, PreviewPlaysWhatChangeWritesForEveryFormat)
{
    struct Case
    {
        const char *name;
        const char *file;
        int format;
        int channels;
        engine::SampleLayout layout;
    };
    const Case cases[] = {
        { "16-bit stereo WAV", "master16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
            engine::SampleLayout::Short },
        { "24-bit mono AIFF", "master24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1,
            engine::SampleLayout::Int },
        { "32-bit float stereo WAV", "masterfloat.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2,
            engine::SampleLayout::Float },
        { "16-bit stereo FLAC", "master16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2,
            engine::SampleLayout::Short },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = m_dir / c.file;
        writeMaster(master, c.format, c.channels, 4001);
        // Loaded as the window loads it, once, into memory; Change converts from there.
        auto loaded = convert::LoadedMaster::read(master);
        ASSERT_TRUE(loaded.isOk());
        ASSERT_NE(loaded.value().samples(), nullptr);
        const engine::SoundSamples &sound = *loaded.value().samples();
        ASSERT_EQ(sound.layout, c.layout);
        engine::SoundPreviewStream stream(sound, sound.sampleRate);
        for (const int v : pitches) {
            SCOPED_TRACE("v = " + std::to_string(v));
            const fs::path output = m_dir / ("work_" + std::to_string(v) + ".wav");
            std::vector<std::uint8_t> obuf;
            const auto written =
                loaded.value().convertToWorkFile(v, helpers::Quality::Tape, output, obuf);
            ASSERT_TRUE(written.isOk());
            // The work file read back on its own, at its own width.
            engine::SoundSamples changed;
            ASSERT_TRUE(soundSamplesLoader::load(output, changed));
            ASSERT_EQ(changed.layout, sound.layout);
            ASSERT_EQ(changed.frames,
                engine::tapeLength(sound.frames, engine::doublePrecisionPitchFactor(v)).value());
            ASSERT_EQ(changed.frames, written.value());
            const std::vector<std::byte> expected = samplesBytes(changed);

            const std::vector<std::byte> played = previewBytes(stream, v);
            ASSERT_GE(played.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
            // The ramp to silence after the pass, at most 10 ms.
            EXPECT_LE(played.size() - expected.size(),
                std::size_t(sampleRate / 100) * stream.sampleBytes() * std::size_t(c.channels));
        }
    }
}

// An 8-bit mono master previewed at a constant v gives the output image's samples byte for byte:
// the master read by the header rule and converted by fconv, as a Change does.
TEST_F(PreviewChangeTest, EightBitPreviewPlaysTheOutputImage)
{
    const fs::path master = m_dir / "master8.wav";
    wavBuilder::writeFile(master,
        wavBuilder::canonicalWav(wavBuilder::toUInt8(wavBuilder::sine(441, 90, sampleRate, 0.9)),
            { .sampleRate = std::uint32_t(sampleRate) }));
    auto read = engine::readMaster(master);
    ASSERT_TRUE(read.isOk());
    engine::Master loaded = read.value();
    for (const int v : pitches) {
        SCOPED_TRACE("v = " + std::to_string(v));
        std::vector<std::uint8_t> obuf;
        ASSERT_TRUE(engine::fconv(loaded, v, obuf).isOk());
        obuf.pop_back(); // The trailing 0 is no sample.

        engine::PreviewStream stream(loaded.dbuf, sampleRate);
        stream.setPitch(v);
        stream.setLoop(false);
        stream.restart();
        std::vector<std::uint8_t> played(obuf.size() + sampleRate / 100 + 1);
        played.resize(stream.read(played.data(), played.size()));
        ASSERT_GE(played.size(), obuf.size());
        EXPECT_TRUE(std::equal(obuf.begin(), obuf.end(), played.begin()));
        EXPECT_TRUE(stream.atEnd());
    }
}

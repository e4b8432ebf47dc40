// SPDX-License-Identifier: GPL-3.0-or-later
// The one conversion of both front ends on a table of masters: read whole into memory
// (convert::LoadedMaster) and converted from there, and converted file to file
// (convert::convertFile). Both must give what the rules give: the 8-bit image of fconv byte for
// byte, and for every other master the tape rule of tests/common/tape_reference.h, sample for
// sample, with the loops scaled.

#include "convert/file_conversion.h"
#include "convert/loaded_master.h"
#include "engine/tape_rule.h"
#include "tests/cli/converter_fixtures.h"
#include "tests/common/cancelling_progress.h"
#include "tests/common/sound_reading.h"
#include "tests/common/tape_reference.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using soundReading::Sound;

// Reads a file back through soundReading at the width `bits`, which the tests set to 8, to the
// master's own integer width, or to 0 for floating-point values.
Sound readSound(const fs::path &path, int bits)
{
    return soundReading::read(path, bits);
}

// Writes `frames` frames of a tone with noise that reaches both ends of the range, with two loops
// when `withLoops`.
void writeMaster(const fs::path &path, int format, int channels, int frames, bool withLoops,
    int sampleRate = 44100)
{
    // Zeroed first, so the fields not set below, such as the frame count, reach sf_open in write
    // mode as 0.
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    // sf_strerror(nullptr) gives the reason for the last failed sf_open, printed with the failure.
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (withLoops) {
        // The first loop runs from frame 5 to `frames`, the very end of the sound, so its scaled
        // end tests the clamp to the converted length. The second alternates, with a count of 3,
        // from 7 to 600. The fields go in the order mode, start, end, count.
        SF_INSTRUMENT instrument = {};
        instrument.basenote = 60;
        instrument.loop_count = 2;
        instrument.loops[0] = { SF_LOOP_FORWARD, 5, static_cast<unsigned>(frames), 0 };
        instrument.loops[1] = { SF_LOOP_ALTERNATING, 7, 600, 3 };
        // Set before any samples are written; the test fails here if the container takes no
        // instrument data.
        ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    }
    // Interleaved: frame i, channel c sits at i * channels + c.
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    // A fixed seed, so every run writes the same master and the expected values repeat.
    std::uint32_t state = 7;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // A linear congruential step; unsigned 32-bit arithmetic makes the wrap modulo 2^32 well
        // defined.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state over 2^24 give a value in [0, 1); centred and scaled by
        // 0.2, the noise lies in [-0.1, 0.1).
        const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.2;
        // k counts interleaved samples, not frames, so in stereo the two channels of a frame sit
        // one step of 0.031 radians apart. An amplitude of 0.85 plus the noise keeps every value
        // under 0.95 in size.
        samples[k] = std::sin(static_cast<double>(k) * 0.031) * 0.85 + noise;
    }
    // Samples 6 and 7 reach the two ends of the range. In mono they are frames 6 and 7; in stereo
    // they are both channels of frame 3. Integer formats thus get values near full scale each way.
    samples[6] = 0.999;
    samples[7] = -0.999;
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

// Each test gets its own temporary folder from wavBuilder::TempDir. Within a test, names such as
// work.wav and out.wav are reused and overwritten from case to case.
class LoadedMasterTest : public ::testing::Test
{
protected:
    const fs::path &folder() const { return m_folder.path(); }

private:
    wavBuilder::TempDir m_folder;
};

// The pitch values v each conversion runs at: zero, and a small and a large shift each way, with
// ±150 the largest used.
constexpr int pitches[] = { -150, -37, 0, 37, 150 };

TEST_F(LoadedMasterTest, EightBitMonoMasterKeepsFconvsBytesFromMemoryAndFromItsFile)
{
    const fs::path master = folder() / "voice.wav";
    // A canonical WAV header for 30001 frames followed by 30001 noise bytes from seed 5: the 8-bit
    // mono master, built byte by byte.
    wavBuilder::writeFile(master,
        wavBuilder::concatenated(wavBuilder::canonicalHeader(30001), wavBuilder::noise(30001, 5)));
    auto loaded = convert::LoadedMaster::read(master.string());
    ASSERT_TRUE(loaded) << loaded.error().message;
    // For this 8-bit mono master the loaded form holds no decoded samples, unlike the
    // libsndfile-written masters of the later tests.
    EXPECT_EQ(loaded.value().samples(), nullptr);
    EXPECT_EQ(loaded.value().facts().container, "WAV");
    EXPECT_EQ(loaded.value().facts().frames, 30001);
    for (const int v : pitches) {
        SCOPED_TRACE("v = " + std::to_string(v));
        // The reference bytes for this v. The conversion from memory and the one from the file
        // must both equal them, header included.
        const wavBuilder::Bytes expected = converterTest::fconvImage(master, v);
        const fs::path work = folder() / "work.wav";
        std::vector<std::uint8_t> obuf;
        // The same loaded master is converted again for each v without being read anew.
        const auto frames =
            loaded.value().convertToWorkFile(v, convert::Quality::Tape, work.string(), obuf);
        ASSERT_TRUE(frames) << frames.error().message;
        // The frame count follows the single-precision factor, floor(30001 * f), while the file
        // conversion below is given the double-precision one; both must still give the same image.
        EXPECT_EQ(frames.value(), std::floor(30001 * engine::singlePrecisionPitchFactor(v)));
        EXPECT_TRUE(wavBuilder::readFile(work) == expected);

        const fs::path out = folder() / "out.wav";
        convert::FileConversion conversion;
        conversion.pitch = v;
        conversion.tapeFactor = engine::doublePrecisionPitchFactor(v);
        ASSERT_TRUE(convert::convertFile(master.string(), out.string(), conversion));
        EXPECT_TRUE(wavBuilder::readFile(out) == expected);
    }
}

TEST_F(LoadedMasterTest, AShiftInCentsConvertsEveryMasterAsTheConvertersCentsDoes)
{
    // The converter's --cents reads every master through libsndfile and converts it by the tape
    // rule in double precision with f = 2^(-c / 1200): an 8-bit mono master too, whose samples are
    // then (code - 128) computed at 8 bits. The window's fine shift must give the same bytes.
    struct Case
    {
        const char *name;
        const char *file;
        // 0: an 8-bit mono WAV from the byte table; else the libsndfile format written.
        int format;
        int channels;
    };
    const Case cases[] = {
        { "8-bit mono WAV", "voice8.wav", 0, 1 },
        { "16-bit stereo WAV", "s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2 },
        { "24-bit mono AIFF", "m24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1 },
    };
    // Cents from -1800 to 1800, fractions included. With f = 2^(-c / 1200), 1800 cents gives f of
    // about 0.3536 and floor(20011 * f) = 7074 frames. -1800 gives about 2.8284 and 56599 frames.
    constexpr double centsTable[] = { -1800.0, -23.0, -0.1, 5.5, 1234.5, 1800.0 };
    constexpr int frames = 20011;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / c.file;
        // Format 0 builds the 8-bit mono master byte by byte from seed 9; the other masters are
        // written through libsndfile without loops.
        if (c.format == 0)
            wavBuilder::writeFile(master,
                wavBuilder::concatenated(
                    wavBuilder::canonicalHeader(frames), wavBuilder::noise(frames, 9)));
        else
            writeMaster(master, c.format, c.channels, frames, false);
        auto loaded = convert::LoadedMaster::read(master.string());
        ASSERT_TRUE(loaded) << loaded.error().message;
        // Only the byte-built 8-bit master has no decoded samples in memory.
        EXPECT_EQ(loaded.value().samples() == nullptr, c.format == 0);
        for (const double cents : centsTable) {
            SCOPED_TRACE("cents = " + std::to_string(cents));
            const double f = engine::tapeFactorForCents(cents);
            const fs::path work = folder() / "work.wav";
            // obuf starts with three bytes; the check after the conversion shows the by-cents path
            // leaves it empty.
            std::vector<std::uint8_t> obuf { 1, 2, 3 };
            const auto written = loaded.value().convertToWorkFileByCents(
                cents, convert::Quality::Tape, work.string(), obuf);
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(written.value(), static_cast<std::int64_t>(std::floor(frames * f)));
            EXPECT_TRUE(obuf.empty());

            const fs::path out = folder() / "out.wav";
            convert::FileConversion conversion;
            // byPitchValue is turned off and only tapeFactor is set, to the same f, so the file
            // conversion is asked for the same shift as the window.
            conversion.byPitchValue = false;
            conversion.tapeFactor = f;
            ASSERT_TRUE(convert::convertFile(master.string(), out.string(), conversion));
            // Work file and output are compared byte for byte, headers included.
            EXPECT_TRUE(wavBuilder::readFile(work) == wavBuilder::readFile(out));

            // And the tape rule itself, at the 8-bit master's own width.
            if (c.format == 0) {
                // The canonical header comes first, so the last `frames` bytes of the file are the
                // unsigned 8-bit sample codes.
                const wavBuilder::Bytes bytes = wavBuilder::readFile(master);
                std::vector<int> codes(bytes.end() - frames, bytes.end());
                const Sound converted = readSound(work, 8);
                // Unsigned codes 0 to 255 centred on 128 become -128 to 127; for example, 200
                // becomes 72.
                for (int &code : codes)
                    code -= 128;
                // The one-channel reference at factor f, rounded and held to [-128, 127], must
                // match the work file read at 8 bits.
                EXPECT_EQ(converted.integers,
                    tapeReference::rounded<std::int32_t>(codes, 1, f, -128, 127));
            }
        }
    }
}

TEST_F(LoadedMasterTest, EveryOtherMasterFollowsTheTapeRuleFromMemoryAndFromItsFile)
{
    struct Case
    {
        const char *name;
        const char *file;
        int format;
        int channels;
        // The width the samples are computed at; 0 for floating point.
        int bits;
        engine::SampleLayout layout;
        bool withLoops = false;
    };
    const Case cases[] = {
        { "16-bit stereo WAV", "s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16,
            engine::SampleLayout::Short },
        { "24-bit mono AIFF", "m24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 24,
            engine::SampleLayout::Int },
        { "32-bit float stereo WAV", "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0,
            engine::SampleLayout::Float },
        { "16-bit stereo FLAC", "s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 16,
            engine::SampleLayout::Short },
        { "16-bit mono WAV with loops", "loops.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16,
            engine::SampleLayout::Short, true },
    };
    constexpr int frames = 20011;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / c.file;
        // The master is written once per case, with two loops only in the loop case.
        writeMaster(master, c.format, c.channels, frames, c.withLoops);
        // Read before loading, at the case's width, as the reference input; the loops read here
        // give the unscaled positions.
        const Sound original = readSound(master, c.bits);
        auto loaded = convert::LoadedMaster::read(master.string());
        ASSERT_TRUE(loaded) << loaded.error().message;
        const engine::SoundSamples *samples = loaded.value().samples();
        ASSERT_NE(samples, nullptr);
        // Layouts by width: 16-bit is held as Short, 24-bit as Int and float as Float, with bits 0
        // for the float master.
        EXPECT_EQ(samples->layout, c.layout);
        EXPECT_EQ(samples->bits, c.bits);
        EXPECT_EQ(samples->channels, c.channels);
        EXPECT_EQ(samples->frames, frames);
        EXPECT_EQ(samples->loops.size(), c.withLoops ? 2u : 0u);
        // Converted from memory: the file is gone before the first Change.
        const fs::path kept = folder() / "kept";
        // Renamed rather than deleted, so it can be brought back for the file conversion and moved
        // away again after it.
        fs::rename(master, kept);

        for (const int v : pitches) {
            SCOPED_TRACE("v = " + std::to_string(v));
            // The double-precision factor serves for the expected length, for the file conversion
            // and for the tape reference.
            const double f = engine::doublePrecisionPitchFactor(v);
            const fs::path work = folder() / "work.wav";
            std::vector<std::uint8_t> obuf;
            const auto written =
                loaded.value().convertToWorkFile(v, convert::Quality::Tape, work.string(), obuf);
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(written.value(), static_cast<std::int64_t>(std::floor(frames * f)));

            // The master returns only for convertFile and leaves again right after, so the memory
            // conversion for the next v still runs without the file.
            fs::rename(kept, master);
            // The output keeps the master's container: substr(1) drops the dot, so s16.flac gives
            // out.flac.
            const fs::path out =
                folder() / (std::string("out.") + fs::path(c.file).extension().string().substr(1));
            convert::FileConversion conversion;
            conversion.pitch = v;
            conversion.tapeFactor = f;
            ASSERT_TRUE(convert::convertFile(master.string(), out.string(), conversion));
            fs::rename(master, kept);

            // Both results must match one reference, so the two front ends agree sample for
            // sample.
            for (const fs::path &result : { work, out }) {
                SCOPED_TRACE(result.filename().string());
                const Sound converted = readSound(result, c.bits);
                EXPECT_EQ(converted.info.channels, c.channels);
                EXPECT_EQ(converted.info.samplerate, 44100);
                if (c.bits > 0) {
                    // top = 2^(bits - 1). For 16 bits that is 32768, so values are held to
                    // [-32768, 32767].
                    const double top = std::ldexp(1.0, c.bits - 1);
                    EXPECT_EQ(converted.integers,
                        tapeReference::rounded<std::int32_t>(
                            original.integers, c.channels, f, -top, top - 1));
                } else {
                    // For the float master the reference is computed in double and then narrowed
                    // to float, as the 32-bit float output stores it.
                    std::vector<double> expected;
                    for (const double value :
                        tapeReference::values(original.doubles, c.channels, f))
                        expected.push_back(static_cast<float>(value));
                    EXPECT_EQ(converted.doubles, expected);
                }
                // Loops are checked only in the work file written from memory.
                if (c.withLoops && result == work) {
                    ASSERT_EQ(converted.loops.size(), 2u);
                    // n is the converted length. Each loop point is f times the original, rounded
                    // half away from zero and held to [0, n]. The first loop ends at 20011, so
                    // when 20011 * f has a fraction of .5 or more its end rounds to n + 1 and is
                    // clamped to n.
                    const auto n = static_cast<double>(converted.info.frames);
                    for (std::size_t k = 0; k < 2; ++k) {
                        EXPECT_EQ(converted.loops[k].first,
                            std::clamp(std::round(original.loops[k].first * f), 0.0, n));
                        EXPECT_EQ(converted.loops[k].second,
                            std::clamp(std::round(original.loops[k].second * f), 0.0, n));
                    }
                }
            }
        }
    }
}

TEST_F(LoadedMasterTest, LossyMastersHeldAsFloatsConvertAsFromTheirFile)
{
    // A lossy master's decoder gives floats: held as such in memory, it must convert to the very
    // samples that the conversion from its file, which reads doubles, gives.
    struct Case
    {
        const char *name;
        const char *file;
        int format;
    };
    const Case cases[] = {
        { "Ogg Vorbis stereo", "voice.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "Ogg Opus stereo", "voice.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS },
        { "64-bit float stereo WAV", "voice64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / c.file;
        // Opus takes 48 kHz only.
        writeMaster(master, c.format, 2, 48000, false, 48000);
        auto loaded = convert::LoadedMaster::read(master.string());
        ASSERT_TRUE(loaded) << loaded.error().message;
        ASSERT_NE(loaded.value().samples(), nullptr);
        // Only the 64-bit float WAV is held as Double; the decoded lossy masters are held as
        // Float.
        EXPECT_EQ(loaded.value().samples()->layout,
            (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ? engine::SampleLayout::Double
                                                               : engine::SampleLayout::Float);
        for (const int v : pitches) {
            SCOPED_TRACE("v = " + std::to_string(v));
            const fs::path work = folder() / "work.wav";
            std::vector<std::uint8_t> obuf;
            ASSERT_TRUE(
                loaded.value().convertToWorkFile(v, convert::Quality::Tape, work.string(), obuf));
            const fs::path out = folder() / "out.wav";
            convert::FileConversion conversion;
            conversion.pitch = v;
            conversion.tapeFactor = engine::doublePrecisionPitchFactor(v);
            ASSERT_TRUE(convert::convertFile(master.string(), out.string(), conversion));
            // Width 0 reads both results as doubles, for an exact comparison.
            const Sound fromMemory = readSound(work, 0);
            const Sound fromFile = readSound(out, 0);
            // Both results must also carry the same libsndfile format code.
            EXPECT_EQ(fromMemory.info.format, fromFile.info.format);
            // Keeps the test from passing when both reads come back empty.
            EXPECT_FALSE(fromFile.doubles.empty());
            EXPECT_EQ(fromMemory.doubles, fromFile.doubles);
        }
    }
}

TEST_F(LoadedMasterTest, ReadingReportsStopsWhenCancelledAndRefusesWhatIsNoSound)
{
    const fs::path master = folder() / "long.flac";
    // 300000 stereo frames, long enough that the read reports in more than two blocks.
    writeMaster(master, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 300000, false);
    // Cancelled before the read, and half-way: at the first of the blocks it reports.
    for (const int cancelAt : { 0, 1 }) {
        SCOPED_TRACE("cancelled at report " + std::to_string(cancelAt));
        // The reports recorded equal cancelAt: none when the cancel comes before the read starts,
        // one when it comes at the first report.
        CancellingProgress work(cancelAt);
        if (cancelAt == 0)
            work.cancel();
        const auto cancelled = convert::LoadedMaster::read(master.string(), &work);
        ASSERT_FALSE(cancelled);
        // The refusal must be a cancellation, not some other read error.
        EXPECT_TRUE(engine::isCancellation(cancelled.error()));
        EXPECT_EQ(static_cast<int>(work.reports.size()), cancelAt);
    }
    CancellingProgress whole;
    ASSERT_TRUE(convert::LoadedMaster::read(master.string(), &whole));
    // Left alone, the read reports more than twice, ends at 100 percent, and its percentages never
    // go down.
    ASSERT_GT(whole.reports.size(), 2u);
    EXPECT_EQ(whole.percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(whole.percents.begin(), whole.percents.end()));

    const fs::path text = folder() / "notes.wav";
    // Eight bytes of text under a .wav name are refused, and the error carries the path it was
    // given.
    wavBuilder::writeFile(text, wavBuilder::Bytes { 'n', 'o', ' ', 's', 'o', 'u', 'n', 'd' });
    const auto refused = convert::LoadedMaster::read(text.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path, text.string());
}

} // namespace

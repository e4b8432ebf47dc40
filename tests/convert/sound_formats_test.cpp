// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the sound_formats unit on real files: masters written with libsndfile in the test,
// converted, and read back with libsndfile.

#include "convert/sound_formats.h"
#include "engine/tape_rule.h"
#include "tests/common/cancelling_progress.h"
#include "tests/common/sound_reading.h"
#include "tests/common/tape_reference.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes a fresh folder under the system temporary directory with mkdtemp and removes it, with all
// it holds, when destroyed. If mkdtemp fails the path stays empty, which the fixture's SetUp
// checks.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "sound_formats_test.XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer in place, so on success the string
        // holds the real folder name.
        if (mkdtemp(pattern.data())) {
            m_path = pattern;
        }
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        // The error_code overload does not throw, so a failed clean-up cannot throw from the
        // destructor.
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

using soundReading::Sound;

// The width at which the test computes a format's integer samples; 0 for floating point.
int bitsOf(int format)
{
    return soundReading::integerBits(format);
}

Sound readSound(const fs::path &path)
{
    return soundReading::read(path);
}

// Writes `frames` frames of a deterministic signal that reaches both ends of the format's range,
// with a title and an artist.
void writeMaster(const fs::path &path, int format, int channels, int frames, double peak = 0.99,
    int sampleRate = 32000)
{
    // Zeroed, so the fields not set here reach sf_open as 0.
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Set before the samples, so the master carries a title and an artist for a conversion to
    // copy.
    sf_set_string(file, SF_STR_TITLE, "Morning voice");
    sf_set_string(file, SF_STR_ARTIST, "Tonvare tests");
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    // A fixed seed, so each run writes the same master.
    std::uint32_t state = 2024;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // The generator advances once per sample, channel by channel within each frame.
            state = state * 1664525u + 1013904223u;
            // Noise in [-0.1, 0.1): the top 24 bits of the state over 2^24, centred and scaled.
            const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.2;
            // Each channel has its own frequency, 0.05 + 0.03 c radians per frame, so the channels
            // differ. An amplitude of peak - 0.1 plus the noise stays within peak.
            const double tone = std::sin(i * (0.05 + 0.03 * c)) * (peak - 0.1);
            double value = tone + noise;
            // Frames 3 and 4 are set to +peak and -peak in every channel, so each channel reaches
            // both ends; with a peak of 1.5 they go past full scale.
            if (i == 3) {
                value = peak; // the top of the range
            } else if (i == 4) {
                value = -peak;
            }
            samples[static_cast<std::size_t>(i * channels + c)] = value;
        }
    }
    // With clipping on, libsndfile clamps values past ±1.0 when it turns doubles into integers
    // instead of letting them wrap; the above-full-scale case depends on this.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

// Widens integer samples so tapeReference::values can run on them.
std::vector<double> asDoubles(const std::vector<std::int32_t> &values)
{
    return { values.begin(), values.end() };
}

// The reference rounded half to even and clamped to `bits` bits.
std::vector<std::int32_t> roundedTo(const std::vector<double> &values, int bits)
{
    // The largest code at `bits`: for 16 bits it is 32767, so the range is [-32768, 32767].
    const double maximum = std::ldexp(1.0, bits - 1) - 1;
    std::vector<std::int32_t> out;
    for (const double value : values) {
        // std::nearbyint rounds half to even in the default rounding mode: 2.5 gives 2 and 3.5
        // gives 4, while 40000 at 16 bits is held to 32767.
        out.push_back(
            static_cast<std::int32_t>(std::clamp(std::nearbyint(value), -maximum - 1, maximum)));
    }
    return out;
}

// What libsndfile stores for doubles in `format`, with clipping: the test's own write and read.
Sound storedAs(const fs::path &path, const std::vector<double> &values, const SF_INFO &like)
{
    // A copy, since sf_open writes back into the SF_INFO it is given.
    SF_INFO info = like;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // Clipping as in writeMaster, so reference values past full scale clamp rather than wrap.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The frame count is the number of values over the channel count. The file at `path` is
    // overwritten on each call.
    sf_writef_double(file, values.data(), static_cast<sf_count_t>(values.size()) / like.channels);
    sf_close(file);
    return readSound(path);
}

class SoundFormats : public ::testing::Test
{
protected:
    // An empty path means mkdtemp failed, and every test needs the folder.
    void SetUp() override { ASSERT_FALSE(m_folder.path().empty()); }
    const fs::path &folder() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder;
};

TEST_F(SoundFormats, ConvertsEachFormatByTheTapeRule)
{
    struct Case
    {
        const char *name;
        const char *masterName;
        int masterFormat;
        int channels;
        const char *outputName;
        int outputFormat;
        // The master's peak; 1.5 takes the float master past full scale.
        double peak = 0.99;
    };
    const Case cases[] = {
        { "16-bit stereo WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "o.wav",
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "24-bit mono AIFF", "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, "o.aif",
            SF_FORMAT_AIFF | SF_FORMAT_PCM_24 },
        { "float stereo WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "o.wav",
            SF_FORMAT_WAV | SF_FORMAT_FLOAT },
        { "16-bit stereo FLAC", "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, "o.flac",
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "Ogg Vorbis stereo into WAV", "a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, "o.wav",
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "8-bit stereo WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, "o.wav",
            SF_FORMAT_WAV | SF_FORMAT_PCM_U8 },
        { "8-bit WAV into FLAC as signed 8-bit", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1,
            "o.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8 },
        { "32-bit 3-channel WAV", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 3, "o.WAV",
            SF_FORMAT_WAV | SF_FORMAT_PCM_32 },
        // Samples beyond full scale: libsndfile's float-to-integer conversion clips them.
        { "float WAV above full scale into FLAC", "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
            "o.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.5 },
        { "24-bit AIFF into Ogg", "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, "o.ogg",
            SF_FORMAT_OGG | SF_FORMAT_VORBIS },
    };
    // 3001 frames, so blocks of 777 leave a last block of 670.
    const int frames = 3001;
    for (const Case &c : cases) {
        // File names repeat across cases, so both files are removed at the end of each case.
        const fs::path master = folder() / c.masterName;
        const fs::path output = folder() / c.outputName;
        writeMaster(master, c.masterFormat, c.channels, frames, c.peak);
        // The master is read back as the reference input, so any rounding libsndfile did while
        // writing it is in the reference too.
        const Sound in = readSound(master);
        // Small blocks, so that the windows slide many times: on the calling thread alone, then
        // on several workers, down to blocks of one frame whose neighbours share master frames.
        struct Run
        {
            int v;
            int workers;
            std::int64_t blockFrames;
        };
        // v 50, -150 and 7 run on one worker and on three with blocks of 777 frames. Then v 150
        // runs on two workers and -37 on three, each with blocks of a single frame.
        for (const Run &run : { Run { 50, 1, 777 }, { -150, 1, 777 }, { 7, 1, 777 }, { 50, 3, 777 },
                 { -150, 3, 777 }, { 7, 3, 777 }, { 150, 2, 1 }, { -37, 3, 1 } }) {
            const int v = run.v;
            SCOPED_TRACE(std::string(c.name) + " at v = " + std::to_string(v) + " on "
                + std::to_string(run.workers) + " workers, blocks of "
                + std::to_string(run.blockFrames) + " frames");
            convert::TapeSettings settings;
            settings.f = engine::doublePrecisionPitchFactor(v);
            settings.blockFrames = run.blockFrames;
            settings.workerCount = run.workers;
            settings.writeBackBytes = 5000;
            const auto converted =
                convert::convertSoundFile(master.string(), output.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;

            const Sound out = readSound(output);
            // The length rule, floor(frames * f), is checked for every output, Vorbis included.
            const auto n = static_cast<sf_count_t>(std::floor(frames * settings.f));
            // The format is the expected one for the output name: o.WAV in upper case still gives
            // WAV PCM_32, and the U8 master into .flac gives PCM_S8.
            EXPECT_EQ(out.info.format, c.outputFormat);
            EXPECT_EQ(out.info.channels, c.channels);
            EXPECT_EQ(out.info.samplerate, 32000);
            const int masterBits = bitsOf(c.masterFormat);
            const int outputBits = bitsOf(c.outputFormat);
            // For Vorbis output only the length is checked; continue skips the sample checks.
            if ((c.outputFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
                // Lossy: the length is all that is exact.
                EXPECT_EQ(out.info.frames, n);
                continue;
            }
            EXPECT_EQ(out.info.frames, n);
            // An integer master: the reference runs on its integers and is rounded half to even to
            // the master's own width.
            if (masterBits > 0) {
                const std::vector<double> expected =
                    tapeReference::values(asDoubles(in.integers), c.channels, settings.f);
                EXPECT_EQ(out.integers, roundedTo(expected, masterBits));
            } else if (outputBits == 0) {
                std::vector<double> expected =
                    tapeReference::values(in.doubles, c.channels, settings.f);
                for (double &value : expected) {
                    value = static_cast<float>(value);
                }
                EXPECT_EQ(out.doubles, expected);
            } else {
                const std::vector<double> expected =
                    tapeReference::values(in.doubles, c.channels, settings.f);
                EXPECT_EQ(out.integers,
                    storedAs(folder() / "reference.wav", expected, out.info).integers);
            }
        }
        fs::remove(master);
        fs::remove(output);
    }
}

// A cancel stops the conversion at its next block, or before the commit after the last, and the
// file at the output's name stays as it was, with no trace of the new one.
TEST_F(SoundFormats, CancelStopsTheConversionAndKeepsTheOutput)
{
    const fs::path master = folder() / "a.wav";
    const fs::path output = folder() / "vorpel.wav";
    writeMaster(master, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 3000);
    struct Case
    {
        const char *name;
        bool cancelledBefore;
        int cancelAt;
        bool converted;
        int workers;
    };
    // 3000 frames in blocks of 500. On the calling thread alone, a report comes before each of the
    // 6 blocks and one at the end. On two workers, the calling thread reports before the first
    // block and then as blocks are written, so only the first two reports and the last are sure
    // to come.
    const Case cases[] = {
        { "cancelled before it starts", true, 0, false, 1 },
        { "cancelled in the middle", false, 3, false, 1 },
        { "cancelled after the last block", false, 7, false, 1 },
        { "let be", false, 0, true, 1 },
        { "cancelled before it starts on two workers", true, 0, false, 2 },
        { "cancelled at the first report on two workers", false, 1, false, 2 },
        { "cancelled at the second report on two workers", false, 2, false, 2 },
        { "let be on two workers", false, 0, true, 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The output name already holds known text, so the test can show that a cancelled
            // conversion left it untouched.
            std::ofstream old(output, std::ios::binary | std::ios::trunc);
            old << "the work file from before";
        }
        // The case names show report number cancelAt bringing the cancel. A cancelAt of 0 with
        // cancelledBefore false never cancels.
        CancellingProgress progress(c.cancelAt);
        if (c.cancelledBefore) {
            progress.cancel();
        }
        // Default f: the run left alone writes 3000 frames, the master's own length.
        convert::TapeSettings settings;
        settings.blockFrames = 500;
        settings.workerCount = c.workers;
        // The progress object is handed over through settings.work.
        settings.work = &progress;

        const auto written = convert::convertSoundFile(master.string(), output.string(), settings);

        // Afterwards the folder may hold only the master and the output, so no other file from the
        // conversion remains.
        std::vector<fs::path> names;
        for (const auto &entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<fs::path> { "a.wav", "vorpel.wav" }));
        if (!c.converted) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind, engine::ErrorKind::Cancelled);
            std::ifstream kept(output, std::ios::binary);
            EXPECT_EQ(
                std::string(std::istreambuf_iterator<char>(kept), {}), "the work file from before");
            continue;
        }
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(readSound(output).info.frames, 3000);
        if (c.workers == 1) {
            ASSERT_EQ(progress.reports.size(), 7U);
        }
        // Reports are (done, total) pairs. They must never go back and must end at 3000 of 3000.
        EXPECT_TRUE(std::is_sorted(progress.reports.begin(), progress.reports.end()));
        EXPECT_EQ(progress.reports.back(), (std::pair<std::int64_t, std::int64_t> { 3000, 3000 }));
        EXPECT_EQ(progress.percents.back(), 100);
    }
}

TEST_F(SoundFormats, CopiesTextAndScalesLoopPoints)
{
    const fs::path master = folder() / "loop.wav";
    {
        // A 1001-frame mono master with text and two loops, written here directly.
        SF_INFO info = {};
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        info.channels = 1;
        info.samplerate = 44100;
        SNDFILE *file = sf_open(master.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_set_string(file, SF_STR_TITLE, "Morning voice");
        sf_set_string(file, SF_STR_ARTIST, "Tonvare tests");
        SF_INSTRUMENT instrument = {};
        instrument.basenote = 60;
        instrument.loop_count = 2;
        // The first loop ends at 1001, the full length, so after scaling its end rounds to n or
        // past it and tests the clamp.
        instrument.loops[0] = { SF_LOOP_FORWARD, 5, 1001, 0 };
        instrument.loops[1] = { SF_LOOP_ALTERNATING, 7, 600, 3 };
        ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
        // 1001 samples, all at 1000: the values play no part here, only the text and the loops.
        std::vector<short> samples(1001, 1000);
        sf_write_short(file, samples.data(), 1001);
        sf_close(file);
    }
    SF_INFO masterInfo = {};
    // The master is read back, so the expected loop points are those libsndfile reports from the
    // file.
    SNDFILE *masterFile = sf_open(master.c_str(), SFM_READ, &masterInfo);
    ASSERT_NE(masterFile, nullptr);
    SF_INSTRUMENT masterInstrument = {};
    ASSERT_EQ(
        sf_command(masterFile, SFC_GET_INSTRUMENT, &masterInstrument, sizeof masterInstrument),
        SF_TRUE);
    sf_close(masterFile);

    struct Case
    {
        const char *name;
        double f;
    };
    const Case cases[] = {
        // 1001 frames at f = 0.5 give n = 500: a start of 5 becomes 2.5, rounded away from zero
        // to 3, and an end past n is held at n.
        { "octave up", 0.5 },
        { "lowest pitch", engine::doublePrecisionPitchFactor(-150) },
        { "three semitones up", engine::tapeFactorForSemitones(3) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = folder() / "out.wav";
        convert::TapeSettings settings;
        settings.f = c.f;
        ASSERT_TRUE(convert::convertSoundFile(master.string(), output.string(), settings));
        SF_INFO info = {};
        SNDFILE *file = sf_open(output.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(sf_get_string(file, SF_STR_TITLE), "Morning voice");
        EXPECT_STREQ(sf_get_string(file, SF_STR_ARTIST), "Tonvare tests");
        SF_INSTRUMENT instrument = {};
        ASSERT_EQ(sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
        sf_close(file);
        const std::int64_t n = info.frames;
        // n = floor(1001 * f), for example 500 at f = 0.5.
        EXPECT_EQ(n, static_cast<std::int64_t>(std::floor(1001 * c.f)));
        // The root key moves with the pitch: C4 and the change in semitones, whole ones here.
        EXPECT_EQ(instrument.basenote, 60 + std::lround(-12 * std::log2(c.f)));
        EXPECT_EQ(instrument.detune, 0);
        ASSERT_EQ(instrument.loop_count, 2);
        for (int k = 0; k < 2; ++k) {
            const SF_INSTRUMENT &m = masterInstrument;
            // The expected position is f times the master's, rounded half away from zero by
            // std::round and held to [0, n].
            const auto scaled = [&](unsigned int position) {
                return static_cast<unsigned int>(
                    std::clamp(std::round(position * c.f), 0.0, static_cast<double>(n)));
            };
            EXPECT_EQ(instrument.loops[k].mode, m.loops[k].mode);
            EXPECT_EQ(instrument.loops[k].count, m.loops[k].count);
            EXPECT_EQ(instrument.loops[k].start, scaled(m.loops[k].start));
            EXPECT_EQ(instrument.loops[k].end, scaled(m.loops[k].end));
        }
        // The worked case: a start of 5 becomes 3, and an end of 1001 becomes 500.5, rounded to
        // 501 and held to n = 500.
        if (c.f == 0.5) {
            EXPECT_EQ(instrument.loops[0].start, 3u);
            EXPECT_EQ(instrument.loops[0].end, 500u);
        }
    }
}

TEST_F(SoundFormats, ToEightBitMonoTakesTheMeanOfTheChannels)
{
    const fs::path master = folder() / "stereo.flac";
    writeMaster(master, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 2000);
    // 2000 stereo frames, 4000 interleaved values.
    std::vector<double> normalised(4000);
    {
        SF_INFO info = {};
        SNDFILE *file = sf_open(master.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        sf_readf_double(file, normalised.data(), 2000);
        sf_close(file);
    }
    std::vector<double> codes;
    for (int i = 0; i < 2000; ++i) {
        // The mean of the two channels becomes an unsigned code: times 128, rounded half to even,
        // plus 128, held to [0, 255]. A mean of 0.99 gives 126.72, then 127, then 255; a mean of
        // -0.99 gives 1.
        const double mean = (normalised[2 * i] + normalised[2 * i + 1]) / 2;
        codes.push_back(std::clamp(std::nearbyint(mean * 128) + 128, 0.0, 255.0));
    }
    for (const int v : { 0, 50, -150 }) {
        SCOPED_TRACE(v);
        const fs::path output = folder() / "out.wav";
        convert::TapeSettings settings;
        settings.f = engine::doublePrecisionPitchFactor(v);
        settings.toEightBitMono = true;
        // Blocks of 300 frames: six full blocks and a last one of 200.
        settings.blockFrames = 300;
        ASSERT_TRUE(convert::convertSoundFile(master.string(), output.string(), settings));
        const Sound out = readSound(output);
        // The output is unsigned 8-bit mono WAV, though the master is 24-bit stereo FLAC.
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        EXPECT_EQ(out.info.channels, 1);
        std::vector<std::int32_t> expected;
        // The reference runs on the codes 0 to 255; each result is rounded and shifted by -128 to
        // match the signed integers read back.
        for (const double code : tapeReference::values(codes, 1, settings.f)) {
            expected.push_back(static_cast<std::int32_t>(std::nearbyint(code)) - 128);
        }
        EXPECT_EQ(out.integers, expected);
    }
}

// An AIFF file whose samples take an odd number of bytes ends its sound data with a pad byte,
// which libsndfile 1.2 writes into the frame count.
TEST_F(SoundFormats, AiffOfAnOddByteCountHoldsItsFrames)
{
    struct Case
    {
        const char *name;
        int masterFormat;
        int channels;
        int frames;
    };
    const Case cases[] = {
        // Masters of an even length, which libsndfile writes as they are, give 335 frames.
        { "8-bit mono", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 670 },
        { "u-law mono", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 1, 670 },
        { "8-bit three channels", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 3, 670 },
        { "8-bit mono of an even length", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 672 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / "odd.aiff";
        const fs::path output = folder() / "out.aiff";
        writeMaster(master, c.masterFormat, c.channels, c.frames);
        convert::TapeSettings settings;
        // f = 0.5 halves each master. 670 frames give 335, which is 335 bytes in mono and 1005 in
        // three channels, both odd. 672 gives 336, an even count.
        settings.f = 0.5;
        ASSERT_TRUE(convert::convertSoundFile(master.string(), output.string(), settings));
        const Sound in = readSound(master);
        const Sound out = readSound(output);
        // The output keeps the master's AIFF format.
        EXPECT_EQ(out.info.format, c.masterFormat);
        // frames / 2 equals floor(frames * 0.5) for these even counts.
        EXPECT_EQ(out.info.frames, c.frames / 2);
        // Samples are compared only where bitsOf gives 8 bits; otherwise only the format and the
        // length are checked.
        if (bitsOf(c.masterFormat) == 8) {
            EXPECT_EQ(out.integers,
                roundedTo(tapeReference::values(asDoubles(in.integers), c.channels, 0.5), 8));
        }
    }
}

TEST_F(SoundFormats, RefusesFilesThatAreNoMaster)
{
    const fs::path text = folder() / "notes.wav";
    // Plain text under a .wav name.
    std::ofstream(text) << "not a sound at all, just some words in a file";
    // A valid header with zero frames.
    writeMaster(folder() / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0);
    // Nine channels, one more than the eight the refusal names.
    writeMaster(folder() / "nine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9, 10);
    // Eight channels, the most that is taken, probed at the end of the test.
    writeMaster(folder() / "eight.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8, 10);
    // A named pipe under a .wav name.
    ASSERT_EQ(mkfifo((folder() / "pipe.wav").c_str(), 0600), 0);
    // A file of zero bytes.
    wavBuilder::writeFile(folder() / "zero.wav", wavBuilder::Bytes {});
    // 16-bit mono PCM headers with a sample rate of 0, and with no channels.
    wavBuilder::writeFile(folder() / "rate0.wav",
        wavBuilder::canonicalWav(wavBuilder::Bytes(200), { .sampleRate = 0, .bitsPerSample = 16 }));
    wavBuilder::writeFile(folder() / "mute.wav",
        wavBuilder::canonicalWav(wavBuilder::Bytes(200), { .channels = 0, .bitsPerSample = 16 }));
    struct Case
    {
        const char *name;
        std::string path;
        std::string message;
    };
    // The expected messages are built from the folder path with a trailing slash.
    const std::string root = folder().string() + "/";
    const Case cases[] = {
        { "missing file", root + "missing.wav",
            "cannot open \"" + root + "missing.wav\": No such file or directory" },
        { "not a sound", root + "notes.wav", "cannot read \"" + root + "notes.wav\" as a sound: " },
        { "no frames", root + "empty.wav", "\"" + root + "empty.wav\" has no sound frames" },
        { "no bytes", root + "zero.wav",
            "cannot read \"" + root + "zero.wav\" as a sound: the file is empty" },
        { "nine channels", root + "nine.wav",
            "\"" + root + "nine.wav\" has 9 channels; Tonvare converts sounds of at most 8" },
        { "sample rate 0", root + "rate0.wav",
            "cannot read \"" + root
                + "rate0.wav\" as a sound: the file says its sample rate is 0" },
        { "no channels", root + "mute.wav",
            "cannot read \"" + root + "mute.wav\" as a sound: the file says it has no channels" },
        // Opening it would wait for a writer for ever.
        { "named pipe", root + "pipe.wav",
            "cannot open \"" + root + "pipe.wav\": not a regular file (a named pipe)" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = folder() / "out.wav";
        const auto converted =
            convert::convertSoundFile(c.path, output.string(), convert::TapeSettings {});
        ASSERT_FALSE(converted);
        // starts_with compares a prefix, so text after the expected message, such as libsndfile's
        // reason in the "not a sound" case, is allowed.
        EXPECT_TRUE(converted.error().message.starts_with(c.message)) << converted.error().message;
        // No output file is left behind after any refusal.
        EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_TRUE(convert::probeMaster(root + "eight.wav"));
    EXPECT_EQ(
        fs::directory_iterator(folder())->path().filename().string().substr(0, 1) != ".", true);
}

TEST_F(SoundFormats, ChoosesTheContainerByTheExtension)
{
    struct Case
    {
        const char *name;
        const char *outputName;
        int masterFormat;
        int expected;
        // 44100 Hz by default; the Opus cases give their own rates.
        int sampleRate = 44100;
    };
    const Case cases[] = {
        { "same format", "x.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
            SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "upper case", "x.FLAC", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "FLAC holds no float", "x.flac", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "FLAC holds no 32-bit", "x.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_32,
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "Ogg is Vorbis", "x.ogg", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
            SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "AIFF takes 8-bit", "x.aiff", SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
            SF_FORMAT_AIFF | SF_FORMAT_PCM_U8 },
        { "Vorbis into WAV", "x.wav", SF_FORMAT_OGG | SF_FORMAT_VORBIS,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "MP3 into WAV", "x.wav", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "Opus stays Opus", "x.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS,
            SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000 },
        { "PCM into Opus at 16 kHz", "x.opus", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
            SF_FORMAT_OGG | SF_FORMAT_OPUS, 16000 },
        { "unknown extension is WAV", "x.take1", SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
            SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "W64", "x.w64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_W64 | SF_FORMAT_DOUBLE },
        { "CAF", "x.caf", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_CAF | SF_FORMAT_PCM_24 },
        // Written back as ADPCM, a block's worth of silence would follow the frames.
        { "IMA ADPCM becomes PCM", "x.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "GSM 6.10 becomes PCM", "x.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "G.721 AU becomes PCM", "x.au", SF_FORMAT_AU | SF_FORMAT_G721_32,
            SF_FORMAT_AU | SF_FORMAT_PCM_16 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The output format comes from the output's name, the master's format, 2 channels and the
        // case's rate. Case in the extension does not matter, as x.FLAC shows.
        const auto format = convert::outputFormatFor(c.outputName, c.masterFormat, 2, c.sampleRate);
        ASSERT_TRUE(format) << format.error().message;
        // The expected code combines container and encoding; for example, a float WAV master asked
        // for as .flac gives FLAC PCM_16.
        EXPECT_EQ(format.value(), c.expected);
    }
}

TEST_F(SoundFormats, OpusIsRefusedInPlainWordsAtARateItCannotHold)
{
    // Opus holds 8, 12, 16, 24 and 48 kHz only; libsndfile's own refusal comes at the write, in
    // its words.
    struct Case
    {
        const char *name;
        int sampleRate;
        const char *message; // nullptr: taken.
    };
    const Case cases[] = {
        { "44.1 kHz", 44100,
            "cannot write \"x.opus\": Opus holds only sound at 8, 12, 16, 24 or 48 kHz, not "
            "44.1 kHz; save it as .ogg or .flac instead" },
        { "22.05 kHz", 22050,
            "cannot write \"x.opus\": Opus holds only sound at 8, 12, 16, 24 or 48 kHz, not "
            "22.05 kHz; save it as .ogg or .flac instead" },
        { "8 kHz", 8000, nullptr },
        { "12 kHz", 12000, nullptr },
        { "24 kHz", 24000, nullptr },
        { "48 kHz", 48000, nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A mono 16-bit WAV master; only the rate changes from case to case.
        const auto format =
            convert::outputFormatFor("x.opus", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, c.sampleRate);
        // A null message means the rate must be taken.
        if (c.message == nullptr) {
            ASSERT_TRUE(format) << format.error().message;
            continue;
        }
        ASSERT_FALSE(format);
        // The refusal is compared whole: it names the rate given and the containers to save as
        // instead.
        EXPECT_EQ(format.error().message, c.message);
    }
}

TEST_F(SoundFormats, MonoMixIsTheMeanOfTheChannelsUpToTheLimit)
{
    // 3 channels of 24-bit FLAC at 32000 Hz: 2.5 s, of which the first 2 s are read.
    const fs::path master = folder() / "three.flac";
    // 80000 frames at 32000 Hz.
    writeMaster(master, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 3, 80000);
    std::vector<double> normalised(3 * 80000);
    {
        SF_INFO info = {};
        SNDFILE *file = sf_open(master.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(info.samplerate, 32000) << "the fixture's rate changed";
        sf_readf_double(file, normalised.data(), 80000);
        sf_close(file);
    }
    // A limit of 2.0 seconds: 2.0 * 32000 = 64000 mixed samples, while masterFrames still reports
    // all 80000.
    const auto mixed = convert::readMonoMix(master.string(), 2.0);
    ASSERT_TRUE(mixed) << mixed.error().message;
    EXPECT_EQ(mixed.value().sampleRate, 32000);
    EXPECT_EQ(mixed.value().masterFrames, 80000);
    ASSERT_EQ(mixed.value().samples.size(), 64000u);
    for (std::size_t i = 0; i < 64000; ++i) {
        const double mean = (normalised[3 * i] + normalised[3 * i + 1] + normalised[3 * i + 2]) / 3;
        // Each mixed sample is the mean of the three channels, compared within 1e-6 rather than
        // exactly.
        ASSERT_NEAR(mixed.value().samples[i], mean, 1e-6) << "frame " << i;
    }
    const auto missing = convert::readMonoMix((folder() / "missing.wav").string(), 2.0);
    ASSERT_FALSE(missing);
    // A missing file is refused with an error that names it.
    EXPECT_NE(missing.error().message.find("missing.wav"), std::string::npos);
}

// What libsndfile decodes from a file, read to the end in doubles: the frames it really holds.
std::vector<double> decodedDoubles(const fs::path &path, int channels)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // ADD_FAILURE does not stop the test; the caller gets an empty vector.
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<double> samples;
    std::vector<double> block(static_cast<std::size_t>(1024 * channels));
    sf_count_t got = 0;
    // Reads blocks of 1024 frames until libsndfile returns none, so the result holds the frames
    // that really decode, whatever the header says. Only got * channels values of a short last
    // block are kept.
    while ((got = sf_readf_double(file, block.data(), 1024)) > 0) {
        samples.insert(samples.end(), block.begin(), block.begin() + got * channels);
    }
    sf_close(file);
    return samples;
}

// Cuts the file at `path` to `fraction` of its size, as a download that stopped part way.
void cutShort(const fs::path &path, double fraction)
{
    // The new size is truncated to whole bytes; half of a 1001-byte file keeps 500.
    fs::resize_file(path, static_cast<std::uintmax_t>(fs::file_size(path) * fraction));
}

TEST_F(SoundFormats, FilesCutShortConvertTheFramesTheyHold)
{
    struct Case
    {
        const char *name;
        const char *masterName;
        int format;
        int sampleRate;
        const char *outputName;
        double kept = 0.5; // The part of the file the cut keeps.
    };
    const Case cases[] = {
        // libsndfile says a cut Ogg file has 2^63 - 1 frames: its length is unknown.
        { "Ogg Vorbis", "cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 32000, "o.wav" },
        { "Opus", "cut.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "o.wav", 0.8 },
        // The stream header keeps the whole file's length; the decoder loses sync at the cut.
        { "FLAC", "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, "o.flac" },
        { "MP3", "cut.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 32000, "o.wav" },
        { "24-bit AIFF", "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 32000, "o.aiff" },
    };
    const int frames = 96000;
    for (const Case &c : cases) {
        const fs::path master = folder() / c.masterName;
        // Mono, peak 0.9, at the case's rate; the cut follows at once.
        writeMaster(master, c.format, 1, frames, 0.9, c.sampleRate);
        cutShort(master, c.kept);
        // What libsndfile really decodes from the cut file is the input the conversion must use.
        const std::vector<double> held = decodedDoubles(master, 1);
        // The fixture: a cut that keeps some frames but not all.
        ASSERT_GT(held.size(), 0u) << c.name;
        ASSERT_LT(held.size(), static_cast<std::size_t>(frames)) << c.name;
        for (const int v : { 50, -150 }) {
            SCOPED_TRACE(std::string(c.name) + " at v = " + std::to_string(v));
            const fs::path output = folder() / c.outputName;
            convert::TapeSettings settings;
            settings.f = engine::doublePrecisionPitchFactor(v);
            settings.blockFrames = 5000;
            const auto converted =
                convert::convertSoundFile(master.string(), output.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;
            const Sound out = readSound(output);
            // The reference runs on the held frames, so the expected length is that of the decoded
            // frames, not the count in the header.
            const std::vector<double> expected = tapeReference::values(held, 1, settings.f);
            EXPECT_EQ(out.info.frames, static_cast<sf_count_t>(expected.size()));
            const int bits = bitsOf(out.info.format);
            // For integer masters, libsndfile's normalised doubles are scaled back by 2^(bits -
            // 1), so 0.5 at 16 bits becomes 16384. The reference is then rounded to that width.
            if (const int masterBits = bitsOf(c.format); masterBits > 0) {
                // Lossless integers, back at their own width from libsndfile's normalised doubles.
                std::vector<double> integers;
                for (const double value : held) {
                    integers.push_back(std::ldexp(value, masterBits - 1));
                }
                EXPECT_EQ(out.integers,
                    roundedTo(tapeReference::values(integers, 1, settings.f), masterBits));
            } else {
                // Lossy masters go to a .wav output, expected at 16 bits, whose integers come from
                // libsndfile's own write of the reference.
                ASSERT_EQ(bits, 16);
                EXPECT_EQ(out.integers,
                    storedAs(folder() / "reference.wav", expected, out.info).integers);
            }
            // Each output is removed, so the next run starts without it.
            fs::remove(output);
        }
    }
}

TEST_F(SoundFormats, OggCutBeforeItsFirstFramesIsRefused)
{
    const fs::path master = folder() / "stub.ogg";
    // Its frames fit in the last page, which the cut takes off: the headers stay.
    writeMaster(master, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 2000);
    cutShort(master, 0.9);
    ASSERT_TRUE(decodedDoubles(master, 2).empty()) << "the fixture must decode to nothing";
    const fs::path output = folder() / "out.wav";
    const auto converted =
        convert::convertSoundFile(master.string(), output.string(), convert::TapeSettings {});
    ASSERT_FALSE(converted);
    // Appended in turn: GCC 12 warns wrongly on a literal added to a temporary string here.
    std::string expected = "\"";
    expected.append(master.string()).append("\" has no sound frames");
    // The same refusal as for a master of zero frames.
    EXPECT_EQ(converted.error().message, expected);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(SoundFormats, RefusesTheRarerContainersByName)
{
    struct Case
    {
        const char *name;
        const char *masterName;
        int format;
        const char *libraryName;
    };
    const Case cases[] = {
        { "SDS", "a.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16, "SDS (Midi Sample Dump Standard)" },
        { "IRCAM", "a.sf", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, "SF (Berkeley/IRCAM/CARL)" },
        { "NIST", "a.nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16, "WAV (NIST Sphere)" },
        { "PAF", "a.paf", SF_FORMAT_PAF | SF_FORMAT_PCM_16, "PAF (Ensoniq PARIS)" },
        { "8SVX", "a.iff", SF_FORMAT_SVX | SF_FORMAT_PCM_16, "IFF (Amiga IFF/SVX8/SV16)" },
        { "MAT4", "a.mat", SF_FORMAT_MAT4 | SF_FORMAT_PCM_16,
            "MAT4 (GNU Octave 2.0 / Matlab 4.2)" },
        { "MAT5", "a.mat", SF_FORMAT_MAT5 | SF_FORMAT_PCM_16,
            "MAT5 (GNU Octave 2.1 / Matlab 5.0)" },
        { "PVF", "a.pvf", SF_FORMAT_PVF | SF_FORMAT_PCM_16, "PVF (Portable Voice Format)" },
        { "XI", "a.xi", SF_FORMAT_XI | SF_FORMAT_DPCM_16, "XI (FastTracker 2)" },
        { "HTK", "a.htk", SF_FORMAT_HTK | SF_FORMAT_PCM_16, "HTK (HMM Tool Kit)" },
        { "WVE", "a.wve", SF_FORMAT_WVE | SF_FORMAT_ALAW, "WVE (Psion Series 3)" },
        { "MPC 2000", "a.mpc", SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, "MPC (Akai MPC 2k)" },
        { "AVR", "a.avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16, "AVR (Audio Visual Research)" },
        { "VOC", "a.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, "VOC (Creative Labs)" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path master = folder() / c.masterName;
        // WVE is 8000 Hz only.
        writeMaster(master, c.format, 1, 500, 0.9,
            (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WVE ? 8000 : 22050);
        // The message names the container as the library does and lists the containers that are
        // read.
        const std::string message = "cannot read \"" + master.string()
            + "\": Tonvare does not read " + c.libraryName
            + " files, only WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU and MP3";
        // probeMaster and convertSoundFile must refuse with the same message, and no output may
        // appear.
        const auto probed = convert::probeMaster(master.string());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().message, message);
        const fs::path output = folder() / "out.wav";
        const auto converted =
            convert::convertSoundFile(master.string(), output.string(), convert::TapeSettings {});
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().message, message);
        EXPECT_FALSE(fs::exists(output));
        // MAT4 and MAT5 share the name a.mat, so each master is removed before the next case.
        fs::remove(master);
    }
}

TEST_F(SoundFormats, NanIsSilenceAndInfinityFullScaleInIntegers)
{
    // A float master whose samples include NaN and both infinities, beside ordinary values.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    std::vector<double> samples;
    for (int i = 0; i < 600; ++i) {
        const double special[] = { nan, infinity, -infinity };
        // Every seventh sample from index 3 is special, cycling NaN, +inf, -inf: index 3 is NaN,
        // 10 is +inf and 17 is -inf. The rest is a sine at 0.8.
        samples.push_back(i % 7 == 3 ? special[(i / 7) % 3] : std::sin(i * 0.07) * 0.8);
    }
    const fs::path master = folder() / "nan.wav";
    {
        SF_INFO info = {};
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        info.channels = 1;
        info.samplerate = 44100;
        SNDFILE *file = sf_open(master.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_writef_double(file, samples.data(), 600), 600);
        sf_close(file);
    }
    // The values as the float file holds them.
    const std::vector<double> stored = decodedDoubles(master, 1);
    std::vector<double> finite;
    std::vector<double> codes;
    for (const double value : stored) {
        // The reference input: NaN becomes silence, 0.0, and the infinities become full scale,
        // ±1.0.
        const double plain = std::isnan(value) ? 0.0 : std::clamp(value, -1.0, 1.0);
        finite.push_back(plain);
        // The 8-bit codes as in the mono test: +1.0 gives 256, held to 255, and -1.0 gives 0.
        codes.push_back(std::clamp(std::nearbyint(plain * 128) + 128, 0.0, 255.0));
    }
    ASSERT_TRUE(std::isnan(stored[3]) && std::isinf(stored[10])) << "the fixture keeps its NaN";

    struct Case
    {
        const char *name;
        const char *outputName;
        int outputFormat; // 0: by the extension
        bool toEightBitMono = false;
    };
    const Case cases[] = {
        { "FLAC", "o.flac", 0 },
        { "16-bit WAV", "o.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "24-bit AIFF", "o.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24 },
        { "8-bit mono", "o.wav", 0, true },
    };
    for (const Case &c : cases) {
        for (const int v : { 0, 50, -150 }) {
            SCOPED_TRACE(std::string(c.name) + " at v = " + std::to_string(v));
            const fs::path output = folder() / c.outputName;
            convert::TapeSettings settings;
            settings.f = engine::doublePrecisionPitchFactor(v);
            settings.outputFormat = c.outputFormat;
            settings.toEightBitMono = c.toEightBitMono;
            const auto converted =
                convert::convertSoundFile(master.string(), output.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;
            const Sound out = readSound(output);
            if (c.toEightBitMono) {
                std::vector<std::int32_t> expected;
                for (const double code : tapeReference::values(codes, 1, settings.f)) {
                    expected.push_back(static_cast<std::int32_t>(std::nearbyint(code)) - 128);
                }
                EXPECT_EQ(out.integers, expected);
            } else {
                // Integer outputs are expected as libsndfile writes the finite reference, clipping
                // included.
                EXPECT_EQ(out.integers,
                    storedAs(folder() / "reference.wav",
                        tapeReference::values(finite, 1, settings.f), out.info)
                        .integers);
            }
            fs::remove(output);
        }
    }
}

TEST_F(SoundFormats, PutsLibraryReasonsInPlainWords)
{
    struct Case
    {
        const char *name;
        std::string reason;
        std::string expected;
    };
    const Case cases[] = {
        { "rate 0", "Internal error : SF_INFO struct incomplete.",
            "the file says its sample rate is 0" },
        { "no channels", "Channel count is zero.", "the file says it has no channels" },
        { "unknown format", "Format not recognised.",
            "its contents are in no sound format Tonvare knows" },
        { "malformed", "Supported file format but file is malformed.",
            "the file is damaged or cut short" },
        { "FLAC lost sync", "Error : flac decoder lost sync.", "the file is damaged or cut short" },
        { "unsupported encoding", "Supported file format but unsupported encoding.",
            "its samples are in an encoding Tonvare cannot decode" },
        { "unimplemented format", "File contains data in an unimplemented format.",
            "its samples are in an encoding Tonvare cannot decode" },
        { "disk full through libsndfile", "System error : No space left on device.",
            "the disk is full" },
        { "disk full", std::strerror(ENOSPC), "the disk is full" },
        { "quota", std::strerror(EDQUOT), "the disk quota is used up" },
        { "file size limit", std::strerror(EFBIG),
            "the result would be larger than the system lets a file grow" },
        { "read-only disk", std::strerror(EROFS), "the disk can only be read" },
        { "input/output error", std::strerror(EIO), "the disk reported an error" },
        { "a text not in the table keeps its words", "Error : bad data offset.",
            "Error : bad data offset" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // plainReason maps a library or system text to a sentence. The last case shows that a text
        // not in the table keeps its words but loses its final full stop.
        EXPECT_EQ(convert::plainReason(c.reason), c.expected);
    }
    // Every entry of the table has its row above.
    for (const convert::PlainReason &entry : convert::plainReasons()) {
        SCOPED_TRACE(entry.libraryText);
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case &c) {
            return c.reason.find(entry.libraryText) != std::string::npos
                && c.expected == entry.sentence;
        }));
    }
}

} // namespace

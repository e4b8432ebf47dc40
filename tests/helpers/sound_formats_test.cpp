// Tests of the sound_formats unit on real files: masters written with libsndfile in the test,
// converted, and read back with libsndfile.

#include "engine/tape_rule.h"
#include "helpers/sound_formats.h"
#include "tests/common/tape_reference.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each fixture gets its own folder from mkdtemp. If creation fails, m_path stays empty, and
// SoundFormats::SetUp checks for that before any test writes. The destructor deletes the whole
// tree.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        // mkdtemp needs a writable buffer whose name ends in exactly six X characters, and it
        // replaces them in place, so the pattern is built as a std::string and its data() is
        // passed.
        std::string pattern = (fs::temp_directory_path() / "sound_formats_test.XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            m_path = pattern;
        }
    }
    ~TemporaryFolder()
    {
        // The error_code overload of remove_all reports failure through `ignored` instead of
        // throwing, so a folder that cannot be removed never throws from the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

// The width at which the test computes a format's integer samples; 0 for floating point.
int bitsOf(int format)
{
    // SF_FORMAT_SUBMASK drops the container bits, so WAV|PCM_16 and FLAC|PCM_16 both give 16. U8
    // and S8 both count as 8; float, double, Vorbis and every other encoding give 0.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

// readSound fills `info` and exactly one of the two vectors, chosen by bitsOf(info.format). The
// other vector stays empty, so comparing it between two sounds trivially matches.
struct Sound
{
    SF_INFO info = {};
    // Integer formats: the samples at their own width. Others: libsndfile's double read.
    std::vector<std::int32_t> integers;
    std::vector<double> doubles;
};

Sound readSound(const fs::path &path)
{
    Sound sound;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    // The vectors hold interleaved samples, frames times channels of them; 3001 stereo frames need
    // 6002 slots.
    const auto count = static_cast<std::size_t>(sound.info.frames * sound.info.channels);
    const int bits = bitsOf(sound.info.format);
    if (bits > 0) {
        sound.integers.resize(count);
        // sf_readf_int scales each sample to the full 32-bit range. The shift below brings it back
        // to its own width: a 16-bit sample of 1000 arrives as 65536000, and 65536000 >> 16 gives
        // 1000. 8-bit values come out centred on zero, which the 8-bit test's subtraction of 128
        // relies on.
        EXPECT_EQ(sf_readf_int(file, sound.integers.data(), sound.info.frames), sound.info.frames);
        for (std::int32_t &value : sound.integers) {
            // The shift is arithmetic on negative values, so signs survive; 32-bit formats shift
            // by 0 and are kept as read.
            value >>= 32 - bits;
        }
    } else {
        sound.doubles.resize(count);
        EXPECT_EQ(
            sf_readf_double(file, sound.doubles.data(), sound.info.frames), sound.info.frames);
    }
    sf_close(file);
    return sound;
}

// Writes `frames` frames of a deterministic signal that reaches both ends of the format's range,
// with a title and an artist.
void writeMaster(const fs::path &path, int format, int channels, int frames, double peak = 0.99)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    // The rate is fixed at 32000 Hz, and the conversion test expects the output to keep it
    // unchanged.
    info.samplerate = 32000;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    // An ASSERT in a void helper returns only from writeMaster, and the calling test goes on with
    // whatever file exists.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_set_string(file, SF_STR_TITLE, "Morning voice");
    sf_set_string(file, SF_STR_ARTIST, "Tonvare tests");
    std::vector<double> samples(static_cast<std::size_t>(frames * channels));
    // A fixed-seed linear congruential generator makes every run write the same master. Its top 24
    // bits (state >> 8) divided by 2^24 lie in [0, 1); centring and scaling gives noise within
    // ±0.1.
    std::uint32_t state = 2024;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.2;
            // The tone's amplitude of peak - 0.1 plus noise of at most ±0.1 keeps ordinary frames
            // within ±peak. Each channel gets its own frequency: 0.05 rad per frame for channel 0,
            // 0.08 for channel 1, 0.11 for channel 2.
            const double tone = std::sin(i * (0.05 + 0.03 * c)) * (peak - 0.1);
            double value = tone + noise;
            // Frames 3 and 4 are forced to +peak and -peak so that both ends of the range are
            // present. With peak 1.5 they lie beyond full scale.
            if (i == 3) {
                value = peak; // the top of the range
            } else if (i == 4) {
                value = -peak;
            }
            samples[static_cast<std::size_t>(i * channels + c)] = value;
        }
    }
    // With clipping on, doubles beyond ±1.0 written to an integer format saturate at the extremes
    // instead of wrapping.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // With frames = 0 nothing is written and the call returns 0, so the empty master used by the
    // refusal test passes this check.
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

std::vector<double> asDoubles(const std::vector<std::int32_t> &values)
{
    return { values.begin(), values.end() };
}

// The reference rounded half to even and clamped to `bits` bits.
std::vector<std::int32_t> roundedTo(const std::vector<double> &values, int bits)
{
    // The largest code of a signed `bits`-wide sample, 2^(bits-1) - 1. For 16 bits that is 32767,
    // and the clamp's lower end is -32768.
    const double maximum = std::ldexp(1.0, bits - 1) - 1;
    std::vector<std::int32_t> out;
    for (const double value : values) {
        // nearbyint uses the default round-to-nearest mode, so exact halves go to the even
        // neighbour: 2.5 gives 2 and 3.5 gives 4.
        out.push_back(
            static_cast<std::int32_t>(std::clamp(std::nearbyint(value), -maximum - 1, maximum)));
    }
    return out;
}

// What libsndfile stores for doubles in `format`, with clipping: the test's own write and read.
Sound storedAs(const fs::path &path, const std::vector<double> &values, const SF_INFO &like)
{
    // Format, channels and rate come from the converter's output, so libsndfile's own conversion
    // of `values` becomes the reference. sf_open may rewrite the copy.
    SF_INFO info = like;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // Clipping makes out-of-range reference values saturate, which the float-above-full-scale case
    // into 16-bit FLAC depends on.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Frames are the interleaved count divided by channels: 3001 mono values give 3001 frames.
    sf_writef_double(file, values.data(), static_cast<sf_count_t>(values.size()) / like.channels);
    sf_close(file);
    // Reading back through readSound applies the same width shift as the converted file gets, so
    // the two integer vectors compare directly.
    return readSound(path);
}

class SoundFormats : public ::testing::Test
{
protected:
    // An empty path means mkdtemp failed; stopping here keeps the test from writing relative to
    // the working directory.
    void SetUp() override { ASSERT_FALSE(m_folder.path().empty()); }
    const fs::path &folder() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder;
};

TEST_F(SoundFormats, ConvertsEachFormatByTheTapeRule)
{
    // Only the above-full-scale case overrides `peak`; the others keep 0.99.
    struct Case
    {
        const char *name;
        const char *masterName;
        int masterFormat;
        int channels;
        const char *outputName;
        int outputFormat;
        double peak = 0.99;
    };
    // The same master and output names recur across cases; each case removes both files once its
    // loop ends.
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
    // 3001 frames is not a multiple of 777, 1000 or 100 (3001 = 3 × 777 + 670), so every run ends
    // on a partial block.
    const int frames = 3001;
    for (const Case &c : cases) {
        const fs::path master = folder() / c.masterName;
        const fs::path output = folder() / c.outputName;
        writeMaster(master, c.masterFormat, c.channels, frames, c.peak);
        const Sound in = readSound(master);
        // Each block converted on one thread, then split in halves between two.
        for (const auto &[v, splitFrames] : { std::pair { 50, 1000 }, { -150, 1000 }, { 7, 1000 },
                 { 50, 100 }, { -150, 100 }, { 7, 100 } }) {
            // The trace names the case, v and split size, because a single master is checked six
            // times.
            SCOPED_TRACE(std::string(c.name) + " at v = " + std::to_string(v) + ", blocks from "
                + std::to_string(splitFrames) + " frames split");
            helpers::TapeSettings settings;
            // Block and split settings change how the work is divided, not the result: every run
            // is compared to the same whole-file reference.
            settings.f = engine::tapeFactorForPitch(v);
            // Small blocks, so that the window slides many times.
            settings.blockFrames = 777;
            settings.splitFrames = splitFrames;
            const auto converted =
                helpers::convertSoundFile(master.string(), output.string(), settings);
            ASSERT_TRUE(converted) << converted.error().message;

            const Sound out = readSound(output);
            // The expected output length is floor(frames × f); a factor of 0.5 would give
            // floor(1500.5) = 1500 frames.
            const auto n = static_cast<sf_count_t>(std::floor(frames * settings.f));
            EXPECT_EQ(out.info.format, c.outputFormat);
            EXPECT_EQ(out.info.channels, c.channels);
            EXPECT_EQ(out.info.samplerate, 32000);
            const int masterBits = bitsOf(c.masterFormat);
            const int outputBits = bitsOf(c.outputFormat);
            // Vorbis is lossy, so only the frame count is checked before moving to the next run.
            if ((c.outputFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
                // Lossy: the length is all that is exact.
                EXPECT_EQ(out.info.frames, n);
                continue;
            }
            EXPECT_EQ(out.info.frames, n);
            if (masterBits > 0) {
                // The reference works on the master's integer codes and rounds to the master's
                // width. In the U8-to-S8 case both widths are 8, so the codes carry over.
                const std::vector<double> expected =
                    tapeReference::values(asDoubles(in.integers), c.channels, settings.f);
                EXPECT_EQ(out.integers, roundedTo(expected, masterBits));
            } else if (outputBits == 0) {
                // Float into float: the double reference is narrowed to float, as the output
                // stores 32-bit floats, so exact equality can hold.
                std::vector<double> expected =
                    tapeReference::values(in.doubles, c.channels, settings.f);
                for (double &value : expected) {
                    value = static_cast<float>(value);
                }
                EXPECT_EQ(out.doubles, expected);
            } else {
                // A float master into an integer output: rounding and clipping are left to
                // libsndfile through storedAs, not computed by roundedTo.
                const std::vector<double> expected =
                    tapeReference::values(in.doubles, c.channels, settings.f);
                EXPECT_EQ(out.integers,
                    storedAs(folder() / "reference.wav", expected, out.info).integers);
            }
        }
        // Removing the files keeps a later case that reuses the names from reading a stale file.
        fs::remove(master);
        fs::remove(output);
    }
}

TEST_F(SoundFormats, CopiesTextAndScalesLoopPoints)
{
    const fs::path master = folder() / "loop.wav";
    {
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
        instrument.loops[0] = { SF_LOOP_FORWARD, 5, 1001, 0 };
        instrument.loops[1] = { SF_LOOP_ALTERNATING, 7, 600, 3 };
        // The instrument chunk is set before any sample is written.
        ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
        std::vector<short> samples(1001, 1000);
        sf_write_short(file, samples.data(), 1001);
        sf_close(file);
    }
    SF_INFO masterInfo = {};
    // The loops are read back from the master, so the expectations scale what libsndfile actually
    // stored, not the literals written.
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
        { "lowest pitch", engine::tapeFactorForPitch(-150) },
        { "three semitones up", engine::tapeFactorForSemitones(3) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = folder() / "out.wav";
        helpers::TapeSettings settings;
        settings.f = c.f;
        // Default TapeSettings apart from f: this test checks metadata, not block splitting.
        ASSERT_TRUE(helpers::convertSoundFile(master.string(), output.string(), settings));
        SF_INFO info = {};
        SNDFILE *file = sf_open(output.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(sf_get_string(file, SF_STR_TITLE), "Morning voice");
        EXPECT_STREQ(sf_get_string(file, SF_STR_ARTIST), "Tonvare tests");
        SF_INSTRUMENT instrument = {};
        ASSERT_EQ(sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
        sf_close(file);
        const std::int64_t n = info.frames;
        // With 1001 frames, f = 0.5 gives n = 500.
        EXPECT_EQ(n, static_cast<std::int64_t>(std::floor(1001 * c.f)));
        EXPECT_EQ(instrument.basenote, 60);
        ASSERT_EQ(instrument.loop_count, 2);
        for (int k = 0; k < 2; ++k) {
            const SF_INSTRUMENT &m = masterInstrument;
            // std::round takes halves away from zero before clamping to [0, n]. At f = 0.5 the
            // second loop's start 7 becomes 3.5 and then 4, and its end 600 becomes 300.
            const auto scaled = [&](unsigned int position) {
                return static_cast<unsigned int>(
                    std::clamp(std::round(position * c.f), 0.0, static_cast<double>(n)));
            };
            EXPECT_EQ(instrument.loops[k].mode, m.loops[k].mode);
            EXPECT_EQ(instrument.loops[k].count, m.loops[k].count);
            EXPECT_EQ(instrument.loops[k].start, scaled(m.loops[k].start));
            EXPECT_EQ(instrument.loops[k].end, scaled(m.loops[k].end));
        }
        // The scaled lambda and the converter could share a mistake, so the octave case also pins
        // literal values.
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
    // 2000 interleaved stereo frames are 4000 doubles.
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
        const double mean = (normalised[2 * i] + normalised[2 * i + 1]) / 2;
        // The channel mean is mapped to an unsigned 8-bit code as mean × 128 + 128, clamped to
        // 0..255. A mean of 0.5 gives 192, 0.99 gives 127 + 128 = 255, and exactly 1.0 would give
        // 256 and clamp to 255.
        codes.push_back(std::clamp(std::nearbyint(mean * 128) + 128, 0.0, 255.0));
    }
    for (const int v : { 0, 50, -150 }) {
        SCOPED_TRACE(v);
        const fs::path output = folder() / "out.wav";
        helpers::TapeSettings settings;
        settings.f = engine::tapeFactorForPitch(v);
        settings.toEightBitMono = true;
        // 300-frame blocks split 2000 frames unevenly: six full blocks and one of 200.
        settings.blockFrames = 300;
        ASSERT_TRUE(helpers::convertSoundFile(master.string(), output.string(), settings));
        const Sound out = readSound(output);
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        EXPECT_EQ(out.info.channels, 1);
        std::vector<std::int32_t> expected;
        for (const double code : tapeReference::values(codes, 1, settings.f)) {
            // The reference is applied to the unsigned codes, then shifted down by 128 to match
            // readSound's zero-centred 8-bit values.
            expected.push_back(static_cast<std::int32_t>(std::nearbyint(code)) - 128);
        }
        EXPECT_EQ(out.integers, expected);
    }
}

TEST_F(SoundFormats, RefusesFilesThatAreNoMaster)
{
    const fs::path text = folder() / "notes.wav";
    std::ofstream(text) << "not a sound at all, just some words in a file";
    // Zero frames writes a file with a header and no samples.
    writeMaster(folder() / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0);
    // Nine channels must be refused, while eight (eight.wav) is accepted by probeMaster below.
    writeMaster(folder() / "nine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9, 10);
    writeMaster(folder() / "eight.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8, 10);
    // A named pipe with owner read and write; it passes an extension check but is not a regular
    // file.
    ASSERT_EQ(mkfifo((folder() / "pipe.wav").c_str(), 0600), 0);
    struct Case
    {
        const char *name;
        std::string path;
        std::string message;
    };
    // The trailing slash lets the expected messages spell paths as the converter quotes them.
    const std::string root = folder().string() + "/";
    const Case cases[] = {
        { "missing file", root + "missing.wav",
            "cannot open \"" + root + "missing.wav\": No such file or directory" },
        { "not a sound", root + "notes.wav", "cannot read \"" + root + "notes.wav\" as a sound: " },
        { "no frames", root + "empty.wav", "\"" + root + "empty.wav\" has no sound frames" },
        { "nine channels", root + "nine.wav",
            "\"" + root + "nine.wav\" has 9 channels; Tonvare converts sounds of at most 8" },
        // Opening it would wait for a writer for ever.
        { "named pipe", root + "pipe.wav",
            "cannot open \"" + root + "pipe.wav\": not a regular file (a named pipe)" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = folder() / "out.wav";
        const auto converted =
            helpers::convertSoundFile(c.path, output.string(), helpers::TapeSettings {});
        ASSERT_FALSE(converted);
        EXPECT_TRUE(converted.error().message.starts_with(c.message)) << converted.error().message;
        // After a refusal, no output file is left behind.
        EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_TRUE(helpers::probeMaster(root + "eight.wav"));
    // Dereferencing the iterator needs at least one entry, which the files written above supply.
    // It checks that the first listed name does not start with a dot.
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
            SF_FORMAT_OGG | SF_FORMAT_OPUS },
        { "unknown extension is WAV", "x.take1", SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
            SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "W64", "x.w64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_W64 | SF_FORMAT_DOUBLE },
        { "CAF", "x.caf", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_CAF | SF_FORMAT_PCM_24 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Channels and rate are fixed at 2 and 44100 Hz; only the name and the master's format
        // vary.
        const auto format = helpers::outputFormatFor(c.outputName, c.masterFormat, 2, 44100);
        ASSERT_TRUE(format) << format.error().message;
        EXPECT_EQ(format.value(), c.expected);
    }
}

TEST_F(SoundFormats, MonoMixIsTheMeanOfTheChannelsUpToTheLimit)
{
    // 3 channels of 24-bit FLAC at 32000 Hz: 2.5 s, of which the first 2 s are read.
    const fs::path master = folder() / "three.flac";
    // 80000 frames at 32000 Hz last 2.5 s.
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
    // A 2.0 s limit at 32000 Hz gives 64000 mixed samples, while masterFrames still reports the
    // full 80000.
    const auto mixed = helpers::readMonoMix(master.string(), 2.0);
    ASSERT_TRUE(mixed) << mixed.error().message;
    EXPECT_EQ(mixed.value().sampleRate, 32000);
    EXPECT_EQ(mixed.value().masterFrames, 80000);
    ASSERT_EQ(mixed.value().samples.size(), 64000u);
    for (std::size_t i = 0; i < 64000; ++i) {
        // The expected mix is the plain mean of the three channels as libsndfile reads them as
        // doubles, matched within 1e-6.
        const double mean = (normalised[3 * i] + normalised[3 * i + 1] + normalised[3 * i + 2]) / 3;
        ASSERT_NEAR(mixed.value().samples[i], mean, 1e-6) << "frame " << i;
    }
    // A failed read must name the file in its message.
    const auto missing = helpers::readMonoMix((folder() / "missing.wav").string(), 2.0);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing.wav"), std::string::npos);
}

} // namespace

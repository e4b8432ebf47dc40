// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis/notes.h"
#include "analysis/pitch_detector.h"
#include "tests/common/test_tones.h"
#include "tests/common/wav_builder.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using testTones::Signal;

// How far `hz` lies from `expectedHz`, in cents.
double centsApart(double hz, double expectedHz)
{
    return 1200.0 * std::log2(hz / expectedHz);
}

struct ToneCase
{
    const char *name;
    Signal signal;
    int sampleRate;
    int bits;
    int channels;
    // 0: no clear pitch. Otherwise the frequency the tone was built at, and the note and cents
    // that 69 + 12 * log2(hz / 440) gives for it.
    double hz;
    const char *note;
    double cents;
    double toleranceCents;
};

// Partials of `hz` (harmonic k at amplitudes[k - 1]) that each die away with their own time
// constant: a plucked bass whose fundamental fades first, so that later in the note the second
// harmonic is the strongest.
Signal fadingPartials(double hz, const std::vector<std::pair<double, double>> &amplitudesAndDecays,
    double seconds, int sampleRate)
{
    Signal signal(static_cast<std::size_t>(seconds * sampleRate));
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        for (std::size_t k = 0; k < amplitudesAndDecays.size(); ++k) {
            const auto [amplitude, decay] = amplitudesAndDecays[k];
            signal[j] += amplitude * std::exp(-t / decay)
                * std::sin(testTones::twoPi * hz * double(k + 1) * t);
        }
    }
    return signal;
}

// The muted-trumpet case: a 524 Hz tone of odd harmonics (1, 3, 5, 7, 9), with breath noise and
// a faint sound at half its frequency and its odd multiples (about 4 % of the energy), so that
// the waveform repeats a little better after two periods than after one. The half frequency has
// too little of its own to be the note.
Signal oddHarmonicsWithFaintUndertone(int sampleRate)
{
    constexpr double hz = 524.0;
    Signal signal =
        testTones::harmonics(hz, { 0.25, 0, 0.175, 0, 0.125, 0, 0.0875, 0, 0.05 }, 1.5, sampleRate);
    const Signal noise = testTones::whiteNoise(1.5, sampleRate, 0.075, 3);
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        signal[j] += 0.05 * std::sin(testTones::twoPi * hz / 2 * t)
            + 0.05 * std::sin(testTones::twoPi * hz * 1.5 * t + 1) + noise[j];
    }
    return signal;
}

std::vector<ToneCase> toneCases()
{
    using namespace testTones;
    // The low notes: a fundamental that fades in 0.2 s under a second harmonic that lasts.
    const auto slap = [](double hz) {
        return fadingPartials(
            hz, { { 0.3, 0.2 }, { 0.3, 0.8 }, { 0.06, 0.5 }, { 0.03, 0.5 } }, 1.5, 44100);
    };
    return {
        { "sine A4, 16-bit mono", sine(440.0, 1.0, 44100), 44100, 16, 1, 440.0, "A4", 0.0, 1.0 },
        { "sine 451 Hz", sine(451.0, 1.0, 44100), 44100, 16, 1, 451.0, "A4", 42.75, 1.0 },
        { "sawtooth without its fundamental, A2", sawtoothWithoutFundamental(110.0, 1.5, 44100),
            44100, 16, 1, 110.0, "A2", 0.0, 2.0 },
        { "vibrato of 20 cents around C4", vibrato(261.6256, 20.0, 5.5, 2.0, 44100), 44100, 16, 1,
            261.6256, "C4", 0.0, 5.0 },
        { "8-bit mono G3 at 22050 Hz", sine(196.0, 1.0, 22050), 22050, 8, 1, 196.0, "G3", -0.04,
            2.0 },
        { "24-bit stereo C5 at 48 kHz, plucked",
            shaped(harmonics(523.2511, { 0.5, 0.3, 0.2, 0.1 }, 2.0, 48000), 0.005, 0.6, 48000),
            48000, 24, 2, 523.2511, "C5", 0.0, 2.0 },
        { "F4 under noise 30 dB down", withNoise(sine(349.2282, 1.0, 44100), 30.0, 44100), 44100,
            16, 1, 349.2282, "F4", 0.0, 2.0 },
        { "low E1 with a weak fundamental",
            harmonics(41.2034, { 0.05, 0.4, 0.3, 0.2, 0.1 }, 2.0, 44100), 44100, 16, 1, 41.2034,
            "E1", 0.0, 2.0 },
        { "high C7", sine(2093.005, 0.5, 44100), 44100, 16, 1, 2093.005, "C7", 0.0, 2.0 },
        // 69 + 12 * log2(4410 / 440) = 108.902: C#8 -9.8 cents. The period is 10 samples, so
        // the fine period must be measured over many periods without slipping to 9 or 11.
        { "4410 Hz, ten samples a period", sine(4410.0, 0.5, 44100), 44100, 16, 1, 4410.0, "C#8",
            -9.8, 1.0 },
        // 69 + 12 * log2(524 / 440) = 72.0248: C5 +2.48 cents, not C4.
        { "odd harmonics of 524 Hz over a faint undertone", oddHarmonicsWithFaintUndertone(44100),
            44100, 16, 1, 524.0, "C5", 2.48, 2.0 },
        // 43 Hz and its copies moved by the tape rule: 43 * 2^(c / 1200) for c = -23, +37, +150.
        // 69 + 12 * log2(hz / 440) gives F1 -26.11, F1 -49.11, F1 +10.89 and F#1 +23.89 cents.
        { "low note of 43 Hz", slap(43.0), 44100, 16, 1, 43.0, "F1", -26.11, 2.0 },
        { "low note of 43 Hz, 23 cents down", slap(43.0 * std::exp2(-23.0 / 1200)), 44100, 16, 1,
            42.4325, "F1", -49.11, 2.0 },
        { "low note of 43 Hz, 37 cents up", slap(43.0 * std::exp2(37.0 / 1200)), 44100, 16, 1,
            43.9289, "F1", 10.89, 2.0 },
        { "low note of 43 Hz, 150 cents up", slap(43.0 * std::exp2(150.0 / 1200)), 44100, 16, 1,
            46.8918, "F#1", 23.89, 2.0 },
        // E1 at 22050 Hz: 69 + 12 * log2(41.2034 / 440) = 28.0000.
        { "low E1 at 22050 Hz",
            fadingPartials(
                41.2034, { { 0.3, 0.2 }, { 0.3, 0.8 }, { 0.06, 0.5 }, { 0.03, 0.5 } }, 1.5, 22050),
            22050, 16, 1, 41.2034, "E1", 0.0, 2.0 },
        { "white noise", whiteNoise(1.0, 44100, 0.3), 44100, 16, 1, 0, "", 0, 0 },
        { "a drum hit", drumHit(0.6, 44100), 44100, 16, 1, 0, "", 0, 0 },
        { "silence", Signal(44100, 0.0), 44100, 16, 1, 0, "", 0, 0 },
        { "8-bit noise", whiteNoise(1.0, 22050, 0.2), 22050, 8, 1, 0, "", 0, 0 },
    };
}

TEST(PitchDetector, FindsTheNoteOfTonesAndNoneInNoise)
{
    wavBuilder::TempDir folder;
    int index = 0;
    for (const ToneCase &c : toneCases()) {
        SCOPED_TRACE(c.name);
        const auto path = folder.path() / ("tone" + std::to_string(index++) + ".wav");
        wavBuilder::writeFile(path, testTones::pcmWav(c.signal, c.sampleRate, c.bits, c.channels));
        const auto found = analysis::detectFilePitch(path.string());
        ASSERT_TRUE(found) << found.error().message;
        const analysis::PitchEstimate &estimate = found.value();
        if (c.hz == 0) {
            EXPECT_FALSE(estimate.pitched) << estimate.hz << " Hz";
            EXPECT_LT(estimate.confidence, analysis::clearPitchConfidence);
            continue;
        }
        ASSERT_TRUE(estimate.pitched) << "confidence " << estimate.confidence;
        EXPECT_GE(estimate.confidence, analysis::clearPitchConfidence);
        EXPECT_NEAR(centsApart(estimate.hz, c.hz), 0.0, c.toleranceCents) << estimate.hz << " Hz";
        const analysis::NearestNote note = analysis::nearestNote(estimate.hz);
        EXPECT_EQ(analysis::noteName(note.note), c.note);
        EXPECT_NEAR(note.cents, c.cents, c.toleranceCents);
    }
}

// A bell: partials that are no harmonics of one fundamental, each dying away faster the higher
// it is. The ratios are those of a church bell's partials above its prime (tierce, quint,
// nominal and the upper ones), and of a struck bar.
Signal bell(double lowestHz, const std::vector<double> &ratios, int sampleRate)
{
    Signal signal(static_cast<std::size_t>(2.0 * sampleRate));
    for (std::size_t j = 0; j < signal.size(); ++j) {
        const double t = double(j) / sampleRate;
        for (const double ratio : ratios) {
            signal[j] += 0.12 * std::exp(-t * ratio / 1.2)
                * std::sin(testTones::twoPi * lowestHz * ratio * t);
        }
    }
    return signal;
}

TEST(PitchDetector, NamesNoNoteFarBelowABellsPartials)
{
    struct Case
    {
        const char *name;
        double lowestHz;
        std::vector<double> ratios;
    };
    const std::vector<double> church { 1, 1.183, 1.506, 2.0, 2.514, 2.662, 3.011, 4.166 };
    const std::vector<double> bar { 1, 2.756, 5.404, 8.933 };
    const Case cases[] = {
        { "church bell from 1310 Hz", 1310.0, church },
        { "church bell from 700 Hz", 700.0, church },
        { "church bell from 300 Hz", 300.0, church },
        { "struck bar from 1310 Hz", 1310.0, bar },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Signal sound = bell(c.lowestHz, c.ratios, 44100);
        const std::vector<float> samples(sound.begin(), sound.end());
        const auto estimate = analysis::detectPitch(samples.data(), samples.size(), 44100);
        // No note at all, or one at most an octave under the lowest partial.
        if (estimate.pitched) {
            EXPECT_GE(estimate.hz, c.lowestHz / 2) << "confidence " << estimate.confidence;
        } else {
            EXPECT_LT(estimate.confidence, analysis::clearPitchConfidence);
        }
    }
}

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A 32-bit float mono WAV (format tag 3) of `samples`, stored as they are.
wavBuilder::Bytes floatWav(const std::vector<float> &samples, int sampleRate)
{
    wavBuilder::Bytes bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    wavBuilder::Format format;
    format.formatTag = 3;
    format.bitsPerSample = 32;
    format.sampleRate = static_cast<std::uint32_t>(sampleRate);
    return wavBuilder::canonicalWav(bytes, format);
}

// A float master may hold anything a float can: stray huge samples, infinities and NaN. They count
// as full scale and silence, so the tone under them is still found, and the confidence stays
// within 0..1 whatever the samples.
TEST(PitchDetector, StraySamplesOfAFloatMasterNeitherHideTheToneNorRaiseTheConfidence)
{
    struct Case
    {
        const char *name;
        std::function<void(std::vector<float> &)> spoil;
        bool pitched;
    };
    const Case cases[] = {
        { "one sample of 3.2e24", [](std::vector<float> &x) { x[20000] = 3.2e24f; }, true },
        { "one sample of -3.4e38", [](std::vector<float> &x) { x[20000] = -3.4e38f; }, true },
        { "an infinity of each sign",
            [](std::vector<float> &x) {
                x[15000] = infinity;
                x[25000] = -infinity;
            },
            true },
        { "one sample in a hundred NaN",
            [](std::vector<float> &x) {
                for (std::size_t j = 0; j < x.size(); j += 100)
                    x[j] = nan;
            },
            true },
        { "every sample times 1e30",
            [](std::vector<float> &x) {
                for (float &v : x)
                    v *= 1e30f;
            },
            true },
        { "every sample NaN", [](std::vector<float> &x) { std::fill(x.begin(), x.end(), nan); },
            false },
        { "every sample an infinity",
            [](std::vector<float> &x) { std::fill(x.begin(), x.end(), infinity); }, false },
    };
    wavBuilder::TempDir folder;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Signal tone = testTones::sine(440.0, 1.0, 44100);
        std::vector<float> samples(tone.begin(), tone.end());
        c.spoil(samples);
        const auto path = folder.path() / ("stray" + std::to_string(index++) + ".wav");
        wavBuilder::writeFile(path, floatWav(samples, 44100));
        const auto found = analysis::detectFilePitch(path.string());
        ASSERT_TRUE(found) << found.error().message;
        const analysis::PitchEstimate &estimate = found.value();
        EXPECT_GE(estimate.confidence, 0.0);
        EXPECT_LE(estimate.confidence, 1.0);
        EXPECT_EQ(estimate.pitched, c.pitched) << estimate.hz << " Hz";
        if (c.pitched) {
            EXPECT_NEAR(centsApart(estimate.hz, 440.0), 0.0, 2.0) << estimate.hz << " Hz";
        }
    }
}

// A header may claim any rate: past highestAnalysedRate the analysis declines at once rather than
// making a frame of hundreds of megabytes.
TEST(PitchDetector, RatesPastTheHighestAnalysedGiveNoClearPitch)
{
    const Signal tone = testTones::sine(440.0, 1.0, 44100);
    const std::vector<float> samples(tone.begin(), tone.end());
    for (const int rate : { analysis::highestAnalysedRate + 1, 2'147'483'647 }) {
        SCOPED_TRACE(rate);
        const analysis::PitchEstimate estimate =
            analysis::detectPitch(samples.data(), samples.size(), rate);
        EXPECT_FALSE(estimate.pitched);
        EXPECT_EQ(estimate.confidence, 0.0);
    }
    // The highest itself is analysed.
    const Signal high = testTones::sine(2000.0, 0.5, analysis::highestAnalysedRate);
    const std::vector<float> highSamples(high.begin(), high.end());
    const analysis::PitchEstimate highest = analysis::detectPitch(
        highSamples.data(), highSamples.size(), analysis::highestAnalysedRate);
    ASSERT_TRUE(highest.pitched);
    EXPECT_NEAR(centsApart(highest.hz, 2000.0), 0.0, 2.0);
}

TEST(PitchDetector, AnalysesTheMeanOfTheChannels)
{
    // Left holds a tone, right the same tone upside down: their mean is silence, so a detector
    // that listened to one channel would name a note.
    wavBuilder::TempDir folder;
    const auto path = folder.path() / "cancelling.wav";
    wavBuilder::writeFile(
        path, testTones::pcmWav(testTones::sine(440.0, 1.0, 44100), 44100, 16, 2, true));
    const auto found = analysis::detectFilePitch(path.string());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found.value().pitched);
}

TEST(PitchDetector, TakesTheSustainNotTheAttack)
{
    // A quarter second of a loud A5 (880 Hz) falls away into a long, steady D4 (293.66 Hz): the
    // note is the one that is held.
    constexpr int rate = 44100;
    Signal sound = testTones::sine(880.0, 0.12, rate, 0.9);
    const Signal held = testTones::sine(293.6648, 2.0, rate, 0.3);
    sound.insert(sound.end(), held.begin(), held.end());
    const auto estimate = analysis::detectPitch(
        std::vector<float>(sound.begin(), sound.end()).data(), sound.size(), rate);
    ASSERT_TRUE(estimate.pitched);
    EXPECT_NEAR(centsApart(estimate.hz, 293.6648), 0.0, 2.0);
}

TEST(PitchDetector, StopsWhenAskedTo)
{
    const Signal tone = testTones::sine(440.0, 2.0, 44100);
    const std::vector<float> samples(tone.begin(), tone.end());
    std::stop_source source;
    source.request_stop();
    const auto stopped =
        analysis::detectPitch(samples.data(), samples.size(), 44100, source.get_token());
    EXPECT_FALSE(stopped.pitched);
    const auto finished = analysis::detectPitch(samples.data(), samples.size(), 44100);
    EXPECT_TRUE(finished.pitched);
}

TEST(PitchDetector, AnswersForAnEightBitMasterOnlyTheHeaderRuleReads)
{
    // libsndfile refuses a sample rate of 0, which the header rule never reads: the window loads
    // such a master, and its pitch cannot be told.
    wavBuilder::Format format;
    format.sampleRate = 0;
    wavBuilder::TempDir folder;
    const std::string path = folder.write("rateless.wav",
        wavBuilder::canonicalWav(wavBuilder::toUInt8(testTones::sine(440.0, 1.0, 22050)), format));
    const auto found = analysis::detectFilePitch(path);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found.value().pitched);
}

TEST(PitchDetector, RefusesFilesThatAreNoSound)
{
    wavBuilder::TempDir folder;
    const auto text = folder.path() / "notes.wav";
    wavBuilder::writeFile(text, { 'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd' });
    const auto empty = folder.path() / "empty.wav";
    wavBuilder::writeFile(empty, wavBuilder::canonicalWav({}));
    for (const auto &path : { text, empty, folder.path() / "missing.wav" }) {
        SCOPED_TRACE(path.string());
        const auto found = analysis::detectFilePitch(path.string());
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().message.find(path.string()), std::string::npos)
            << found.error().message;
    }
}

} // namespace

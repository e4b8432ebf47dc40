// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/preview_stream.h"
#include "helpers/audio_sound_service.h"
#include "tests/common/monitor_recording.h"
#include "tests/common/sanitizer.h"
#include "tests/common/wav_builder_qt.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// These tests play for real into a PulseAudio null sink and record its monitor with parec. The
// environment names the sink in TONVARE_TEST_SINK and keeps it at low latency (tools/test_env.sh);
// without it the recordings lag by up to two seconds, so the tests skip.

using helpers::AudioSoundService;
using helpers::soundAsync;
using helpers::soundSync;
using helpers::stopRequestPath;
using namespace std::chrono_literals;

namespace {

// Loudness is judged in 10 ms windows; a window is loud when its RMS level is above 0.05, about
// 26 dB below the test sounds.
constexpr int windowMs = 10;
constexpr double loudRms = 0.05;

// A stretch of consecutive loud windows, in milliseconds from the start of the recording.
struct Span
{
    int startMs = 0;
    int durationMs = 0;
};

std::vector<Span> loudSpans(const std::vector<double> &recording, int sampleRate)
{
    const std::size_t window = static_cast<std::size_t>(sampleRate) * windowMs / 1000;
    std::vector<Span> spans;
    bool inSpan = false;
    for (std::size_t start = 0; start + window <= recording.size(); start += window) {
        const int ms = static_cast<int>(start * 1000 / sampleRate);
        if (rms(recording.data() + start, window) > loudRms) {
            if (!inSpan)
                spans.push_back({ ms, 0 });
            spans.back().durationMs += windowMs;
            inSpan = true;
        } else {
            inSpan = false;
        }
    }
    return spans;
}

int totalMs(const std::vector<Span> &spans)
{
    int sum = 0;
    for (const Span &span : spans)
        sum += span.durationMs;
    return sum;
}

// "start+duration" of each span in milliseconds, for failure messages.
std::string describe(const std::vector<Span> &spans)
{
    std::string text;
    for (const Span &span : spans)
        text += std::to_string(span.startMs) + "+" + std::to_string(span.durationMs) + " ms ";
    return text;
}

// Conditions on a recording so far, for MonitorRecording::waitUntil.

// At least `ms` of sound has been heard.
std::function<bool(const std::vector<double> &)> heardAtLeast(int ms, int sampleRate)
{
    return [=](const std::vector<double> &recording) {
        return totalMs(loudSpans(recording, sampleRate)) >= ms;
    };
}

// Sound has been heard and then `ms` of quiet: what was playing has ended.
std::function<bool(const std::vector<double> &)> quietAfterSound(int ms, int sampleRate)
{
    return [=](const std::vector<double> &recording) {
        const std::vector<Span> spans = loudSpans(recording, sampleRate);
        const int recordedMs = static_cast<int>(recording.size() * 1000 / sampleRate);
        return !spans.empty()
            && recordedMs - (spans.back().startMs + spans.back().durationMs) >= ms;
    };
}

// Where expected lies best within recording: the offset in samples and the normalised
// correlation there (1 for an exact copy at any level).
struct Match
{
    std::size_t offset = 0;
    double correlation = 0;
};

Match bestMatch(const std::vector<double> &recording, const std::vector<double> &expected,
    std::size_t searchFrom, std::size_t searchTo)
{
    Match best;
    const double expectedEnergy = rms(expected.data(), expected.size());
    for (std::size_t offset = searchFrom;
         offset <= searchTo && offset + expected.size() <= recording.size(); ++offset) {
        double product = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            product += recording[offset + i] * expected[i];
        const double recordedEnergy = rms(recording.data() + offset, expected.size());
        const double correlation =
            product / (expected.size() * expectedEnergy * std::max(recordedEnergy, 1e-12));
        if (correlation > best.correlation)
            best = { offset, correlation };
    }
    return best;
}

// What the sink gets from unsigned 8-bit samples, as values in -1..1.
std::vector<double> fromUInt8(const std::vector<std::uint8_t> &samples)
{
    std::vector<double> out;
    out.reserve(samples.size());
    for (std::uint8_t sample : samples)
        out.push_back((sample - 128) / 128.0);
    return out;
}

class SoundServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sink = qEnvironmentVariable("TONVARE_TEST_SINK");
        if (m_sink.isEmpty())
            GTEST_SKIP() << "no null sink to record (TONVARE_TEST_SINK is not set); run the tests "
                            "through tools/test_env.sh";
        ASSERT_TRUE(m_dir.isValid());
        // The stop request is a bare name, resolved against the current folder: an empty one.
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }

    void TearDown() override
    {
        if (!m_previousDir.isEmpty())
            QDir::setCurrent(m_previousDir);
    }

    QString writeSound(const QString &name, const std::vector<std::uint8_t> &image)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeFile(path, image)) << path.toStdString();
        return path;
    }

    void startRecording(int sampleRate)
    {
        ASSERT_TRUE(
            m_recording.start(m_sink, sampleRate, m_dir.filePath(QStringLiteral("monitor.raw"))))
            << "parec could not record " << m_sink.toStdString() << ".monitor";
    }

    // Checks that recording holds expected once, whole, at its level, and nothing else loud.
    static void expectHolds(
        const std::vector<double> &recording, const std::vector<double> &expected, int sampleRate)
    {
        const std::vector<Span> spans = loudSpans(recording, sampleRate);
        ASSERT_EQ(spans.size(), 1u) << "loud stretches in the recording: " << describe(spans);
        const int expectedMs = static_cast<int>(expected.size() * 1000 / sampleRate);
        EXPECT_NEAR(spans[0].durationMs, expectedMs, 40);

        const std::size_t onset = static_cast<std::size_t>(spans[0].startMs) * sampleRate / 1000;
        const std::size_t slack = static_cast<std::size_t>(sampleRate) / 20;
        const Match match =
            bestMatch(recording, expected, onset > slack ? onset - slack : 0, onset + slack);
        EXPECT_GT(match.correlation, 0.95);
        const double level = rms(recording.data() + match.offset, expected.size())
            / rms(expected.data(), expected.size());
        EXPECT_NEAR(level, 1.0, 0.1);
    }

    QString m_sink;
    QTemporaryDir m_dir;
    QString m_previousDir;
    MonitorRecording m_recording;
};

TEST_F(SoundServiceTest, AsynchronousRequestPlaysTheWholeSoundWhileTheCallerIsBusy)
{
    struct Case
    {
        const char *name;
        int sampleRate;
        std::vector<std::uint8_t> image;
        std::vector<double> heard; // What the sink should get, as values in -1..1.
    };
    const std::vector<double> sweep8k = wavBuilder::chirp(200, 800, 1000, 8000, 0.7);
    const std::vector<std::uint8_t> sweep8kBytes = wavBuilder::toUInt8(sweep8k);
    const std::vector<double> sweep11k = wavBuilder::chirp(1500, 300, 700, 11025, 0.6);
    const std::vector<std::uint8_t> sweep11kBytes = wavBuilder::toUInt8(sweep11k);
    const std::vector<double> sweep22k = wavBuilder::chirp(200, 2000, 800, 22050, 0.5);
    const Case cases[] = {
        { "8-bit mono, 8000 Hz", 8000,
            wavBuilder::canonicalWav(sweep8kBytes, { .sampleRate = 8000 }),
            fromUInt8(sweep8kBytes) },
        { "the program's output image, 8-bit mono, 11025 Hz", 11025,
            wavBuilder::outputImage(sweep11kBytes, { .sampleRate = 11025 }),
            fromUInt8(sweep11kBytes) },
        { "16-bit stereo, 22050 Hz", 22050,
            wavBuilder::canonicalWav(wavBuilder::toInt16(sweep22k, 2),
                { .channels = 2, .sampleRate = 22050, .bitsPerSample = 16 }),
            sweep22k },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeSound(QStringLiteral("sound.wav"), c.image);
        AudioSoundService service;
        startRecording(c.sampleRate);
        service.play(path, soundAsync);
        // This thread runs no event loop, as a busy window thread would not: playback must go
        // on without it.
        const auto soundMs = std::chrono::milliseconds(c.heard.size() * 1000 / c.sampleRate);
        EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(300, c.sampleRate), soundMs + 5s))
            << "the sound did not play and end";
        expectHolds(m_recording.stop(), c.heard, c.sampleRate);
    }
}

TEST_F(SoundServiceTest, SynchronousRequestReturnsAfterTheSound)
{
    const std::vector<std::uint8_t> samples =
        wavBuilder::toUInt8(wavBuilder::chirp(200, 800, 1000, 8000, 0.7));
    const QString path = writeSound(
        QStringLiteral("about.wav"), wavBuilder::canonicalWav(samples, { .sampleRate = 8000 }));
    AudioSoundService service;
    startRecording(8000);
    QElapsedTimer timer;
    timer.start();
    service.play(path, soundSync);
    const qint64 elapsedMs = timer.elapsed();
    EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(300, 8000), 5s))
        << "the sound did not reach the sink and end";
    // Loose bounds: the sound lasts 1000 ms, the padding 200 ms more, and the output adds latency.
    EXPECT_GE(elapsedMs, 900);
    EXPECT_LE(elapsedMs, 1800);
    expectHolds(m_recording.stop(), fromUInt8(samples), 8000);
}

TEST_F(SoundServiceTest, FileDeletedOrReplacedRightAfterTheRequestStillPlaysWhole)
{
    struct Case
    {
        const char *name;
        bool rename; // The next file is renamed over this one; otherwise this one is deleted first.
    };
    const Case cases[] = { { "deleted, then written anew", false },
        { "replaced by a rename", true } };
    const std::vector<std::uint8_t> samples =
        wavBuilder::toUInt8(wavBuilder::chirp(800, 200, 1000, 8000, 0.7));
    // A silent file of the same name takes its place, as the next conversion's would.
    const std::vector<std::uint8_t> silence =
        wavBuilder::canonicalWav(std::vector<std::uint8_t>(8000, 0x80), { .sampleRate = 8000 });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = writeSound(QStringLiteral("vorpel.wav"),
            wavBuilder::canonicalWav(samples, { .sampleRate = 8000 }));
        AudioSoundService service;
        startRecording(8000);
        service.play(path, soundAsync);
        if (c.rename) {
            const QString next = writeSound(QStringLiteral("vorpel.new"), silence);
            ASSERT_EQ(std::rename(
                          QFile::encodeName(next).constData(), QFile::encodeName(path).constData()),
                0);
        } else {
            ASSERT_TRUE(QFile::remove(path));
            writeSound(QStringLiteral("vorpel.wav"), silence);
        }
        EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(300, 8000), 6s))
            << "the sound did not play and end";
        expectHolds(m_recording.stop(), fromUInt8(samples), 8000);
    }
}

TEST_F(SoundServiceTest, SecondAsynchronousRequestCutsTheFirst)
{
    constexpr double firstHz = 440;
    constexpr double secondHz = 1000;
    const QString first = writeSound(QStringLiteral("first.wav"),
        wavBuilder::canonicalWav(wavBuilder::toUInt8(wavBuilder::sine(firstHz, 2000, 8000, 0.7)),
            { .sampleRate = 8000 }));
    const QString second = writeSound(QStringLiteral("second.wav"),
        wavBuilder::canonicalWav(wavBuilder::toUInt8(wavBuilder::sine(secondHz, 500, 8000, 0.7)),
            { .sampleRate = 8000 }));
    AudioSoundService service;
    startRecording(8000);
    service.play(first, soundAsync);
    ASSERT_TRUE(m_recording.waitUntil(heardAtLeast(450, 8000), 5s))
        << "the first tone was not heard";
    service.play(second, soundAsync);
    // The first tone would go on for 1.5 s more: quiet after the second's 500 ms shows it did not.
    EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(300, 8000), 5s)) << "the sound did not end";
    const std::vector<double> recording = m_recording.stop();

    // Which tone each 20 ms window holds (20 ms: 50 Hz apart is enough to tell them apart).
    const std::size_t window = 160;
    int firstWindows = 0;
    int secondWindows = 0;
    int firstAfterSecondBegan = 0;
    for (std::size_t start = 0; start + window <= recording.size(); start += window) {
        const bool hasFirst = toneAmplitude(recording.data() + start, window, firstHz, 8000) > 0.2;
        const bool hasSecond =
            toneAmplitude(recording.data() + start, window, secondHz, 8000) > 0.2;
        if (hasFirst && secondWindows > 1)
            ++firstAfterSecondBegan;
        firstWindows += hasFirst;
        secondWindows += hasSecond;
    }
    // The first tone lasts from its request to the second one (about 500 ms, not its 2000 ms),
    // the second plays whole, and the first never sounds again once the second has begun.
    EXPECT_GE(firstWindows * 20, 350);
    EXPECT_LE(firstWindows * 20, 800);
    EXPECT_NEAR(secondWindows * 20, 500, 60);
    EXPECT_EQ(firstAfterSecondBegan, 0);
    EXPECT_NEAR(totalMs(loudSpans(recording, 8000)), firstWindows * 20 + 500, 100);
}

TEST_F(SoundServiceTest, RequestForWhatIsNoSoundEndsTheSoundInProgress)
{
    struct Case
    {
        const char *name;
        QString path;
    };
    QFile notes(m_dir.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("a few words, no sound\n");
    notes.close();
    const Case cases[] = {
        { "the stop request", stopRequestPath },
        { "a file that does not exist", m_dir.filePath(QStringLiteral("gone.wav")) },
        { "a text file", notes.fileName() },
    };
    ASSERT_FALSE(QFile::exists(stopRequestPath));
    const QString tone = writeSound(QStringLiteral("tone.wav"),
        wavBuilder::canonicalWav(
            wavBuilder::toUInt8(wavBuilder::sine(440, 2000, 8000, 0.7)), { .sampleRate = 8000 }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AudioSoundService service;
        startRecording(8000);
        service.play(tone, soundAsync);
        ASSERT_TRUE(m_recording.waitUntil(heardAtLeast(400, 8000), 5s)) << "the tone was not heard";
        service.play(c.path, soundAsync);
        // The tone would go on for 1.6 s more; 500 ms of quiet show that it stopped.
        EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(500, 8000), 5s))
            << "the tone did not stop";
        const std::vector<Span> spans = loudSpans(m_recording.stop(), 8000);
        // One stretch from the request to the stop (about 400 ms), nothing after it.
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_GE(spans[0].durationMs, 250);
        EXPECT_LE(spans[0].durationMs, 700);
    }
}

// A live preview of a 1000 Hz master: about 1000 Hz at v = 0, about 2000 Hz once the pitch is
// an octave up, about 1000 Hz again while M is held, and silence once the preview is stopped.
TEST_F(SoundServiceTest, PreviewFollowsThePitchHeldAndStop)
{
    constexpr int rate = 22050;
    // The master's samples as the reader holds them: the data chunk and one byte more.
    std::vector<std::uint8_t> dbuf = wavBuilder::toUInt8(wavBuilder::sine(1000, 3000, rate, 0.7));
    dbuf.push_back(0);
    AudioSoundService service;
    auto stream = std::make_shared<engine::PreviewStream>(dbuf, rate);
    startRecording(rate);

    // What each stretch should sound like, and when it began, from the preview's start.
    struct Phase
    {
        const char *name;
        double hz; // 0: silence.
        qint64 startMs = 0;
    };
    Phase phases[] = { { "v = 0", 1000 }, { "v = 100", 2000 }, { "M held", 1000 },
        { "stopped", 0 } };
    QElapsedTimer timer;
    timer.start();
    service.startPreview(stream, rate);
    std::this_thread::sleep_for(1000ms);
    phases[1].startMs = timer.elapsed();
    stream->setPitch(100);
    std::this_thread::sleep_for(1000ms);
    phases[2].startMs = timer.elapsed();
    stream->setHeld(true);
    std::this_thread::sleep_for(1000ms);
    phases[3].startMs = timer.elapsed();
    service.stopPreview();
    std::this_thread::sleep_for(1000ms);
    const qint64 endMs = timer.elapsed();
    const std::vector<double> recording = m_recording.stop();

    const std::vector<Span> spans = loudSpans(recording, rate);
    ASSERT_FALSE(spans.empty());
    const std::size_t onset = static_cast<std::size_t>(spans[0].startMs) * rate / 1000;
    for (std::size_t k = 0; k < std::size(phases); ++k) {
        const Phase &phase = phases[k];
        SCOPED_TRACE(phase.name);
        // The middle of the stretch: the output lags a change by its buffer, and the calling
        // thread may wake late on a busy machine.
        const qint64 fromMs = phase.startMs + 250;
        const qint64 toMs = (k + 1 < std::size(phases) ? phases[k + 1].startMs : endMs) - 200;
        const std::size_t from = onset + static_cast<std::size_t>(fromMs) * rate / 1000;
        const std::size_t count = static_cast<std::size_t>(toMs - fromMs) * rate / 1000;
        ASSERT_LE(from + count, recording.size());
        const double *values = recording.data() + from;
        if (phase.hz == 0) {
            EXPECT_LT(rms(values, count), 0.01);
            continue;
        }
        const double other = phase.hz == 1000 ? 2000 : 1000;
        EXPECT_GT(toneAmplitude(values, count, phase.hz, rate), 0.5);
        EXPECT_LT(toneAmplitude(values, count, other, rate), 0.05);
    }
    EXPECT_EQ(spans.size(), 1u) << "the preview played without a gap";
    EXPECT_TRUE(service.hasOutput());
}

// A sound request ends the preview, and the preview ends a sound: one output, one sound.
TEST_F(SoundServiceTest, PreviewAndRequestsCutEachOther)
{
    constexpr int rate = 8000;
    std::vector<std::uint8_t> dbuf = wavBuilder::toUInt8(wavBuilder::sine(1000, 3000, rate, 0.7));
    dbuf.push_back(0);
    const QString tone = writeSound(QStringLiteral("tone.wav"),
        wavBuilder::canonicalWav(
            wavBuilder::toUInt8(wavBuilder::sine(440, 2000, rate, 0.7)), { .sampleRate = rate }));
    AudioSoundService service;
    auto stream = std::make_shared<engine::PreviewStream>(dbuf, rate);
    startRecording(rate);
    service.startPreview(stream, rate);
    std::this_thread::sleep_for(500ms);
    service.play(tone, soundAsync);
    std::this_thread::sleep_for(500ms);
    service.startPreview(stream, rate);
    std::this_thread::sleep_for(500ms);
    service.play(stopRequestPath, soundAsync);
    std::this_thread::sleep_for(500ms);
    const std::vector<double> recording = m_recording.stop();

    // 20 ms windows: which tone each holds, in order, with runs of the same merged.
    const std::size_t window = 160;
    std::string heard;
    for (std::size_t start = 0; start + window <= recording.size(); start += window) {
        const double *values = recording.data() + start;
        char now = '.';
        if (toneAmplitude(values, window, 1000, rate) > 0.3)
            now = 'P';
        else if (toneAmplitude(values, window, 440, rate) > 0.3)
            now = 'T';
        else if (rms(values, window) > loudRms)
            now = '?';
        if (heard.empty() || heard.back() != now)
            heard.push_back(now);
    }
    // The preview, the tone, the preview again, silence; a window that straddles a cut may hold
    // neither tone clearly, and the recording may begin with silence.
    std::string clean;
    for (char c : heard)
        if (c != '?' && (clean.empty() || clean.back() != c) && !(clean.empty() && c == '.'))
            clean.push_back(c);
    EXPECT_EQ(clean, "PTP.") << heard;
}

// Reads a "VmRSS:"-style line of /proc/self/status, in bytes.
std::int64_t processMemoryBytes(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// AddressSanitizer keeps one shadow byte for every eight bytes of memory in use.
constexpr std::int64_t sanitizerShadow([[maybe_unused]] std::int64_t bytes)
{
#if defined(TONVARE_ADDRESS_SANITIZER)
    return bytes / 8;
#else
    return 0;
#endif
}

TEST_F(SoundServiceTest, LargeFilePlaysInLittleMemory)
{
    // 300 MB of a 440 Hz tone at 8000 Hz, written a second at a time.
    constexpr std::uint32_t secondCount = 37500;
    const std::vector<std::uint8_t> second =
        wavBuilder::toUInt8(wavBuilder::sine(440, 1000, 8000, 0.7));
    const std::uint32_t dataSize = secondCount * static_cast<std::uint32_t>(second.size());
    const std::vector<std::uint8_t> header =
        wavBuilder::canonicalHeader(dataSize, { .sampleRate = 8000 });
    const QString path = m_dir.filePath(QStringLiteral("large.wav"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            reinterpret_cast<const char *>(header.data()), static_cast<qint64>(header.size()));
        for (std::uint32_t i = 0; i < secondCount; ++i)
            ASSERT_EQ(file.write(reinterpret_cast<const char *>(second.data()), 8000), 8000);
    }

    AudioSoundService service;
    startRecording(8000);
    // Earlier tests may have left the peak above what is in use now; this brings it down to it.
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "cannot reset the peak";
    const std::int64_t before = processMemoryBytes("VmRSS");
    service.play(path, soundAsync);
    ASSERT_TRUE(m_recording.waitUntil(heardAtLeast(400, 8000), 5s)) << "the sound was not heard";
    const std::int64_t peak = processMemoryBytes("VmHWM");
    service.play(stopRequestPath, soundAsync);
    EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(100, 8000), 5s)) << "the sound did not stop";
    const std::vector<Span> spans = loudSpans(m_recording.stop(), 8000);

    ASSERT_GT(before, 0);
    // The file is read a block at a time (64 KiB) as the output asks for more. Besides that block
    // and the output's buffer of a fraction of a second, playing costs only the sound server
    // client's own setup on a first request (about 2 MB here). 16 MiB is well above all of that
    // and about a twentieth of one copy of the sound.
    constexpr std::int64_t bound = 16 * 1024 * 1024;
    EXPECT_LE(peak - before, bound + sanitizerShadow(bound));
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_GE(spans[0].durationMs, 300);
}

// A 1.8 KB WAV file may claim 2^31 - 1 Hz, past any rate the output plays. Its request, and a
// preview at that rate, are refused before anything is opened or allocated for them, in words that
// name the rates the output plays; the output stays usable, and the next sound plays whole.
TEST_F(SoundServiceTest, RateTheOutputCannotPlayIsRefusedInWordsAndTheNextSoundPlays)
{
    constexpr std::uint32_t absurdRate = 2'147'483'647;
    const std::vector<std::uint8_t> codes(1800, 0x90);
    const QString absurd = writeSound(QStringLiteral("absurd.wav"),
        wavBuilder::canonicalWav(codes, { .sampleRate = absurdRate }));
    const std::vector<std::uint8_t> samples =
        wavBuilder::toUInt8(wavBuilder::chirp(200, 800, 1000, 8000, 0.7));
    const QString good = writeSound(
        QStringLiteral("good.wav"), wavBuilder::canonicalWav(samples, { .sampleRate = 8000 }));
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    ASSERT_FALSE(device.isNull());
    ASSERT_LT(device.maximumSampleRate(), int(absurdRate));
    const QString expected =
        QStringLiteral("the sound output plays sample rates of %1 to %2 Hz, not %3 Hz")
            .arg(device.minimumSampleRate())
            .arg(device.maximumSampleRate())
            .arg(absurdRate);

    AudioSoundService service;
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "cannot reset the peak";
    const std::int64_t before = processMemoryBytes("VmRSS");
    service.play(absurd, soundAsync);
    EXPECT_EQ(service.refusal(), expected);
    std::vector<std::uint8_t> dbuf(codes);
    dbuf.push_back(0x80);
    service.startPreview(std::make_shared<engine::PreviewStream>(dbuf, 8000), int(absurdRate));
    EXPECT_EQ(service.previewProblem(), expected);
    EXPECT_FALSE(service.previewPlaying());
    // Half a second of 8-bit mono at that rate is a gigabyte: none of it is taken. The bound is
    // that of LargeFilePlaysInLittleMemory.
    constexpr std::int64_t bound = 16 * 1024 * 1024;
    EXPECT_LE(processMemoryBytes("VmHWM") - before, bound + sanitizerShadow(bound));
    EXPECT_TRUE(service.hasOutput());

    startRecording(8000);
    service.play(good, soundAsync);
    EXPECT_TRUE(service.refusal().isEmpty());
    EXPECT_TRUE(m_recording.waitUntil(quietAfterSound(300, 8000), 6s))
        << "the sound did not play and end";
    expectHolds(m_recording.stop(), fromUInt8(samples), 8000);
}

// Without a sound server, from the start or from the middle of a sound on. These run in a child
// process, so that its PULSE_SERVER names the server the test wants gone.

constexpr char childArgument[] = "--sound-request-child";
constexpr int childToneMs = 5000;

// The child: makes four requests and starts and stops a preview, each timed and reported as one
// "<request> <milliseconds>" line on stdout, then reports "has-output <0|1>". Given the process id
// of the sound server, it first makes a synchronous request and kills the server half a second
// into the sound.
int runChild(const QString &folder, qint64 serverPid)
{
    const QString path = QDir(folder).filePath(QStringLiteral("tone.wav"));
    if (!writeFile(path,
            wavBuilder::canonicalWav(
                wavBuilder::toUInt8(wavBuilder::sine(440, childToneMs, 8000, 0.7)),
                { .sampleRate = 8000 })))
        return 2;
    AudioSoundService service;
    if (serverPid > 0) {
        std::thread killer([serverPid] {
            std::this_thread::sleep_for(500ms);
            ::kill(static_cast<pid_t>(serverPid), SIGKILL);
        });
        QElapsedTimer timer;
        timer.start();
        service.play(path, soundSync);
        std::printf("sync-as-the-server-dies %lld\n", static_cast<long long>(timer.elapsed()));
        killer.join();
    }
    const std::pair<const char *, int> requests[] = {
        { "async", soundAsync },
        { "sync", soundSync },
        { "stop", soundAsync },
        { "sync-again", soundSync },
    };
    for (const auto &[name, flags] : requests) {
        QElapsedTimer timer;
        timer.start();
        service.play(std::strcmp(name, "stop") == 0 ? stopRequestPath : path, flags);
        std::printf("%s %lld\n", name, static_cast<long long>(timer.elapsed()));
    }
    // The preview is silent, and neither it nor its stop waits.
    const std::vector<std::uint8_t> dbuf(8001, 0x80);
    QElapsedTimer timer;
    timer.start();
    service.startPreview(std::make_shared<engine::PreviewStream>(dbuf, 8000), 8000);
    service.stopPreview();
    std::printf("preview %lld\n", static_cast<long long>(timer.elapsed()));
    std::printf("has-output %d\n", service.hasOutput() ? 1 : 0);
    return 0;
}

// Runs the child against the server at pulseServer and checks that no request took long, that
// the child ended normally, and that it said once on stderr that sounds will not play.
void expectHarmlessRequests(const QString &folder, const QString &pulseServer, qint64 serverPid,
    int expectedLines, int longestMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
    environment.remove(QStringLiteral("TONVARE_TEST_SINK"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(childArgument), folder, QString::number(serverPid) });
    ASSERT_TRUE(child.waitForFinished(20000)) << "the requests hung";
    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    ASSERT_EQ(child.exitCode(), 0) << errors.toStdString();

    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), expectedLines) << output.toStdString();
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        if (line.startsWith(QStringLiteral("has-output ")))
            EXPECT_EQ(line, QStringLiteral("has-output 0"));
        else
            EXPECT_LT(line.section(QLatin1Char(' '), 1).toInt(), longestMs);
    }
    EXPECT_EQ(errors.count(QStringLiteral("cannot play sounds")), 1) << errors.toStdString();
}

TEST(SoundServiceWithoutServer, RequestsReturnPromptlyAndSayItOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A synchronous request that played would take the sound's 5000 ms.
    expectHarmlessRequests(
        dir.path(), QStringLiteral("unix:") + dir.filePath(QStringLiteral("no-server")), 0, 6, 300);
}

TEST(SoundServiceWithoutServer, ServerGoingAwayEndsTheSoundAndLaterRequestsDoNothing)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
        GTEST_SKIP() << "pulseaudio is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A server of this test's own, with a null sink, that the child may kill.
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime + QStringLiteral("/pulse")));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString socket = runtime + QStringLiteral("/pulse/native");
    QFile config(dir.filePath(QStringLiteral("server.pa")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(
        QStringLiteral("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                       "load-module module-null-sink sink_name=doomed\n"
                       "set-default-sink doomed\n")
            .arg(socket)
            .toLocal8Bit());
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime + QStringLiteral("/pulse"));
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), dir.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("HOME"), dir.path());
    QProcess server;
    server.setProcessEnvironment(environment);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral("pulseaudio"),
        { QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("--system=false"), QStringLiteral("-F"), config.fileName() });
    ASSERT_TRUE(server.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(socket) && timer.elapsed() < 10000)
        QThread::msleep(20);
    ASSERT_TRUE(QFileInfo::exists(socket)) << "pulseaudio did not start";

    // The first request lasts until the server dies (500 ms in), not the sound's 5000 ms; the
    // null sink renders in blocks of up to 2 seconds, hence the loose bound.
    expectHarmlessRequests(
        dir.path(), QStringLiteral("unix:") + socket, server.processId(), 7, 3000);
    server.kill();
    server.waitForFinished(5000);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], childArgument) == 0)
        return runChild(QString::fromLocal8Bit(argv[2]), std::atoll(argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

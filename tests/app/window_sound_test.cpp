// SPDX-License-Identifier: GPL-3.0-or-later
// The window's live preview and waveform strip heard for real: masters dropped on the window with
// the real sound service, driven by keys, buttons and clicks, recorded on the null sink of
// tools/test_env.sh (skipped without it).

#include "app/main_window.h"
#include "app/waveform_strip.h"
#include "fakes.h"
#include "helpers/audio_sound_service.h"
#include "tests/common/monitor_recording.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <sndfile.h>
#include <vector>

class WindowSoundTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flacMasterIsPreviewed();
    void playLineMovesAndWrapsWithLoop();
    void clickInTheStripPlaysFromThere();

private:
    // Shows the window with the real sound service and drops `master` on it; the slider has the
    // keyboard focus.
    void openWindow(const QString &master);
    // Starts recording the null sink's monitor at recordRate.
    bool startRecording();
    QScrollBar *pitchc() const
    {
        return m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    }
    WaveformStrip *strip() const { return m_window->findChild<WaveformStrip *>(); }

    static constexpr int recordRate = 22050;
    QString m_sink;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<helpers::AudioSoundService> m_sound;
    FakeCommonDialog m_dialog;
    FakeMessageBox m_messages;
    std::unique_ptr<MainWindow> m_window;
    MonitorRecording m_recording;
};

namespace {

// An 8-bit mono master at 22050 Hz: `firstHz` for `seconds` / 2, then `secondHz` for as long.
QByteArray twoToneMaster(double firstHz, double secondHz, double seconds)
{
    constexpr int rate = 22050;
    const auto halfMs = int(seconds * 1000 / 2);
    std::vector<double> signal = wavBuilder::sine(firstHz, halfMs, rate, 0.7);
    const std::vector<double> second = wavBuilder::sine(secondHz, halfMs, rate, 0.7);
    signal.insert(signal.end(), second.begin(), second.end());
    return toQByteArray(
        wavBuilder::canonicalWav(wavBuilder::toUInt8(signal), { .sampleRate = rate }));
}

} // namespace

void WindowSoundTest::init()
{
    m_sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (m_sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sound = std::make_unique<helpers::AudioSoundService>();
}

void WindowSoundTest::cleanup()
{
    m_recording.stop();
    m_window.reset();
    m_sound.reset();
    m_dir.reset();
}

void WindowSoundTest::openWindow(const QString &master)
{
    m_window = std::make_unique<MainWindow>(
        MainWindowServices { *m_sound, m_dialog, m_messages, m_sound.get() },
        m_dir->filePath(QStringLiteral("app")) + QLatin1Char('/'),
        m_dir->filePath(QStringLiteral("data")));
    m_window->resize(800, 300);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_window->fdrop(master);
    QTRY_VERIFY(!m_window->isLoading());
    QVERIFY2(m_messages.messages.isEmpty(), qPrintable(m_messages.messages.value(0).text));
    QVERIFY(m_window->hasMaster());
    pitchc()->setFocus();
    QTRY_VERIFY(pitchc()->hasFocus());
}

bool WindowSoundTest::startRecording()
{
    return m_recording.start(m_sink, recordRate, m_dir->filePath(QStringLiteral("monitor.raw")));
}

// A 1000 Hz 16-bit stereo FLAC previews at about 1000 Hz at v = 0, at about 2000 Hz once the
// slider has moved to v = 100 by key, and STOP silences it.
void WindowSoundTest::flacMasterIsPreviewed()
{
    const QString master = m_dir->filePath(QStringLiteral("tone.flac"));
    {
        constexpr int rate = 44100;
        constexpr int frames = 3 * rate;
        std::vector<short> samples(2 * frames);
        for (int i = 0; i < frames; ++i) {
            const auto value =
                short(std::lround(0.7 * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / rate)));
            samples[2 * i] = value;
            samples[2 * i + 1] = value;
        }
        SF_INFO info = {};
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        info.channels = 2;
        info.samplerate = rate;
        SNDFILE *file = sf_open(QFile::encodeName(master).constData(), SFM_WRITE, &info);
        QVERIFY(file != nullptr);
        QCOMPARE(sf_writef_short(file, samples.data(), frames), sf_count_t { frames });
        sf_close(file);
    }
    openWindow(master);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(startRecording());
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QTest::qWait(700);
    const qint64 changeMs = timer.elapsed();
    for (int k = 0; k < 10; ++k)
        QTest::keyClick(pitchc(), Qt::Key_PageUp);
    QCOMPARE(m_window->pitch(), 100);
    QTest::qWait(700);
    const qint64 stopMs = timer.elapsed();
    QTest::mouseClick(
        m_window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);
    QTest::qWait(700);
    const qint64 endMs = timer.elapsed();
    // The monitor hands its samples over late by its own latency: record on a while, so that
    // everything up to endMs is in.
    QTest::qWait(300);
    const std::vector<double> recorded = m_recording.stop();

    const std::size_t onset = onsetOf(recorded, recordRate);
    const auto at = [&](qint64 ms) { return onset + std::size_t(ms) * recordRate / 1000; };
    QVERIFY(at(endMs - 100) <= recorded.size());
    // The middle of each stretch: the output lags a change by its buffer.
    const std::size_t before = at(150);
    const std::size_t beforeCount = at(changeMs - 100) - before;
    QVERIFY(soundsTone(recorded, before, beforeCount, 1000, 2000, recordRate));
    const std::size_t after = at(changeMs + 150);
    const std::size_t afterCount = at(stopMs - 100) - after;
    QVERIFY(soundsTone(recorded, after, afterCount, 2000, 1000, recordRate));
    const std::size_t silent = at(stopMs + 150);
    QVERIFY(rms(recorded.data() + silent, at(endMs - 100) - silent) < 0.01);
}

// While the preview plays a master of 0.6 s with Loop on, the strip's play line moves forward
// through the master and wraps to its start.
void WindowSoundTest::playLineMovesAndWrapsWithLoop()
{
    const QString master = m_dir->filePath(QStringLiteral("short.wav"));
    QVERIFY(writeFile(master, twoToneMaster(500, 700, 0.6)));
    openWindow(master);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_window->findChild<QAction *>(QStringLiteral("loop"))->isChecked());
    QVERIFY(!strip()->lineFrame().has_value());

    QTest::keyClick(pitchc(), Qt::Key_L);
    std::vector<double> seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000) {
        QTest::qWait(20);
        if (const std::optional<double> frame = strip()->lineFrame())
            seen.push_back(*frame);
    }
    QVERIFY2(seen.size() > 40, qPrintable(QString::number(seen.size())));
    int forward = 0;
    int wraps = 0;
    const double frames = 0.6 * 22050;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        QVERIFY(seen[i] >= 0 && seen[i] <= frames);
        if (seen[i] > seen[i - 1])
            ++forward;
        // A wrap goes from near the end to near the start.
        else if (seen[i - 1] - seen[i] > frames / 2)
            ++wraps;
    }
    // 2 s of a 0.6 s loop: three wraps, give or take one at the edges.
    QVERIFY2(wraps >= 2 && wraps <= 4, qPrintable(QString::number(wraps)));
    QVERIFY2(forward > int(seen.size()) / 2, qPrintable(QString::number(forward)));
}

// A click at three quarters of the strip, while the preview plays a master whose halves are
// different tones, plays the preview from there: the second tone is heard.
void WindowSoundTest::clickInTheStripPlaysFromThere()
{
    const QString master = m_dir->filePath(QStringLiteral("halves.wav"));
    QVERIFY(writeFile(master, twoToneMaster(500, 1500, 6)));
    openWindow(master);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(startRecording());
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QTest::qWait(700);
    const qint64 clickMs = timer.elapsed();
    const int x = strip()->width() * 3 / 4;
    QTest::mouseClick(strip(), Qt::LeftButton, {}, QPoint(x, strip()->height() / 2));
    QVERIFY(std::abs(double(strip()->frameAt(x)) - 0.75 * 6 * 22050) < 0.01 * 6 * 22050);
    QTest::qWait(800);
    const qint64 endMs = timer.elapsed();
    // The monitor hands its samples over late by its own latency: record on a while, so that
    // everything up to endMs is in.
    QTest::qWait(300);
    const std::vector<double> recorded = m_recording.stop();

    const std::size_t onset = onsetOf(recorded, recordRate);
    const auto at = [&](qint64 ms) { return onset + std::size_t(ms) * recordRate / 1000; };
    QVERIFY(at(endMs - 100) <= recorded.size());
    const std::size_t before = at(150);
    const std::size_t beforeCount = at(clickMs - 50) - before;
    QVERIFY(soundsTone(recorded, before, beforeCount, 500, 1500, recordRate));
    const std::size_t after = at(clickMs + 200);
    const std::size_t afterCount = at(endMs - 100) - after;
    QVERIFY(soundsTone(recorded, after, afterCount, 1500, 500, recordRate));
    QCOMPARE(m_messages.messages.size(), 0);
}

QTEST_MAIN(WindowSoundTest)
#include "window_sound_test.moc"

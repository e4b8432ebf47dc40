// SPDX-License-Identifier: GPL-3.0-or-later
// The live preview heard for real: the window with the real sound service, driven by keys and
// buttons, recorded on the null sink of tools/test_env.sh (skipped without it).

#include "app/live_preview.h"
#include "app/main_window.h"
#include "app/waveform_strip.h"
#include "engine/sound_samples.h"
#include "fakes.h"
#include "helpers/audio_sound_service.h"
#include "tests/common/monitor_recording.h"
#include "tests/common/test_tones.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

class LivePreviewSoundTest : public QObject
{
    Q_OBJECT

private slots:
    void sliderMAndStopAreHeard();
    void cleanPreviewGlidesToTheNewPitch();
    void keepLengthPreviewKeepsTheTempo();
    void everySampleFormatIsHeard_data();
    void everySampleFormatIsHeard();
    void cleanPreviewHasNoAliasFromItsStart_data();
    void cleanPreviewHasNoAliasFromItsStart();
    void loopPlaysTheMastersLoopAgainAndAgain();

private:
    // The window with the real sound service and what it needs.
    struct PreviewWindow
    {
        QTemporaryDir dir;
        helpers::AudioSoundService sound;
        FakeCommonDialog dialog;
        FakeMessageBox messages;
        std::unique_ptr<MainWindow> window;
        QScrollBar *pitchc = nullptr;
    };
    // Shows the window at `rate` with a master of a 1000 Hz tone of `count` samples loaded (Play >
    // Clean resampling ticked first when `clean`) and the keyboard focus on the slider.
    void openPreviewWindow(PreviewWindow &preview, int count, int rate, bool clean);
    // The same with the master at `master` and the Play menu's action `mode` (none: tape) ticked
    // first.
    void openPreviewWindow(PreviewWindow &preview, const QString &master, const QString &mode);
};

namespace {

// Writes an 8-bit mono master of a 1000 Hz tone of `count` samples at `rate` into `dir`.
QString writeToneMaster(const QTemporaryDir &dir, int count, int rate)
{
    const QString master = dir.filePath(QStringLiteral("tone.wav"));
    if (!writeFile(master,
            toQByteArray(wavBuilder::canonicalWav(
                wavBuilder::toUInt8(wavBuilder::sine(1000, std::size_t(count), rate, 0.7)),
                { .sampleRate = std::uint32_t(rate) }))))
        return {};
    return master;
}

} // namespace

void LivePreviewSoundTest::openPreviewWindow(
    PreviewWindow &preview, int count, int rate, bool clean)
{
    QVERIFY(preview.dir.isValid());
    const QString master = writeToneMaster(preview.dir, count, rate);
    QVERIFY(!master.isEmpty());
    openPreviewWindow(preview, master, clean ? QStringLiteral("cleanResampling") : QString());
}

void LivePreviewSoundTest::openPreviewWindow(
    PreviewWindow &preview, const QString &master, const QString &mode)
{
    preview.window = std::make_unique<MainWindow>(
        MainWindowServices { preview.sound, preview.dialog, preview.messages, &preview.sound },
        preview.dir.filePath(QStringLiteral("app")) + QLatin1Char('/'),
        preview.dir.filePath(QStringLiteral("data")));
    MainWindow *window = preview.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    if (!mode.isEmpty())
        window->findChild<QAction *>(mode)->setChecked(true);
    window->fdrop(master);
    preview.pitchc = window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    preview.pitchc->setFocus();
    QTRY_VERIFY(preview.pitchc->hasFocus());
}

// A 1000 Hz master previewed at v = 0 sounds at about 1000 Hz; ten Page Up presses (v = 100)
// make it about 2000 Hz; holding M brings back about 1000 Hz; STOP silences it.
void LivePreviewSoundTest::sliderMAndStopAreHeard()
{
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    constexpr int rate = 22050;
    PreviewWindow preview;
    openPreviewWindow(preview, 4000, rate, false);
    if (QTest::currentTestFailed())
        return;
    MainWindow *window = preview.window.get();
    QScrollBar *pitchc = preview.pitchc;
    QTemporaryDir &dir = preview.dir;

    MonitorRecording recording;
    QVERIFY(recording.start(sink, rate, dir.filePath(QStringLiteral("monitor.raw"))));
    struct Phase
    {
        const char *name;
        double hz; // 0: silence.
        qint64 startMs = 0;
    };
    Phase phases[] = { { "v = 0", 1000 }, { "v = 100 by key", 2000 }, { "M held", 1000 },
        { "STOP", 0 } };
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(pitchc, Qt::Key_L);
    QTest::qWait(700);
    phases[1].startMs = timer.elapsed();
    for (int k = 0; k < 10; ++k)
        QTest::keyClick(pitchc, Qt::Key_PageUp);
    QCOMPARE(window->pitch(), 100);
    QTest::qWait(700);
    phases[2].startMs = timer.elapsed();
    QTest::keyPress(pitchc, Qt::Key_M);
    QTest::qWait(700);
    phases[3].startMs = timer.elapsed();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);
    QTest::keyRelease(pitchc, Qt::Key_M);
    QTest::qWait(700);
    const qint64 endMs = timer.elapsed();
    // The monitor hands its samples over late by its own latency: record on a while, so that
    // everything up to endMs is in.
    QTest::qWait(300);
    const std::vector<double> recorded = recording.stop();

    // The recording starts before the L press: the first loud window is the preview's onset.
    const std::size_t onset = onsetOf(recorded, rate);
    QVERIFY(onset + rate / 100 <= recorded.size());
    for (std::size_t k = 0; k < std::size(phases); ++k) {
        const Phase &phase = phases[k];
        // The middle of each stretch: the output lags a change by its buffer.
        const qint64 fromMs = phase.startMs + 150;
        const qint64 toMs = (k + 1 < std::size(phases) ? phases[k + 1].startMs : endMs) - 100;
        const std::size_t from = onset + std::size_t(fromMs) * rate / 1000;
        const std::size_t count = std::size_t(toMs - fromMs) * rate / 1000;
        QVERIFY2(from + count <= recorded.size(), phase.name);
        const double *values = recorded.data() + from;
        if (phase.hz == 0) {
            QVERIFY2(rms(values, count) < 0.01, phase.name);
            continue;
        }
        const double other = phase.hz == 1000 ? 2000 : 1000;
        QVERIFY2(toneAmplitude(values, count, phase.hz, rate) > 0.5, phase.name);
        QVERIFY2(toneAmplitude(values, count, other, rate) < 0.05, phase.name);
    }
    // STOP leaves Live preview ticked.
    QVERIFY(window->findChild<QAction *>(QStringLiteral("livePreview"))->isChecked());
}

// With Play > Clean resampling ticked, a 1000 Hz master previewed at v = 0 and then, by ten Page
// Up presses, at v = 100 sounds at about 1000 Hz and then about 2000 Hz, and across the change no
// step between neighbouring samples is larger than the 2000 Hz tone's own.
void LivePreviewSoundTest::cleanPreviewGlidesToTheNewPitch()
{
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    constexpr int rate = 22050;
    PreviewWindow preview;
    // 200 whole periods, so that the loop's seam is no step of its own.
    openPreviewWindow(preview, 4410, rate, true);
    if (QTest::currentTestFailed())
        return;
    MainWindow *window = preview.window.get();
    QScrollBar *pitchc = preview.pitchc;
    QTemporaryDir &dir = preview.dir;

    MonitorRecording recording;
    QVERIFY(recording.start(sink, rate, dir.filePath(QStringLiteral("monitor.raw"))));
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(pitchc, Qt::Key_L);
    QTest::qWait(700);
    const qint64 changeMs = timer.elapsed();
    for (int k = 0; k < 10; ++k)
        QTest::keyClick(pitchc, Qt::Key_PageUp);
    QCOMPARE(window->pitch(), 100);
    QTest::qWait(900);
    const qint64 endMs = timer.elapsed();
    // The monitor hands its samples over late by its own latency: record on a while, so that
    // everything up to endMs is in.
    QTest::qWait(300);
    const std::vector<double> recorded = recording.stop();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);

    const std::size_t onset = onsetOf(recorded, rate);
    const auto at = [&](qint64 ms) { return onset + std::size_t(ms) * rate / 1000; };
    QVERIFY(at(endMs - 100) <= recorded.size());
    // The middle of each stretch: the output lags a change by its buffer.
    const std::size_t before = at(150);
    const std::size_t beforeCount = at(changeMs - 100) - before;
    QVERIFY(soundsTone(recorded, before, beforeCount, 1000, 2000, rate));
    const std::size_t after = at(changeMs + 300);
    const std::size_t afterCount = at(endMs - 100) - after;
    QVERIFY(soundsTone(recorded, after, afterCount, 2000, 1000, rate));

    const auto largestStep = [&](std::size_t from, std::size_t to) {
        double largest = 0;
        for (std::size_t k = from + 1; k < to; ++k)
            largest = std::max(largest, std::fabs(recorded[k] - recorded[k - 1]));
        return largest;
    };
    const double ownStep = largestStep(after, after + afterCount);
    const double changeStep = largestStep(before, after + afterCount);
    qInfo("largest step across the change %.4f, the tone's own %.4f", changeStep, ownStep);
    QVERIFY2(changeStep <= ownStep * 1.05,
        qPrintable(QStringLiteral("largest step %1 across the change, the tone's own %2")
                       .arg(changeStep)
                       .arg(ownStep)));
}

// With Play > Keep length ticked, a master of 1000 Hz bursts every 5500 samples (249.4 ms)
// previewed at v = 100 sounds the bursts at about 2000 Hz, still 249.4 ms apart (the tape rule
// would play them twice as often).
void LivePreviewSoundTest::keepLengthPreviewKeepsTheTempo()
{
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    constexpr int rate = 22050;
    constexpr std::size_t spacing = 5500;
    constexpr std::size_t burst = 660; // 30 ms.
    // Four bursts, so that the loop's seam keeps the spacing; each fades in and out over 5 ms.
    std::vector<double> signal(4 * spacing, 0.0);
    for (std::size_t start = 0; start < signal.size(); start += spacing)
        for (std::size_t k = 0; k < burst; ++k)
            signal[start + k] = 0.7 * std::min({ 1.0, double(k) / 110, double(burst - k) / 110 })
                * std::sin(2 * std::numbers::pi * 1000.0 * double(k) / rate);
    PreviewWindow preview;
    QVERIFY(preview.dir.isValid());
    const QString master = preview.dir.filePath(QStringLiteral("bursts.wav"));
    QVERIFY(writeFile(master,
        toQByteArray(wavBuilder::canonicalWav(
            wavBuilder::toUInt8(signal), { .sampleRate = std::uint32_t(rate) }))));
    openPreviewWindow(preview, master, QStringLiteral("keepLength"));
    if (QTest::currentTestFailed())
        return;
    MainWindow *window = preview.window.get();
    QScrollBar *pitchc = preview.pitchc;
    for (int k = 0; k < 10; ++k)
        QTest::keyClick(pitchc, Qt::Key_PageUp);
    QCOMPARE(window->pitch(), 100);

    MonitorRecording recording;
    QVERIFY(recording.start(sink, rate, preview.dir.filePath(QStringLiteral("monitor.raw"))));
    QTest::keyClick(pitchc, Qt::Key_L);
    // Until the recording holds two seconds of the preview, with the event loop running.
    const auto heardLongEnough = [&] {
        const std::vector<double> recorded = recording.samples();
        return recorded.size() > onsetOf(recorded, rate) + 2 * std::size_t(rate);
    };
    QTRY_VERIFY_WITH_TIMEOUT(heardLongEnough(), 10000);
    const std::vector<double> recorded = recording.stop();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);

    // The bursts after the first (which the library's start may soften), each heard by where
    // the level first passes a threshold after a quiet stretch; the phase vocoder's fade-in may
    // take a step or two to get there.
    const std::size_t window10ms = rate / 100;
    std::vector<std::size_t> bursts;
    bool armed = false;
    for (std::size_t at = onsetOf(recorded, rate) + burst; at + window10ms <= recorded.size();
         at += window10ms / 2) {
        const double level = rms(recorded.data() + at, window10ms);
        if (armed && level > 0.1) {
            bursts.push_back(at);
            armed = false;
        } else if (level < 0.02) {
            armed = true;
        }
    }
    QVERIFY2(bursts.size() >= 5, qPrintable(QString::number(bursts.size())));
    for (std::size_t k = 1; k < bursts.size(); ++k) {
        const double gapMs = double(bursts[k] - bursts[k - 1]) * 1000.0 / rate;
        QVERIFY2(std::fabs(gapMs - 1000.0 * spacing / rate) <= 10.0,
            qPrintable(QStringLiteral("bursts %1 ms apart").arg(gapMs)));
        const double *heard = recorded.data() + bursts[k] + window10ms;
        const double up = toneAmplitude(heard, burst / 2, 2000.0, rate);
        const double master1000 = toneAmplitude(heard, burst / 2, 1000.0, rate);
        QVERIFY2(up > 0.2 && master1000 < up / 5,
            qPrintable(QStringLiteral("2000 Hz at %1, 1000 Hz at %2").arg(up).arg(master1000)));
    }
}

namespace {

// A master of a 1000 Hz tone at 0.7 of full scale in every channel, in `layout`.
engine::SoundSamples toneSound(engine::SampleLayout layout, int bits, int channels, int rate)
{
    engine::SoundSamples sound;
    sound.layout = layout;
    sound.bits = bits;
    sound.channels = channels;
    sound.sampleRate = rate;
    sound.frames = rate * 2;
    for (std::int64_t i = 0; i < sound.frames; ++i) {
        const double value = 0.7 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate);
        for (int c = 0; c < channels; ++c) {
            switch (layout) {
            case engine::SampleLayout::Short:
                sound.shorts.push_back(std::int16_t(std::lround(value * 32767)));
                break;
            case engine::SampleLayout::Int:
                sound.ints.push_back(std::int32_t(std::lround(value * std::ldexp(1.0, bits - 1))));
                break;
            case engine::SampleLayout::Float:
                sound.floats.push_back(float(value));
                break;
            case engine::SampleLayout::Double:
                sound.doubles.push_back(value);
                break;
            }
        }
    }
    return sound;
}

} // namespace

void LivePreviewSoundTest::everySampleFormatIsHeard_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("pitchAndStop");
    QTest::addColumn<bool>("clean");
    QTest::newRow("16-bit stereo at 44100 Hz")
        << int(engine::SampleLayout::Short) << 16 << 2 << 44100 << true << false;
    QTest::newRow("24-bit mono at 48000 Hz")
        << int(engine::SampleLayout::Int) << 24 << 1 << 48000 << false << false;
    QTest::newRow("float stereo at 44100 Hz")
        << int(engine::SampleLayout::Float) << 0 << 2 << 44100 << false << false;
    QTest::newRow("double in 6 channels, mixed down")
        << int(engine::SampleLayout::Double) << 0 << 6 << 32000 << false << false;
    QTest::newRow("16-bit stereo in clean mode")
        << int(engine::SampleLayout::Short) << 16 << 2 << 44100 << true << true;
}

// A 1000 Hz master of each sample format previews at about 1000 Hz at v = 0 through the real
// output at its own rate, with the status on and the frame heard moving on; a 16-bit stereo one
// also at about 2000 Hz after ten page steps of the slider (v = 100), and silence after STOP's
// request, by the tape rule and in clean mode.
void LivePreviewSoundTest::everySampleFormatIsHeard()
{
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    QFETCH(int, layout);
    QFETCH(int, bits);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(bool, pitchAndStop);
    QFETCH(bool, clean);
    const engine::SoundSamples sound =
        toneSound(engine::SampleLayout(layout), bits, channels, rate);
    QTemporaryDir dir;
    helpers::AudioSoundService output;
    QMainWindow window;
    auto *pitchc = new QScrollBar(Qt::Horizontal, &window);
    pitchc->setRange(-150, 150);
    pitchc->setPageStep(10);
    auto *nameBox = new QLineEdit(&window);
    LivePreview preview(&output, window, *pitchc, *nameBox);
    preview.cleanAction()->setChecked(clean);
    preview.masterChanged(&sound, rate);

    constexpr int recordRate = 22050;
    MonitorRecording recording;
    QVERIFY(recording.start(sink, recordRate, dir.filePath(QStringLiteral("monitor.raw"))));
    QElapsedTimer timer;
    timer.start();
    preview.livePreviewAction()->trigger();
    QCOMPARE(preview.statusText(), previewOnText);
    if (clean) {
        // The clean mode keeps no tape position to show.
        QTest::qWait(700);
        QVERIFY(!preview.heardFrame().has_value());
    } else {
        QTRY_VERIFY(preview.heardFrame().has_value());
        const double firstHeard = *preview.heardFrame();
        QTest::qWait(700);
        QVERIFY(preview.heardFrame().has_value());
        // About 0.7 s of the master has been heard since (the line may lag by a pump's 10 ms).
        QVERIFY2(*preview.heardFrame() > firstHeard + 0.5 * rate,
            qPrintable(
                QStringLiteral("heard %1 then %2").arg(firstHeard).arg(*preview.heardFrame())));
    }
    QCOMPARE(preview.statusText(), previewOnText);
    const qint64 changeMs = timer.elapsed();
    qint64 stopMs = changeMs;
    if (pitchAndStop) {
        for (int k = 0; k < 10; ++k)
            pitchc->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(pitchc->value(), 100);
        QTest::qWait(700);
        stopMs = timer.elapsed();
        output.play(helpers::stopRequestPath, helpers::soundAsync);
        QTest::qWait(700);
    }
    const qint64 endMs = timer.elapsed();
    // The monitor hands its samples over late by its own latency: record on a while, so that
    // everything up to endMs is in.
    QTest::qWait(300);
    const std::vector<double> recorded = recording.stop();
    preview.livePreviewAction()->trigger();

    const std::size_t onset = onsetOf(recorded, recordRate);
    const auto at = [&](qint64 ms) { return onset + std::size_t(ms) * recordRate / 1000; };
    QVERIFY(at(endMs - 100) <= recorded.size());
    // The middle of each stretch: the output lags a change by its buffer.
    const std::size_t before = at(150);
    const std::size_t beforeCount = at(changeMs - 100) - before;
    QVERIFY(soundsTone(recorded, before, beforeCount, 1000, 2000, recordRate));
    if (!pitchAndStop)
        return;
    const std::size_t after = at(changeMs + 150);
    const std::size_t afterCount = at(stopMs - 100) - after;
    QVERIFY(soundsTone(recorded, after, afterCount, 2000, 1000, recordRate));
    const std::size_t silent = at(stopMs + 150);
    QVERIFY(rms(recorded.data() + silent, at(endMs - 100) - silent) < 0.01);
}

// A master in three steps, 441 Hz, then 1102.5 Hz (its loop, whole periods), then 2205 Hz: with
// Loop on, the preview plays the first step once and then only the loop, so after the first half
// second only 1102.5 Hz is heard.
void LivePreviewSoundTest::loopPlaysTheMastersLoopAgainAndAgain()
{
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    constexpr int rate = 22050;
    // 11000 frames a step: 220 periods of 441 Hz, 550 of 1102.5 Hz, 1100 of 2205 Hz.
    testTones::Signal signal;
    for (const double hz : { 441.0, 1102.5, 2205.0 })
        for (int k = 0; k < 11000; ++k)
            signal.push_back(0.7 * std::sin(2 * std::numbers::pi * hz * k / rate));
    PreviewWindow preview;
    QVERIFY(preview.dir.isValid());
    const QString master = preview.dir.filePath(QStringLiteral("steps.wav"));
    wavBuilder::writeFile(master.toStdString(),
        wavBuilder::withSamplerChunk(
            testTones::pcmWav(signal, rate, 16, 1), 60, 0, { { 11000, 22000 } }));
    preview.window = std::make_unique<MainWindow>(
        MainWindowServices { preview.sound, preview.dialog, preview.messages, &preview.sound },
        preview.dir.filePath(QStringLiteral("app")) + QLatin1Char('/'),
        preview.dir.filePath(QStringLiteral("data")));
    MainWindow *window = preview.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window->fdrop(master);
    QVERIFY(window->hasMaster());
    QScrollBar *pitchc = window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    pitchc->setFocus();
    QTRY_VERIFY(pitchc->hasFocus());
    QVERIFY(window->findChild<QAction *>(QStringLiteral("loop"))->isChecked());

    MonitorRecording recording;
    QVERIFY(recording.start(sink, rate, preview.dir.filePath(QStringLiteral("monitor.raw"))));
    QTest::keyClick(pitchc, Qt::Key_L);
    // The first pass reaches the loop's end after 1 s; then two loops more.
    QTest::qWait(2300);
    const std::vector<double> recorded = recording.stop();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);

    const std::size_t onset = onsetOf(recorded, rate);
    const auto at = [&](int ms) { return onset + std::size_t(ms) * rate / 1000; };
    QVERIFY(at(2000) <= recorded.size());
    // The first step, then the loop in stretches of a quarter second, all beyond the first pass.
    QVERIFY(toneAmplitude(recorded.data() + at(100), std::size_t(rate) / 4, 441.0, rate) > 0.5);
    for (int ms = 600; ms + 250 <= 2000; ms += 250) {
        const double *values = recorded.data() + at(ms);
        const std::size_t count = std::size_t(rate) / 4;
        QVERIFY2(toneAmplitude(values, count, 1102.5, rate) > 0.5, qPrintable(QString::number(ms)));
        QVERIFY2(
            toneAmplitude(values, count, 2205.0, rate) < 0.05, qPrintable(QString::number(ms)));
        QVERIFY2(toneAmplitude(values, count, 441.0, rate) < 0.05, qPrintable(QString::number(ms)));
    }
}

void LivePreviewSoundTest::cleanPreviewHasNoAliasFromItsStart_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("L") << "L";
    QTest::newRow("the menu") << "menu";
    QTest::newRow("a click on the strip") << "strip";
    QTest::newRow("Loop's restart") << "loop";
    QTest::newRow("after a load") << "load";
    QTest::newRow("after Change") << "change";
}

// A 15 kHz tone at 44.1 kHz previewed clean an octave up lies above the new Nyquist frequency:
// the tape rule would fold it to 14.1 kHz at its own level. However the clean preview starts, the
// first 100 ms keep that alias more than 90 dB below the tone. A 1 kHz tone beside it, heard at
// 2 kHz, marks where the sound starts.
void LivePreviewSoundTest::cleanPreviewHasNoAliasFromItsStart()
{
    QFETCH(QString, route);
    const QString sink = qEnvironmentVariable("TONVARE_TEST_SINK");
    if (sink.isEmpty())
        QSKIP("no null sink to record (TONVARE_TEST_SINK is not set); run the tests through "
              "tools/test_env.sh");
    constexpr int rate = 44100;
    constexpr double level = 0.3;
    PreviewWindow preview;
    QVERIFY(preview.dir.isValid());
    testTones::Signal signal = testTones::harmonics(15000, { level }, 0.5, rate);
    const testTones::Signal marker = testTones::harmonics(1000, { level }, 0.5, rate);
    for (std::size_t k = 0; k < signal.size(); ++k)
        signal[k] += marker[k];
    const QString master = preview.dir.filePath(QStringLiteral("high.wav"));
    QVERIFY(writeFile(master, toQByteArray(testTones::pcmWav(signal, rate, 16, 1))));
    preview.window = std::make_unique<MainWindow>(
        MainWindowServices { preview.sound, preview.dialog, preview.messages, &preview.sound },
        preview.dir.filePath(QStringLiteral("app")) + QLatin1Char('/'),
        preview.dir.filePath(QStringLiteral("data")));
    MainWindow *window = preview.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window));
    const auto action = [window](const char *name) {
        return window->findChild<QAction *>(QLatin1String(name));
    };
    action("cleanResampling")->setChecked(true);
    auto *pitchc = window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    pitchc->setValue(route == QLatin1String("change") ? 99 : 100);
    if (route != QLatin1String("load"))
        window->fdrop(master);
    pitchc->setFocus();
    QTRY_VERIFY(pitchc->hasFocus());
    if (route == QLatin1String("strip")) {
        // On, then silenced by STOP: the click starts it again from where it points.
        action("livePreview")->trigger();
        QTest::mouseClick(
            window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);
        QTRY_VERIFY(!preview.sound.previewPlaying());
    } else if (route == QLatin1String("change")) {
        // On, then Change, whose result STOP silences; the next slider move starts the preview
        // again.
        action("livePreview")->trigger();
        QSignalSpy changed(window, &MainWindow::changeFinished);
        QTest::mouseClick(
            window->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
        QTRY_COMPARE(changed.size(), 1);
        QTest::mouseClick(
            window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);
        QVERIFY(!preview.sound.previewPlaying());
    }

    MonitorRecording recording;
    QVERIFY(recording.start(sink, rate, preview.dir.filePath(QStringLiteral("monitor.raw"))));
    // What played before (a result, a preview just stopped) has died away in the recording.
    const auto quietTail = [&recording] {
        const std::vector<double> sofar = recording.samples();
        return sofar.size() >= std::size_t(rate / 5)
            && rms(sofar.data() + sofar.size() - rate / 5, std::size_t(rate / 5)) < 0.001;
    };
    QTRY_VERIFY_WITH_TIMEOUT(quietTail(), 10000);
    const std::size_t started = recording.samples().size();
    if (route == QLatin1String("L") || route == QLatin1String("loop")) {
        QTest::keyClick(pitchc, Qt::Key_L);
    } else if (route == QLatin1String("menu")) {
        action("livePreview")->trigger();
    } else if (route == QLatin1String("strip")) {
        WaveformStrip &strip = window->waveformStrip();
        QTest::mouseClick(
            &strip, Qt::LeftButton, {}, QPoint(strip.width() / 4, strip.height() / 2));
    } else if (route == QLatin1String("load")) {
        action("livePreview")->trigger();
        window->fdrop(master);
    } else {
        QTest::keyClick(pitchc, Qt::Key_Right);
    }
    QCOMPARE(window->pitch(), 100);
    // A pass at an octave up lasts 250 ms: Loop's restart comes within the recording.
    QTest::qWait(900);
    const std::vector<double> recorded = recording.stop();
    action("livePreview")->setChecked(false);

    QVERIFY(started < recorded.size());
    const std::size_t onset = started
        + onsetOf(
            std::vector<double>(recorded.begin() + std::ptrdiff_t(started), recorded.end()), rate);
    // Loop's restart: the first pass ends 250 ms after the onset.
    const std::size_t from = onset + (route == QLatin1String("loop") ? std::size_t(rate / 4) : 0);
    const std::size_t count = rate / 10;
    QVERIFY(from + count <= recorded.size());
    // Under a Hann window: with a plain one, the marker's own start inside the 100 ms would leak
    // to 14.1 kHz at about -72 dB (1 / (pi * 12100 Hz * 0.1 s)) and hide what is measured.
    std::vector<double> windowed(
        recorded.begin() + std::ptrdiff_t(from), recorded.begin() + std::ptrdiff_t(from + count));
    for (std::size_t k = 0; k < count; ++k)
        windowed[k] *= 1 - std::cos(2 * std::numbers::pi * double(k) / double(count - 1));
    const double markerLevel = toneAmplitude(windowed.data(), count, 2000, rate);
    const double alias =
        20 * std::log10(toneAmplitude(windowed.data(), count, 14100, rate) / level);
    qInfo("%s: the 2 kHz marker at %.3f, the 14.1 kHz alias %.1f dB below the tone",
        qPrintable(route), markerLevel, -alias);
    QVERIFY2(markerLevel > 0.2, qPrintable(QStringLiteral("marker %1").arg(markerLevel)));
    QVERIFY2(alias <= -90, qPrintable(QStringLiteral("alias at %1 dB").arg(alias)));
}

QTEST_MAIN(LivePreviewSoundTest)
#include "live_preview_sound_test.moc"

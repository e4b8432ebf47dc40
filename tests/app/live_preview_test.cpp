// SPDX-License-Identifier: GPL-3.0-or-later
// The Play menu and the live preview in the main window, with fake services: the test reads the
// preview's samples from the stream the window hands to the output, as the audio output would.

#include "app/live_preview.h"
#include "app/main_window.h"
#include "engine/master_reader.h"
#include "engine/pitch_converter.h"
#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "engine/tape_rule.h"
#include "fakes.h"
#include "tests/common/tape_reference.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t masterRate = 22050;

// Reads count samples from the preview stream.
std::vector<std::uint8_t> readPreview(engine::PreviewStream &stream, std::size_t count)
{
    std::vector<std::uint8_t> out(count);
    out.resize(stream.read(out.data(), count));
    return out;
}

// fconv's converted samples of master at v.
std::vector<std::uint8_t> converted(engine::Master master, int v)
{
    std::vector<std::uint8_t> obuf;
    if (!engine::fconv(master, v, obuf))
        return {};
    obuf.pop_back();
    return obuf;
}

std::vector<std::uint8_t> head(const std::vector<std::uint8_t> &samples, std::size_t count)
{
    return { samples.begin(), samples.begin() + std::ptrdiff_t(std::min(count, samples.size())) };
}

// A LivePreview of its own over a bare window, slider and name box, for masters the window does
// not load into memory yet.
struct BarePreview
{
    explicit BarePreview(FakePreviewOutput &output)
    {
        pitchc->setRange(engine::minimumPitch, engine::maximumPitch);
        pitchc->setPageStep(10);
        preview = std::make_unique<LivePreview>(&output, window, *pitchc, *nameBox);
    }

    QMainWindow window;
    QScrollBar *pitchc = new QScrollBar(Qt::Horizontal, &window);
    QLineEdit *nameBox = new QLineEdit(&window);
    std::unique_ptr<LivePreview> preview;
};

// A 16-bit stereo master of two tones, one per channel.
engine::SoundSamples stereoMaster(std::int64_t frames, int rate)
{
    engine::SoundSamples sound;
    sound.channels = 2;
    sound.sampleRate = rate;
    sound.frames = frames;
    for (std::int64_t i = 0; i < frames; ++i) {
        sound.shorts.push_back(std::int16_t(std::lround(20000 * std::sin(0.05 * double(i)))));
        sound.shorts.push_back(std::int16_t(std::lround(15000 * std::sin(0.11 * double(i)))));
    }
    return sound;
}

// The tape rule's samples of a 16-bit master at v, by the plain reference.
std::vector<std::int16_t> tapeSamples(const engine::SoundSamples &sound, int v)
{
    return tapeReference::rounded<std::int16_t>(
        sound.shorts, sound.channels, engine::doublePrecisionPitchFactor(v), -32768, 32767);
}

std::vector<std::int16_t> readFrames(engine::SoundPreviewStream &stream, std::size_t frames)
{
    std::vector<std::int16_t> out(frames * std::size_t(stream.channels()));
    out.resize(stream.read(out.data(), frames) * std::size_t(stream.channels()));
    return out;
}

} // namespace

class LivePreviewTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void playMenuSitsBetweenFileAndAttention();
    void lAndMActUnlessTheNameBoxHasFocus();
    void previewFollowsTheSliderFromWhereItIs();
    void stopAndChangeCutTheSoundButLeaveItTicked();
    void loadWhileOnPreviewsTheNewMaster();
    void offEndsThePreview();
    void noOutputIsToldOnce();
    void generalMasterPlaysTheTapeRuleAtItsRate();
    void statusSaysOffOnAndWhySilent();
    void playFromRestartsFromTheFrameWhenOn();

private:
    QScrollBar *pitchc() const
    {
        return m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    }
    QLineEdit *text1() const { return m_window->findChild<QLineEdit *>(QStringLiteral("Text1")); }
    QAction *action(const char *name) const
    {
        return m_window->findChild<QAction *>(QLatin1String(name));
    }
    QString writeMaster(const QString &name, const wavBuilder::Bytes &samples);
    void showAndLoad();

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    FakeCommonDialog m_dialog;
    FakePreviewOutput m_preview;
    std::unique_ptr<MainWindow> m_window;
    QString m_master;
};

QString LivePreviewTest::writeMaster(const QString &name, const wavBuilder::Bytes &samples)
{
    const QString path = m_dir->filePath(name);
    writeFile(path, toQByteArray(wavBuilder::canonicalWav(samples, { .sampleRate = masterRate })));
    return path;
}

void LivePreviewTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sound.requests.clear();
    // A sound request ends the preview, as the real service's does.
    m_sound.onPlay = [this] { m_preview.cut(); };
    m_sound.output = true;
    m_messages.messages.clear();
    m_preview.calls.clear();
    m_preview.stream.reset();
    m_master = writeMaster(QStringLiteral("voice.wav"), wavBuilder::noise(20000, 7));
    m_window = std::make_unique<MainWindow>(
        MainWindowServices { m_sound, m_dialog, m_messages, &m_preview },
        m_dir->filePath(QStringLiteral("app")) + QLatin1Char('/'),
        m_dir->filePath(QStringLiteral("data")));
}

void LivePreviewTest::cleanup()
{
    m_window.reset();
    m_sound.onPlay = nullptr;
    m_dir.reset();
}

void LivePreviewTest::showAndLoad()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_window->fdrop(m_master);
    QVERIFY(m_window->hasMaster());
    pitchc()->setFocus();
    QTRY_VERIFY(pitchc()->hasFocus());
}

void LivePreviewTest::playMenuSitsBetweenFileAndAttention()
{
    QStringList titles;
    for (QAction *item : m_window->menuBar()->actions())
        titles.append(item->text());
    QCOMPARE(titles,
        QStringList({ QStringLiteral("&File"), QStringLiteral("&Play"), QStringLiteral("Attention"),
            QStringLiteral("About") }));
    QMenu *play = m_window->menuBar()->actions().at(1)->menu();
    QVERIFY(play != nullptr);
    QStringList items;
    for (QAction *item : play->actions())
        items.append(item->text());
    // The preview's items, the hint for M, then the tuning by note, the fine steps and the root
    // key.
    QCOMPARE(items,
        QStringList({ QStringLiteral("Live preview"), QStringLiteral("Loop"),
            QStringLiteral("Clean resampling"), QStringLiteral("Keep length"),
            QStringLiteral("Keep formants"), QStringLiteral("Hold M: original"), QString(),
            QStringLiteral("Tune"), QStringLiteral("Tune to"), QStringLiteral("Up 1 cent"),
            QStringLiteral("Down 1 cent"), writeRootText }));
    QAction *live = play->actions().at(0);
    QAction *loop = play->actions().at(1);
    QAction *clean = play->actions().at(2);
    QAction *keepLength = play->actions().at(3);
    QAction *keepFormants = play->actions().at(4);
    QVERIFY(!play->actions().at(5)->isEnabled());
    QVERIFY(live->isCheckable() && loop->isCheckable() && clean->isCheckable());
    QVERIFY(keepLength->isCheckable() && keepFormants->isCheckable());
    // Live preview off, Loop on, Clean resampling, Keep length and Keep formants off at every
    // start; Keep formants only works with Keep length.
    QVERIFY(!live->isChecked());
    QVERIFY(loop->isChecked());
    QVERIFY(!clean->isChecked());
    QVERIFY(!keepLength->isChecked());
    QVERIFY(!keepFormants->isChecked());
    QVERIFY(!keepFormants->isEnabled());
    QCOMPARE(live->shortcut(), QKeySequence(Qt::Key_L));
    // The plain slider: no tracking while the preview is off.
    QVERIFY(!pitchc()->hasTracking());
}

void LivePreviewTest::lAndMActUnlessTheNameBoxHasFocus()
{
    showAndLoad();
    QAction *live = action("livePreview");
    QTest::keyClick(pitchc(), Qt::Key_L);
    QVERIFY(live->isChecked());
    QVERIFY(pitchc()->hasTracking());
    QCOMPARE(m_preview.calls, QStringList({ QStringLiteral("start 22050") }));

    // M held: the master unchanged from where it is; let go: the slider's pitch again.
    QTest::keyClick(pitchc(), Qt::Key_End); // v = 150
    QCOMPARE(m_window->pitch(), 150);
    readPreview(*m_preview.stream, 1000);
    QTest::keyPress(pitchc(), Qt::Key_M);
    const std::vector<std::uint8_t> atZero = converted(m_window->master(), 0);
    std::vector<std::uint8_t> held = readPreview(*m_preview.stream, 500);
    const auto index = std::size_t(std::lround(m_preview.stream->position()));
    QCOMPARE(held.back(), atZero[index]);
    QTest::keyRelease(pitchc(), Qt::Key_M);
    readPreview(*m_preview.stream, 500);
    const std::vector<std::uint8_t> atMax = converted(m_window->master(), 150);
    const float f = engine::singlePrecisionPitchFactor(150);
    const std::vector<std::uint8_t> after = readPreview(*m_preview.stream, 10);
    QCOMPARE(after.back(), atMax[std::size_t(std::lround(m_preview.stream->position() * f))]);

    // In the name box, L and M are letters of a name.
    text1()->setFocus();
    QTRY_VERIFY(text1()->hasFocus());
    text1()->clear();
    QTest::keyClicks(text1(), QStringLiteral("lml"));
    QCOMPARE(text1()->text(), QStringLiteral("lml"));
    QVERIFY(live->isChecked());
    QTest::keyPress(text1(), Qt::Key_M);
    const std::vector<std::uint8_t> notHeld = readPreview(*m_preview.stream, 10);
    QCOMPARE(notHeld.back(), atMax[std::size_t(std::lround(m_preview.stream->position() * f))]);
    QTest::keyRelease(text1(), Qt::Key_M);

    // The menu item works always.
    live->trigger();
    QVERIFY(!live->isChecked());
    QVERIFY(!pitchc()->hasTracking());
    pitchc()->setFocus();
    QTRY_VERIFY(pitchc()->hasFocus());
    QTest::keyClick(pitchc(), Qt::Key_L);
    QVERIFY(live->isChecked());
}

void LivePreviewTest::previewFollowsTheSliderFromWhereItIs()
{
    showAndLoad();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QVERIFY(m_preview.stream != nullptr);
    // At v = 0 the preview is the converter's output from the start.
    const std::vector<std::uint8_t> atZero = converted(m_window->master(), 0);
    QCOMPARE(readPreview(*m_preview.stream, 3000), head(atZero, 3000));
    const double before = m_preview.stream->position();

    // Ten page steps by key: v = 100, heard from the same place on, twice as fast.
    for (int k = 0; k < 10; ++k)
        QTest::keyClick(pitchc(), Qt::Key_PageUp);
    QCOMPARE(m_window->pitch(), 100);
    const std::vector<std::uint8_t> part = readPreview(*m_preview.stream, 1000);
    QVERIFY(m_preview.stream->position() > before + 1990);
    QVERIFY(m_preview.stream->position() < before + 2000 + 2 * engine::PreviewStream::blockLength);
    const std::vector<std::uint8_t> atHundred = converted(m_window->master(), 100);
    QCOMPARE(part.back(), atHundred[std::size_t(std::lround(m_preview.stream->position() / 2))]);
    // Still the one preview: a move does not start it again.
    QCOMPARE(m_preview.calls, QStringList({ QStringLiteral("start 22050") }));
}

void LivePreviewTest::stopAndChangeCutTheSoundButLeaveItTicked()
{
    showAndLoad();
    QTest::keyClick(pitchc(), Qt::Key_L);
    readPreview(*m_preview.stream, 5000);

    struct Case
    {
        const char *name;
        std::function<void()> cut;
    };
    auto click = [this](const char *name, const char *label) {
        auto *button = m_window->findChild<QPushButton *>(QLatin1String(name));
        QCOMPARE(button->text(), QLatin1String(label));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    const Case cases[] = {
        { "STOP", [&] { click("Command2", "STOP"); } },
        { "Change", [&] { click("Command1", "Change"); } },
        // Any sound request, as a save's or the About sound's.
        { "another request",
            [&] { m_window->sound().play(helpers::stopRequestPath, helpers::soundAsync); } },
    };
    for (const Case &c : cases) {
        qInfo("%s", c.name);
        m_preview.calls.clear();
        m_sound.requests.clear();
        c.cut();
        // The sound service's stop request cuts the preview's sound.
        QVERIFY(!m_sound.requests.isEmpty());
        QCOMPARE(m_sound.requests.first().path, helpers::stopRequestPath);
        QVERIFY(action("livePreview")->isChecked());
        QVERIFY(m_preview.calls.isEmpty());

        // The next slider move starts it again, from the start.
        pitchc()->setFocus();
        QTRY_VERIFY(pitchc()->hasFocus());
        QTest::keyClick(pitchc(), Qt::Key_Right);
        QCOMPARE(m_preview.calls, QStringList({ QStringLiteral("start 22050") }));
        const std::vector<std::uint8_t> expected = converted(m_window->master(), m_window->pitch());
        QCOMPARE(readPreview(*m_preview.stream, 2000), head(expected, 2000));
    }
}

void LivePreviewTest::loadWhileOnPreviewsTheNewMaster()
{
    showAndLoad();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QTest::keyClick(pitchc(), Qt::Key_Left); // v = -1
    m_preview.calls.clear();
    const QString other = writeMaster(QStringLiteral("other.wav"), wavBuilder::sawtooth(9000, 3));
    m_window->fdrop(other);
    // The old master is read no more before it goes; the new one plays from its start at once.
    QCOMPARE(
        m_preview.calls, QStringList({ QStringLiteral("stop"), QStringLiteral("start 22050") }));
    const std::vector<std::uint8_t> expected = converted(m_window->master(), -1);
    QCOMPARE(readPreview(*m_preview.stream, 4000), head(expected, 4000));

    // A refused file leaves the master, and the preview plays on where it was, untouched.
    m_preview.calls.clear();
    m_window->fdrop(m_dir->filePath(QStringLiteral("missing.wav")));
    QVERIFY(m_preview.calls.isEmpty());
    QCOMPARE(readPreview(*m_preview.stream, 4000),
        std::vector<std::uint8_t>(expected.begin() + 4000, expected.begin() + 8000));
}

void LivePreviewTest::offEndsThePreview()
{
    showAndLoad();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QTest::keyClick(pitchc(), Qt::Key_L);
    QCOMPARE(
        m_preview.calls, QStringList({ QStringLiteral("start 22050"), QStringLiteral("stop") }));
    // Off: moving the slider plays nothing.
    QTest::keyClick(pitchc(), Qt::Key_Right);
    QCOMPARE(m_preview.calls.size(), 2);
    // Loop off: a pass ends with its ramp, and the next move starts the preview again.
    action("loop")->trigger();
    QTest::keyClick(pitchc(), Qt::Key_L);
    auto stream = m_preview.stream;
    const std::vector<std::uint8_t> expected = converted(m_window->master(), 1);
    const std::vector<std::uint8_t> pass = readPreview(*stream, expected.size() + 1000);
    QVERIFY(pass.size() >= expected.size());
    QVERIFY(pass.size() <= expected.size() + masterRate / 100);
    QVERIFY(stream->hasEnded());
    m_preview.calls.clear();
    QTest::keyClick(pitchc(), Qt::Key_Left);
    QCOMPARE(m_preview.calls, QStringList({ QStringLiteral("start 22050") }));
    QCOMPARE(readPreview(*stream, 100), head(converted(m_window->master(), 0), 100));
}

void LivePreviewTest::noOutputIsToldOnce()
{
    m_sound.output = false;
    m_messages.messages.clear();
    showAndLoad();
    QTest::keyClick(pitchc(), Qt::Key_L);
    QCOMPARE(m_messages.messages.size(), 1);
    QCOMPARE(m_messages.messages.first().text, noPreviewOutputText);
    QCOMPARE(m_messages.messages.first().caption, programTitle);
    // Started again after STOP: nothing more is said.
    QTest::mouseClick(
        m_window->findChild<QPushButton *>(QStringLiteral("Command2")), Qt::LeftButton);
    pitchc()->setFocus();
    QTRY_VERIFY(pitchc()->hasFocus());
    QTest::keyClick(pitchc(), Qt::Key_Right);
    QCOMPARE(m_preview.calls.size(), 2);
    QCOMPARE(m_messages.messages.size(), 1);
    m_sound.output = true;
}

// A 16-bit stereo master held in memory previews at the rate given: at v = 0 and after a slider
// move its frames are the tape rule's, continuing from where the tape is, and its stream is the
// one the output plays.
void LivePreviewTest::generalMasterPlaysTheTapeRuleAtItsRate()
{
    BarePreview bare(m_preview);
    const engine::SoundSamples sound = stereoMaster(20000, 48000);
    bare.preview->masterChanged(&sound, 48000);
    QVERIFY(m_preview.calls.isEmpty());
    bare.preview->livePreviewAction()->trigger();
    QCOMPARE(m_preview.calls, QStringList({ QStringLiteral("start 48000") }));
    QVERIFY(m_preview.soundStream != nullptr);
    QVERIFY(m_preview.stream == nullptr);
    const std::vector<std::int16_t> atZero = tapeSamples(sound, 0);
    QCOMPARE(readFrames(*m_preview.soundStream, 3000),
        std::vector<std::int16_t>(atZero.begin(), atZero.begin() + 6000));

    bare.pitchc->setValue(100);
    const std::vector<std::int16_t> part = readFrames(*m_preview.soundStream, 1000);
    const double position = m_preview.soundStream->position();
    QVERIFY(position > 2999 + 1990);
    const std::vector<std::int16_t> atHundred = tapeSamples(sound, 100);
    const auto index = std::size_t(std::lround(position / 2));
    QCOMPARE(part[part.size() - 2], atHundred[2 * index]);
    QCOMPARE(part[part.size() - 1], atHundred[2 * index + 1]);
    QCOMPARE(m_preview.calls.size(), 1);

    // A master of 8 bits after it plays from memory as before.
    const engine::Master master = [] {
        engine::Master made;
        made.dbuf = wavBuilder::noise(5000, 3);
        made.dbuf.push_back(0);
        return made;
    }();
    bare.preview->masterChanged(&master, 11025);
    QVERIFY(m_preview.stream != nullptr);
    QVERIFY(m_preview.soundStream == nullptr);
    QCOMPARE(m_preview.calls.last(), QStringLiteral("start 11025"));
}

// The status says in a few words whether the preview is off or on, and why it is silent: no
// master, no sample rate, no output, an output that cannot play the master.
void LivePreviewTest::statusSaysOffOnAndWhySilent()
{
    BarePreview bare(m_preview);
    LivePreview &preview = *bare.preview;
    QSignalSpy changed(&preview, &LivePreview::statusChanged);
    QCOMPARE(preview.statusText(), previewOffText);

    preview.livePreviewAction()->trigger();
    QCOMPARE(preview.statusText(), previewNoMasterText);
    QCOMPARE(changed.size(), 1);

    const engine::SoundSamples sound = stereoMaster(4000, 44100);
    preview.masterChanged(&sound, 0);
    QCOMPARE(preview.statusText(), previewSilentText.arg(previewNoRateReason));

    preview.masterChanged(&sound, 44100);
    QCOMPARE(preview.statusText(), previewOnText);
    // Clean resampling plays a master of any format, on a stream of its own.
    const std::shared_ptr<engine::SoundPreviewStream> tape = m_preview.soundStream;
    preview.cleanAction()->trigger();
    QCOMPARE(preview.statusText(), previewOnText);
    QVERIFY(m_preview.soundStream != nullptr && m_preview.soundStream != tape);
    std::vector<std::int16_t> frames(2 * 4000);
    QCOMPARE(m_preview.soundStream->read(frames.data(), 4000), std::size_t(4000));
    QVERIFY(std::any_of(frames.begin(), frames.end(), [](std::int16_t s) { return s > 10000; }));
    preview.cleanAction()->trigger();

    // The output refuses the next start: the status gives its reason.
    const QString refusal = QStringLiteral("the sound output cannot play 16-bit stereo at 1 Hz");
    m_preview.problem = refusal;
    preview.livePreviewAction()->trigger();
    QCOMPARE(preview.statusText(), previewOffText);
    preview.livePreviewAction()->trigger();
    QCOMPARE(preview.statusText(), previewSilentText.arg(refusal));
    // A problem found later, while it is on, shows too.
    m_preview.problem.clear();
    preview.livePreviewAction()->trigger();
    preview.livePreviewAction()->trigger();
    QCOMPARE(preview.statusText(), previewOnText);
    m_preview.problem = QStringLiteral("the sound output failed");
    QTRY_COMPARE(preview.statusText(), previewSilentText.arg(m_preview.problem));
    m_preview.problem.clear();

    LivePreview silent(nullptr, bare.window, *bare.pitchc, *bare.nameBox);
    silent.livePreviewAction()->trigger();
    QCOMPARE(silent.statusText(), previewSilentText.arg(previewNoOutputReason));
}

// A click's playFrom restarts the preview from that master frame while it is on, sounding or not;
// while it is off it plays nothing, and the next start plays from there. The frame heard follows.
void LivePreviewTest::playFromRestartsFromTheFrameWhenOn()
{
    BarePreview bare(m_preview);
    LivePreview &preview = *bare.preview;
    const engine::SoundSamples sound = stereoMaster(20000, 44100);
    preview.masterChanged(&sound, 44100);
    preview.playFrom(5000);
    QVERIFY(m_preview.calls.isEmpty());
    QVERIFY(!preview.heardFrame());

    bare.pitchc->setValue(100);
    preview.livePreviewAction()->trigger();
    const std::vector<std::int16_t> atHundred = tapeSamples(sound, 100);
    // From the frame clicked while off: 5000 master frames are 2500 output frames at f = 0.5.
    QCOMPARE(readFrames(*m_preview.soundStream, 700),
        std::vector<std::int16_t>(atHundred.begin() + 2 * 2500, atHundred.begin() + 2 * 3200));
    // Sounding: the same stream jumps there.
    preview.playFrom(10001);
    QCOMPARE(m_preview.calls.size(), 1);
    QCOMPARE(readFrames(*m_preview.soundStream, 100),
        std::vector<std::int16_t>(atHundred.begin() + 2 * 5001, atHundred.begin() + 2 * 5101));
    QVERIFY(preview.heardFrame());
    QCOMPARE(*preview.heardFrame(), 5100 / 0.5);

    // Silent (cut by a sound request): it starts again from there.
    m_preview.cut();
    preview.playFrom(2000);
    QCOMPARE(m_preview.calls.size(), 2);
    QCOMPARE(readFrames(*m_preview.soundStream, 10),
        std::vector<std::int16_t>(atHundred.begin() + 2 * 1000, atHundred.begin() + 2 * 1010));
}

QTEST_MAIN(LivePreviewTest)
#include "live_preview_test.moc"

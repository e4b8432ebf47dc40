// SPDX-License-Identifier: GPL-3.0-or-later
// The Play menu and the live preview in the main window, with fake services: the test reads the
// preview's samples from the stream the window hands to the output, as the audio output would.

#include "app/live_preview.h"
#include "app/main_window.h"
#include "engine/pitch_converter.h"
#include "engine/preview_stream.h"
#include "fakes.h"
#include "tests/common/wav_builder_qt.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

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
    // The preview's items, the hint for M, then the tuning by note.
    QCOMPARE(items,
        QStringList({ QStringLiteral("Live preview"), QStringLiteral("Loop"),
            QStringLiteral("Clean resampling"), QStringLiteral("Hold M: original"), QString(),
            QStringLiteral("Tune"), QStringLiteral("Tune to") }));
    QAction *live = play->actions().at(0);
    QAction *loop = play->actions().at(1);
    QAction *clean = play->actions().at(2);
    QVERIFY(!play->actions().at(3)->isEnabled());
    QVERIFY(live->isCheckable() && loop->isCheckable() && clean->isCheckable());
    // Live preview off, Loop on and Clean resampling off at every start.
    QVERIFY(!live->isChecked());
    QVERIFY(loop->isChecked());
    QVERIFY(!clean->isChecked());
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
    const float f = engine::pitchFactor(150);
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

QTEST_MAIN(LivePreviewTest)
#include "live_preview_test.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// The main window and a sample's own data, its loops and root key: the status line tells them,
// Change moves the root with the pitch (to the note itself after Tune), Play > "Write the detected
// root into the master…" asks and then writes it, and a save to a container without them says so.
// Masters are tones built in the test on a real disk; a "smpl" chunk is added byte by byte, and
// results are read back by the test's own walk over their chunks.

#include "app/main_window.h"
#include "fakes.h"
#include "tests/common/test_tones.h"
#include "tests/common/wav_builder.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>

namespace {

using wavBuilder::Bytes;

using wavBuilder::withSamplerChunk;

std::uint32_t little32(const Bytes &bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16
        | std::uint32_t(bytes[at + 3]) << 24;
}

struct SamplerRoot
{
    bool found = false;
    std::uint32_t unityNote = 0;
    std::uint32_t pitchFraction = 0;
};

// The unity note and pitch fraction of the first "smpl" chunk of the WAV file at `path`.
SamplerRoot samplerRoot(const QString &path)
{
    const Bytes file = wavBuilder::readFile(path.toStdString());
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::uint32_t size = little32(file, at + 4);
        if (std::string(file.begin() + long(at), file.begin() + long(at) + 4) == "smpl"
            && at + 8 + 20 <= file.size())
            return { true, little32(file, at + 8 + 12), little32(file, at + 8 + 16) };
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace

class SamplerDataTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void instrumentStatusText_data();
    void instrumentStatusText();
    void statusLineShowsTheLoopAndTheRoot();
    void changeMovesTheRootAndTuneSetsTheNote();
    void writeTheDetectedRootAsksFirst();
    void saveToFlacSaysWhatWasDropped();

private:
    QString write(const char *name, const Bytes &bytes)
    {
        const QString path = m_dir->filePath(QLatin1String(name));
        wavBuilder::writeFile(path.toStdString(), bytes);
        return path;
    }
    QString labelText(const char *name) const
    {
        return m_window->findChild<QLabel *>(QLatin1String(name))->text();
    }
    QAction *action(const char *name) const
    {
        return m_window->findChild<QAction *>(QLatin1String(name));
    }
    void clickChange()
    {
        QTest::mouseClick(
            m_window->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
    }
    // Loads `path` and waits until its pitch has been detected.
    void loadAndDetect(const QString &path)
    {
        QSignalSpy detected(m_window.get(), &MainWindow::pitchDetected);
        m_window->fdrop(path);
        QVERIFY(m_window->hasMaster());
        QVERIFY(detected.wait(10000));
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    std::unique_ptr<FakeCommonDialog> m_dialog;
    std::unique_ptr<MainWindow> m_window;
};

void SamplerDataTest::init()
{
    QLocale::setDefault(QLocale::c());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_messages = FakeMessageBox();
    m_dialog = std::make_unique<FakeCommonDialog>();
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, *m_dialog, m_messages },
        m_dir->path(), m_dir->filePath(QStringLiteral("data")));
}

void SamplerDataTest::cleanup()
{
    m_window.reset();
    m_dialog.reset();
    m_dir.reset();
    QLocale::setDefault(QLocale::c());
}

void SamplerDataTest::instrumentStatusText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<std::vector<engine::SoundLoop>>("loops");
    QTest::addColumn<std::optional<double>>("root");
    QTest::addColumn<QString>("expected");

    // At 8000 Hz: frame 24000 is 3 s.
    const std::vector<engine::SoundLoop> one { { 24000, 40000 } };
    const std::vector<engine::SoundLoop> two { { 4000, 6000 }, { 24000, 40000 } };
    QTest::newRow("nothing") << "C" << std::vector<engine::SoundLoop>() << std::optional<double>()
                             << QString();
    QTest::newRow("loop and sharp root") << "C" << one << std::optional<double>(67.12)
                                         << QStringLiteral("loop 3.000–5.000 s · root G4 +12 ct");
    QTest::newRow("flat root alone")
        << "C" << std::vector<engine::SoundLoop>() << std::optional<double>(66.75)
        << QStringLiteral("root G4 \u221225 ct");
    QTest::newRow("whole note") << "C" << std::vector<engine::SoundLoop>()
                                << std::optional<double>(60.0) << QStringLiteral("root C4");
    QTest::newRow("two loops") << "C" << two << std::optional<double>()
                               << QStringLiteral("loop 0.500–0.750 s (1 of 2)");
    QTest::newRow("German") << "de_DE" << one << std::optional<double>(67.12)
                            << QStringLiteral("loop 3,000–5,000 s · root G4 +12 ct");
}

void SamplerDataTest::instrumentStatusText()
{
    QFETCH(QString, locale);
    QFETCH(std::vector<engine::SoundLoop>, loops);
    QFETCH(std::optional<double>, root);
    QFETCH(QString, expected);
    engine::SoundSamples samples;
    samples.sampleRate = 8000;
    samples.loops = loops;
    samples.root = root;
    QCOMPARE(::instrumentStatusText(samples, QLocale(locale)), expected);
}

void SamplerDataTest::statusLineShowsTheLoopAndTheRoot()
{
    // 6 s of 440 Hz at 8000 Hz, a loop from 3 s to 5 s, root G4 +12 ct: 0.12 * 2^32 = 515396076.
    const QString master = write("g4.wav",
        withSamplerChunk(testTones::pcmWav(testTones::sine(440.0, 6.0, 8000), 8000, 16, 1), 67,
            515396076, { { 24000, 40000 } }));
    m_window->fdrop(master);
    QVERIFY(m_window->hasMaster());
    QVERIFY2(labelText("masterStatus")
                 .endsWith(QStringLiteral(" · loop 3.000–5.000 s · root G4 +12 ct")),
        qPrintable(labelText("masterStatus")));
    // A master without them says nothing of them.
    m_window->fdrop(
        write("plain.wav", testTones::pcmWav(testTones::sine(440.0, 1.0, 8000), 8000, 16, 1)));
    QVERIFY(!labelText("masterStatus").contains(QStringLiteral("root")));
    QVERIFY(!labelText("masterStatus").contains(QStringLiteral("loop")));
}

void SamplerDataTest::changeMovesTheRootAndTuneSetsTheNote()
{
    // 451 Hz with root A4 +43 ct (note 69.43: fraction 0.43 * 2^32 = 1846835937).
    const QString master = write("sharp.wav",
        withSamplerChunk(testTones::pcmWav(testTones::sine(451.0, 1.0, 44100), 44100, 16, 1), 69,
            1846835937, {}));
    loadAndDetect(master);
    const QString workFile = m_window->workFile();
    // v = 100 is an octave up: the root moves 12 semitones, its fine tune kept.
    m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"))->setValue(100);
    clickChange();
    auto root = samplerRoot(workFile);
    QVERIFY(root.found);
    QCOMPARE(root.unityNote, 81u);
    QVERIFY(std::abs(double(root.pitchFraction) - 1846835937.0) <= 1.0);
    // From v = 0, Tune puts the pitch on A4 (v = -4): the result states A4 itself.
    m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"))->setValue(0);
    action("tune")->trigger();
    QCOMPARE(m_window->pitch(), -4);
    clickChange();
    root = samplerRoot(workFile);
    QVERIFY(root.found);
    QCOMPARE(root.unityNote, 69u);
    QCOMPARE(root.pitchFraction, 0u);
    // Moved off the tuned value, the root follows the change again: -4 - 1 = -5 is -60 cents.
    m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"))->setValue(-5);
    clickChange();
    root = samplerRoot(workFile);
    QVERIFY(root.found);
    // 69.43 - 0.6 = 68.83: G#4 and 0.83 of a semitone.
    QCOMPARE(root.unityNote, 68u);
    QVERIFY(std::abs(double(root.pitchFraction) - std::round(0.83 * 4294967296.0)) <= 2.0);
}

void SamplerDataTest::writeTheDetectedRootAsksFirst()
{
    const Bytes before = testTones::pcmWav(testTones::sine(451.0, 1.0, 44100), 44100, 16, 1);
    const QString master = write("sharp.wav", before);
    loadAndDetect(master);
    QAction *writeRoot = action("writeRoot");
    QVERIFY(writeRoot->isVisible());
    QVERIFY(writeRoot->isEnabled());
    QCOMPARE(writeRoot->text(), writeRootText);
    // No leaves the master as it was.
    m_messages.answers = { false };
    writeRoot->trigger();
    QCOMPARE(m_messages.questions.size(), 1);
    QCOMPARE(m_messages.questions[0].text,
        writeRootQuestionText.arg(QStringLiteral("A4 +43 ct"), QStringLiteral("sharp.wav")));
    QCOMPARE(wavBuilder::readFile(master.toStdString()), before);
    // Yes writes note 69 + 12 * log2(451 / 440) = 69.4275 (as detected, within a cent) and
    // leaves the sound's bytes; the master is read again and the status line tells the root.
    m_messages.answers = { true };
    writeRoot->trigger();
    const Bytes after = wavBuilder::readFile(master.toStdString());
    QCOMPARE(after.size(), before.size() + 8 + 36);
    QVERIFY(std::equal(before.begin() + 8, before.end(), after.begin() + 8));
    const auto root = samplerRoot(master);
    QVERIFY(root.found);
    QCOMPARE(root.unityNote, 69u);
    QVERIFY(std::abs(root.pitchFraction / 4294967296.0 - 0.4275) < 0.01);
    QVERIFY2(labelText("masterStatus").endsWith(QStringLiteral(" · root A4 +43 ct")),
        qPrintable(labelText("masterStatus")));
    QVERIFY(m_messages.messages.isEmpty());

    // A FLAC master holds no root: the item is not shown.
    QVERIFY(wavBuilder::readFile(master.toStdString()).size() > 0);
    m_dialog->answers = QStringList { m_dir->filePath(QStringLiteral("sharp.flac")) };
    clickChange();
    QTest::mouseClick(
        m_window->findChild<QPushButton *>(QStringLiteral("Command4")), Qt::LeftButton);
    loadAndDetect(m_dir->filePath(QStringLiteral("sharp.flac")));
    QVERIFY(!action("writeRoot")->isVisible());
}

void SamplerDataTest::saveToFlacSaysWhatWasDropped()
{
    const QString master = write("g4.wav",
        withSamplerChunk(testTones::pcmWav(testTones::sine(440.0, 1.0, 8000), 8000, 16, 1), 67,
            515396076, { { 2000, 4000 } }));
    m_window->fdrop(master);
    clickChange();
    m_dialog->answers = QStringList { m_dir->filePath(QStringLiteral("out.flac")) };
    QTest::mouseClick(
        m_window->findChild<QPushButton *>(QStringLiteral("Command4")), Qt::LeftButton);
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("out.flac"))));
    QCOMPARE(labelText("workFileStatus"),
        QStringLiteral(
            "FLAC keeps no loop points or root key: the loop and the root key were not saved"));
    QVERIFY(m_messages.messages.isEmpty());
    // The next Change tells the work file again.
    clickChange();
    QVERIFY(labelText("workFileStatus").startsWith(QStringLiteral("Work file made at")));
}

QTEST_MAIN(SamplerDataTest)
#include "sampler_data_test.moc"

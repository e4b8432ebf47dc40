// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's tuning by note: the semitone readout, the master's detected note, the note
// that v gives, Tune and Tune to, and the keyboard focus that makes their shortcuts work. Masters
// are tones built in the test and written to a real disk; every expected note, cent and v comes
// from 69 + 12 * log2(hz / 440) and v = 100 * log2 of the ratio.

#include "app/main_window.h"
#include "fakes.h"
#include "tests/common/test_tones.h"
#include "tests/common/wav_builder.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TuneByNoteTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void semitoneReadout_data();
    void semitoneReadout();
    void masterNoteAndTuneOnASharpA();
    void tuneToOffersTheNotesWithinOneAndAHalfOctaves();
    void noClearPitchOffersNoTuning();
    void aNewLoadReplacesTheDetection();
    void sliderHasTheFocusSoTheShortcutsWork();

private:
    QString writeTone(const char *name, const testTones::Signal &signal, int sampleRate, int bits);
    QString labelText(const char *name) const
    {
        return m_window->findChild<QLabel *>(QLatin1String(name))->text();
    }
    QScrollBar *pitchc() const
    {
        return m_window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    }
    QAction *action(const char *name) const
    {
        return m_window->findChild<QAction *>(QLatin1String(name));
    }
    // Loads `path` and waits until its pitch has been detected.
    void loadAndDetect(const QString &path);

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    std::unique_ptr<FakeCommonDialog> m_dialog;
    std::unique_ptr<MainWindow> m_window;
};

void TuneByNoteTest::init()
{
    QLocale::setDefault(QLocale::c());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_dialog = std::make_unique<FakeCommonDialog>();
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, *m_dialog, m_messages },
        m_dir->path(), m_dir->filePath(QStringLiteral("data")));
}

void TuneByNoteTest::cleanup()
{
    m_window.reset();
    m_dialog.reset();
    m_dir.reset();
    QLocale::setDefault(QLocale::c());
}

QString TuneByNoteTest::writeTone(
    const char *name, const testTones::Signal &signal, int sampleRate, int bits)
{
    const QString path = m_dir->filePath(QLatin1String(name));
    wavBuilder::writeFile(path.toStdString(), testTones::pcmWav(signal, sampleRate, bits, 1));
    return path;
}

void TuneByNoteTest::loadAndDetect(const QString &path)
{
    QSignalSpy detected(m_window.get(), &MainWindow::pitchDetected);
    m_window->fdrop(path);
    QVERIFY(m_window->hasMaster());
    QVERIFY(detected.wait(10000));
    QVERIFY(m_window->detectedPitch().has_value());
}

void TuneByNoteTest::semitoneReadout_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("v");
    QTest::addColumn<QString>("semitones");

    // 12 * v / 100.
    QTest::newRow("half an octave") << "C" << 50 << "+6.00 st";
    QTest::newRow("-8") << "C" << -8 << QStringLiteral("\u22120.96 st");
    QTest::newRow("0") << "C" << 0 << "+0.00 st";
    QTest::newRow("1") << "C" << 1 << "+0.12 st";
    QTest::newRow("highest") << "C" << 150 << "+18.00 st";
    QTest::newRow("lowest") << "C" << -150 << QStringLiteral("\u221218.00 st");
    QTest::newRow("German -8") << "de_DE" << -8 << QStringLiteral("\u22120,96 st");
}

void TuneByNoteTest::semitoneReadout()
{
    QFETCH(QString, locale);
    QFETCH(int, v);
    QFETCH(QString, semitones);
    QLocale::setDefault(QLocale(locale));
    pitchc()->setValue(v == 7 ? 8 : 7);
    pitchc()->setValue(v);
    QCOMPARE(labelText("semitones"), semitones);
    // The octave and percent readouts stay beside it.
    QCOMPARE(labelText("Label1"), octaveReadout(v, QLocale()));
}

void TuneByNoteTest::masterNoteAndTuneOnASharpA()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // 451 Hz: 69 + 12 * log2(451 / 440) = 69.4275, A4 +42.75 cents.
    const QString sharp = writeTone("sharp.wav", testTones::sine(451.0, 1.0, 44100), 44100, 16);
    QVERIFY(!action("tune")->isEnabled());
    loadAndDetect(sharp);
    QCOMPARE(labelText("masterNote"), QStringLiteral("Master: A4 +43 ct (451.0 Hz)"));
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 A4 +43 ct"));

    // The readout follows the slider: v = 50 adds 600 cents, 642.75 above A4, D#5 +42.75.
    pitchc()->setValue(50);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 D#5 +43 ct"));
    pitchc()->setValue(0);

    // Tune: onto A4, the note nearest to what v = 0 gives: v = round(-42.75 / 12) = -4, and the
    // result, 451 * 2^(-0.04) = 438.67 Hz, is A4 -5.25 cents.
    QVERIFY(action("tune")->isEnabled());
    QTest::keyClick(pitchc(), Qt::Key_T);
    QCOMPARE(m_window->pitch(), -4);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 A4 \u22125 ct"));
    QCOMPARE(labelText("semitones"), QStringLiteral("\u22120.48 st"));
    // From v = 50 (D#5 +42.75), onto D#5: v = 50 + round(-42.75 / 12) = 46.
    pitchc()->setValue(50);
    action("tune")->trigger();
    QCOMPARE(m_window->pitch(), 46);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 D#5 \u22125 ct"));
    // At the top of the range, the nearest note v reaches: 42.75 + 1800 cents is E6 +42.75, which
    // v = 154 would tune; v = 146 puts it on D#6 -5.25.
    pitchc()->setValue(150);
    action("tune")->trigger();
    QCOMPARE(m_window->pitch(), 146);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 D#6 \u22125 ct"));
    // Tune changes only the slider: no conversion, no sound.
    QVERIFY(m_sound.requests.isEmpty());
    QCOMPARE(m_window->suggestedName(), QString());
}

void TuneByNoteTest::tuneToOffersTheNotesWithinOneAndAHalfOctaves()
{
    // 451 Hz is note 69.4275: within 18 semitones lie notes 52 (E3) to 87 (D#6).
    const QString sharp = writeTone("sharp.wav", testTones::sine(451.0, 1.0, 44100), 44100, 16);
    loadAndDetect(sharp);
    auto *tuneTo = m_window->findChild<QMenu *>(QStringLiteral("tuneTo"));
    QVERIFY(tuneTo != nullptr);
    QVERIFY(tuneTo->isEnabled());
    const QList<QAction *> notes = tuneTo->actions();
    QCOMPARE(notes.size(), 36);
    QCOMPARE(notes.first()->text(), QStringLiteral("E3"));
    QCOMPARE(notes.last()->text(), QStringLiteral("D#6"));

    struct Case
    {
        const char *note;
        int v; // round(100 * (note - 69.4275) / 12)
        const char *readout;
    };
    const Case cases[] = {
        { "C4", -79, "\u2192 C4 \u22125 ct" }, // 42.75 - 948 = -905.25 cents: C4 -5.25.
        { "A4", -4, "\u2192 A4 \u22125 ct" },
        { "E3", -145, "\u2192 E3 +3 ct" }, // 42.75 - 1740 = -1697.25: E3 +2.75.
        { "D#6", 146, "\u2192 D#6 \u22125 ct" }, // 42.75 + 1752 = 1794.75: D#6 -5.25.
    };
    for (const Case &c : cases) {
        QAction *item = nullptr;
        for (QAction *note : notes)
            if (note->text() == QLatin1String(c.note))
                item = note;
        QVERIFY2(item != nullptr, c.note);
        item->trigger();
        QCOMPARE(m_window->pitch(), c.v);
        QCOMPARE(labelText("tunedNote"), QString::fromUtf8(c.readout));
    }
}

void TuneByNoteTest::noClearPitchOffersNoTuning()
{
    const QString noise = writeTone("noise.wav", testTones::whiteNoise(1.0, 22050, 0.3), 22050, 8);
    loadAndDetect(noise);
    QVERIFY(!m_window->detectedPitch()->pitched);
    QCOMPARE(labelText("masterNote"), QStringLiteral("Master: no clear pitch"));
    QCOMPARE(labelText("tunedNote"), QString());
    QVERIFY(!action("tune")->isEnabled());
    QVERIFY(!m_window->findChild<QMenu *>(QStringLiteral("tuneTo"))->isEnabled());
    pitchc()->setValue(20);
    QTest::keyClick(pitchc(), Qt::Key_T);
    QCOMPARE(m_window->pitch(), 20);
    QCOMPARE(labelText("tunedNote"), QString());
}

void TuneByNoteTest::aNewLoadReplacesTheDetection()
{
    const QString sharp = writeTone("sharp.wav", testTones::sine(451.0, 20.0, 44100), 44100, 16);
    const QString g3 = writeTone("g3.wav", testTones::sine(196.0, 1.0, 22050), 22050, 8);
    QSignalSpy detected(m_window.get(), &MainWindow::pitchDetected);
    m_window->fdrop(sharp);
    // The second load starts before the first detection can have answered.
    m_window->fdrop(g3);
    QCOMPARE(labelText("masterNote"), QStringLiteral("Master: \u2026"));
    // The second load stopped the first detection; an answer it had sent already is queued in
    // front of the second's, so it would be the first signal here had it not been dropped.
    QVERIFY(detected.wait(10000));
    QCOMPARE(detected.size(), 1);
    // 196 Hz: 69 + 12 * log2(196 / 440) = 54.9996, G3 -0.04 cents.
    QCOMPARE(labelText("masterNote"), QStringLiteral("Master: G3 +0 ct (196.0 Hz)"));
}

void TuneByNoteTest::sliderHasTheFocusSoTheShortcutsWork()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QTRY_COMPARE(QApplication::focusWidget(), pitchc());

    // After the name box had the focus, a load gives it back to the slider.
    auto *text1 = m_window->findChild<QLineEdit *>(QStringLiteral("Text1"));
    text1->setFocus();
    QTRY_VERIFY(text1->hasFocus());
    const QString sharp = writeTone("sharp.wav", testTones::sine(451.0, 1.0, 44100), 44100, 16);
    loadAndDetect(sharp);
    QTRY_COMPARE(QApplication::focusWidget(), pitchc());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_T);
    QCOMPARE(m_window->pitch(), -4);
    QCOMPARE(text1->text(), QStringLiteral("sharp.wav"));

    // In the name box, T is a letter of a name and tunes nothing.
    pitchc()->setValue(10);
    text1->setFocus();
    QTRY_VERIFY(text1->hasFocus());
    text1->clear();
    QTest::keyClicks(text1, QStringLiteral("tt"));
    QCOMPARE(text1->text(), QStringLiteral("tt"));
    QCOMPARE(m_window->pitch(), 10);
}

QTEST_MAIN(TuneByNoteTest)
#include "tune_by_note_test.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's tuning by note: the semitone readout and the shift typed there, the fine steps,
// the master's detected note, the note the shift gives, Tune and Tune to, and the keyboard focus
// that makes their shortcuts work. Masters are tones built in the test and written to a real disk;
// every expected note, cent and v comes from 69 + 12 * log2(hz / 440) and v = 100 * log2 of the
// ratio. Tune's landing is measured on the work file by the detector and, apart from it, by the
// peaks of the first two harmonics fitted on the sound's spectrum.

#include "analysis/notes.h"
#include "analysis/pitch_detector.h"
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
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <sndfile.h>
#include <vector>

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
    void typedShiftSetsTheSliderAndTheReadouts_data();
    void typedShiftSetsTheSliderAndTheReadouts();
    void fineStepsMoveByOneCent();
    void tuneToFitsASmallScreen();
    void tuneLandsWithinACentInTheWorkFile();

private:
    QString writeTone(const char *name, const testTones::Signal &signal, int sampleRate, int bits);
    QString labelText(const char *name) const
    {
        if (auto *edit = m_window->findChild<QLineEdit *>(QLatin1String(name)))
            return edit->text();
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

    // Tune: onto A4, the note nearest to what v = 0 gives, by the exact shift: -42.748 cents,
    // -42.7 to the tenth, which the slider shows as its nearest value, round(-42.7 / 12) = -4.
    QVERIFY(action("tune")->isEnabled());
    QTest::keyClick(pitchc(), Qt::Key_T);
    QCOMPARE(m_window->shift().tenths(), -427);
    QCOMPARE(m_window->pitch(), -4);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 A4 +0 ct"));
    QCOMPARE(labelText("semitones"), QStringLiteral("\u22120.427 st"));
    // From v = 50 (D#5 +42.75), onto D#5: 600 - 42.748 = 557.252 cents, v = 46.
    pitchc()->setValue(50);
    action("tune")->trigger();
    QCOMPARE(m_window->shift().tenths(), 5573);
    QCOMPARE(m_window->pitch(), 46);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 D#5 +0 ct"));
    // At the top of the range: 1800 + 42.75 cents lies nearest to D#6, 1757.3 cents up.
    pitchc()->setValue(150);
    action("tune")->trigger();
    QCOMPARE(m_window->shift().tenths(), 17573);
    QCOMPARE(m_window->pitch(), 146);
    QCOMPARE(labelText("tunedNote"), QStringLiteral("\u2192 D#6 +0 ct"));
    // Tune changes only the slider: no conversion, no sound.
    QVERIFY(m_sound.requests.isEmpty());
    QCOMPARE(m_window->suggestedName(), QString());
}

void TuneByNoteTest::tuneToOffersTheNotesWithinOneAndAHalfOctaves()
{
    // 451 Hz is note 69.4275: within 18 semitones lie notes 52 (E3) to 87 (D#6), in octaves 3 to
    // 6.
    const QString sharp = writeTone("sharp.wav", testTones::sine(451.0, 1.0, 44100), 44100, 16);
    loadAndDetect(sharp);
    auto *tuneTo = m_window->findChild<QMenu *>(QStringLiteral("tuneTo"));
    QVERIFY(tuneTo != nullptr);
    QVERIFY(tuneTo->isEnabled());
    const QList<QAction *> octaves = tuneTo->actions();
    QCOMPARE(octaves.size(), 4);
    QStringList notes;
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(octaves[k]->text(), tuneToOctaveText(3 + k));
        QVERIFY(octaves[k]->menu() != nullptr);
        for (const QAction *note : octaves[k]->menu()->actions())
            notes.append(note->text());
    }
    QCOMPARE(notes.size(), 36);
    QCOMPARE(notes.first(), QStringLiteral("E3"));
    QCOMPARE(notes.last(), QStringLiteral("D#6"));
    QCOMPARE(octaves[0]->menu()->actions().size(), 8);
    QCOMPARE(octaves[3]->menu()->actions().size(), 4);
    // The master's own note is marked.
    QVERIFY(notes.contains(QStringLiteral("A4") + tuneToMasterMark));

    struct Case
    {
        const char *note;
        int tenths; // 1000 * (note - 69.42748), to the nearest whole number
        int v; // round(tenths / 120)
        const char *readout;
    };
    const Case cases[] = {
        { "C4", -9427, -79, "\u2192 C4 +0 ct" },
        { "A4", -427, -4, "\u2192 A4 +0 ct" },
        { "E3", -17427, -145, "\u2192 E3 +0 ct" },
        { "D#6", 17573, 146, "\u2192 D#6 +0 ct" },
    };
    for (const Case &c : cases) {
        auto *item = m_window->findChild<QAction *>(QStringLiteral("tuneTo") + c.note);
        QVERIFY2(item != nullptr, c.note);
        item->trigger();
        QCOMPARE(m_window->shift().tenths(), c.tenths);
        QCOMPARE(m_window->pitch(), c.v);
        QCOMPARE(labelText("tunedNote"), QString::fromUtf8(c.readout));
        // The target is marked, and no other note.
        int checked = 0;
        for (const QAction *octave : octaves)
            for (const QAction *note : octave->menu()->actions())
                checked += note->isChecked() ? 1 : 0;
        QCOMPARE(checked, 1);
        QVERIFY(item->isChecked());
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

void TuneByNoteTest::typedShiftSetsTheSliderAndTheReadouts_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("tenths");
    QTest::addColumn<int>("v");
    QTest::addColumn<QString>("octaves");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<QString>("semitones");

    // A whole number of slider steps shows as the slider always did; any other shift exactly:
    // octaves = cents / 1200 to four decimals, percent = 100 * 2^(cents / 1200) - 100.
    QTest::newRow("semitones and cents, a slider value")
        << QStringLiteral("+3 st \u221212 ct") << 2880 << 24 << "0.24"
        << "+18.1" << QStringLiteral("+2.88 st");
    QTest::newRow("cents") << "-23 ct" << -230 << -2 << "-0.0192"
                           << "-1.3" << QStringLiteral("\u22120.230 st");
    QTest::newRow("semitones") << "-0.35 st" << -350 << -3 << "-0.0292"
                               << "-2.0" << QStringLiteral("\u22120.350 st");
    QTest::newRow("four hundred cents") << "+400 ct" << 4000 << 33 << "0.3333"
                                        << "+26.0"
                                        << "+4.000 st";
    QTest::newRow("a tenth") << "0.1 ct" << 1 << 0 << "0.0001"
                             << "+0.0"
                             << "+0.001 st";
}

void TuneByNoteTest::typedShiftSetsTheSliderAndTheReadouts()
{
    QFETCH(QString, typed);
    QFETCH(int, tenths);
    QFETCH(int, v);
    QFETCH(QString, octaves);
    QFETCH(QString, percent);
    QFETCH(QString, semitones);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    const QString tone = writeTone("tone.wav", testTones::sine(440.0, 0.2, 22050), 22050, 8);
    m_window->fdrop(tone);
    QVERIFY(m_window->hasMaster());
    auto *field = m_window->findChild<QLineEdit *>(QStringLiteral("semitones"));
    QVERIFY(field != nullptr);
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    // Typed whole: QTest types ASCII only, and the true minus sign is none.
    field->insert(typed);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(m_window->shift().tenths(), tenths);
    QCOMPARE(m_window->pitch(), v);
    QCOMPARE(labelText("Label1"), octaves);
    QCOMPARE(labelText("Label3"), percent);
    QCOMPARE(labelText("semitones"), semitones);
    // Return took the shift: it pressed no Change, and the keys are the slider's again.
    QVERIFY(m_sound.requests.isEmpty());
    QCOMPARE(m_window->suggestedName(), QString());
    QTRY_COMPARE(QApplication::focusWidget(), pitchc());

    // Text that is no shift changes nothing and is put back.
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("two cents"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(m_window->shift().tenths(), tenths);
    QCOMPARE(labelText("semitones"), semitones);

    // A slider move takes the shift back to the slider's own steps.
    pitchc()->setValue(v + 1);
    QCOMPARE(m_window->shift(), PitchShift::fromPitchValue(v + 1));
    QCOMPARE(labelText("Label1"), octaveReadout(v + 1, QLocale()));
}

void TuneByNoteTest::fineStepsMoveByOneCent()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QTRY_COMPARE(QApplication::focusWidget(), pitchc());
    // Shown in the Play menu, on keys that leave L, M and T alone.
    auto *play = m_window->findChild<QMenu *>(QStringLiteral("play"));
    QVERIFY(play != nullptr);
    QVERIFY(play->actions().contains(action("fineUp")));
    QVERIFY(play->actions().contains(action("fineDown")));
    QCOMPARE(action("fineUp")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Right));
    QCOMPARE(action("fineDown")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Left));

    struct Step
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int tenths; // after the key
        int v;
    };
    const Step steps[] = {
        { Qt::Key_Right, Qt::ControlModifier, 10, 0 },
        { Qt::Key_Right, Qt::ControlModifier, 20, 0 },
        { Qt::Key_Left, Qt::ControlModifier, 10, 0 },
        { Qt::Key_Left, Qt::ControlModifier, 0, 0 },
        { Qt::Key_Left, Qt::ControlModifier, -10, 0 },
        // The slider's own step goes from the value it shows, 12 cents at a time.
        { Qt::Key_Right, Qt::NoModifier, 120, 1 },
        { Qt::Key_Right, Qt::ControlModifier, 130, 1 },
    };
    for (const Step &step : steps) {
        QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
        QCOMPARE(m_window->shift().tenths(), step.tenths);
        QCOMPARE(m_window->pitch(), step.v);
    }
    QCOMPARE(labelText("semitones"), QStringLiteral("+0.130 st"));

    // In the name box Ctrl and the arrows move the cursor and leave the shift alone.
    auto *text1 = m_window->findChild<QLineEdit *>(QStringLiteral("Text1"));
    text1->setFocus();
    QTRY_VERIFY(text1->hasFocus());
    QTest::keyClick(text1, Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(m_window->shift().tenths(), 130);
}

void TuneByNoteTest::tuneToFitsASmallScreen()
{
    // 61.7 Hz (note 35) offers notes 17 to 53, in four octaves.
    const QString low = writeTone("low.wav", testTones::sine(61.7, 1.0, 22050), 22050, 16);
    loadAndDetect(low);
    auto *play = m_window->findChild<QMenu *>(QStringLiteral("play"));
    auto *tuneTo = m_window->findChild<QMenu *>(QStringLiteral("tuneTo"));
    QVERIFY(tuneTo->actions().size() >= 4);
    QList<QMenu *> menus { play, tuneTo };
    for (QAction *octave : tuneTo->actions())
        menus.append(octave->menu());
    for (QMenu *menu : menus) {
        QVERIFY(menu != nullptr);
        QVERIFY2(menu->sizeHint().height() <= 800,
            qPrintable(QStringLiteral("%1 is %2 pixels high")
                           .arg(menu->title())
                           .arg(menu->sizeHint().height())));
    }
}

namespace {

// The frequency of the strongest peak of `sound` within 60 cents of `near`: its spectrum under a
// Hann window, evaluated every cent, and a parabola through the top three points.
double peakFrequency(const std::vector<double> &sound, int sampleRate, double near)
{
    const std::size_t n = sound.size();
    std::vector<double> windowed(n);
    for (std::size_t j = 0; j < n; ++j)
        windowed[j] = sound[j] * 0.5 * (1 - std::cos(testTones::twoPi * double(j) / double(n - 1)));
    const auto magnitude = [&](double hz) {
        double re = 0;
        double im = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const double phase = testTones::twoPi * hz * double(j) / sampleRate;
            re += windowed[j] * std::cos(phase);
            im -= windowed[j] * std::sin(phase);
        }
        return std::hypot(re, im);
    };
    std::vector<double> levels;
    for (int cents = -60; cents <= 60; ++cents)
        levels.push_back(magnitude(near * std::exp2(cents / 1200.0)));
    std::size_t top = 1;
    for (std::size_t k = 1; k + 1 < levels.size(); ++k)
        if (levels[k] > levels[top])
            top = k;
    const double a = levels[top - 1];
    const double b = levels[top];
    const double c = levels[top + 1];
    const double offset = 0.5 * (a - c) / (a - 2 * b + c);
    return near * std::exp2((double(top) - 60 + offset) / 1200.0);
}

// The sound at `path`, its channels mixed, in -1..1.
std::vector<double> readMono(const QString &path, int &sampleRate)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<double> mono(static_cast<std::size_t>(info.frames));
    for (std::size_t j = 0; j < mono.size(); ++j) {
        for (int c = 0; c < info.channels; ++c)
            mono[j] += frames[j * std::size_t(info.channels) + std::size_t(c)] / info.channels;
    }
    sampleRate = info.samplerate;
    return mono;
}

} // namespace

void TuneByNoteTest::tuneLandsWithinACentInTheWorkFile()
{
    // Tones of three harmonics at random detunes of up to 45 cents from notes across the range,
    // 8-bit masters (a fine shift converts them by the tape rule in double precision) and 16-bit
    // ones. Tune, then Change: the work file lies within 1 cent of the note by the detector and
    // within 2 by the fitted peaks of its first two harmonics.
    struct Case
    {
        int note;
        int sampleRate;
        int bits;
    };
    const Case cases[] = {
        { 45, 44100, 16 },
        { 50, 22050, 8 },
        { 57, 44100, 8 },
        { 60, 22050, 16 },
        { 64, 44100, 16 },
        { 69, 22050, 8 },
        { 74, 44100, 8 },
        { 79, 44100, 16 },
    };
    std::uint32_t state = 2027;
    for (const Case &c : cases) {
        state = state * 1664525u + 1013904223u;
        const double detune = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 90.0;
        const double hz = analysis::noteFrequency(c.note + detune / 100.0);
        const QString name = QStringLiteral("note %1 %2 ct, %3-bit at %4 Hz")
                                 .arg(c.note)
                                 .arg(detune, 0, 'f', 2)
                                 .arg(c.bits)
                                 .arg(c.sampleRate);
        const QString path = writeTone(qPrintable(QStringLiteral("tone%1.wav").arg(c.note)),
            testTones::harmonics(hz, { 0.5, 0.25, 0.12 }, 1.5, c.sampleRate), c.sampleRate, c.bits);
        loadAndDetect(path);
        QVERIFY2(m_window->detectedPitch()->pitched, qPrintable(name));
        m_window->setShift(PitchShift());
        action("tune")->trigger();
        auto *change = m_window->findChild<QPushButton *>(QStringLiteral("Command1"));
        QSignalSpy changed(m_window.get(), &MainWindow::changeFinished);
        QTest::mouseClick(change, Qt::LeftButton);
        QTRY_COMPARE(changed.size(), 1);
        QVERIFY2(m_window->session().hasWorkFile(), qPrintable(name));

        const auto detected = analysis::detectFilePitch(m_window->workFile().toStdString());
        QVERIFY2(detected && detected.value().pitched, qPrintable(name));
        const double byDetector =
            1200.0 * std::log2(detected.value().hz / analysis::noteFrequency(c.note));
        QVERIFY2(std::fabs(byDetector) <= 1.0,
            qPrintable(name + QStringLiteral(": %1 ct by the detector").arg(byDetector)));

        int rate = 0;
        const std::vector<double> result = readMono(m_window->workFile(), rate);
        QVERIFY(!result.empty());
        const double target = analysis::noteFrequency(c.note);
        const double first = peakFrequency(result, rate, target);
        const double second = peakFrequency(result, rate, 2 * target) / 2;
        const double byPeaks = 1200.0 * std::log2(std::sqrt(first * second) / target);
        QVERIFY2(std::fabs(byPeaks) <= 2.0,
            qPrintable(name + QStringLiteral(": %1 ct by the peaks").arg(byPeaks)));
        qInfo("%s: Tune set %+.1f ct; the work file lies %+.2f ct (detector) and %+.2f ct "
              "(peaks) from the note",
            qPrintable(name), m_window->shift().cents(), byDetector, byPeaks);
    }
}

QTEST_MAIN(TuneByNoteTest)
#include "tune_by_note_test.moc"

// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.h"
#include "fakes.h"
#include "helpers/sound_service.h"
#include "tests/common/wav_builder_qt.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFocusFrame>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Checks the main window's keyboard behaviour and accessibility: shortcuts, menu keys, tab order,
// the focus frame round the pitch slider, and the names and tooltips given to screen readers. The
// window is built on fake sound, dialog and message services, and every request it makes is
// recorded. init builds a fresh temporary folder and window before each test slot, and cleanup
// tears them down. Each `_data` slot feeds rows to the slot of the same name. asked() flattens the
// fakes' records into comparable lines. firstText is the text the name box must still hold after
// keys that should type nothing.
const QString firstText = QStringLiteral("Drop Master Wavfile");

} // namespace

class KeyboardHintsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keys_data();
    void keys();
    void menusShowTheirKeys();
    void tabOrder_data();
    void tabOrder();
    void focusFrameAroundTheSlider();
    void namesAndTooltips_data();
    void namesAndTooltips();

private:
    QWidget *control(const char *name) const
    {
        auto *found = m_window->findChild<QWidget *>(QLatin1String(name));
        // QVERIFY2 returns from the enclosing function on failure, which needs a void function, so
        // it runs inside an immediately called lambda; control still returns `found`, null on
        // failure, with the failure recorded.
        [&] { QVERIFY2(found != nullptr, name); }();
        return found;
    }
    // Key clicks reach the focused widget only once the window is active, so the window is shown,
    // activated and then waited for.
    void showActive()
    {
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }
    // Drops a freshly written voice.wav into the window as a master; the test stops through
    // QVERIFY if the write fails or no master results.
    void loadMaster()
    {
        const QString master = QDir(m_dir->path()).filePath(QStringLiteral("voice.wav"));
        QVERIFY(writeFile(master, masterBytes(60, 5)));
        m_window->fdrop(master);
        QVERIFY(m_window->hasMaster());
    }
    // What the window asked of its services, in order, as short lines; the work folder is "WORK"
    // and the master's folder "MASTERS".
    QStringList asked() const
    {
        QStringList lines;
        for (const QString &preset : m_dialog.presets)
            lines.append(QStringLiteral("dialog: ") + preset);
        for (const ShownMessage &message : m_messages.messages)
            lines.append(QStringLiteral("message: ") + message.text);
        for (const SoundRequest &request : m_sound.requests)
            lines.append(QStringLiteral("sound: ") + request.path);
        // The work folder is replaced before the temporary folder, so that a work path inside that
        // folder becomes WORK and not MASTERS/….
        lines.replaceInStrings(m_window->workFolder(), QStringLiteral("WORK"));
        lines.replaceInStrings(m_dir->path(), QStringLiteral("MASTERS"));
        return lines;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeSoundService m_sound;
    FakeMessageBox m_messages;
    FakeCommonDialog m_dialog;
    // Declared after the fakes, so that destruction in reverse order ends the window before the
    // services it was built with.
    std::unique_ptr<MainWindow> m_window;
};

void KeyboardHintsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("app")));
    // One test object serves every slot, so the fakes' records and queued answers from the
    // previous slot are dropped here.
    m_sound.requests.clear();
    m_messages.messages.clear();
    m_dialog.presets.clear();
    m_dialog.answers.clear();
    // The app folder is passed with a trailing slash; only the app folder is created, and the data
    // folder is left to the window.
    m_window = std::make_unique<MainWindow>(MainWindowServices { m_sound, m_dialog, m_messages },
        root.filePath(QStringLiteral("app")) + QLatin1Char('/'),
        root.filePath(QStringLiteral("data")));
}

void KeyboardHintsTest::cleanup()
{
    // The window is reset before the temporary folder, so its files are deleted only after the
    // window is gone.
    m_window.reset();
    m_dir.reset();
}

void KeyboardHintsTest::keys_data()
{
    QTest::addColumn<QKeyCombination>("key");
    // The control that has the keyboard focus when the key is pressed.
    QTest::addColumn<QString>("focus");
    // 0: nothing loaded; 1: a master loaded; 2: a master loaded and converted by Change, so that
    // there is a work file to save.
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("expected");

    const QString stop = QStringLiteral("sound: ") + helpers::stopRequestPath;
    const QString play = QStringLiteral("sound: WORK/vorpel.wav");
    const QString text1 = QStringLiteral("Text1");
    // Every dialog answer is a cancel, so a save ends at its dialog.
    QTest::newRow("Ctrl+O opens") << QKeyCombination(Qt::CTRL, Qt::Key_O) << text1 << 0
                                  << QStringList { QStringLiteral("dialog: ") };
    // With no queued answers the dialog is cancelled, so the expected line is only the path the
    // save dialog was preset with.
    QTest::newRow("Ctrl+Shift+S saves as") << QKeyCombination(Qt::CTRL | Qt::SHIFT,
        Qt::Key_S) << text1 << 2 << QStringList { QStringLiteral("dialog: MASTERS/0_voice.wav") };
    QTest::newRow("Ctrl+S saves") << QKeyCombination(Qt::CTRL, Qt::Key_S) << text1 << 2
                                  << QStringList { QStringLiteral("dialog: 0_voice.wav") };
    // State 0 has no work file, so Ctrl+S must ask nothing at all.
    QTest::newRow("Ctrl+S with SAVE disabled")
        << QKeyCombination(Qt::CTRL, Qt::Key_S) << text1 << 0 << QStringList {};
    QTest::newRow("F1 is Attention") << QKeyCombination(Qt::Key_F1) << text1 << 0
                                     << QStringList { QStringLiteral("message: ") + attentionText };
    QTest::newRow("Escape stops") << QKeyCombination(Qt::Key_Escape) << text1 << 0
                                  << QStringList { stop };
    QTest::newRow("Return changes")
        << QKeyCombination(Qt::Key_Return) << text1 << 1 << QStringList { stop, play };
    QTest::newRow("Enter changes")
        << QKeyCombination(Qt::Key_Enter) << text1 << 1 << QStringList { stop, play };
    QTest::newRow("keypad Enter on the slider changes") << QKeyCombination(Qt::KeypadModifier,
        Qt::Key_Enter) << QStringLiteral("pitchc") << 1 << QStringList { stop, play };
    QTest::newRow("Return with Change disabled")
        << QKeyCombination(Qt::Key_Return) << text1 << 0 << QStringList {};
    // With STOP focused, Return presses STOP instead of Change, so only the stop request appears
    // and there is no play request.
    QTest::newRow("Return on a focused STOP presses STOP") << QKeyCombination(
        Qt::Key_Return) << QStringLiteral("Command2") << 1 << QStringList { stop };
}

// Each key does its command, whatever control has the focus, and types nothing into the name box.
void KeyboardHintsTest::keys()
{
    QFETCH(QKeyCombination, key);
    QFETCH(QString, focus);
    QFETCH(int, state);
    QFETCH(QStringList, expected);

    showActive();
    if (state >= 1)
        loadMaster();
    // State 2 runs Change by mouse to create the work file, then clears the sound requests, so
    // that only the key's own requests are compared.
    if (state == 2) {
        QTest::mouseClick(control("Command1"), Qt::LeftButton);
        QVERIFY(QFileInfo::exists(m_window->workFile()));
        m_sound.requests.clear();
    }
    const QString nameBefore = m_window->text1();
    // Row focus names are plain ASCII object names, so the Latin-1 conversion keeps them as they
    // are.
    QWidget *focused = control(focus.toLatin1().constData());
    focused->setFocus();
    // Focus changes can land only after events are processed, so the comparison is retried until
    // it holds.
    QTRY_COMPARE(QApplication::focusWidget(), focused);

    QTest::keyClick(focused, key.key(), key.keyboardModifiers());
    QCOMPARE(asked(), expected);
    // An unchanged name box shows the key was taken as a shortcut and was not typed as text.
    QCOMPARE(m_window->text1(), nameBefore);
    QVERIFY(m_window->isVisible());
}

// Alt+F opens the File menu rather than typing into the name box; Ctrl+Q ends the program.
void KeyboardHintsTest::menusShowTheirKeys()
{
    const auto action = [this](const char *name) {
        return m_window->findChild<QAction *>(QLatin1String(name));
    };
    // The actions are looked up by object name; a missing one yields null and the call on it would
    // crash, so these names must match the window.
    QCOMPARE(action("opn")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    QCOMPARE(action("sva")->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    QCOMPARE(action("att")->shortcut(), QKeySequence(Qt::Key_F1));

    showActive();
    QLineEdit *text1 = m_window->findChild<QLineEdit *>(QStringLiteral("Text1"));
    text1->setFocus();
    QTRY_VERIFY(text1->hasFocus());
    auto *fl = m_window->findChild<QMenu *>(QStringLiteral("fl"));
    // Alt+F is sent to the focused name box; the File menu must open and the box's text must stay
    // firstText.
    QTest::keyClick(text1, Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(fl->isVisible());
    QCOMPARE(m_window->text1(), firstText);
    // Escape closes the menu without any sound request, which is checked just below.
    QTest::keyClick(fl, Qt::Key_Escape);
    QTRY_VERIFY(!fl->isVisible());
    QVERIFY(m_sound.requests.isEmpty());

    text1->setFocus();
    // Ctrl+Q closes the window, so the test waits until the window is no longer visible.
    QTest::keyClick(text1, Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!m_window->isVisible());
    QCOMPARE(m_window->text1(), firstText);
}

void KeyboardHintsTest::tabOrder_data()
{
    QTest::addColumn<bool>("withMaster");
    QTest::addColumn<QStringList>("visited");

    // Disabled buttons take no focus and are passed over.
    QTest::newRow("with a master") << true
                                   << QStringList { "pitchc", "semitones", "Command1", "Command4",
                                          "Command2", "Command3", "Text1" };
    QTest::newRow("before any master")
        << false << QStringList { "pitchc", "semitones", "Command2", "Command3", "Text1" };
}

void KeyboardHintsTest::tabOrder()
{
    QFETCH(bool, withMaster);
    QFETCH(QStringList, visited);

    showActive();
    if (withMaster)
        loadMaster();
    control("Text1")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), control("Text1"));
    QStringList order;
    // One Tab per expected entry, starting from Text1. The first Tab therefore wraps round to
    // pitchc, and the last one lands back on Text1.
    for (qsizetype i = 0; i < visited.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(order, visited);
}

// With the focus the slider has a frame around it that is not there without: the pixels around
// the slider change.
void KeyboardHintsTest::focusFrameAroundTheSlider()
{
    showActive();
    QWidget *pitchc = control("pitchc");
    QWidget *client = pitchc->parentWidget();
    // geometry() is in the parent's coordinates, so grabbing this rectangle from the parent takes
    // a 3-pixel border all round the slider, where the frame is drawn.
    const QRect around = pitchc->geometry().adjusted(-3, -3, 3, 3);
    control("Text1")->setFocus();
    QTRY_VERIFY(control("Text1")->hasFocus());
    // Baseline pixels taken while another control has the focus and no frame is shown.
    const QImage without = client->grab(around).toImage();

    pitchc->setFocus();
    QTRY_VERIFY(pitchc->hasFocus());
    auto *frame = client->findChild<QFocusFrame *>();
    QVERIFY(frame != nullptr);
    QTRY_VERIFY(frame->isVisible());
    QCOMPARE(frame->widget(), pitchc);
    QVERIFY(frame->geometry().contains(pitchc->geometry()));
    // The frame must be strictly larger than the slider, or it would hide inside the slider's own
    // pixels.
    QVERIFY(frame->geometry() != pitchc->geometry());
    const QImage with = client->grab(around).toImage();
    QVERIFY(with != without);

    control("Text1")->setFocus();
    QTRY_VERIFY(!frame->isVisible());
    // Once the focus leaves the slider, the border pixels must return exactly to the baseline.
    QCOMPARE(client->grab(around).toImage(), without);
}

void KeyboardHintsTest::namesAndTooltips_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("accessibleName");
    QTest::addColumn<QString>("toolTip");

    // A tooltip is given exactly where the wording is fixed; elsewhere any short one will do.
    QTest::newRow("name box") << "Text1"
                              << "Master name" << QString();
    QTest::newRow("slider") << "pitchc"
                            << "Pitch" << QString();
    QTest::newRow("Change") << "Command1"
                            << "Change"
                            << "Convert at this pitch and play (Enter)";
    QTest::newRow("SAVE") << "Command4"
                          << "SAVE" << QString();
    QTest::newRow("STOP") << "Command2"
                          << "STOP" << QString();
    QTest::newRow("END") << "Command3"
                         << "END" << QString();
}

// Screen readers announce the name and then the tooltip, which Qt gives as the description when
// the control has no description of its own.
void KeyboardHintsTest::namesAndTooltips()
{
    QFETCH(QString, name);
    QFETCH(QString, accessibleName);
    QFETCH(QString, toolTip);

    QWidget *widget = control(name.toLatin1().constData());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible != nullptr);
    QCOMPARE(accessible->text(QAccessible::Name), accessibleName);
    // For push buttons, the accessible name must equal the visible label.
    if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(accessibleName, button->text());
    // With no description of its own, the widget's tooltip becomes its accessible description,
    // which is checked at the end.
    QVERIFY(widget->accessibleDescription().isEmpty());
    QVERIFY(!widget->toolTip().isEmpty());
    // The tooltip is printed with the failure so that an overlong one can be seen.
    QVERIFY2(widget->toolTip().size() <= 80, qPrintable(widget->toolTip()));
    if (!toolTip.isEmpty())
        QCOMPARE(widget->toolTip(), toolTip);
    QCOMPARE(accessible->text(QAccessible::Description), widget->toolTip());
}

QTEST_MAIN(KeyboardHintsTest)
#include "keyboard_hints_test.moc"

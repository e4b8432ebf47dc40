// SPDX-License-Identifier: GPL-3.0-or-later
#include "keyboard_hints.h"

#include <QAction>
#include <QEvent>
#include <QFocusFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QWidget>

#include <iterator>

namespace {

// Shows a focus frame around a control while it has the keyboard focus: the control draws none of
// its own.
class FocusFrameKeeper : public QObject
{
public:
    // The keeper is a child of `control`, so it is deleted with it; the frame is a child of the
    // control's parent rather than of the control, so it can draw around the control's outside
    // edge. The frame's object name is the control's with "FocusFrame" appended.
    explicit FocusFrameKeeper(QWidget *control)
        : QObject(control)
        , m_frame(new QFocusFrame(control->parentWidget()))
    {
        m_frame->setObjectName(control->objectName() + QStringLiteral("FocusFrame"));
        // Stays hidden until the control first takes the focus.
        m_frame->hide();
        control->installEventFilter(this);
    }

protected:
    // Moves the frame onto the watched control when the focus comes in and takes it off when the
    // focus goes out. Returning false lets the control handle its own focus events as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            m_frame->setWidget(static_cast<QWidget *>(watched));
        else if (event->type() == QEvent::FocusOut)
            m_frame->setWidget(nullptr);
        return false;
    }

private:
    QFocusFrame *m_frame;
};

// Each menu action gets its shortcut and tooltip from one table. About gets an empty key sequence,
// which leaves it with no shortcut.
void addActionKeys(const Form1Parts &parts)
{
    const struct
    {
        QAction *action;
        QKeySequence key;
        const char *toolTip;
    } actions[] = {
        { parts.opn, QKeySequence(Qt::CTRL | Qt::Key_O), "Open a master WAV file (Ctrl+O)" },
        { parts.sva, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
            "Save the converted sound under a name of your choice (Ctrl+Shift+S)" },
        { parts.att, QKeySequence(Qt::Key_F1), "Which sounds the program reads (F1)" },
        { parts.abt, QKeySequence(), "About the program" },
    };
    for (const auto &hints : actions) {
        hints.action->setShortcut(hints.key);
        hints.action->setToolTip(QString::fromUtf8(hints.toolTip));
    }
    // Menus hide their items' tooltips unless told otherwise, so this is needed for the hints
    // above to show in fl.
    parts.fl->setToolTipsVisible(true);
}

// Each button's shortcut is a child of that button, so it is deleted with it. It clicks the button
// only while the button is enabled.
void addButtonKeys(QMainWindow &form1, const Form1Parts &parts)
{
    const struct
    {
        QPushButton *button;
        QKeyCombination key;
    } buttonKeys[] = {
        { parts.command4, QKeyCombination(Qt::CTRL, Qt::Key_S) },
        { parts.command3, QKeyCombination(Qt::CTRL, Qt::Key_Q) },
        { parts.command2, QKeyCombination(Qt::NoModifier, Qt::Key_Escape) },
    };
    for (const auto &keys : buttonKeys) {
        QPushButton *button = keys.button;
        auto *shortcut = new QShortcut(QKeySequence(keys.key), button);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
    }

    // Return and Enter press the focused button, as they do in a dialog; otherwise Change.
    QPushButton *change = parts.command1;
    // Owned by the window: a shortcut whose widget is disabled does not fire.
    auto *enter = new QShortcut(&form1);
    enter->setKeys({ QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
        QKeySequence(Qt::KeypadModifier | Qt::Key_Enter) });
    QMainWindow *window = &form1;
    // qobject_cast gives null when the focus is on something other than a push button, such as
    // Text1 or the pitch slider. Then Change is clicked instead. Example: with STOP focused,
    // Return clicks STOP; with the slider focused, it clicks Change.
    QObject::connect(enter, &QShortcut::activated, window, [window, change] {
        auto *focused = qobject_cast<QPushButton *>(window->focusWidget());
        QPushButton *target = focused != nullptr ? focused : change;
        if (target->isEnabled())
            target->click();
    });
}

} // namespace

// Sets the menu keys first, then the button keys, then the names and tooltips, then the Tab order
// and the slider's focus frame.
void addKeyboardHints(QMainWindow &form1, const Form1Parts &parts)
{
    addActionKeys(parts);
    addButtonKeys(form1, parts);

    const struct
    {
        QWidget *control;
        // Empty to keep the name Qt gives the control (a label's text).
        const char *accessibleName;
        const char *toolTip;
    } controlHints[] = {
        { parts.text1, "Master name",
            "The master sound: drop a WAV file here, or double-click to open one" },
        { parts.pitchc, "Pitch", "Pitch in octaves: left lowers it, right raises it" },
        { parts.command1, "Change", "Convert at this pitch and play (Enter)" },
        { parts.command4, "SAVE", "Save the converted sound and show its folder (Ctrl+S)" },
        { parts.command2, "STOP", "Stop playing (Esc)" },
        { parts.command3, "END", "End the program (Ctrl+Q)" },
        { parts.label2, "", "Pitch in octaves" },
        { parts.label1, "", "Pitch in octaves" },
        { parts.label3, "", "Playback rate change in percent" },
        { parts.label4, "", "Playback rate change in percent" },
    };
    for (const auto &hints : controlHints) {
        if (*hints.accessibleName != '\0')
            hints.control->setAccessibleName(QString::fromUtf8(hints.accessibleName));
        // Every entry gets its tooltip, including the labels whose accessible name is left alone.
        hints.control->setToolTip(QString::fromUtf8(hints.toolTip));
    }

    // The Tab order, first to last.
    QWidget *const tabOrder[] = { parts.text1, parts.pitchc, parts.command1, parts.command4,
        parts.command2, parts.command3 };
    // Links each control to the next one, so the six controls take five calls: Text1 to pitchc,
    // pitchc to Change, and so on to END.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // Not leaked: the keeper's QObject parent is pitchc, which deletes it.
    new FocusFrameKeeper(parts.pitchc);
}

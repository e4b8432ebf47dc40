// SPDX-License-Identifier: GPL-3.0-or-later
#include "keyboard_hints.h"

#include <QAction>
#include <QEvent>
#include <QFocusFrame>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>

namespace {

struct ControlHints
{
    const char *name;
    // Empty to keep the name Qt gives the control (a label's text).
    const char *accessibleName;
    const char *toolTip;
};

constexpr ControlHints controlHints[] = {
    { "Text1", "Master name",
        "The master sound: drop a WAV file here, or double-click to open one" },
    { "pitchc", "Pitch", "Pitch in octaves: left lowers it, right raises it" },
    { "Command1", "Change", "Convert at this pitch and play (Enter)" },
    { "Command4", "SAVE", "Save the converted sound and show its folder (Ctrl+S)" },
    { "Command2", "STOP", "Stop playing (Esc)" },
    { "Command3", "END", "End the program (Ctrl+Q)" },
    { "Label2", "", "Pitch in octaves" },
    { "Label1", "", "Pitch in octaves" },
    { "Label3", "", "Playback rate change in percent" },
    { "Label4", "", "Playback rate change in percent" },
};

// The Tab order, first to last.
constexpr const char *tabOrder[] = { "Text1", "pitchc", "Command1", "Command4", "Command2",
    "Command3" };

// A button's shortcut: the keys and the button they click.
struct ButtonKeys
{
    const char *name;
    QKeyCombination key;
};

constexpr ButtonKeys buttonKeys[] = {
    { "Command4", QKeyCombination(Qt::CTRL, Qt::Key_S) },
    { "Command3", QKeyCombination(Qt::CTRL, Qt::Key_Q) },
    { "Command2", QKeyCombination(Qt::NoModifier, Qt::Key_Escape) },
};

// Shows a focus frame around a control while it has the keyboard focus: the control draws none of
// its own.
class FocusFrameKeeper : public QObject
{
public:
    explicit FocusFrameKeeper(QWidget *control)
        : QObject(control)
        , m_frame(new QFocusFrame(control->parentWidget()))
    {
        m_frame->setObjectName(control->objectName() + QStringLiteral("FocusFrame"));
        m_frame->hide();
        control->installEventFilter(this);
    }

protected:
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

template <typename T> T *child(QMainWindow &form1, const char *name)
{
    T *found = form1.findChild<T *>(QLatin1String(name));
    Q_ASSERT_X(found != nullptr, "addKeyboardHints", name);
    return found;
}

void addActionKeys(QMainWindow &form1)
{
    const struct
    {
        const char *name;
        QKeySequence key;
        const char *toolTip;
    } actions[] = {
        { "opn", QKeySequence(Qt::CTRL | Qt::Key_O), "Open a master WAV file (Ctrl+O)" },
        { "sva", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
            "Save the converted sound under a name of your choice (Ctrl+Shift+S)" },
        { "att", QKeySequence(Qt::Key_F1), "Which sounds the program reads (F1)" },
        { "abt", QKeySequence(), "About the program" },
    };
    for (const auto &hints : actions) {
        auto *action = child<QAction>(form1, hints.name);
        if (action == nullptr)
            continue;
        action->setShortcut(hints.key);
        action->setToolTip(QString::fromUtf8(hints.toolTip));
    }
    if (auto *fl = child<QMenu>(form1, "fl"))
        fl->setToolTipsVisible(true);
}

void addButtonKeys(QMainWindow &form1)
{
    for (const ButtonKeys &keys : buttonKeys) {
        auto *button = child<QPushButton>(form1, keys.name);
        if (button == nullptr)
            continue;
        auto *shortcut = new QShortcut(QKeySequence(keys.key), button);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
    }

    // Return and Enter press the focused button, as they do in a dialog; otherwise Change.
    auto *change = child<QPushButton>(form1, "Command1");
    if (change == nullptr)
        return;
    // Owned by the window: a shortcut whose widget is disabled does not fire.
    auto *enter = new QShortcut(&form1);
    enter->setKeys({ QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
        QKeySequence(Qt::KeypadModifier | Qt::Key_Enter) });
    QMainWindow *window = &form1;
    QObject::connect(enter, &QShortcut::activated, window, [window, change] {
        auto *focused = qobject_cast<QPushButton *>(window->focusWidget());
        QPushButton *target = focused != nullptr ? focused : change;
        if (target->isEnabled())
            target->click();
    });
}

} // namespace

void addKeyboardHints(QMainWindow &form1)
{
    addActionKeys(form1);
    addButtonKeys(form1);

    for (const ControlHints &hints : controlHints) {
        auto *control = child<QWidget>(form1, hints.name);
        if (control == nullptr)
            continue;
        if (*hints.accessibleName != '\0')
            control->setAccessibleName(QString::fromUtf8(hints.accessibleName));
        control->setToolTip(QString::fromUtf8(hints.toolTip));
    }

    QWidget *previous = nullptr;
    for (const char *name : tabOrder) {
        auto *control = child<QWidget>(form1, name);
        if (control == nullptr)
            continue;
        if (previous != nullptr)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }

    if (auto *pitchc = child<QWidget>(form1, "pitchc"))
        new FocusFrameKeeper(pitchc);
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The main window's keyboard and hints: shortcuts for the commands (shown in the File menu beside
// its items), the order in which Tab visits the controls, a focus frame around the pitch slider,
// short tooltips, and the names screen readers announce.

class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QPushButton;
class QScrollBar;

// The parts of the main window that get keys and hints.
struct Form1Parts
{
    QLineEdit *text1 = nullptr;
    QScrollBar *pitchc = nullptr;
    QPushButton *command1 = nullptr; // Change
    QPushButton *command2 = nullptr; // STOP
    QPushButton *command3 = nullptr; // END
    QPushButton *command4 = nullptr; // SAVE
    QLabel *label1 = nullptr;
    QLabel *label2 = nullptr;
    QLabel *label3 = nullptr;
    QLabel *label4 = nullptr;
    QMenu *fl = nullptr;
    QAction *opn = nullptr;
    QAction *sva = nullptr;
    QAction *att = nullptr;
    QAction *abt = nullptr;
};

// Adds the keyboard and hints to `form1`, the main window with its controls and menu built, whose
// parts `parts` are:
//   Ctrl+O Open, Ctrl+Shift+S Save as, F1 Attention (menu items);
//   Ctrl+S SAVE, Ctrl+Q END, Escape STOP, Return or Enter Change when enabled, or the focused
//   button when a button has the focus (buttons);
//   Tab order Text1, pitchc, Change, SAVE, STOP, END (the window puts its semitone readout after
//   pitchc);
//   accessible names: each button its caption, Text1 "Master name", pitchc "Pitch"; tooltips on
//   every control and no accessible descriptions, so screen readers read the tooltips.
void addKeyboardHints(QMainWindow &form1, const Form1Parts &parts);

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The main window's keyboard and hints: shortcuts for the commands (shown in the File menu beside
// its items), the order in which Tab visits the controls, a focus frame around the pitch slider,
// short tooltips, and the names screen readers announce.

class QMainWindow;

// Adds the keyboard and hints to `form1`, the main window with its controls and menu built (found
// by their object names: Text1, pitchc, Command1..4, Label1..4, fl, opn, sva, att, abt):
//   Ctrl+O Open, Ctrl+Shift+S Save as, F1 Attention (menu items);
//   Ctrl+S SAVE, Ctrl+Q END, Escape STOP, Return or Enter Change when enabled, or the focused
//   button when a button has the focus (buttons);
//   Tab order Text1, pitchc, Change, SAVE, STOP, END;
//   accessible names: each button its caption, Text1 "Master name", pitchc "Pitch"; tooltips on
//   every control and no accessible descriptions, so screen readers read the tooltips.
void addKeyboardHints(QMainWindow &form1);

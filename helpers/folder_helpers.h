// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QWidget;

namespace helpers {

// Folder and shell helpers. The texts stand in for answers the program once got in a 256-character
// buffer, so none is longer than 255 characters, and the empty text means the system gave nothing.

// The longest text a helper answer holds: a 256-character buffer less its terminating zero.
constexpr int helperTextCapacity = 255;

// The folder that holds the running program, always ending in "/". Needs a QCoreApplication.
QString apppath();

// The rule apppath applies: reportedFolder with "/" appended unless it already ends in "/" (the
// system reports a folder without a trailing separator except for a root such as "/").
QString withTrailingSeparator(const QString &reportedFolder);

// The system's shared-data folder, "/usr/share".
QString windir();

// The system library folder, "/usr/lib".
QString sysdir();

// The login name of the effective user, or the empty text when the user database has no entry.
QString usrname();

// text cut to helperTextCapacity characters, never splitting a character stored as two halves.
QString cutToHelperCapacity(const QString &text);

// Asks the desktop to open target (a file or folder path) with its default action: for a folder, a
// file manager on it. The path travels as a file URL, never through a shell command line, so no
// character in it can run anything. window is the requesting window; the desktop request has no
// owner, so it is not used. Whether the desktop managed is not reported.
void shopen(QWidget *window, const QString &target);

} // namespace helpers

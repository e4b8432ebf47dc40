// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The start-up routine. Main lets one instance run: a second start hands its file to the running
// instance and ends. The running instance builds the main window (whose load step makes the work
// folder), takes the work folder for itself and removes the work file an earlier run left there,
// fixes the settings file's path from the program's folder and the main window's caption, brings
// the main window up behind the splash window, names any recovery file a save in place cut short
// by a kill left (engine::findRecoveries) and loads the file it was started with. Files that
// later starts hand over are loaded one after another, with one message for those refused.

#include "main_window.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace helpers {
class InstanceLock;
} // namespace helpers

struct StartUp
{
    MainWindowServices services;
    // The lock in the user's private runtime folder that decides which start runs, held by the
    // running instance for its whole life; none when there is no private runtime folder, and then
    // only the work folder's lock keeps a second start out.
    helpers::InstanceLock *lock;
    // The program's folder with a trailing "/", as apppath gives it.
    QString applicationFolder;
    // The user's data folder, for the work folder when the program's folder is read-only.
    QString userDataFolder;
    // The socket through which later starts reach the running instance (see
    // helpers::instanceChannelPath()); empty for none.
    QString channelPath = {};
    // The file the program was started with, as given (relative to the working folder or
    // absolute); empty for none. It is loaded as a dropped file is.
    QString file = {};
};

// What a start came to.
struct Instance
{
    // The lock file in the work folder, held while the window lives (declared first, so that it
    // goes after the window).
    std::unique_ptr<helpers::InstanceLock> workFolderLock;
    // The shown main window, none when this start ends at once.
    std::unique_ptr<MainWindow> form1;
    // The program's exit status when it ends at once: 0 when its request went to the running
    // instance, 1 when it could not run.
    int exitCode = 0;
};

// The lock file that a running instance holds in its work folder, so that no other start of the
// program, from another session or another copy, writes the same work file.
inline const QString workFolderLockName = QStringLiteral(".tonvare.lock");

// What a start says, in a message box and on stderr, when it cannot run: another instance holds
// the work folder %1.
inline const QString workFolderInUseText =
    QStringLiteral("Tonvare cannot start: its work folder \"%1\" is in use by another Tonvare "
                   "(in another session, or another copy of the program). End that one first.");
// What a second start says on stderr when the running instance did not take its file %1 in time
// (helpers::handOverTimeout). A running instance that was only busy may still read the request
// later, so the text does not claim the file is lost.
inline const QString fileNotTakenText =
    QStringLiteral("Tonvare is already running but did not take \"%1\" in time; if it does not "
                   "open there, try again once Tonvare is free.");
// The same, when the second start had no file and only asked the window to come forward.
inline const QString requestNotTakenText =
    QStringLiteral("Tonvare is already running but did not answer in time.");
// One message for %1 files handed over together and refused (more than one); %2 is the reason
// given for the last of them.
inline const QString filesRefusedText =
    QStringLiteral("%1 files handed to this window were refused. The last: %2");

// The first file name among the program's arguments (without the program's own name), made
// absolute against the working folder; empty when there is none. Later arguments are ignored, as a
// drop of several files takes the first.
QString startFile(const QStringList &arguments);

// Brings `window` forward: un-minimised, raised over the other windows and active.
void bringForward(QWidget *window);

// The settings file's path: the program's folder (with its trailing "/") followed by the main
// window's caption and ".INI".
QString settingsFilePath(const QString &applicationFolder, const QString &caption);

// Runs the start-up sequence and sets helpers::inifile. Gives the shown main window, which the
// caller keeps while the event loop runs, with the work folder's lock; the start file is loaded
// once the event loop runs. Gives no window when this start ends at once:
// - another instance holds the runtime lock: the start file goes to it (waiting at most
//   helpers::handOverTimeout for it to take it), which loads it and brings its window forward;
//   exit status 0, or 1 with fileNotTakenText or requestNotTakenText on stderr when it did not
//   take it;
// - another instance holds the work folder: workFolderInUseText on stderr and in a message box,
//   exit status 1.
Instance Main(const StartUp &startUp);

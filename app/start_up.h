#pragma once

// The start-up routine. Main lets one instance run: a second start hands its file to the running
// instance and ends. The running instance builds the main window (whose load step makes the work
// folder), fixes the settings file's path from the program's folder and the main window's caption,
// brings the main window up behind the splash window and loads the file it was started with.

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
    // Held by the running instance for its whole life.
    helpers::InstanceLock &lock;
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

// The first file name among the program's arguments (without the program's own name), made
// absolute against the working folder; empty when there is none. Later arguments are ignored, as a
// drop of several files takes the first.
QString startFile(const QStringList &arguments);

// Brings `window` forward: un-minimised, raised over the other windows and active.
void bringForward(QWidget *window);

// The settings file's path: the program's folder (with its trailing "/") followed by the main
// window's caption and ".INI".
QString settingsFilePath(const QString &applicationFolder, const QString &caption);

// Runs the start-up sequence and sets helpers::inifile. Returns the shown main window, which the
// caller keeps while the event loop runs; the start file is loaded once the event loop runs.
// Returns null, having shown nothing, when another instance holds the lock: the start file then
// goes to that instance (waiting at most helpers::handOverTimeout for it to take it), which loads
// it and brings its window forward.
std::unique_ptr<MainWindow> Main(const StartUp &startUp);

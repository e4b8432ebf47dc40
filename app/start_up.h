#pragma once

// The start-up routine. Main refuses a second instance, builds the main window (whose load step
// makes the work folder), fixes the settings file's path from the program's folder and the main
// window's caption, then brings the main window up behind the splash window.

#include "main_window.h"

#include <QString>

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
};

// The settings file's path: the program's folder (with its trailing "/") followed by the main
// window's caption and ".INI".
QString settingsFilePath(const QString &applicationFolder, const QString &caption);

// Runs the start-up sequence and sets helpers::inifile. Returns the shown main window, which the
// caller keeps while the event loop runs; returns null, having shown nothing, when another instance
// holds the lock.
std::unique_ptr<MainWindow> Main(const StartUp &startUp);

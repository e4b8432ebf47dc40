// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/audio_sound_service.h"
#include "helpers/instance_channel.h"
#include "helpers/window_services.h"
#include "settings/settings_helpers.h"
#include "start_up.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// Whether Qt has a display to open: an X or Wayland one, or a platform chosen by the user (such as
// offscreen). Without any, Qt would abort with a long explanation of its plugins.
bool hasDisplay()
{
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" }) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

// What `tonvare --help` prints.
constexpr const char *usageText =
    "usage: tonvare [FILE]\n"
    "Opens the Tonvare window, loading FILE as if it had been dropped on it.\n"
    "A start while Tonvare runs hands FILE to the running window and brings it forward.\n"
    "  -h, --help     show this text and end\n"
    "  --version      show the version and the licence, and end\n";

} // namespace

int main(int argc, char *argv[])
{
    // The only options, taken in the first place only; any other first argument is a file name.
    // They need no display.
    if (argc >= 2) {
        const std::string_view option = argv[1];
        if (option == "--help" || option == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (option == "--version") {
            std::printf("tonvare %s\nLicence: %s\n", TONVARE_VERSION, TONVARE_LICENCE);
            return 0;
        }
    }
    if (!hasDisplay()) {
        std::fputs(
            "tonvare: needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set)\n", stderr);
        return 1;
    }
    // The arguments are file names (the first is loaded): Qt sees the program's name only.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    static int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    application.setApplicationName(programTitle);

    helpers::QtCommonDialog dialog;
    helpers::QtMessageBox messages;
    helpers::AudioSoundService sound;
    const QString programPath = QCoreApplication::applicationFilePath();
    // The lock and the channel live in a folder only the user can reach, never in the current
    // folder or in one another user could make first.
    const helpers::RuntimeFolder runtime =
        helpers::privateRuntimeFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"),
            helpers::runtimeFallback(
                QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)));
    if (!runtime.note.isEmpty()) {
        const QString outcome = runtime.path.isEmpty()
            ? QStringLiteral("later starts cannot hand their files to this window")
            : QStringLiteral("using \"%1\"").arg(runtime.path);
        std::fprintf(
            stderr, "tonvare: %s; %s\n", qUtf8Printable(runtime.note), qUtf8Printable(outcome));
    }
    std::unique_ptr<helpers::InstanceLock> lock;
    if (!runtime.path.isEmpty())
        lock = std::make_unique<helpers::InstanceLock>(
            helpers::instanceLockPath(programPath, runtime.path));

    const Instance instance = Main({ { sound, dialog, messages, &sound }, lock.get(),
        helpers::apppath(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
        helpers::instanceChannelPath(programPath, runtime.path), startFile(arguments) });
    if (!instance.form1)
        return instance.exitCode;
    return application.exec();
}

#include "helpers/audio_sound_service.h"
#include "helpers/instance_channel.h"
#include "helpers/settings_helpers.h"
#include "helpers/window_services.h"
#include "start_up.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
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
    "  --version      show the version and end\n";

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
            std::printf("tonvare %s\n", TONVARE_VERSION);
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
    const QString runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    helpers::InstanceLock lock(helpers::instanceLockPath(programPath, runtimeFolder));

    const std::unique_ptr<MainWindow> form1 = Main({ { sound, dialog, messages, &sound }, lock,
        helpers::apppath(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
        helpers::instanceChannelPath(programPath, runtimeFolder), startFile(arguments) });
    if (!form1)
        return 0;
    return application.exec();
}

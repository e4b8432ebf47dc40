#include "helpers/audio_sound_service.h"
#include "helpers/instance_channel.h"
#include "helpers/settings_helpers.h"
#include "helpers/window_services.h"
#include "start_up.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>

int main(int argc, char *argv[])
{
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

    const std::unique_ptr<MainWindow> form1 = Main({ { sound, dialog, messages }, lock,
        helpers::apppath(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
        helpers::instanceChannelPath(programPath, runtimeFolder), startFile(arguments) });
    if (!form1)
        return 0;
    return application.exec();
}

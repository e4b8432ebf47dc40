#include "helpers/audio_sound_service.h"
#include "helpers/settings_helpers.h"
#include "helpers/window_services.h"
#include "start_up.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char *argv[])
{
    // The program reads no command line: Qt sees the program's name only.
    static int qtArgc = argc > 0 ? 1 : 0;
    QApplication application(qtArgc, argv);
    application.setApplicationName(programTitle);

    helpers::QtCommonDialog dialog;
    helpers::QtMessageBox messages;
    helpers::AudioSoundService sound;
    helpers::InstanceLock lock(helpers::instanceLockPath(QCoreApplication::applicationFilePath(),
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)));

    const std::unique_ptr<MainWindow> form1 =
        Main({ { sound, dialog, messages, &sound }, lock, helpers::apppath(),
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) });
    if (!form1)
        return 0;
    return application.exec();
}

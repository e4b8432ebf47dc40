#include "start_up.h"

#include "helpers/settings_helpers.h"
#include "helpers/window_services.h"
#include "splash_window.h"

#include <QtGlobal>

QString settingsFilePath(const QString &applicationFolder, const QString &caption)
{
    return applicationFolder + caption + QStringLiteral(".INI");
}

std::unique_ptr<MainWindow> Main(const StartUp &startUp)
{
    switch (startUp.lock.tryLock()) {
    case helpers::InstanceLock::Outcome::Acquired:
        break;
    case helpers::InstanceLock::Outcome::HeldElsewhere:
        // Quiet by design: a second instance ends without a word, leaving the first as it is.
        return nullptr;
    case helpers::InstanceLock::Outcome::Unavailable:
        // Without a lock file instances cannot be told apart; running is better than refusing.
        qWarning("tonvare: %s", qUtf8Printable(startUp.lock.error()));
        break;
    }

    // Building the main window runs its load step, so the work folder exists before the splash
    // window shows.
    auto form1 = std::make_unique<MainWindow>(
        startUp.services, startUp.applicationFolder, startUp.userDataFolder);
    helpers::inifile = settingsFilePath(startUp.applicationFolder, form1->windowTitle());

    {
        SplashWindow splash;
        splash.showCentred();
        splash.repaint();
        form1->show();
    }
    return form1;
}

#include "start_up.h"

#include "helpers/instance_channel.h"
#include "helpers/settings_helpers.h"
#include "helpers/window_services.h"
#include "splash_window.h"

#include <QFileInfo>
#include <QtGlobal>

QString settingsFilePath(const QString &applicationFolder, const QString &caption)
{
    return applicationFolder + caption + QStringLiteral(".INI");
}

QString startFile(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (!argument.isEmpty())
            return QFileInfo(argument).absoluteFilePath();
    }
    return {};
}

void bringForward(QWidget *window)
{
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

std::unique_ptr<MainWindow> Main(const StartUp &startUp)
{
    const QString file = startFile({ startUp.file });
    std::unique_ptr<helpers::InstanceServer> channel;
    switch (startUp.lock.tryLock()) {
    case helpers::InstanceLock::Outcome::Acquired:
        if (!startUp.channelPath.isEmpty()) {
            channel = std::make_unique<helpers::InstanceServer>();
            // Without the channel later starts still end; they only cannot hand anything over.
            if (!channel->listen(startUp.channelPath))
                qWarning("tonvare: %s", qUtf8Printable(channel->error()));
        }
        break;
    case helpers::InstanceLock::Outcome::HeldElsewhere:
        // Quiet by design: a second instance ends without a word. The running instance takes its
        // file, if any, and comes forward; when it does not answer in time this one ends all the
        // same.
        if (!startUp.channelPath.isEmpty())
            helpers::handOver(startUp.channelPath, file, helpers::handOverTimeout);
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

    if (channel) {
        MainWindow *window = form1.get();
        QObject::connect(channel.get(), &helpers::InstanceServer::requested, window,
            [window](const QString &handed) {
                bringForward(window);
                if (!handed.isEmpty())
                    window->fdrop(handed);
            });
        channel.release()->setParent(window);
    }
    if (!file.isEmpty()) {
        // Loaded from the event loop, over the shown window, as a drop would be.
        MainWindow *window = form1.get();
        QMetaObject::invokeMethod(
            window, [window, file] { window->fdrop(file); }, Qt::QueuedConnection);
    }
    return form1;
}

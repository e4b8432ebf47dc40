// SPDX-License-Identifier: GPL-3.0-or-later
#include "start_up.h"

#include "engine/atomic_file.h"
#include "helpers/instance_channel.h"
#include "helpers/window_services.h"
#include "settings/settings_helpers.h"
#include "splash_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <utility>

namespace {

// How long the hand-over queue waits before it looks again whether the window is free.
constexpr int busyRetryMs = 100;

// The files that later starts hand over, loaded one after another as drops would be. While a
// message, a dialog or a Change holds the window, requests gather here; they are then loaded
// together and the refusals among them told in one message, so that a burst of requests never
// stacks one message on another.
class HandOverQueue : public QObject
{
public:
    explicit HandOverQueue(MainWindow &window)
        : QObject(&window)
        , m_window(window)
    {
        m_retry.setSingleShot(true);
        connect(&m_retry, &QTimer::timeout, this, &HandOverQueue::run);
    }

    void add(const QString &file)
    {
        // The window comes forward at once, even while a dialog holds it; the file waits.
        if (m_files.isEmpty())
            bringForward(&m_window);
        m_files.append(file);
        if (!m_running && !m_retry.isActive())
            m_retry.start(0);
    }

private:
    bool windowIsBusy() const
    {
        return QApplication::activeModalWidget() != nullptr || m_window.isConverting();
    }

    void run()
    {
        while (!m_files.isEmpty()) {
            if (windowIsBusy()) {
                m_retry.start(busyRetryMs);
                return;
            }
            m_running = true;
            const QStringList files = std::exchange(m_files, {});
            qsizetype refused = 0;
            QString reason;
            for (const QString &file : files) {
                if (file.isEmpty())
                    continue;
                if (const engine::Result<void> loaded = m_window.loadMaster(file); !loaded) {
                    ++refused;
                    reason = QString::fromStdString(loaded.error().message);
                }
            }
            // The message runs an event loop of its own; requests that come meanwhile wait for
            // the next round.
            if (refused == 1)
                m_window.showMessage(reason);
            else if (refused > 1)
                m_window.showMessage(filesRefusedText.arg(refused).arg(reason));
            m_running = false;
        }
    }

    MainWindow &m_window;
    QStringList m_files;
    QTimer m_retry;
    bool m_running = false;
};

// Says on stderr why this start ends, with status 1.
Instance endWithStatus1(const QString &text)
{
    std::fprintf(stderr, "tonvare: %s\n", qUtf8Printable(text));
    return { nullptr, nullptr, 1 };
}

// Says on stderr and in a message box why this start cannot run.
Instance refuse(const StartUp &startUp, const QString &text)
{
    Instance ended = endWithStatus1(text);
    startUp.services.messages.message(nullptr, text, programTitle);
    return ended;
}

// A work file that an earlier run left (ended during a Change, or killed) is not this run's sound:
// it goes, so that nothing offers it as if it were.
void removeStaleWorkFile(const QString &workFile)
{
    if (::unlink(QFile::encodeName(workFile).constData()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "tonvare: cannot delete \"%s\": %s\n", qUtf8Printable(workFile),
            std::strerror(errno));
    }
}

} // namespace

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

Instance Main(const StartUp &startUp)
{
    const QString file = startFile({ startUp.file });
    std::unique_ptr<helpers::InstanceServer> channel;
    if (startUp.lock != nullptr) {
        switch (startUp.lock->tryLock()) {
        case helpers::InstanceLock::Outcome::Acquired:
            // Listening from now on, later starts wait for their answer rather than finding no
            // instance; their requests are read once the event loop runs, over the shown window.
            if (!startUp.channelPath.isEmpty()) {
                channel = std::make_unique<helpers::InstanceServer>();
                // Without the channel later starts cannot hand anything over, and say so.
                if (!channel->listen(startUp.channelPath)) {
                    std::fprintf(stderr, "tonvare: %s\n", qUtf8Printable(channel->error()));
                    channel.reset();
                }
            }
            break;
        case helpers::InstanceLock::Outcome::HeldElsewhere:
            // The running instance takes the file, if any, and comes forward; this start ends.
            if (!startUp.channelPath.isEmpty()
                && helpers::handOver(startUp.channelPath, file, helpers::handOverTimeout)
                    == helpers::HandOver::Delivered)
                return { nullptr, nullptr, 0 };
            // Said on stderr only: no box stands in the way when the running instance comes free
            // and carries out the request after all.
            return endWithStatus1(file.isEmpty()
                    ? requestNotTakenText
                    : fileNotTakenText.arg(QDir::toNativeSeparators(file)));
        case helpers::InstanceLock::Outcome::Unavailable:
            // Without the runtime lock the work folder's lock still keeps a second start out.
            std::fprintf(stderr, "tonvare: %s\n", qUtf8Printable(startUp.lock->error()));
            break;
        }
    }

    Instance instance;
    // Building the main window runs its load step, so the work folder exists before the splash
    // window shows.
    instance.form1 = std::make_unique<MainWindow>(
        startUp.services, startUp.applicationFolder, startUp.userDataFolder);
    MainWindow *window = instance.form1.get();
    const QString workFolder = window->workFolder();
    instance.workFolderLock =
        std::make_unique<helpers::InstanceLock>(QDir(workFolder).filePath(workFolderLockName));
    switch (instance.workFolderLock->tryLock()) {
    case helpers::InstanceLock::Outcome::Acquired:
        removeStaleWorkFile(window->workFile());
        break;
    case helpers::InstanceLock::Outcome::HeldElsewhere:
        // Closed first: a later start must not hand a file to this one while its message shows.
        channel.reset();
        return refuse(startUp, workFolderInUseText.arg(QDir::toNativeSeparators(workFolder)));
    case helpers::InstanceLock::Outcome::Unavailable:
        // A folder that takes no lock file takes no work file either: the first Change says why.
        std::fprintf(stderr, "tonvare: %s\n", qUtf8Printable(instance.workFolderLock->error()));
        break;
    }
    helpers::inifile = settingsFilePath(startUp.applicationFolder, window->windowTitle());

    if (channel) {
        auto *queue = new HandOverQueue(*window);
        QObject::connect(
            channel.get(), &helpers::InstanceServer::requested, queue, &HandOverQueue::add);
        channel.release()->setParent(window);
    }

    {
        SplashWindow splash;
        splash.showCentred();
        splash.repaint();
        window->show();
    }

    // A save in place that a kill cut short left the old contents in a recovery file: each is
    // named, over the shown window and on stderr, as the converter names them.
    helpers::MessageBoxService &messages = startUp.services.messages;
    for (const engine::Recovery &recovery : engine::findRecoveries()) {
        const QString text = QString::fromStdString(engine::recoveryNotice(recovery));
        std::fprintf(stderr, "tonvare: %s\n", qUtf8Printable(text));
        QMetaObject::invokeMethod(
            window, [window, text, &messages] { messages.message(window, text, programTitle); },
            Qt::QueuedConnection);
    }

    if (!file.isEmpty()) {
        // Loaded from the event loop, over the shown window, as a drop would be.
        QMetaObject::invokeMethod(
            window, [window, file] { window->fdrop(file); }, Qt::QueuedConnection);
    }
    return instance;
}

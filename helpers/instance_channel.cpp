// SPDX-License-Identifier: GPL-3.0-or-later
#include "instance_channel.h"

#include "window_services.h"

#include <QDataStream>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace helpers {

namespace {

    // A request is one QDataStream-encoded QString, the file; the answer is this one byte.
    constexpr char acknowledgement = 'k';
    // A request longer than this is not a file name: the connection is dropped.
    constexpr qint64 largestRequest = 64 * 1024;

    constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;

    // How often the server checks that it still listens.
    constexpr std::chrono::milliseconds listenCheckInterval { 500 };

    QString systemText(int errorNumber)
    {
        return QString::fromLocal8Bit(std::strerror(errorNumber));
    }

    // Why `path` is no private folder of the user's own, or empty when it is one. A symbolic link
    // is not followed: whoever could plant it could point it anywhere.
    QString whyNotPrivate(const QString &path)
    {
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return QStringLiteral("\"%1\": %2").arg(path, systemText(errno));
        if (S_ISLNK(status.st_mode))
            return QStringLiteral("\"%1\" is a symbolic link").arg(path);
        if (!S_ISDIR(status.st_mode))
            return QStringLiteral("\"%1\" is not a folder").arg(path);
        if (status.st_uid != ::geteuid()) {
            return QStringLiteral("\"%1\" belongs to another user (uid %2)")
                .arg(path)
                .arg(status.st_uid);
        }
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            return QStringLiteral("\"%1\" is open to other users (mode %2, not 0700)")
                .arg(path)
                .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
        }
        return {};
    }

    QString joined(const QString &first, const QString &second)
    {
        return first.isEmpty() ? second : first + QStringLiteral("; ") + second;
    }

} // namespace

RuntimeFolder privateRuntimeFolder(const QString &runtimeDirectory, const QString &fallback)
{
    QString note;
    if (!runtimeDirectory.isEmpty()) {
        if (QFileInfo(runtimeDirectory).isRelative()) {
            note = QStringLiteral("XDG_RUNTIME_DIR \"%1\" is not an absolute path")
                       .arg(runtimeDirectory);
        } else if (const QString why = whyNotPrivate(runtimeDirectory); !why.isEmpty()) {
            note = QStringLiteral("XDG_RUNTIME_DIR %1").arg(why);
        } else {
            return { QDir::cleanPath(runtimeDirectory), {} };
        }
    }
    if (fallback.isEmpty() || QFileInfo(fallback).isRelative())
        return { {}, joined(note, QStringLiteral("no private runtime folder: no cache folder")) };
    const QString path = QDir::cleanPath(fallback);
    // The cache folder may be missing on a fresh account; it is the user's own, like the home.
    QDir().mkpath(QFileInfo(path).path());
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        return { {},
            joined(note, QStringLiteral("cannot make \"%1\": %2").arg(path, systemText(errno))) };
    }
    // Made just now or found: either way it must pass, as something else may have been there.
    if (const QString why = whyNotPrivate(path); !why.isEmpty())
        return { {}, joined(note, why) };
    return { path, note };
}

QString runtimeFallback(const QString &cacheFolder)
{
    if (cacheFolder.isEmpty() || QFileInfo(cacheFolder).isRelative())
        return {};
    return QDir(cacheFolder).filePath(QStringLiteral("tonvare-runtime"));
}

QString instanceChannelPath(const QString &programPath, const QString &runtimeFolder)
{
    if (runtimeFolder.isEmpty() || QFileInfo(runtimeFolder).isRelative())
        return {};
    QString path = instanceLockPath(programPath, runtimeFolder);
    path.chop(QStringLiteral(".lock").size());
    return path + QStringLiteral(".socket");
}

InstanceServer::InstanceServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_watch(new QTimer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Connections past those served wait here, and past these in the system's queue, where they
    // hold no descriptor of this process.
    m_server->setMaxPendingConnections(largestOpenConnections);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
    m_watch->setInterval(listenCheckInterval);
    connect(m_watch, &QTimer::timeout, this, &InstanceServer::listenAgain);
}

InstanceServer::~InstanceServer() = default;

bool InstanceServer::listen(const QString &socketPath)
{
    m_error.clear();
    m_socketPath = socketPath;
    // The caller holds the instance lock, so a socket found here belongs to an instance that has
    // ended without removing it.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        m_error =
            QStringLiteral("cannot listen at \"%1\": %2").arg(socketPath, m_server->errorString());
        return false;
    }
    m_watch->start();
    return true;
}

bool InstanceServer::isListening() const
{
    return m_server->isListening();
}

void InstanceServer::listenAgain()
{
    if (m_server->isListening())
        return;
    // A connection the server could not take (no descriptor left) closed it and removed its
    // socket: without this every later start would find no instance and the file be lost.
    if (!m_closed) {
        qWarning("tonvare: the channel at \"%s\" closed (%s): listening again",
            qUtf8Printable(m_socketPath), qUtf8Printable(m_server->errorString()));
    }
    QLocalServer::removeServer(m_socketPath);
    // Quiet by design while it fails: the watch tries again at its next tick, and the warning
    // above has said what happened.
    m_closed = !m_server->listen(m_socketPath);
}

void InstanceServer::accept()
{
    while (m_openConnections < largestOpenConnections) {
        QLocalSocket *client = m_server->nextPendingConnection();
        if (client == nullptr)
            return;
        ++m_openConnections;
        connect(client, &QObject::destroyed, this, [this] {
            --m_openConnections;
            // A place is free for a connection that waits.
            QMetaObject::invokeMethod(this, &InstanceServer::accept, Qt::QueuedConnection);
        });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        // A connection that sends nothing, or never all of its request, would otherwise be held
        // for ever.
        QTimer::singleShot(connectionDeadline, client, [client] {
            client->abort();
            client->deleteLater();
        });
        // Bytes may have come with the connection.
        read(client);
    }
}

void InstanceServer::read(QLocalSocket *client)
{
    // The request starts with the string's length in bytes, big-endian; all ones for a null one.
    const QByteArray length = client->peek(4);
    const quint32 stated = length.size() < 4 ? 0 : qFromBigEndian<quint32>(length.constData());
    if (client->bytesAvailable() > largestRequest
        || (stated != 0xffffffffU && stated > largestRequest)) {
        client->abort();
        client->deleteLater();
        return;
    }
    QDataStream stream(client);
    stream.setVersion(streamVersion);
    stream.startTransaction();
    QString file;
    stream >> file;
    if (!stream.commitTransaction())
        return; // The rest is still on its way.
    client->write(&acknowledgement, 1);
    client->flush();
    client->disconnectFromServer();
    emit requested(file);
}

HandOver handOver(const QString &socketPath, const QString &file, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; a start waits the whole time it promises.
    deadline.setTimerType(Qt::PreciseTimer);
    bool connected = false;
    bool finished = false;
    HandOver outcome = HandOver::NoAnswer;
    const auto finish = [&](HandOver result) {
        if (finished)
            return;
        finished = true;
        outcome = result;
        loop.quit();
    };
    const auto takeAnswer = [&] {
        if (socket.bytesAvailable() > 0 && socket.read(1) == QByteArray(1, acknowledgement))
            finish(HandOver::Delivered);
    };

    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { finish(HandOver::NoAnswer); });
    QObject::connect(&socket, &QLocalSocket::connected, &loop, [&] {
        connected = true;
        QByteArray request;
        QDataStream stream(&request, QIODevice::WriteOnly);
        stream.setVersion(streamVersion);
        stream << file;
        socket.write(request);
    });
    QObject::connect(&socket, &QLocalSocket::readyRead, &loop, takeAnswer);
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &loop, [&] {
        // The answer may have come just before the instance closed the connection.
        takeAnswer();
        finish(connected ? HandOver::NoAnswer : HandOver::NoInstance);
    });

    deadline.start(timeout);
    socket.connectToServer(socketPath);
    if (!finished)
        loop.exec();
    socket.abort();
    return outcome;
}

} // namespace helpers
